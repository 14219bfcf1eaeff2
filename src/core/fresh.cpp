// Field defaults that are new for every record.
#include "quorvel/fresh.hpp"

namespace quorvel {

namespace {

// A new copy of a template value: dictionaries and lists are rebuilt at every level.
PyObject *fresh_copy(PyObject *v) {
    // Only exact dicts and lists are rebuilt; anything else, subclasses and tuples included, is
    // shared by reference. For {"a": [1], "b": (2,)} each call gives a new dict and a new list but
    // the same tuple. The template must not contain itself, since the recursion follows every
    // level. Null means a Python error is set.
    if (PyDict_CheckExact(v)) {
        PyObject *out = PyDict_New();
        if (!out) return nullptr;
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            PyObject *copied = fresh_copy(item);
            // PyDict_SetItem takes its own reference, so ours is dropped on both paths.
            if (!copied || PyDict_SetItem(out, key, copied) < 0) {
                Py_XDECREF(copied);
                Py_DECREF(out);
                return nullptr;
            }
            Py_DECREF(copied);
        }
        return out;
    }
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        PyObject *out = PyList_New(n);
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *copied = fresh_copy(PyList_GET_ITEM(v, i));
            if (!copied) {
                Py_DECREF(out);
                return nullptr;
            }
            // PyList_SET_ITEM takes over the reference, so there is no decref here as there is for
            // dicts.
            PyList_SET_ITEM(out, i, copied);
        }
        return out;
    }
    return Py_NewRef(v);
}

// The factory: `self` is the template.
PyObject *fresh_call(PyObject *self, PyObject *) { return fresh_copy(self); }

// Plain data, no destructor: safe as a static.
PyMethodDef fresh_def = {"fresh_default", fresh_call, METH_NOARGS, "A new copy of the field's default value."};

// The factory: `self` is uuid.uuid4.
PyObject *new_id_call(PyObject *self, PyObject *) {
    PyObject *id = PyObject_CallNoArgs(self);
    if (!id) return nullptr;
    PyObject *hex = PyObject_GetAttrString(id, "hex");
    // The attribute holds its own reference, so the UUID can go before the result of the lookup is
    // tested.
    Py_DECREF(id);
    return hex;
}

PyMethodDef new_id_def = {"new_id", new_id_call, METH_NOARGS,
                          "A new identifier: the hexadecimal digits of a random UUID."};

}  // namespace

nb::dict dict_of(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict out;
    for (auto &[key, value] : items) out[key] = value;
    return out;
}

// The template becomes the builtin's `self`, which keeps it alive. It is not copied here, so a
// later change to it shows in the records made afterwards.
nb::object fresh_factory(nb::handle value) { return check(PyCFunction_New(&fresh_def, value.ptr())); }

FieldDef field_fresh(const char *name, const char *annotation, nb::handle value) {
    return field_factory(name, annotation, fresh_factory(value));
}

FieldDef field_new_id(const char *name, const char *annotation) {
    // Looked up once, when the field is declared; the factory then calls this same object for each
    // record.
    nb::object uuid4 = import_attr("uuid", "uuid4");
    return field_factory(name, annotation, check(PyCFunction_New(&new_id_def, uuid4.ptr())));
}

}  // namespace quorvel
