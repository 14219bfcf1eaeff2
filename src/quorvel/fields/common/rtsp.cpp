// RTSPCard: an output card showing an RTSP stream whose source is filled in by name.
#include <quorvel/core.hpp>
#include <quorvel/inputs.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// __init__(self, name, sx=None); state: a list holding the RTSPCard class
static nb::object init(const Call &c) {
    nb::handle self = c[0];
    // The base initialiser is found through the class held in the state list, not through the type
    // of `self`, so a subclass instance still starts at the right base.
    base_init(PyList_GET_ITEM(c.state().ptr(), 0), self)(nb::arg("name") = c[1]);
    // There is no source until set_output supplies one; output made before that carries None under
    // "src".
    nb::setattr(self, "src", nb::none());
    nb::setattr(self, "sx", style_or_new(c[2]));
    return nb::none();
}

static nb::object set_output(const Call &c) {
    nb::setattr(c[0], "src", c[1]);
    return nb::none();
}

QUORVEL_MODULE(rtsp, m) {
    m.import("dataclasses", "dataclass");
    nb::object OutputField = m.import("quorvel.fields.outputs.base", "OutputField");

    nb::object Props = Record(m, "Props").add(field("src", "str")).build();
    // The class is built at module level, so its qualified name is set by hand to show it as
    // nested in RTSPCard.
    nb::setattr(Props, "__qualname__", nb::str("RTSPCard.Props"));
    // Removes the module-level name; the class stays reachable as RTSPCard.Props.
    nb::delattr(m.mod(), "Props");

    FnDef construct{"__init__", {Param("self"), Param("name", "str"), Param("sx", "Optional[dict]").def_none()}, init,
                    "None"};
    nb::list owner;
    // The constructor needs the class, which does not exist until build() returns. It therefore
    // receives an empty list now, and the append below fills that same list.
    construct.state = owner;
    owner.append(Record(m, "RTSPCard")
        .bases({OutputField})
        .dataclass(false)
        .attr("Props", Props)
        .method(construct)
        .method({"set_output", {Param("self"), Param("data", "RTSPCard.Props")}, set_output, "None"})
        .method(Output("RTSPCard").data({"name", "src", "sx"}).generate())
        .method(reset_of({"src"}))
        .build());
}
