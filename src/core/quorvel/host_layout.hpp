// Direct access to two private layouts of the host, for the serialiser's hot loop:
//   - the table of a dictionary with text keys only ("combined" table): its entries are
//     written in place, by position, where the public API would look each key up;
//   - the attribute values of an instance whose class keeps them beside the object (the
//     class's shared attribute keys, and the instance's value array: before the object on
//     3.11, inline after it on 3.13), read by the position of the name in the shared keys.
//
// Only for the exact host versions whose layouts this mirrors (3.11 and 3.13, with the
// global interpreter lock), and only once a probe at first use found the mirror agreeing
// with the host (`usable()`); everywhere else, and whenever an object is not in the state
// the shortcut expects, the callers take the public API.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if !defined(Py_GIL_DISABLED) && !defined(Py_LIMITED_API) && \
    ((PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000) || \
     (PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000))
#define QUORVEL_HOST_LAYOUT 1
#else
#define QUORVEL_HOST_LAYOUT 0
#endif

#if QUORVEL_HOST_LAYOUT && PY_VERSION_HEX >= 0x030D0000
// The method lookup of the host's own calls (exported, declared in its internal headers).
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

namespace quorvel::host {

#if QUORVEL_HOST_LAYOUT

// -1 before the probe, then whether it agreed (each module links its own copy).
extern int probed;
bool probe();

// Whether the shortcuts may be taken in this process: the running host is the version the
// module was built for, and the probe agreed. Cheap after the first call.
inline bool usable() { return probed > 0 || (probed < 0 && probe()); }

// The head of a dictionary's key table (the same on 3.11 and 3.13 without free threading).
struct Keys {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;  // 0 general, 1 text keys, 2 shared ("split") keys
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[];  // then the entries
};
static_assert(offsetof(Keys, version) == 12 && offsetof(Keys, nentries) == 24 && offsetof(Keys, indices) == 32);

enum : uint8_t { TEXT_KEYS = 1, SHARED_KEYS = 2 };

struct TextEntry {
    PyObject *key;
    PyObject *value;
};

inline Keys *keys_of(PyObject *dict) { return reinterpret_cast<Keys *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys); }

inline TextEntry *entries_of(Keys *k) {
    return reinterpret_cast<TextEntry *>(k->indices + ((size_t)1 << k->log2_index_bytes));
}

// The value array of an instance or of a split dictionary.
#if PY_VERSION_HEX >= 0x030D0000
struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject *values[1];
};
#else
struct Values {
    PyObject *values[1];
};
#endif

// What the dictionary machinery does on an insertion: a dictionary holding only values
// the collector cannot find in a cycle is left untracked, and tracked once it holds one.
inline void track_for(PyObject *dict, PyObject *value) {
    PyTypeObject *t = Py_TYPE(value);
    if (!PyType_IS_GC(t) || (t->tp_is_gc && !t->tp_is_gc(value))) return;
    if (t == &PyTuple_Type && !PyObject_GC_IsTracked(value)) return;
    if (!PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
}

// Put `value` (a new reference, taken) at position `at` of `dict`, a dictionary no other
// code holds, whose entry there has the key `key`. False (nothing taken) when the table is
// not, or no longer, the text-keyed table whose entry `at` is `key`: the caller then sets
// the item through the public API.
inline bool put_at(PyObject *dict, Py_ssize_t at, PyObject *key, PyObject *value) {
    if (reinterpret_cast<PyDictObject *>(dict)->ma_values) return false;
    Keys *k = keys_of(dict);
    if (k->kind != TEXT_KEYS || at >= k->nentries) return false;
    TextEntry &e = entries_of(k)[at];
    if (e.key != key || !e.value) return false;
    PyObject *old = e.value;
    e.value = value;
    track_for(dict, value);
    Py_DECREF(old);
    return true;
}

// The shared attribute keys of instances of `type`, or null when its instances keep
// their attributes otherwise (slots, a dictionary of their own, no dictionary).
inline Keys *shared_keys(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    auto *k = reinterpret_cast<Keys *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
    return k && k->kind == SHARED_KEYS ? k : nullptr;
}

// The position of `name` (exact text) in shared keys, or -1.
Py_ssize_t shared_position(Keys *keys, PyObject *name);

// The instance attribute at position `at` of the shared keys `keys` of Py_TYPE(obj) (a
// borrowed reference), or null when it is absent or the instance does not keep its
// attributes in values laid out by those keys (a dictionary of another shape was made,
// the class was reassigned, ...): the caller then reads the attribute the usual way.
inline PyObject *instance_value(PyObject *obj, Keys *keys, Py_ssize_t at) {
    Values *values;
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) {
        values = reinterpret_cast<Values *>(reinterpret_cast<char *>(obj) + sizeof(PyObject));
        if (values->valid) return at < values->capacity ? values->values[at] : nullptr;
    }
#else
    values = reinterpret_cast<Values **>(obj)[-4];
    if (values) return values->values[at];
#endif
    auto *dict = reinterpret_cast<PyDictObject **>(obj)[-3];
    if (!dict || reinterpret_cast<Keys *>(dict->ma_keys) != keys || !dict->ma_values) return nullptr;
    values = reinterpret_cast<Values *>(dict->ma_values);
#if PY_VERSION_HEX >= 0x030D0000
    if (at >= values->capacity) return nullptr;
#endif
    return values->values[at];
}

#else

inline bool usable() { return false; }

#endif  // QUORVEL_HOST_LAYOUT

// Set `key` of `dict` to `value` (a new reference, taken), where `dict` is a copy of a
// template dictionary that no other code has seen yet and `at` the key's place in the
// template: written in place where the layout allows, else through the public interface.
// -1 with the error set on failure.
inline int put(PyObject *dict, Py_ssize_t at, PyObject *key, PyObject *value) {
#if QUORVEL_HOST_LAYOUT
    if (usable() && put_at(dict, at, key, value)) return 0;
#else
    (void)at;
#endif
    int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return rc;
}

}  // namespace quorvel::host
