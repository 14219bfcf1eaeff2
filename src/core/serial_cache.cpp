// The fast serialiser's class and field caches (quorvel/serial_cache.hpp): the entry of
// each type met, with its kind and, for a record class, its field table (names, output
// keys in the record's letter case, where its instances keep each field) and the keys of
// its output; kept in a table by type while the type is unchanged (its version tag, and
// the ABCs' cache token for a kind found through the ABCs), dropped when the type changes
// or goes away.
#include "quorvel/serial_cache.hpp"

#include <unordered_map>

namespace quorvel::serial {

Lib *lib = nullptr;
uint64_t drops = 0;
long long abc_token_now = TOKEN_UNREAD;

long long abc_token() {
    if (abc_token_now != TOKEN_UNREAD) return abc_token_now;
    nb::object token = check(PyObject_CallNoArgs(L().abc_token));
    long long t = PyLong_AsLongLong(token.ptr());
    if (t == -1 && PyErr_Occurred()) raise_current();
    return abc_token_now = t;
}

void free_entry(TypeEntry *e) {
    for (auto &f : e->fields) {
        Py_DECREF(f.name);
        Py_DECREF(f.key);
    }
    Py_XDECREF(e->record_name);
    Py_XDECREF(e->card_output);
    Py_XDECREF(e->weakref);
    Py_XDECREF(e->output);
    delete e;
}

Lib &make_lib() {
    auto *l = new Lib();
    l->asdict = import_attr("dataclasses_json.core", "_asdict").release().ptr();
    l->to_dict = nb::object(import_attr("dataclasses_json", "DataClassJsonMixin").attr("to_dict")).release().ptr();
    l->encoders = nb::object(import_attr("dataclasses_json.cfg", "global_config").attr("encoders")).release().ptr();
    l->mapping_abc = import_attr("collections.abc", "Mapping").release().ptr();
    l->collection_abc = import_attr("collections.abc", "Collection").release().ptr();
    l->enum_type = import_attr("enum", "Enum").release().ptr();
    l->abc_token = import_attr("abc", "get_cache_token").release().ptr();
    l->s_deepcopy = intern("__deepcopy__").release().ptr();
    l->enum_deepcopy = Py_NewRef(type_lookup((PyTypeObject *)l->enum_type, l->s_deepcopy));
    l->deepcopy_dispatch = import_attr("copy", "_deepcopy_dispatch").release().ptr();
    l->fields_fn = import_attr("dataclasses", "fields").release().ptr();
    l->field_marker = import_attr("dataclasses", "_FIELD").release().ptr();
    l->s_fields = intern("__dataclass_fields__").release().ptr();
    l->s_config = intern("dataclass_json_config").release().ptr();
    l->s_to_dict = intern("to_dict").release().ptr();
    l->s_generate = intern("generate").release().ptr();
    l->s_card = intern("card").release().ptr();
    l->s_data = intern("data").release().ptr();
    l->s_items = intern("items").release().ptr();
    lib = l;
    return *l;
}

namespace {

// Raw pointers on purpose: nothing here is released at process exit, when the
// interpreter is already gone.
std::unordered_map<PyTypeObject *, TypeEntry *> *entries = nullptr;

// Entries found lately, by type (most values of a tree are of a few types): a small
// table indexed by the type's address, each slot holding an entry of the main table.
struct Recent {
    PyTypeObject *type;
    TypeEntry *entry;
};
constexpr int RECENT_BITS = 5;
Recent recent[1 << RECENT_BITS] = {};

inline Recent &recent_slot(PyTypeObject *type) {
    return recent[((uintptr_t)type >> 4) * 0x9E3779B97F4A7C15ull >> (64 - RECENT_BITS)];
}

// Take the entry of `type` out of the table.
void drop_entry(std::unordered_map<PyTypeObject *, TypeEntry *>::iterator it) {
    ++drops;
    TypeEntry *e = it->second;
    Recent &r = recent_slot(it->first);
    if (r.entry == e) r = {};
    entries->erase(it);
    release(e);
}

PyObject *forget_type(PyObject *key, PyObject *) {
    auto *tp = (PyTypeObject *)PyLong_AsVoidPtr(key);
    auto it = entries->find(tp);
    if (it != entries->end()) drop_entry(it);
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_forget_type", (PyCFunction)forget_type, METH_O, nullptr};

PyObject *find_record_name(PyTypeObject *type) {
    Lib &l = L();
    PyObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
        PyObject *d = base->tp_dict;
        if (!d) continue;
        PyObject *v = PyDict_GetItemWithError(d, l.s_fields);
        if (v) return check(PyObject_GetAttrString((PyObject *)base, "__name__")).release().ptr();
        if (PyErr_Occurred()) raise_current();
    }
    return nullptr;
}

// Whether reading the fields of an instance runs no Python code: the standard attribute
// lookup, and no descriptor of the class under a field's name but plain values and slots.
bool plain_reads(PyTypeObject *type, TypeEntry *e) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    for (auto &f : e->fields) {
        PyObject *d = type_lookup(type, f.name);
        if (d && Py_TYPE(d)->tp_descr_get && !PyObject_TypeCheck(d, &PyMemberDescr_Type)) return false;
    }
    return true;
}

// Where the class's instances keep their fields, so that a field is read without the
// attribute protocol (host_layout.hpp): only where reads are plain and the class keeps
// instance attributes under shared keys; a field under a slot or another data descriptor
// of the class is read the usual way.
void find_positions(PyTypeObject *type, TypeEntry *e) {
#if QUORVEL_HOST_LAYOUT
    if (!e->plain_reads || !host::usable()) return;
    host::Keys *keys = host::shared_keys(type);
    if (!keys) return;
    bool any = false;
    for (auto &f : e->fields) {
        if (PyObject *d = type_lookup(type, f.name)) {
            PyTypeObject *dt = Py_TYPE(d);
            bool fixed = dt->tp_flags & Py_TPFLAGS_IMMUTABLETYPE;
            if (fixed && dt->tp_descr_set) continue;
            if (!fixed) f.class_attr = d;  // its type may be given __get__ and __set__ later
        }
        f.at = host::shared_position(keys, f.name);
        any = any || f.at >= 0;
    }
    if (any) e->keys = keys;
#else
    (void)type, (void)e;
#endif
}

// Build the field table of a record class; false when the library must convert it.
bool build_fields(PyTypeObject *type, TypeEntry *e) {
    Lib &l = L();
    nb::handle cls((PyObject *)type);
    nb::object config = nb::steal(PyObject_GetAttr(cls.ptr(), l.s_config));
    if (!config.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        config = nb::none();
    }
    nb::object letter_case = nb::none();
    if (!config.is_none()) {
        if (!PyDict_Check(config.ptr())) return false;
        for (auto [k, v] : nb::borrow<nb::dict>(config)) {
            if (nb::str(k).equal(nb::str("letter_case"))) letter_case = nb::borrow(v);
            else return false;  // undefined parameters, class-wide encoders, exclusions ...
        }
    }
    nb::object fields = check(PyObject_CallOneArg(l.fields_fn, cls.ptr()));
    nb::dict seen;
    for (nb::handle f : fields) {
        nb::object meta = f.attr("metadata");
        if (nb::bool_(meta.attr("get")("dataclasses_json"))) return false;
        nb::str name = nb::borrow<nb::str>(f.attr("name"));
        nb::object key = letter_case.is_none() ? nb::object(name) : letter_case(name);
        if (!PyUnicode_Check(key.ptr()) || seen.contains(key)) return false;
        seen[key] = name;
        PyObject *n = name.release().ptr();
        PyUnicode_InternInPlace(&n);
        PyObject *k = key.release().ptr();
        PyUnicode_InternInPlace(&k);
        e->fields.push_back({n, k, -1, nullptr});
    }
    e->plain_reads = plain_reads(type, e);
    find_positions(type, e);
    // A record's output is a copy of this, its values then replaced: the host copies a
    // dictionary's table at once, where inserting key by key grows and rebuilds it.
    nb::object output = check(PyDict_New());
    for (auto &f : e->fields) check(PyDict_SetItem(output.ptr(), f.key, Py_None));
    e->output = output.release().ptr();
    return true;
}

// Whether the deep copy of an instance of `type` (not a collection) is the instance itself:
// Enum members (through Enum's own __deepcopy__), exact Decimal and Fraction values.
bool copies_as_itself(PyTypeObject *type) {
    Lib &l = L();
    int registered = PyDict_Contains(l.deepcopy_dispatch, (PyObject *)type);
    if (registered < 0) raise_current();
    if (registered) return false;
    PyObject *copier = type_lookup(type, l.s_deepcopy);
    if (!copier) return false;
    if (copier == l.enum_deepcopy) return true;
    // The exact types (a subclass's copy is a new value); their modules are loaded when
    // such a value exists.
    for (auto [module, name] : {std::pair{"decimal", "Decimal"}, std::pair{"fractions", "Fraction"}}) {
        nb::object loaded = nb::steal(PyImport_GetModule(nb::str(module).ptr()));
        if (!loaded.is_valid()) {
            if (PyErr_Occurred()) raise_current();
            continue;
        }
        nb::object cls = get_optional_attr(loaded, name);
        if (cls.is_valid() && cls.ptr() == (PyObject *)type) return true;
    }
    return false;
}

}  // namespace

