// `a, b, ... = value` as the host unpacks it.
#include "quorvel/unpack.hpp"

namespace quorvel {

// Fills out with exactly n items of value or raises. An exact tuple of the right length is read
// directly; anything else, including tuple subclasses, goes through its iterator. The caller
// provides room for n objects, and after an error the first slots may already be overwritten.
void unpack_into(nb::handle value, nb::object *out, size_t n) {
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) && (size_t)PyTuple_GET_SIZE(v) == n) {
        for (size_t i = 0; i < n; ++i) out[i] = nb::borrow(PyTuple_GET_ITEM(v, (Py_ssize_t)i));
        return;
    }
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        // Only a TypeError is reworded; other errors from __iter__ pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        raise_current();
    }
    nb::object iter = nb::steal(it);
    for (size_t got = 0; got < n; ++got) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
        }
        out[got] = nb::steal(x);
    }
    // One item past n is requested to detect a surplus, so an iterator passed in is advanced
    // beyond the items stored.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v))
            raise(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n, PySequence_Size(v));
#endif
        raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) raise_current();
}

}  // namespace quorvel
