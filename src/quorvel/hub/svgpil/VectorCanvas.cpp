// SVG documents edited like raster images (quorvel.hub.svgpil.VectorCanvas): the module's
// registration. The VectorCanvas document type and its operations, the module functions
// and the drawing helper are written in canvas/ beside this file, one concern per source.
#include "canvas/canvas.hpp"

using namespace quorvel;
using namespace quorvel::canvas_module;

namespace {

// Builds the Python face of an SVG canvas: module functions, the VectorCanvas class and the
// VectorCanvasDraw class, each entry binding a Python signature to a native handler defined
// elsewhere. Initialisation first fills the module globals, then passes one class record through
// three member functions, builds it and keeps the class in Cls, which the handlers use to make new
// canvases. A handler reads its arguments by position, so the parameter order in an entry is a
// contract with the handler's code, not just documentation.
Param self() { return Param("self"); }

// The registration is split into a few functions, each a run of the members in their
// order, kept apart: one function holding them all takes the optimiser about twice as long.

[[gnu::noinline]] void walk_and_geometry_functions(Module &m) {
    nb::int_ zero(0);
    m.function({"iterate_xml_recursive",
                {Param("element", "ET.Element"), Param("depth", "int").def(zero)},
                iterate_xml_recursive,
                nullptr,
                "Recursively iterate through all child elements of an XML node."});
    m.function({"apply_xml_recursive",
                {Param("element", "ET.Element"), Param("fn", "Callable[[ET.Element, int], Tuple[Any, bool]]"),
                 Param("depth", "int").def(zero)},
                apply_xml_recursive});
    m.function({"parse_transform",
                {Param("transform", "str", Check::Str)},
                parse_transform,
                "np.ndarray",
                "Parses an SVG transform string into a transformation matrix."});
    // This name and apply_transform exist in Python both as module functions and as methods. The
    // handlers share one namespace and one signature, so the module versions carry the _fn suffix
    // to stay distinct; binding the wrong one would still compile.
    m.function({"get_extreme_points", {Param("element"), Param("parent_matrix")}, get_extreme_points_fn});
    m.function({"apply_transform", {Param("x"), Param("y"), Param("matrix")}, apply_transform_fn});
}

// VectorCanvas from __init__ to imresize.
[[gnu::noinline]] void document_members(Record &canvas) {
    // The receiver is argument 0 in these entries. __copy__ and __deepcopy__ share one handler
    // although the second also receives a memo, so that handler can't count on an argument 1 being
    // there. The collected keywords of save come last, at index 3.
    canvas.method({"__init__", {self(), Param("svg_content", "str")}, init})
        .method({"get_svg_body_content", {self()}, get_svg_body_content, "str"})
        .method({"set_svg_body_content", {self(), Param("svg_body_content", "str")}, set_svg_body_content, "None"})
        .method({"to_pil", {self(), Param("scale").def(nb::int_(1))}, to_pil, "Image.Image"})
        .property({"viewbox", {self()}, viewbox, "list"})
        .property({"size", {self()}, size, "list"})
        .method({"to_base64", {self()}, to_base64, "str"})
        .method({"save", {self(), Param("fp"), Param("format").def("SVG"), Param("kwargs").var_keyword()}, save, "None"})
        .method({"__copy__", {self()}, copy_hook, "VectorCanvas"})
        .method({"__deepcopy__", {self(), Param("memo")}, copy_hook, "VectorCanvas"})
        .method({"_repr_svg_", {self()}, repr_svg, "str"})
        .method({"copy", {self()}, copy, "VectorCanvas"})
        .method({"to_etree", {self()}, to_etree, "ET.Element"})
        .method({"apply_fn_to_paths", {self(), Param("fn")}, apply_fn_to_paths, "VectorCanvas"})
        .method({"apply_transform",
                 {self(), Param("transform", "str", Check::Str)},
                 apply_transform,
                 "VectorCanvas",
                 "Apply a transformation matrix to the root SVG element."})
        .method({"imstyle", {self(), Param("style", "str")}, imstyle, "VectorCanvas"})
        .method({"imresize",
                 {self(), Param("width"), Param("height")},
                 imresize,
                 "VectorCanvas",
                 "Resize the SVG by setting width and height attributes."});
}

// VectorCanvas from view to get_bounding_box.
[[gnu::noinline]] void geometry_members(Record &canvas) {
    // An anchor left out reaches the handler as None, not as a point, and the handler has to
    // choose the default itself. The numeric defaults of translate are 0.0 on both axes, which is
    // no movement.
    canvas.method({"view", {self(), Param("x"), Param("y"), Param("width"), Param("height")}, view, "VectorCanvas"})
        .method({"scale",
                 {self(), Param("kw", "float"), Param("kh", "Optional[float]").def_none(), Param("anchor").def_none()},
                 scale,
                 "VectorCanvas"})
        .method({"rescale", {self(), Param("k", "float")}, rescale, "VectorCanvas"})
        .method({"set_size", {self(), Param("width"), Param("height")}, set_size, "VectorCanvas"})
        .method({"translate",
                 {self(), Param("x", "float").def(nb::float_(0.0)), Param("y", "float").def(nb::float_(0.0))},
                 translate,
                 "VectorCanvas"})
        .method({"retranslate", {self()}, retranslate, "VectorCanvas"})
        .method({"crop",
                 {self(), Param("x"), Param("y"), Param("width"), Param("height")},
                 crop,
                 "VectorCanvas",
                 "Crop an SVG by setting a viewBox."})
        .method({"crop_by_bounding_box", {self()}, crop_by_bounding_box, "VectorCanvas"})
        .method({"rotate",
                 {self(), Param("angle"), Param("anchor").def_none(), Param("expand").def(true)},
                 rotate,
                 "VectorCanvas",
                 "Rotate the SVG by applying a transform attribute with optional expansion."})
        .method({"flip_horizontal", {self(), Param("anchor").def_none()}, flip_horizontal, "VectorCanvas",
                 "Flip the SVG horizontally."})
        .method({"flip_vertical", {self(), Param("anchor").def_none()}, flip_vertical, "VectorCanvas",
                 "Flip the SVG vertically."})
        .method({"get_svg_bounds",
                 {self()},
                 get_svg_bounds,
                 "Tuple[float, float, float, float]",
                 "Calculate the bounds of the SVG viewBox or width/height."})
        .method({"get_svg_center", {self()}, get_svg_center, "Tuple[float, float]"})
        .method({"get_extreme_points", {self()}, get_extreme_points, "list"})
        .method({"get_bounding_points", {self()}, get_bounding_points, "tuple"})
        .method({"get_bounding_box", {self()}, get_bounding_box, "list"});
}

// VectorCanvas from with_opacity to expand_stroke.
[[gnu::noinline]] void composition_members(Record &canvas) {
    // The static methods have no receiver, so their first canvas is argument 0: concat finds
    // direction at 2 and rescale at 3. It compares rescale with Py_True by identity, so a merely
    // truthy value would count as false there. Joining 100 x 50 and 40 x 25 horizontally with
    // rescale on scales the second by 50 / 25 = 2 and pastes it at (100, 0). For blend, an alpha
    // of 0.25 gives the canvases opacities 0.25 and 0.75.
    canvas.method({"with_opacity", {self(), Param("opacity")}, with_opacity, "VectorCanvas"})
        .method({"paste", {self(), Param("other", "VectorCanvas"), Param("anchor").def_none()}, paste, "VectorCanvas"})
        .method({"join_unsafe", {self(), Param("ims", "VectorCanvas").var_positional()}, join_unsafe, "VectorCanvas"})
        .method({"pad", {self(), Param("paddings")}, pad, "VectorCanvas"})
        .method({"split_unsafe", {self()}, split_unsafe, "list"})
        .staticmethod({"concat",
                       {Param("im1", "VectorCanvas"), Param("im2", "VectorCanvas"),
                        Param("direction", "DirectionType").def("horizontal"),
                        Param("rescale", "bool", Check::Bool).def(true)},
                       concat,
                       "VectorCanvas"})
        .staticmethod({"blend",
                       {Param("im1", "VectorCanvas"), Param("im2", "VectorCanvas"),
                        Param("alpha", "float").def(nb::float_(0.5))},
                       blend,
                       "VectorCanvas"})
        .method({"iter_recursive", {self()}, iter_recursive})
        .method({"expand_stroke", {self(), Param("k", "float").def(nb::float_(1.0))}, expand_stroke, "VectorCanvas"});
}

[[gnu::noinline]] void canvas_functions(Module &m) {
    // In the module's globals this name hides Python's built-in open for anything evaluated there.
    m.function({"open", {Param("path")}, open_fn, "VectorCanvas"});
    m.function({"new", {Param("size")}, new_fn, "VectorCanvas"});
    m.function({"from_polygons",
                {Param("poly", "Polygons"), Param("size", "tuple"), Param("stroke").def_none(),
                 Param("fill").def_none(), Param("kwargs").var_keyword()},
                from_polygons,
                "VectorCanvas"});
}

[[gnu::noinline]] void drawing_class(Module &m) {
    // The width defaults differ by shape: 0 for line, 1 for rectangle, while ellipse and circle
    // take a stroke_width that defaults to None. A handler that treats None and a number alike
    // would lose that difference.
    Record(m, "VectorCanvasDraw")
        .dataclass(false)
        .method({"__init__", {self(), Param("im", "VectorCanvas")}, draw_init})
        .method({"line",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("width").def(nb::int_(0)), Param("closed", "bool", Check::Bool).def(false)},
                 draw_line})
        .method({"rectangle",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("outline").def_none(), Param("width").def(nb::int_(1))},
                 draw_rectangle})
        .method({"ellipse",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("stroke_width").def_none()},
                 draw_ellipse})
        .method({"circle",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("stroke_width").def_none()},
                 draw_circle})
        .method({"polygon",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("outline").def_none()},
                 draw_polygon})
        .method({"flush", {self()}, draw_flush})
        .build();
}

}  // namespace

