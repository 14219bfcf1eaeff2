// CheerCard: a success message; serialised by the base card output.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(cheer_card, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "CheerCard")
        .bases({Card})
        .add(field("name", "str"))
        .add(field_none("message", "str"))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .build();
}
