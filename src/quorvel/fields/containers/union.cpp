// UnionCard: several cards grouped into one composite card.
#include <quorvel/core.hpp>
#include <quorvel/list_container.hpp>

using namespace quorvel;

// The raw literal keeps its line breaks and indentation, so any layout change here also changes
// the text given to .doc(). The output shape it describes is set by the Output chain at the end of
// the module, so the two have to change together.
static const char *const UNION_DOC = R"(
    UnionCard provides a container for grouping multiple `Card` instances into a composite card,
    supplying a unifying structure identified by an optional `name` and style dictionary (`sx`).
    This class supports programmatic management of its child card collection and can be serialized
    for frontend rendering. The class is typically used to define composite UI elements where a set
    of cards are treated as a single logical entity.

    Dependencies:
        Card (quorvel.fields.card): the base of every card; each element of `fields` is a card.

    Fields:
        fields (List[Card], default empty list):
            The cards of the union, in display order. insert, append, extend, filter and item
            assignment change it; item access reads it by position or slice.

        name (Optional[str], default None):
            The union's name. When it is not None, lookup by name finds the union itself;
            the cards inside are found by their own names either way.

        sx (Optional[dict], default empty dict):
            Style properties of the union's container, handed to the frontend unchanged.

    Integration Notes:
        generate() returns {"card": "UnionCard", "content": [output of each card, in order],
        "data": {"name": ..., "sx": ...}}. clear() clears every card of the union.

    Example Usage:
        union = UnionCard(fields=[TextCard(text="first"), TextCard(text="second")],
                          name="intro", sx={"gap": 2})
        union.append(TextCard(text="third"))
        output = union.generate()
    )";

QUORVEL_MODULE(union, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    // The base class must exist before the record can name it in bases(), so the card module is
    // imported while this one is still initialising.
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record union_card(m, "UnionCard");
    // For `fields` and `sx` the list and dict types themselves are passed as factories, not
    // ready-made values, so that unions built without them do not share one container: an append
    // to one would otherwise show up in the others.
    union_card.bases({Card})
        .doc(UNION_DOC)
        .add(field_factory("fields", "List[Card]", (PyObject *)&PyList_Type))
        .add(field_none("name", "Optional[str]"))
        .add(field_factory("sx", "Optional[dict]", (PyObject *)&PyDict_Type));
    // "fields" has to match the field declared above, here and again in content(); a rename must
    // reach all three places.
    list_container(union_card, "fields", "Union", ListFilter::Yes)
        .method(Output("UnionCard").content("fields", Conv::GenerateEach).data({"name", "sx"}).generate())
        .build();
}
