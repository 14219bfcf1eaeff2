// Drawing through drawsvg: the module function from_polygons, and VectorCanvasDraw, which
// draws shapes onto the canvas it is bound to and writes them into its text at once.
#include "canvas.hpp"

namespace quorvel::canvas_module {

using namespace nb::literals;

namespace {

// The import happens when a drawing function runs, so a missing drawsvg raises ImportError from
// that call.
nb::object drawsvg(const char *name) { return nb::module_::import_("drawsvg").attr(name); }

// Both steps go through the object's attributes, so a derived class's own flush is used. The flush
// moves the shape into the canvas text; without it the shape would wait in the drawing until a
// later flush.
nb::object add_shape(nb::handle self, nb::handle shape) {
    call_method(self.attr("draw"), "append", shape);
    call_method(self, "flush");
    return nb::none();
}

// The coordinates are unpacked as positional arguments, which drawsvg reads as a centre followed
// by radii, not as the corners of a box: (50, 50, 20) is a circle of radius 20 around (50, 50).
nb::object draw_round(const Call &c, const char *kind) {
    nb::object shape = drawsvg(kind)(*c[1], "fill"_a = c[2], "stroke"_a = c[3], "stroke_width"_a = c[4]);
    return add_shape(c[0], shape);
}

}  // namespace

nb::object from_polygons(const Call &c) {
    nb::handle poly = c[0], size_ = c[1];
    if (!PyTuple_CheckExact(size_.ptr())) raise_arg_type("size", "tuple", size_);
    nb::object Drawing = drawsvg("Drawing"), Path = drawsvg("Path");
    nb::object path = Path("stroke"_a = c[2], "fill"_a = c[3], **c[4]);
    // Each polygon is a flat run of coordinates, cut by the slices [::2] and [1::2]: [0, 0, 10, 0,
    // 10, 5] gives x values 0, 10, 10 and y values 0, 0, 5. The first point is used twice, by the
    // M and by the first L.
    nb::object evens = check(PySlice_New(nullptr, nullptr, nb::int_(2).ptr()));
    nb::object odds = check(PySlice_New(nb::int_(1).ptr(), nullptr, nb::int_(2).ptr()));
    nb::object polygons = poly.attr("polygons");
    for (nb::handle p : polygons) {
        nb::object x0 = p[nb::int_(0)], y0 = p[nb::int_(1)];
        path = call_method(path, "M", x0, y0);
        nb::object xs = p[evens], ys = p[odds];
        nb::object xi = nb::iter(xs), yi = nb::iter(ys);
        while (true) {
            nb::object x = nb::steal(PyIter_Next(xi.ptr()));
            if (!x.is_valid()) break;
            nb::object y = nb::steal(PyIter_Next(yi.ptr()));
            if (!y.is_valid()) break;
            path = call_method(path, "L", x, y);
        }
        // PyIter_Next returns null both at the end and on an error, so only this check tells them
        // apart. A last x without a y is dropped.
        if (PyErr_Occurred()) raise_current();
        path = call_method(path, "Z");
    }
    nb::object d = Drawing(*size_);
    call_method(d, "append", path);
    return new_canvas(call_method(d, "as_svg"));
}

nb::object draw_init(const Call &c) {
    nb::object Drawing = drawsvg("Drawing");
    c[0].attr("im") = c[1];
    nb::object size = check(PySequence_Tuple(c[1].attr("size").ptr()));
    c[0].attr("draw") = Drawing(*size);
    return nb::none();
}

nb::object draw_line(const Call &c) {
    nb::object Lines = drawsvg("Lines");
    nb::object flat = nb::list();
    // Points are joined by list concatenation, so [[0, 0], [10, 5]] becomes [0, 0, 10, 5]; a point
    // given as a tuple raises TypeError.
    for (nb::handle p : c[1]) flat = flat + p;
    nb::object shape = Lines(*flat, "close"_a = c[5], "fill"_a = c[2], "stroke"_a = c[3], "stroke_width"_a = c[4]);
    return add_shape(c[0], shape);
}

nb::object draw_rectangle(const Call &c) {
    nb::object Rectangle = drawsvg("Rectangle");
    nb::handle xy = c[1];
    nb::object x0 = xy[nb::int_(0)], y0 = xy[nb::int_(1)], x1 = xy[nb::int_(2)], y1 = xy[nb::int_(3)];
    // Two corners become a corner and a size: (10, 20, 40, 60) gives width 30 and height 40.
    nb::object w = x1 - x0, h = y1 - y0;
    nb::object shape = Rectangle(x0, y0, w, h, "stroke"_a = c[3], "fill"_a = c[2], "outline"_a = c[4], "stroke_width"_a = c[5]);
    return add_shape(c[0], shape);
}

nb::object draw_ellipse(const Call &c) { return draw_round(c, "Ellipse"); }
nb::object draw_circle(const Call &c) { return draw_round(c, "Circle"); }

nb::object draw_polygon(const Call &c) {
    nb::object shape = drawsvg("Lines")(*c[1], "close"_a = true, "stroke"_a = c[3], "fill"_a = c[2], "outline"_a = c[4]);
    return add_shape(c[0], shape);
}

nb::object draw_flush(const Call &c) {
    nb::handle self = c[0];
    nb::object im = self.attr("im");
    nb::object text = im.attr("svg_content");
    // The search gives -2 on an error and -1 when the tag is absent, as with a root written as an
    // empty-element tag. Raising here leaves both the text and the pending shapes as they were.
    Py_ssize_t at = PyUnicode_Find(text.ptr(), nb::str("</svg>").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) raise_current();
    if (at < 0) raise(PyExc_ValueError, "Invalid SVG content: Missing </svg> tag");
    nb::object draw = self.attr("draw");
    nb::object markup = call_method(draw, "as_svg");
    nb::str empty("");
    // as_svg returns a whole document, and an XML declaration may not stand in the middle of
    // another one.
    for (const char *key : {"_drop_declaration", "_drop_svg_open", "_drop_svg_close"})
        markup = call_method(global(key), "sub", empty, markup);
    nb::object before = check(PyUnicode_Substring(text.ptr(), 0, at));
    nb::object after = check(PyUnicode_Substring(text.ptr(), at, PY_SSIZE_T_MAX));
    im.attr("svg_content") = join_texts({before, markup, after});
    // Cleared only after the text is stored, so a failure above keeps the shapes; left uncleared,
    // they would be inserted again by the next flush.
    call_method(draw, "clear");
    return nb::none();
}

}  // namespace quorvel::canvas_module
