// ProgressCard: a linear progress meter.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Builds a ProgressCard record from its field list, then adds realtime fields, an event builder
// and the list of supported events before the class is built. The meter's position is `progress`
// measured against `max_progress`, 0 and 100 by default, and neither is range-checked here. The
// `{value}` in `label` stays literal text in this module.
QUORVEL_MODULE(progress, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");

    Record card(m, "ProgressCard");
    card.bases({Card})
        .add(field("name", "str"))
        .add(field("progress", "int", nb::int_(0)))
        .add(field("max_progress", "int", nb::int_(100)))
        .add(field("label", "str", nb::str("{value}%")))
        .add(field_factory("sx",
                           "Dict[Literal['background', 'color', 'margin', 'padding', 'height', 'width', "
                           "'borderRadius'], Any]",
                           (PyObject *)&PyDict_Type));
    // The event name "update" appears in both the builder and the supported-events list, so a
    // rename has to touch both.
    realtime_fields(card)
        .method(deprecated_of(m, "update", "create_update_event", {Param("value", "Any")}))
        .method(event_of("create_update_event", "update", {Param("value", "Any")}))
        .method(supported_events({"update"}, nullptr))
        .build();
}
