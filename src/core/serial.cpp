// The fast serialiser: the result of dataclasses-json's to_dict() (encode_json false),
// computed in C++ with a table of fields per record class.
//
// The library converts a value by these rules, in this order: a record becomes the
// dictionary of its fields (keys in the record's letter case); a mapping becomes a dict
// of converted keys and values; any other collection but text, bytes and Enum members
// becomes a list; a type with a globally configured encoder is encoded by it; anything
// else is deep-copied. A record class that customises encoding, exclusion, field names
// or undefined parameters through the library's configuration is converted by the
// library itself, and so is everything while a global encoder is configured.
#include "quorvel/core.hpp"
#include "quorvel/host_layout.hpp"

#include <datetime.h>

#include <optional>
#include <unordered_map>

namespace quorvel {

namespace {

// Other: deep-copied; Same: a value whose deep copy is the value itself (Enum members,
// exact Decimal and Fraction values), given as it is.
// Date, DateTime, Time, Delta: the exact types of the datetime module (naive times), whose
// deep copy is a new equal value, made here as the copy module would make it.
enum class TypeKind : uint8_t { Record, Mapping, Collection, Other, Same, Date, DateTime, Time, Delta };

struct FieldSlot {
    PyObject *name;  // interned field name
    PyObject *key;   // output key
    // Where an instance keeps the field (host_layout.hpp): the position of its name in the
    // class's shared attribute keys, or -1 to read it the usual way.
    Py_ssize_t at;
    // The class attribute under the name when its type may yet become a data descriptor
    // (which would win over the instance's value), or null.
    PyObject *class_attr;
    // The type of the value this field held last time and how it was converted (a field
    // mostly holds values of one type): Entry with that type's entry, valid while no entry
    // was dropped from the table since (`seen_epoch`) and the entry is current.
    PyTypeObject *seen = nullptr;
    uint8_t seen_how = 0;
    struct TypeEntry *seen_entry = nullptr;
    uint64_t seen_epoch = 0;
};

enum : uint8_t { SEEN_ATOM = 1, SEEN_SEQUENCE, SEEN_DICT, SEEN_ENTRY };

struct TypeEntry {
    Py_ssize_t refs = 1;          // the table holds one; so does every conversion using it
    unsigned int version = 0;     // the type's version tag when the entry was made (0: none)
    TypeKind kind = TypeKind::Other;
    bool fast = false;            // records: converted here (else by the library)
    bool plain_reads = false;     // records: reading a field runs no Python code
    long long abc_token = -1;     // ABC registrations seen when the kind was found (non-records), or -1
    PyObject *record_name = nullptr;  // name of the first record class of the ancestry, or null
    PyObject *card_output = nullptr;  // with a record name: {"card": the name, "data": none}
    bool library_to_dict = false; // the type's to_dict is the library's
    PyObject *weakref = nullptr;  // removes the entry when the type goes away
    PyObject *output = nullptr;   // fast records: the output's keys in order, each to none
    PyTypeObject *type = nullptr; // the type (alive while an instance of it is converted)
#if QUORVEL_HOST_LAYOUT
    host::Keys *keys = nullptr;   // its instances' shared attribute keys, when fields are read through them
#endif
    std::vector<FieldSlot> fields;
};

// Raw pointers on purpose: nothing here is released at process exit, when the
// interpreter is already gone.
std::unordered_map<PyTypeObject *, TypeEntry *> *entries = nullptr;

struct Lib {
    PyObject *asdict;          // dataclasses_json.core._asdict
    PyObject *to_dict;         // DataClassJsonMixin.to_dict
    PyObject *encoders;        // dataclasses_json.cfg.global_config.encoders
    PyObject *mapping_abc;     // collections.abc.Mapping
    PyObject *collection_abc;  // collections.abc.Collection
    PyObject *enum_type;       // enum.Enum
    PyObject *abc_token;       // abc.get_cache_token
    PyObject *enum_deepcopy;   // Enum.__deepcopy__ (gives the member itself)
    PyObject *deepcopy_dispatch;  // copy._deepcopy_dispatch
    PyObject *s_deepcopy;      // "__deepcopy__"
    PyObject *fields_fn;       // dataclasses.fields
    PyObject *field_marker;    // dataclasses._FIELD
    PyObject *s_fields;        // "__dataclass_fields__"
    PyObject *s_config;        // "dataclass_json_config"
    PyObject *s_to_dict;       // "to_dict"
    PyObject *s_generate;      // "generate"
    PyObject *s_card;          // "card"
    PyObject *s_data;          // "data"
    PyObject *s_items;         // "items"
};
Lib *lib = nullptr;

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

inline Lib &L() { return lib ? *lib : make_lib(); }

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

void release(TypeEntry *e) {
    if (--e->refs > 0) return;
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

// A counted reference to an entry (adopting the count entry_for gives): an entry stays
// valid while a conversion that uses it runs Python code that changes or drops its type
// (another thread, a hook, a class reassigned and collected).
class EntryRef {
public:
    explicit EntryRef(TypeEntry *e) : e_(e) {}
    ~EntryRef() { release(e_); }
    EntryRef(const EntryRef &) = delete;
    EntryRef &operator=(const EntryRef &) = delete;
    TypeEntry *operator->() const { return e_; }
    TypeEntry *get() const { return e_; }

private:
    TypeEntry *e_;
};

// Counts the entries taken out of the table: an entry remembered elsewhere without a
// count of its own is alive while this has not changed.
uint64_t drops = 0;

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

// The type's version tag: it changes whenever the type or one of its bases is changed
// (passed through dataclass() again, given a letter case, an attribute set, ...) and is
// zero while the type has none. Zero when the host can give the type none (3.12+ stops
// after a type was changed many times): its entry is then made anew at every use.
unsigned int version_of(PyTypeObject *type) {
    if (type->tp_version_tag == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(type);
#else
        // A lookup through the type's method cache assigns a tag where it can.
        type_lookup(type, L().s_fields);
        if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    }
    return type->tp_version_tag;
}

// The ABCs' cache token: registering a class with an ABC changes no version tag, only
// this token. Forgotten at each conversion's public entry points and read again when first
// needed, so that a kind found through the ABCs is checked against it at the cost of a
// comparison (and records, which need no such check, never read it).
constexpr long long TOKEN_UNREAD = -2;
long long abc_token_now = TOKEN_UNREAD;

long long abc_token() {
    if (abc_token_now != TOKEN_UNREAD) return abc_token_now;
    nb::object token = check(PyObject_CallNoArgs(L().abc_token));
    long long t = PyLong_AsLongLong(token.ptr());
    if (t == -1 && PyErr_Occurred()) raise_current();
    return abc_token_now = t;
}

bool abc_current(TypeEntry *e) { return e->abc_token == -1 || e->abc_token == abc_token(); }

// The kind of a type of the datetime module copied here, or Other.
TypeKind datetime_kind(PyTypeObject *type) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) raise_current();
    }
    Lib &l = L();
    int registered = PyDict_Contains(l.deepcopy_dispatch, (PyObject *)type);
    if (registered < 0) raise_current();
    if (registered) return TypeKind::Other;
    if (type == PyDateTimeAPI->DateType) return TypeKind::Date;
    if (type == PyDateTimeAPI->DateTimeType) return TypeKind::DateTime;
    if (type == PyDateTimeAPI->TimeType) return TypeKind::Time;
    if (type == PyDateTimeAPI->DeltaType) return TypeKind::Delta;
    return TypeKind::Other;
}

