// ClipboardCard: a text value that the user can copy.
#include <quorvel/core.hpp>

using namespace quorvel;

// Registers a Card record in which only name is required: value starts as None, is_area as False,
// and sx is built by calling dict per instance.
QUORVEL_MODULE(clipboard, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "ClipboardCard")
        .bases({Card})
        .add(field("name", "str"))
        .add(field_none("value", "Optional[str]"))
        .add(field("is_area", "bool", Py_False))
        .add(field_factory("sx", "Dict", (PyObject *)&PyDict_Type))
        .build();
}
