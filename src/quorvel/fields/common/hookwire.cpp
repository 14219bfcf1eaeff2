// HookWireCard: a card without visual settings whose event builders make the frontend
// show alerts, toasts and notifications, reload, redirect or write log lines.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// The closed value sets of some parameters (declared only: values outside them pass).
static const char *const ALERT_KIND = "Optional[Literal['info', 'error', 'success', 'warn']]";
// The sets for alert type, transition and theme are Optional because the builders' parameters that
// use them default to None.
static const char *const TRANSITION = "Optional[Literal['bounce', 'zoom', 'flip', 'slide']]";
// This set has no Optional, unlike its neighbours, because its parameter falls back to
// 'bottom-right' and not to None.
static const char *const POSITION =
    "Literal['top-right', 'top-center', 'top-left', 'bottom-right', 'bottom-center', 'bottom-left']";
static const char *const THEME = "Optional[Literal['light', 'darkblue', 'red']]";

// Registers one class whose methods come in two layers. The create_..._event methods describe what
// an event carries, while alert, reload and log are declared as forwards to a builder given by
// name. The link is a plain string, so renaming create_log_event, for example, also means changing
// the forward that names it.
QUORVEL_MODULE(hookwire, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses_json.core", "Json");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");

    // These helpers return a new Param at each call, so a parameter that several methods share
    // keeps one name, annotation and default, and a change here reaches all of them. For example,
    // sx() serves alert, create_toast_event and create_alert_event.
    auto message = [] { return Param("message", "str", Check::Str); };
    auto alert_type = [] { return Param("alert_type", ALERT_KIND).def_none(); };
    auto transition = [] { return Param("transition", TRANSITION).def_none(); };
    auto position = [] { return Param("position", POSITION).def("bottom-right"); };
    auto sx = [] { return Param("sx", "Dict[str, str]", Check::Dict).def_none(); };
    // A switch that is off unless the caller sets it; vibrate and silent are made this way.
    auto flag = [](const char *name) { return Param(name, "bool", Check::Bool).def(false); };
    auto text = [](const char *name) { return Param(name, "Optional[str]", Check::Str).def_none(); };

    Record card(m, "HookWireCard");
    card.bases({Card}).text_annotations().add(field("name", "str"));
    // In the payload lists a pair is the key sent followed by the parameter it is read from, and a
    // single string serves as both: force_reload leaves as forceReload, while message keeps its
    // name. The closing time has a default in two places, 5000 in alert and 3000 in
    // create_alert_event, so a change to one does not reach the other.
    realtime_fields(card)
        .method(forward_of("alert", {"create_alert_event", true},
                           {message(), alert_type(), Param("auto_close_duration", "int", Check::Int).def(5000L),
                            sx()}))
        .method(forward_of("reload", {"create_reload_event"}, {}))
        .method(forward_of("log", {"create_log_event"}, {Param("data", "Json")}))
        .method(event_of_slots("create_toast_event", "toast",
                               {message(), alert_type(), transition(), position(), sx()},
                               {"message", {"type", "alert_type"}, "transition", "position", "sx"}))
        .method(event_of_slots("create_alert_event", "alert",
                                 {message(), alert_type(), transition(),
                                  Param("auto_close_duration", "int", Check::Int).def(3000L), position(), sx()},
                                 {"message",
                                  {"alertType", "alert_type"},
                                  "position",
                                  "transition",
                                  {"sx", "sx", Pay::DictIfNone},
                                  {"autoClose", "auto_close_duration"}}))
        .method(event_of_slots("create_push_notification_event", "push",
                                 {Param("title", "str", Check::Str), Param("subtitle", "str", Check::Str),
                                  message(), flag("vibrate"), flag("silent"), text("icon_url"),
                                  Param("duration", "Optional[int]", Check::Int).def(5000L).or_none(),
                                  Param("theme", THEME).def_none()},
                                 {"title", "subtitle", "message", {"icon", "icon_url"}, "vibrate", "silent",
                                  "duration", "theme"}))
        .method(event_of_slots("create_reload_event", "reload",
                                 {Param("to").def_none(), Param("force_reload").def(false)},
                                 {"to", {"forceReload", "force_reload"}}))
        .method(event_of_slots("create_redirect_event", "redirect", {Param("to").def_none()}, {"to"}))
        .method(event_passing("create_log_event", "log", Param("data", "Json")))
        .method(event_of_slots("create_notify_event", "notify",
                                 {Param("title", "str", Check::Str), text("body"), text("icon_url"), text("tag"),
                                  flag("silent")},
                                 {"title", "body", {"icon", "icon_url"}, "tag", "silent"}))
        .method(supported_events({"alert", "reload", "redirect", "log", "push"}, nullptr))
        .build();
}