TypeEntry *entry_for(PyTypeObject *type) {
    if (!entries) entries = new std::unordered_map<PyTypeObject *, TypeEntry *>();
    Recent &r = recent_slot(type);
    if (r.type == type && current(type, r.entry)) return ++r.entry->refs, r.entry;
    auto it = entries->find(type);
    if (it != entries->end()) {
        if (current(type, it->second)) {
            r = {type, it->second};
            return ++r.entry->refs, r.entry;
        }
        drop_entry(it);  // the type changed since: make the entry anew
    }
    Lib &l = L();
    auto *e = new TypeEntry();
    e->version = version_of(type);
    e->type = type;
    CallerCode caller;  // the class's own hooks (letter case, ABC subclass hooks) run
    try {
        nb::handle cls((PyObject *)type);
        if (PyObject_HasAttr(cls.ptr(), l.s_fields)) {
            e->kind = TypeKind::Record;
            e->fast = build_fields(type, e);
        } else {
            e->abc_token = abc_token();
            int r = PyObject_IsSubclass(cls.ptr(), l.mapping_abc);
            if (r < 0) raise_current();
            if (r) {
                e->kind = TypeKind::Mapping;
            } else {
                r = PyObject_IsSubclass(cls.ptr(), l.collection_abc);
                if (r < 0) raise_current();
                bool excluded = PyType_IsSubtype(type, &PyUnicode_Type) || PyType_IsSubtype(type, &PyBytes_Type) ||
                                PyObject_IsSubclass(cls.ptr(), l.enum_type) == 1;
                if (r && !excluded) e->kind = TypeKind::Collection;
                else if (copies_as_itself(type)) e->kind = TypeKind::Same;
                else if (!r) e->kind = datetime_kind(type);
            }
        }
        e->record_name = find_record_name(type);
        if (e->record_name) {
            nb::object out = check(PyDict_New());
            check(PyDict_SetItem(out.ptr(), l.s_card, e->record_name));
            check(PyDict_SetItem(out.ptr(), l.s_data, Py_None));
            e->card_output = out.release().ptr();
        }
        e->library_to_dict = type_lookup(type, l.s_to_dict) == l.to_dict;
        // Building the entry ran Python code: the type may have changed meanwhile.
        if (e->version == 0 || type->tp_version_tag != e->version) {
            e->version = 0;
#if QUORVEL_HOST_LAYOUT
            e->keys = nullptr;  // nothing would tell when the class changes
#endif
            return e;  // used once, not kept in the table
        }
        nb::object key = check(PyLong_FromVoidPtr(type));
        nb::object cb = check(PyCFunction_New(&forget_def, key.ptr()));
        e->weakref = PyWeakref_NewRef(cls.ptr(), cb.ptr());
        if (!e->weakref) raise_current();
    } catch (...) {
        release(e);
        throw;
    }
    auto found = entries->find(type);  // made meanwhile by a nested conversion
    if (found != entries->end()) drop_entry(found);
    (*entries)[type] = e;
    ++e->refs;
    return e;
}

}  // namespace quorvel::serial
