// The probe that lets the serialiser use the host's private layouts (host_layout.hpp).
#include "quorvel/host_layout.hpp"

namespace quorvel::host {

#if QUORVEL_HOST_LAYOUT

Py_ssize_t shared_position(Keys *keys, PyObject *name) {
    TextEntry *entries = entries_of(keys);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject *k = entries[i].key;
        if (k == name) return i;
        // Exact text on both sides: comparing runs no Python code.
        if (k && PyUnicode_CheckExact(k) && PyUnicode_Compare(k, name) == 0) return i;
    }
    return -1;
}

int probed = -1;

namespace {

// Whether the mirrored layouts agree with this host: a copied two-entry dictionary, and
// the attributes of an instance of a new class (kept beside the object, then in a
// dictionary made from them, then one deleted) are where the mirror expects them.
bool agrees() {
    // The running host is the one the module was built for, to the minor version.
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return false;
    bool ok = false;
    PyObject *a = PyUnicode_InternFromString("quorvel_probe_a");
    PyObject *b = PyUnicode_InternFromString("quorvel_probe_b");
    PyObject *va = PyLong_FromLong(1234567), *vb = PyLong_FromLong(7654321);
    PyObject *d = PyDict_New(), *copy = nullptr, *cls = nullptr, *obj = nullptr, *attrs = nullptr;
    do {
        if (!a || !b || !va || !vb || !d) break;
        if (PyDict_SetItem(d, a, va) < 0 || PyDict_SetItem(d, b, vb) < 0) break;
        copy = PyDict_Copy(d);
        if (!copy || reinterpret_cast<PyDictObject *>(copy)->ma_values) break;
        Keys *k = keys_of(copy);
        if (k->kind != TEXT_KEYS || k->nentries != 2) break;
        TextEntry *e = entries_of(k);
        if (e[0].key != a || e[0].value != va || e[1].key != b || e[1].value != vb) break;
        if (!put_at(copy, 1, b, Py_NewRef(va)) || PyDict_GetItemWithError(copy, b) != va) break;

        cls = PyObject_CallFunction((PyObject *)&PyType_Type, "s(O){}", "QuorvelProbe", (PyObject *)&PyBaseObject_Type);
        if (!cls) break;
        obj = PyObject_CallNoArgs(cls);
        if (!obj || PyObject_SetAttr(obj, a, va) < 0 || PyObject_SetAttr(obj, b, vb) < 0) break;
        Keys *shared = shared_keys(reinterpret_cast<PyTypeObject *>(cls));
        if (!shared) break;
        Py_ssize_t at_a = shared_position(shared, a), at_b = shared_position(shared, b);
        if (at_a < 0 || at_b < 0 || at_a == at_b) break;
        if (instance_value(obj, shared, at_a) != va || instance_value(obj, shared, at_b) != vb) break;
        attrs = PyObject_GetAttrString(obj, "__dict__");  // a dictionary made from the values
        if (!attrs) break;
        PyObject *seen = instance_value(obj, shared, at_a);
        if (seen && seen != va) break;
        if (PyObject_DelAttr(obj, b) < 0 || instance_value(obj, shared, at_b)) break;
        ok = true;
    } while (false);
    if (PyErr_Occurred()) PyErr_Clear();
    Py_XDECREF(attrs);
    Py_XDECREF(obj);
    Py_XDECREF(cls);
    Py_XDECREF(copy);
    Py_XDECREF(d);
    Py_XDECREF(va);
    Py_XDECREF(vb);
    Py_XDECREF(a);
    Py_XDECREF(b);
    return ok;
}

}  // namespace

bool probe() {
    probed = agrees() ? 1 : 0;
    return probed > 0;
}

#endif

}  // namespace quorvel::host