// The deep copy of a value of the datetime module (an aware time goes through the copy
// module, which copies its tzinfo too).
nb::object copy_datetime(PyObject *v, TypeKind kind) {
    switch (kind) {
        case TypeKind::Date:
            return check(PyDate_FromDate(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)));
        case TypeKind::DateTime:
            if (PyDateTime_DATE_GET_TZINFO(v) != Py_None) break;
            return check(PyDateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v),
                PyDateTime_DATE_GET_FOLD(v)));
        case TypeKind::Time:
            if (PyDateTime_TIME_GET_TZINFO(v) != Py_None) break;
            return check(PyTime_FromTimeAndFold(PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                                                PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v),
                                                PyDateTime_TIME_GET_FOLD(v)));
        case TypeKind::Delta:
            return check(PyDelta_FromDSU(PyDateTime_DELTA_GET_DAYS(v), PyDateTime_DELTA_GET_SECONDS(v),
                                         PyDateTime_DELTA_GET_MICROSECONDS(v)));
        default: break;
    }
    CallerCode caller;
    return deepcopy(v);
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

bool current(PyTypeObject *type, TypeEntry *e) {
    unsigned int tag = type->tp_version_tag;
    return tag != 0 && tag == e->version && abc_current(e);
}

// The entry of `type`, counted for the caller.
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

