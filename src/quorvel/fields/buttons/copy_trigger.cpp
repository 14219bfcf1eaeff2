// CopyTriggerCard: a button that copies a text value to the clipboard.
#include <quorvel/core.hpp>

using namespace quorvel;

// The raw string needs no escapes for the quotes inside it, but a closing parenthesis followed
// directly by a double quote would end it early. The record below takes it through doc(), so a
// changed field needs a matching change here.
static const char *const COPY_TRIGGER_DOC = R"(
    Represents a UI card displaying a button that copies a value to the clipboard,
    typically rendered in the frontend as an interactive 'Copy' card. The frontend
    consumes these fields to control the card's appearance, content, and clipboard
    functionality.

    Attributes:
        name (str):
            Required. The unique identifier of the card; the frontend uses it to bind the
            button and to identify it.
        title (str):
            Required. The visible caption or prompt shown on the card.
        value (Optional[str]):
            The text copied to the clipboard when the button is clicked. Defaults to None;
            when it is None or empty the copy action is disabled or has no effect.
        icon_url (Optional[str]):
            URL of an icon image shown on the button. Defaults to None (no icon).
        icon_position (Literal["start", "end"]):
            Accepts "start" (icon before the text) or "end" (icon after the text).
            Defaults to "start".
        sx (CSSProperties):
            CSS style properties applied to the card and its button. Defaults to an empty
            style with no overrides.

    Example:
        order_id = CopyTriggerCard(
            name="copy_order_id",
            title="Copy order ID",
            value="ORD-2024-000123",
            icon_url="https://example.com/icons/copy.svg",
            icon_position="end",
        )
    )";

QUORVEL_MODULE(copy_trigger, m) {
    // Both classes are fetched before the record is described, because it takes the objects
    // themselves: Card as its base and CSSProperties as the factory of sx.
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::object CSSProperties = m.import("quorvel.fields.style", "CSSProperties");
    // name and title have no default and stand before the fields that have one, the order that
    // Python dataclasses require. sx gets a factory and not a ready style object, so two cards do
    // not share one mutable style. No methods are added here, so generate, copy and the rest come
    // from Card.
    Record(m, "CopyTriggerCard")
        .bases({Card})
        .doc(COPY_TRIGGER_DOC)
        .add(field("name", "str"))
        .add(field("title", "str"))
        .add(field_none("value", "Optional[str]"))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field("icon_position", R"(Literal["start", "end"])", nb::str("start")))
        .add(field_factory("sx", "CSSProperties", CSSProperties))
        .build();
}
