// A small drawing on a new canvas, printed when the module is imported.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(sketch_check, m) {
    nb::object canvas = m.import_module("quorvel.hub.svgpil.VectorCanvas", "VectorCanvas");
    nb::object im = canvas.attr("new")(nb::make_tuple(100, 100));
    m.set("im", im);
    nb::object draw = canvas.attr("VectorCanvasDraw")(im);
    m.set("draw", draw);
    nb::list square;
    for (int v : {0, 0, 10, 10}) square.append(v);
    draw.attr("rectangle")(square, nb::arg("fill") = "black");
    nb::list triangle;
    for (int v : {0, 0, 0, 100, 100, 0}) triangle.append(v);
    draw.attr("polygon")(triangle, nb::arg("fill") = "white");
    // print as code of the module finds it: its globals, then the builtins in force.
    PyObject *print = PyDict_GetItemString(m.globals().ptr(), "print");
    if (!print) print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!print) raise(PyExc_NameError, "name 'print' is not defined");
    nb::borrow(print)(im.attr("svg_content"));
}
