// GlideTrayCard: a tray on one side of the page, at an anchor along that side.
#include <quorvel/fresh.hpp>

using namespace quorvel;

// Declares a tray holding one card, with a side of the page and an anchor along that side as its
// starting place. The default anchor sets "start" to "50%" and leaves "end" out altogether, so
// code reading the mapping cannot count on both keys.
QUORVEL_MODULE(glide_tray, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // With Self::IfNameTruthy the tray lists itself only for a non-empty name: None and "" both
    // leave it out, while its content is covered either way.
    Record(m, "GlideTrayCard")
        .bases({Card})
        .add(field("fields", "Card"))
        .add(field("default_side", "Literal['left', 'right', 'top', 'bottom']", nb::str("left")))
        .add(field_fresh("default_anchor", "Dict[Literal['start', 'end'], Any]", dict_of({{"start", nb::str("50%")}})))
        .add(field("padding", "Optional[str | int]", nb::int_(0)))
        .add(field_none("closed_icon_url", "Optional[str]"))
        .add(field_none("opened_icon_url", "Optional[str]"))
        .add(field_factory("sx", "Dict[str, Any]", (PyObject *)&PyDict_Type))
        .add(field_none("name", "Optional[str]"))
        .method(Output("GlideTrayCard")
                    .content("fields")
                    .data({"name", "padding", {"closedIconUrl", "closed_icon_url"}, {"openedIconUrl", "opened_icon_url"},
                           {"defaultSide", "default_side"}, {"defaultAnchor", "default_anchor"}, "sx"})
                    .generate())
        .method(children_of(Self::IfNameTruthy, {"fields"}))
        .build();
}
