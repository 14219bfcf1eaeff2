// What card agents and the agent runner share: the fields of a card type as an agent's
// output sees them.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// How a field's declared type holds cards: exactly `Card`, `List[Card]`,
// `Dict[str, Card]` or `OrderedDict[str, Card]` (compared for equality, in this order;
// `list[Card]`, `dict[str, Card]` and `collections.OrderedDict[str, Card]` count as the
// same forms), or none of these (a particular card type, an optional card, anything else).
enum class CardSlot : uint8_t { None, One, List, Map, OrderedMap };
CardSlot card_slot(nb::handle declared_type);

// The record fields of a card type in the record facility's order, each as a tuple
// (field, declared type). A type written as text is resolved as the type's own
// annotations resolve (typing.get_type_hints); where that fails the text stays.
nb::list agent_fields(nb::handle card_type);

}  // namespace quorvel
