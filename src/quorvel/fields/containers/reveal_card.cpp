// RevealCard: a titled panel presenting one card as optional content.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(reveal_card, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "RevealCard")
        .bases({Card})
        .add(field("child", "Card"))
        .add(field("title", "str"))
        .add(field("description", "str", nb::str("")))
        .add(field_none("name", "Optional[str]"))
        .add(field_factory("sx", "Optional[dict]", (PyObject *)&PyDict_Type))
        // Settings first, then the child's output: key order is evaluation order.
        .method(Output("RevealCard").data({"name", "sx", "title", "description"}).content("child").generate())
        .build();
}
