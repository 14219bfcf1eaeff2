// Operations of a card that holds an ordered list of cards in one field: list editing
// that works on the list object in place, and a text form that lists the cards.
#pragma once

#include "quorvel/core.hpp"

namespace quorvel {

enum class ListFilter : uint8_t { No, Yes };

// Adds insert(i, f), append(f), extend(fs), filter(fn) (when asked), __getitem__(index)
// and __setitem__(index, new_field), each working on the list held in `field` by the
// list's own rules; returns the record for further declarations.
Record &list_operations(Record &r, const char *field, ListFilter filter = ListFilter::No);

// The shape the list containers share: list_operations on `field`, children() listing the
// card itself when it is named and then what each held card lists, clear() passed on to
// each held card, and the text form "<repr_name>([...])".
Record &list_container(Record &r, const char *field, const char *repr_name, ListFilter filter = ListFilter::No);

// __repr__ as `format` with "%s" replaced by the text forms of the field's elements,
// joined by `separator`.
FnDef repr_join(const char *format, const char *field, const char *separator = ",\n");

}  // namespace quorvel
