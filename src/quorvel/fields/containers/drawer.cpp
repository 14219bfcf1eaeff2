// DrawerCard: a drawer anchored at an edge of the page, holding one card.
#include <quorvel/core.hpp>

using namespace quorvel;

// Declares a drawer that sends one card as its content and its own placement and style settings as
// data. `name` and `child` must be given, while the rest fall back to defaults.
QUORVEL_MODULE(drawer, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // `iconPosition` is spelled the same as its output key, so renaming the field would also
    // change what the frontend receives unless an explicit key is added.
    Record(m, "DrawerCard")
        .bases({Card})
        .add(field("name", "str"))
        .add(field("child", "Card"))
        .add(field_none("title", "Optional[str]"))
        .add(field_none("icon", "Optional[str]"))
        .add(field("iconPosition", "Literal['start', 'end']", nb::str("start")))
        .add(field("anchor", "Literal['left', 'right', 'top', 'bottom']", nb::str("left")))
        .add(field("size", "Literal['sm', 'md', 'lg']", nb::str("md")))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .method(Output("DrawerCard")
                    .content("child")
                    .data({"name", "title", "icon", "iconPosition", "anchor", "size", "sx"})
                    .generate())
        .build();
}