struct Recursion : RecursionGuard {
    Recursion() : RecursionGuard(" while converting a record to a dict") {}
};

nb::object convert_other(PyObject *v);

// Immutable atoms: a deep copy is the value itself.
inline bool is_atom(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    return t == &PyUnicode_Type || v == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
           t == &PyBytes_Type || t == &PyComplex_Type;
}

// Atoms are given as they are; the rest is converted by the library's rules.
inline nb::object convert(PyObject *v) { return is_atom(v) ? nb::borrow(v) : convert_other(v); }

nb::object convert_sequence(PyObject *v);
nb::object convert_dict(PyObject *v);
nb::object convert_field(PyObject *v, FieldSlot &f);

nb::object library_asdict(PyObject *v) {
    CallerCode caller;
    return check(PyObject_CallOneArg(L().asdict, v));
}

nb::object read_field(PyObject *v, TypeEntry *e, const FieldSlot &f) {
    // What the entry learnt about the class holds while the instance is of that class and
    // the class is unchanged since: an entry made without a version tag (a one-use entry)
    // cannot tell, as code run meanwhile may have changed the class (and freed the
    // attribute `class_attr` points to).
    bool unchanged = e->version != 0 && Py_TYPE(v) == e->type && e->type->tp_version_tag == e->version;
#if QUORVEL_HOST_LAYOUT
    // Straight from the instance's values while nothing could make the attribute protocol
    // give another result: the class's attribute under the name (if any) is no data
    // descriptor.
    if (unchanged && f.at >= 0 &&
        !(f.class_attr && Py_TYPE(f.class_attr)->tp_descr_get && Py_TYPE(f.class_attr)->tp_descr_set)) {
        if (PyObject *value = host::instance_value(v, e->keys, f.at)) return nb::borrow(value);
    }
#endif
    if (unchanged && e->plain_reads) return check(PyObject_GetAttr(v, f.name));
    CallerCode caller;  // a property or an attribute hook of the caller's
    return check(PyObject_GetAttr(v, f.name));
}

// `kept`: an interned field name whose entry is left none (not read, not converted), or null.
nb::object convert_record(PyObject *v, TypeEntry *e, PyObject *kept = nullptr) {
    if (!e->fast) return library_asdict(v);
    Recursion guard;
    nb::object out = check(PyDict_Copy(e->output));
    Py_ssize_t n = (Py_ssize_t)e->fields.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        FieldSlot &f = e->fields[i];
        if (f.name == kept) continue;
        nb::object value = read_field(v, e, f);
        check(host::put(out.ptr(), i, f.key, convert_field(value.ptr(), f).release().ptr()));
    }
    return out;
}

// A list of `n` empty slots, filled by the caller, who then hands it to the collector: the
// code converting its items may walk the collector's objects (a memory profiler, say),
// which must not meet a list with empty slots.
nb::object unlisted_list(Py_ssize_t n) {
    nb::object out = check(PyList_New(n));
    PyObject_GC_UnTrack(out.ptr());
    return out;
}

