// What the fast serialiser (serial.cpp) keeps about the classes it meets, made and kept
// by serial_cache.cpp: an entry per type (its kind and, for a record class, the table of
// its fields, where its instances keep them and the keys of its output), found by type,
// and the library's objects the serialiser uses. The small functions the hot loop calls
// are defined here, so that it inlines them.
#pragma once

#include <quorvel/core.hpp>
#include <quorvel/host_layout.hpp>

#include <cstdint>
#include <vector>

// The state shared by the two sources is declared hidden, as it is defined, so that the
// hot loop reads it directly rather than through the global offset table.
#define QUORVEL_SERIAL_LOCAL __attribute__((visibility("hidden")))

namespace quorvel::serial {

// Other: deep-copied; Same: a value whose deep copy is the value itself (Enum members,
// exact Decimal and Fraction values), given as it is.
// Date, DateTime, Time, Delta: the exact types of the datetime module (naive times), whose
// deep copy is a new equal value, made by the serialiser as the copy module would make it.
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
extern Lib *lib QUORVEL_SERIAL_LOCAL;
Lib &make_lib();

inline Lib &L() { return lib ? *lib : make_lib(); }

// Give back a count of an entry; the last one frees it (free_entry).
void free_entry(TypeEntry *e);
inline void release(TypeEntry *e) {
    if (--e->refs > 0) return;
    free_entry(e);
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
extern uint64_t drops QUORVEL_SERIAL_LOCAL;

// The type's version tag: it changes whenever the type or one of its bases is changed
// (passed through dataclass() again, given a letter case, an attribute set, ...) and is
// zero while the type has none. Zero when the host can give the type none (3.12+ stops
// after a type was changed many times): its entry is then made anew at every use.
inline unsigned int version_of(PyTypeObject *type) {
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
extern long long abc_token_now QUORVEL_SERIAL_LOCAL;

long long abc_token();

inline bool abc_current(TypeEntry *e) { return e->abc_token == -1 || e->abc_token == abc_token(); }

inline bool current(PyTypeObject *type, TypeEntry *e) {
    unsigned int tag = type->tp_version_tag;
    return tag != 0 && tag == e->version && abc_current(e);
}

// The entry of `type`, counted for the caller.
TypeEntry *entry_for(PyTypeObject *type);

// The kind of a type of the datetime module copied by the serialiser, or Other. Defined
// in serial.cpp beside the copy: the datetime module's C API is kept per source file.
TypeKind datetime_kind(PyTypeObject *type);

}  // namespace quorvel::serial
