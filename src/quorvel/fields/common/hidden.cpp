// HiddenCard: a named JSON value kept in the page, sent to the frontend as JSON text and
// parsed back from the text the form submits.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// The base output with "value" written as JSON text (the value itself is encoded only).
static nb::object generate(const Call &c) {
    nb::object out = base_generate(c[0], "value");
    nb::object data = out["data"];
    data["value"] = json_text(nb::getattr(c[0], "value"));
    return out;
}

static nb::object parse(const Call &c) { return nb::borrow(c.state())(c[1]); }

QUORVEL_MODULE(hidden, m) {
    m.import_module("json");
    m.import("dataclasses", "dataclass");
    m.import("dataclasses_json.core", "Json");
    nb::object InputCard = m.import("quorvel.fields.card", "InputCard");
    m.import("quorvel.hookwire", "SocketIOEvent");

    FnDef parse_def{"parse", {Param("self"), Param("data", "str", Check::Str)}, parse, "Json",
                    "The JSON value that the submitted text holds."};
    parse_def.state = import_attr("json", "loads");

    Record card(m, "HiddenCard");
    card.bases({InputCard}).add(field("name", "str")).add(field_none("value", "Json"));
    realtime_fields(card)
        .method({"generate", {Param("self")}, generate, "Dict[str, Any]",
                 "The card output, with the value as JSON text."})
        .method(std::move(parse_def))
        .method(repr_format_of("HiddenCard(%s)", "name"))
        .method(reset_of({"value"}, "Forget the value."))
        .method(supported_events({"update"}))
        .method(event_of_slots("create_update_event", "update", {Param("value", "Any")},
                               {{"value", "value", Pay::JsonText}}))
        .method(deprecated_of(m, "update", "create_update_event", {Param("value", "Any")},
                              "DEPRECATED, use create_update_event"))
        .build();
}
