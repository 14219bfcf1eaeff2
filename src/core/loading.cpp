// Loading an object of an application by its import path "module:attribute".
#include "quorvel/loading.hpp"

namespace quorvel {

nb::object load_attribute(nb::handle path, bool cwd_first) {
    // The split has no limit, so exactly one colon passes: "app.main:page" gives two parts, "app"
    // gives one and "a:b:c" three, and both of those raise ValueError.
    nb::object parts = check(PyUnicode_Split(path.ptr(), nb::str(":").ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) raise(PyExc_ValueError, "need more than 1 value to unpack");
    if (cwd_first) {
        // Must run before the import, so that a module in the working directory is found ahead of
        // others of the same name.
        import_attr("sys", "path").attr("insert")(0, import_attr("os", "getcwd")());
    }
    nb::object module = import_attr("importlib", "import_module")(nb::handle(PyList_GET_ITEM(parts.ptr(), 0)));
    return check(PyObject_GetAttr(module.ptr(), PyList_GET_ITEM(parts.ptr(), 1)));
}

}  // namespace quorvel