nb::object convert_sequence(PyObject *v) {
    Recursion guard;
    if (PyTuple_CheckExact(v)) {
        Py_ssize_t n = PyTuple_GET_SIZE(v);
        nb::object out = unlisted_list(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, convert(PyTuple_GET_ITEM(v, i)).release().ptr());
        PyObject_GC_Track(out.ptr());
        return out;
    }
    // A list may change while its items are converted (by a hook, say): as its
    // iterator does, go on up to its current length.
    Py_ssize_t n = PyList_GET_SIZE(v), i = 0;
    nb::object out = unlisted_list(n);
    for (; i < PyList_GET_SIZE(v); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(v, i));
        nb::object c = convert(item.ptr());
        if (i < n) PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
        else check(PyList_Append(out.ptr(), c.ptr()));
    }
    if (i < n) check(PyList_SetSlice(out.ptr(), i, n, nullptr));  // it shrank meanwhile
    PyObject_GC_Track(out.ptr());
    return out;
}

// Sets and frozensets; any other collection is iterated as the caller's code.
nb::object convert_iterable(PyObject *v) {
    Recursion guard;
    std::optional<CallerCode> caller;
    if (!PyAnySet_CheckExact(v)) caller.emplace();
    nb::object out = check(PyList_New(0));
    nb::object it = check(PyObject_GetIter(v));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object h = nb::steal(item);
        check(PyList_Append(out.ptr(), convert(item).ptr()));
    }
    if (PyErr_Occurred()) raise_current();
    return out;
}

nb::object convert_dict(PyObject *v) {
    Recursion guard;
    nb::object out = check(PyDict_New());
    nb::object hold = nb::borrow(v);
    Py_ssize_t size = PyDict_GET_SIZE(v), pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(v, &pos, &k, &val)) {
        nb::object kk = nb::borrow(k), vv = nb::borrow(val);
        nb::object ck = convert(kk.ptr());
        nb::object cv = convert(vv.ptr());
        check(PyDict_SetItem(out.ptr(), ck.ptr(), cv.ptr()));
        // As the host's iteration of a dict's items does.
        if (PyDict_GET_SIZE(v) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return out;
}

nb::object convert_mapping(PyObject *v) {
    Recursion guard;
    CallerCode caller;  // the mapping's own items()
    nb::object out = check(PyDict_New());
    nb::object items = check(PyObject_CallMethodNoArgs(v, L().s_items));
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(item);
        nb::object kv = check(PySequence_Tuple(pair.ptr()));
        if (PyTuple_GET_SIZE(kv.ptr()) != 2) raise(PyExc_ValueError, "mapping items must be pairs");
        nb::object ck = convert(PyTuple_GET_ITEM(kv.ptr(), 0));
        nb::object cv = convert(PyTuple_GET_ITEM(kv.ptr(), 1));
        check(PyDict_SetItem(out.ptr(), ck.ptr(), cv.ptr()));
    }
    if (PyErr_Occurred()) raise_current();
    return out;
}

// A value of a type with an entry (its count adopted).
nb::object convert_with(PyObject *v, TypeEntry *entry) {
    EntryRef e(entry);
    switch (e->kind) {
        case TypeKind::Record: return convert_record(v, e.get());
        case TypeKind::Mapping: return convert_mapping(v);
        case TypeKind::Collection: return convert_iterable(v);
        case TypeKind::Same: return nb::borrow(v);
        case TypeKind::Date:
        case TypeKind::DateTime:
        case TypeKind::Time:
        case TypeKind::Delta: return copy_datetime(v, e->kind);
        default: {
            CallerCode caller;  // __deepcopy__, __reduce_ex__ ...
            return deepcopy(v);
        }
    }
}

nb::object convert_other(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyList_Type || t == &PyTuple_Type) return convert_sequence(v);
    if (t == &PyDict_Type) return convert_dict(v);
    if (t == &PySet_Type || t == &PyFrozenSet_Type) return convert_iterable(v);
    if (PyType_Check(v) && PyObject_HasAttr(v, L().s_fields)) return library_asdict(v);  // a record class as a value
    return convert_with(v, entry_for(t));
}

