// RemarkPanelCard: the box's twin without a click target.
#include <quorvel/core.hpp>

using namespace quorvel;

// Wraps one card with an optional name and style, giving the child's output as content and the two
// settings as data. Lookup and clearing reach the child, and the panel lists itself only when
// named.
QUORVEL_MODULE(remark_panel, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "RemarkPanelCard")
        .bases({Card})
        .add(field("child", "Card"))
        .add(field_none("name", "Optional[str]"))
        .add(field_factory("sx", "Optional[dict]", (PyObject *)&PyDict_Type))
        .method(Output("RemarkPanelCard").content("child").data({"name", "sx"}).generate())
        .method(children_of(Self::IfNamed, {"child"}))
        .method(clear_of({"child"}))
        .method(repr_of("RemarkPanel(%s)", "child"))
        .build();
}