QUORVEL_MODULE(VectorCanvas, m) {
    // Has to come first: global() looks names up through G, and the fetch of re below already
    // depends on it.
    G = m.globals();
    m.import_module("base64");
    m.import_module("io");
    m.import_module("re");
    m.import_module("math");
    // These modules are bound under short aliases because the annotations in the entries are
    // strings such as "ET.Element", "np.ndarray" and "Image.Image", which resolve only if the
    // globals hold those names.
    m.set("ET", nb::module_::import_("xml.etree.ElementTree"));
    m.set("np", nb::module_::import_("numpy"));
    m.set("Image", nb::module_::import_("PIL.Image"));
    m.set("DirectionType", m.eval("Literal['horizontal', 'vertical']"));
    nb::object re_compile = global("re").attr("compile");
    // The dot doesn't match a line feed and the star is greedy, so a match runs to the last > on
    // its line: in <?xml version="1.0"?><svg> written on one line it takes the svg tag too.
    m.set("_drop_declaration", re_compile("<.xml.*>"));
    // Unlike the dot, [^>] also matches line feeds, so an opening tag spread over several lines is
    // matched whole, up to its first >.
    m.set("_drop_svg_open", re_compile("<svg[^>]*>"));
    m.set("_drop_svg_close", re_compile("</svg.*>"));

    walk_and_geometry_functions(m);
    // The three member functions add to this one record by reference, so build() must wait until
    // the last has run.
    Record canvas(m, "VectorCanvas");
    canvas.dataclass(false);
    document_members(canvas);
    geometry_members(canvas);
    composition_members(canvas);
    // release() gives up the owning reference without dropping it, which keeps the class alive
    // behind the plain handle Cls.
    Cls = canvas.build().release();
    // Needs the finished class in Cls. The members kept here are what own_method and own_member
    // compare against when paste and split_unsafe choose between the native route and calling a
    // canvas's own methods, so a subclass override is still honoured.
    keep_own_members();
    canvas_functions(m);
    drawing_class(m);
}
