// FrameCard: a region of the page whose content the frontend loads and refreshes itself.
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Declares a record whose output renames the snake_case settings to camelCase keys and whose event
// builders produce the reload and setParams events. The record is assembled in two stages: its own
// fields first, then the realtime fields, the output and the events, with the class built last.
// Cards held for loading and failure are nested in the output in generated form.
static const char *const FRAME_DOC = R"(
    A named region of the page whose content the frontend loads and refreshes itself.

    The card passes the loading settings to the frontend and never fetches anything; the
    server steers the frame with its "reload" and "setParams" events.

    Fields:
        name (str): the frame's name; its events carry it.
        params (Dict[str, str], default empty): the parameters of the load.
        stale_time, cache_time (Optional[int], default None): how long a loaded content
            stays fresh, and stays cached.
        refetch_on_window_focus, refetch_on_mount, refetch_on_reconnect (bool, default False):
            when the content is loaded again.
        on_load_content, on_fail_content (Optional[Card], default None): the cards shown
            while the content loads, and when loading fails.
        use_socketio_support, use_centrifuge_support, use_mitt_support (bool, default False),
        centrifuge_channel (Optional[str]): the realtime settings (events need one flag on).

    Events:
        create_reload_event() loads the content again ("reload");
        create_set_params_event(params) loads it with new parameters ("setParams").
    )";

QUORVEL_MODULE(frame, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");
    // Kept in a variable because realtime_fields takes the record itself, which splits the chain
    // in two.
    Record frame(m, "FrameCard");
    // Only name lacks a default, so it stays first. params uses a factory because dataclasses
    // reject a plain dict as a default, which instances would otherwise share.
    frame.bases({Card})
        .doc(FRAME_DOC)
        .add(field("name", "str"))
        .add(field_factory("params", "Dict[str, str]", (PyObject *)&PyDict_Type))
        .add(field_none("stale_time", "Optional[int]"))
        .add(field_none("cache_time", "Optional[int]"))
        .add(field("refetch_on_window_focus", "bool", Py_False))
        .add(field("refetch_on_mount", "bool", Py_False))
        .add(field("refetch_on_reconnect", "bool", Py_False))
        .add(field_none("on_load_content", "Optional[Card]"))
        .add(field_none("on_fail_content", "Optional[Card]"));
    // In the data list a pair gives the output key, then the attribute it is read from:
    // stale_time=5000 goes out as "staleTime": 5000, while name and params serve as both. A new
    // setting needs a field above and an entry here to reach the output. GenerateOptional suits
    // the two card fields, which may be None.
    realtime_fields(frame)
        .method(Output("FrameCard")
                    .data(with_realtime({"name", "params", {"staleTime", "stale_time"}, {"cacheTime", "cache_time"},
                                         {"refetchOnWindowFocus", "refetch_on_window_focus"},
                                         {"refetchOnMount", "refetch_on_mount"},
                                         {"refetchOnReconnect", "refetch_on_reconnect"},
                                         {"onLoadContent", "on_load_content", Conv::GenerateOptional},
                                         {"onFailContent", "on_fail_content", Conv::GenerateOptional}}))
                    .generate("The output: the frame's settings, with the outputs of its load and failure cards."))
        .method(event_of("create_reload_event", "reload", {}))
        .method(event_of("create_set_params_event", "setParams", {Param("params", "Dict[str, str]", Check::Dict)}))
        .build();
}
