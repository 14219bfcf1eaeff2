// Field defaults that are new for every record: nested dictionaries and lists copied
// afresh from a template each time a record is made without the field.
#pragma once

#include <quorvel/core.hpp>

#include <utility>

namespace quorvel {

// A dictionary literal, keys in the order given: dict_of({{"start", nb::str("50%")}}).
nb::dict dict_of(std::initializer_list<std::pair<const char *, nb::handle>> items);

// A default factory that returns a new copy of `value` at every call: dictionaries and
// lists are copied at every level (so no inner dictionary is shared between records),
// any other value is the template's own (texts, numbers and none are immutable).
nb::object fresh_factory(nb::handle value);

// A field whose default is such a fresh copy of `value`.
FieldDef field_fresh(const char *name, const char *annotation, nb::handle value);

// A field whose default is a new identifier for every record: the 32 lower-case
// hexadecimal digits of a fresh random (version 4) UUID.
FieldDef field_new_id(const char *name, const char *annotation);

}  // namespace quorvel