// A field's value, converted as the value the field held last time when it is of the same
// type; what was done is remembered for next time.
nb::object convert_field(PyObject *v, FieldSlot &f) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == f.seen) {
        switch (f.seen_how) {
            case SEEN_ATOM: return nb::borrow(v);
            case SEEN_SEQUENCE: return convert_sequence(v);
            case SEEN_DICT: return convert_dict(v);
            default:
                if (f.seen_epoch == drops && current(t, f.seen_entry))
                    return ++f.seen_entry->refs, convert_with(v, f.seen_entry);
        }
    }
    if (is_atom(v)) {
        f.seen = t, f.seen_how = SEEN_ATOM;
        return nb::borrow(v);
    }
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) {
        f.seen = t, f.seen_how = t == &PyDict_Type ? SEEN_DICT : SEEN_SEQUENCE;
        return convert_other(v);
    }
    if (t == &PySet_Type || t == &PyFrozenSet_Type || PyType_Check(v)) return convert_other(v);
    TypeEntry *entry = entry_for(t);
    if (entry->version != 0)  // kept in the table (a one-use entry is not remembered)
        f.seen = t, f.seen_how = SEEN_ENTRY, f.seen_entry = entry, f.seen_epoch = drops;
    return convert_with(v, entry);
}

bool library_only() { return PyDict_GET_SIZE(L().encoders) != 0; }

}  // namespace

nb::handle library_to_dict() { return L().to_dict; }

nb::object to_dict(nb::handle value) {
    if (library_only()) return library_asdict(value.ptr());
    abc_token_now = TOKEN_UNREAD;
    return convert(value.ptr());
}

nb::object record_class_name(PyTypeObject *type) {
    EntryRef e(entry_for(type));
    if (!e->record_name) raise_no_record(type);
    return nb::borrow(e->record_name);
}

void raise_no_record(PyTypeObject *type) {
    // Not StopIteration: raised from an ordinary call, it would end whatever iteration
    // surrounds the call (a map over cards) as if it were finished.
    nb::object name = check(PyObject_GetAttrString((PyObject *)type, "__qualname__"));
    raise(PyExc_TypeError, "%U declares no card record: is it a @dataclass?", name.ptr());
}

nb::object base_generate(nb::handle card) { return base_generate(card, nullptr); }

nb::object base_generate(nb::handle card, const char *written_by_caller) {
    OutputScope scope;
    Lib &l = L();
    PyTypeObject *t = Py_TYPE(card.ptr());
    abc_token_now = TOKEN_UNREAD;
    EntryRef e(entry_for(t));
    if (!e->record_name) raise_no_record(t);
    nb::object data;
    if (e->library_to_dict && !library_only()) {
        nb::object kept = written_by_caller ? intern(written_by_caller) : nb::object();
        data = e->kind == TypeKind::Record ? convert_record(card.ptr(), e.get(), kept.ptr()) : convert(card.ptr());
    }
    else {
        CallerCode caller;
        data = check(PyObject_CallMethodNoArgs(card.ptr(), l.s_to_dict));
    }
    nb::object out = check(PyDict_Copy(e->card_output));
    check(host::put(out.ptr(), 1, l.s_data, data.release().ptr()));
    return out;
}
nb::object generate_child(nb::handle card) {
    // The attribute as Python resolves it (an instance attribute wins over the class's
    // method); when it is the system's own C++ method bound to this card, its body is
    // called directly.
    Method m = method_of(card, L().s_generate);
    if (m.bound && takes_self_only(m.fn)) return call_body_self(m.fn, card);
    CallerCode caller;
    return check(m.bound ? PyObject_CallOneArg(m.fn.ptr(), card.ptr()) : PyObject_CallNoArgs(m.fn.ptr()));
}

nb::object record_field(nb::handle record, nb::handle name) {
#if QUORVEL_HOST_LAYOUT
    PyObject *v = record.ptr();
    // A class the host gives no version tag would get an entry made for this read alone,
    // which reads nothing faster than the attribute protocol.
    if (version_of(Py_TYPE(v)) != 0) {
        EntryRef e(entry_for(Py_TYPE(v)));
        if (e->kind == TypeKind::Record && e->keys)
            for (const FieldSlot &f : e->fields)
                if (f.name == name.ptr()) return read_field(v, e.get(), f);
    }
#endif
    return check(PyObject_GetAttr(record.ptr(), name.ptr()));
}

}  // namespace quorvel
