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
//
// The class and field caches it reads are in serial_cache.cpp (quorvel/serial_cache.hpp).
#include "quorvel/serial_cache.hpp"

#include <datetime.h>

#include <optional>

namespace quorvel {

using namespace serial;

// The kind of a type of the datetime module copied here, or Other.
TypeKind serial::datetime_kind(PyTypeObject *type) {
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

namespace {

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