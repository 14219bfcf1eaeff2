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

// A method `name(self, item)` that appends the item to the list held in `field`, in place.
FnDef list_append(const char *name, const char *field, Param item, const char *doc = nullptr);
// A method `name(self, index, item)` that inserts the item into the list held in `field`
// before the position, by the list's rules, in place.
FnDef list_insert(const char *name, const char *field, Param index, Param item, const char *doc = nullptr);
// A read-only property: a new dictionary from `key` of each element of the list held in
// `field` to that element (the later of two with one key wins; the key keeps its first place).
FnDef keyed_by(const char *name, const char *field, const char *key, const char *returns, const char *doc = nullptr);

// The shape the list containers share: list_operations on `field`, children() listing the
// card itself when it is named and then what each held card lists, clear() passed on to
// each held card, and the text form "<repr_name>([...])".
Record &list_container(Record &r, const char *field, const char *repr_name, ListFilter filter = ListFilter::No);

// __repr__ as `format` with "%s" replaced by the text forms of the field's elements,
// joined by `separator`.
FnDef repr_join(const char *format, const char *field, const char *separator = ",\n");

}  // namespace quorvel
