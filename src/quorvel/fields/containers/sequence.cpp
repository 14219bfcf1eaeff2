// SequenceCard: cards shown together, in order.
#include <quorvel/core.hpp>
#include <quorvel/list_container.hpp>

using namespace quorvel;

// Groups cards in a list that keeps display order and can be changed after construction. The list
// operations come from the shared list-container helper, which works on `fields`, so the order
// left by inserts and assignments is the order of the output. Generating asks each card for its
// own output in turn and then adds the sequence's name and style.
static const char *const SEQUENCE_DOC = R"(
    Represents a UI card displaying a sequence of child cards as a grouped container
    in the frontend. The `SequenceCard` is designed for scenarios where multiple UI
    elements or cards need to be displayed together in order. Its serialized data is
    consumed by frontend React components, which render the card using the provided
    fields, display name, and styling.

    Fields:
        fields (List[Card], default empty list):
            The cards shown, in display order.

        name (Optional[str], default None):
            The sequence's name. When it is not None, lookup by name finds the sequence
            itself; the cards inside are found by their own names either way.

        sx (Optional[dict], default empty dict):
            Style properties of the container, handed to the frontend unchanged.

    Usage Notes:
        insert, append and extend add cards to `fields`; item access and assignment work by
        position or slice. clear() clears every card of the sequence. The output is
        {"card": "SequenceCard", "content": [output of each card], "data": {"name": ..., "sx": ...}}.

    Example:
        steps = SequenceCard(fields=[TextCard(text="Step 1"), TextCard(text="Step 2")], name="steps")
        steps.append(TextCard(text="Step 3"))
        output = steps.generate()
    )";

QUORVEL_MODULE(sequence, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record sequence_card(m, "SequenceCard");
    // The fields used here all have defaults, so a sequence can start empty and be filled by
    // append; its content is then an empty list until a card is added. The list factory keeps the
    // cards of two sequences apart.
    sequence_card.bases({Card})
        .doc(SEQUENCE_DOC)
        .add(field_factory("fields", "List[Card]", (PyObject *)&PyList_Type))
        .add(field_none("name", "Optional[str]"))
        .add(field_factory("sx", "Optional[dict]", (PyObject *)&PyDict_Type));
    // The helper takes the record by name, which is why it is held in a variable instead of one
    // unbroken chain. It is told which field holds the cards, so renaming `fields` means changing
    // this argument and the Output entry as well. build() comes last, once the methods are in
    // place.
    list_container(sequence_card, "fields", "Sequence")
        .method(Output("SequenceCard").content("fields", Conv::GenerateEach).data({"name", "sx"}).generate())
        .build();
}
