// Errors and small helpers shared by every module.
#include "quorvel/core.hpp"

#include <cstdarg>

namespace quorvel {

void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void raise_arg_type(const char *name, const char *expected, nb::handle got) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
          Py_TYPE(got.ptr())->tp_name);
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: t = PyExc_BufferError; break;
            case nb::exception_type::import_error: t = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

nb::object fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

void restore_exception(nb::handle exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    PyObject *e = exc.ptr();
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(e)), Py_NewRef(e), PyException_GetTraceback(e));
#endif
}

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

nb::str intern(const char *s) { return nb::steal<nb::str>(check(PyUnicode_InternFromString(s)).release()); }

nb::object call_method(nb::handle obj, const char *name) {
    nb::str n = intern(name);
    return check(PyObject_CallMethodNoArgs(obj.ptr(), n.ptr()));
}
nb::object call_method(nb::handle obj, const char *name, nb::handle a) {
    nb::str n = intern(name);
    return check(PyObject_CallMethodOneArg(obj.ptr(), n.ptr(), a.ptr()));
}
nb::object call_method(nb::handle obj, const char *name, nb::handle a, nb::handle b) {
    nb::str n = intern(name);
    PyObject *args[3] = {obj.ptr(), a.ptr(), b.ptr()};
    return check(PyObject_VectorcallMethod(n.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object get_optional_attr(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return nb::object();
}

bool truthy(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) raise_current();
    return t;
}

void for_each(nb::handle iterable, const std::function<void(nb::handle)> &fn) {
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        fn(held);
    }
    if (PyErr_Occurred()) raise_current();
}

void for_each_item(nb::handle dict, const std::function<void(nb::handle, nb::handle)> &fn) {
    PyObject *d = dict.ptr();
    Py_ssize_t size = PyDict_GET_SIZE(d), pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        fn(key, value);
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

nb::str text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    if (PyUnicode_Check(value.ptr()))  // a text subtype: its text, whatever its __str__ says
        return nb::steal<nb::str>(check(PyUnicode_FromObject(value.ptr())).release());
    return nb::steal<nb::str>(check(PyObject_Str(value.ptr())).release());
}

nb::object deepcopy(nb::handle value) {
    static PyObject *fn = nullptr;  // leaked on purpose: lives as long as the process
    if (!fn) fn = import_attr("copy", "deepcopy").release().ptr();
    return check(PyObject_CallOneArg(fn, value.ptr()));
}

nb::object json_text(nb::handle value) {
    static PyObject *fn = nullptr;  // leaked on purpose: lives as long as the process
    if (!fn) fn = import_attr("json", "dumps").release().ptr();
    return check(PyObject_CallOneArg(fn, value.ptr()));
}

PyObject *shared_type(const char *key, const std::function<nb::object()> &make) {
    nb::object pkg = nb::module_::import_("quorvel");
    nb::object reg;
    if (nb::hasattr(pkg, "_native")) {
        reg = pkg.attr("_native");
    } else {
        reg = nb::dict();
        pkg.attr("_native") = reg;
    }
    nb::dict d = nb::borrow<nb::dict>(reg);
    if (d.contains(key)) return d[key].ptr();
    nb::object t = make();
    d[key] = t;
    return t.ptr();
}

}  // namespace quorvel
