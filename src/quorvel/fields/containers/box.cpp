// BoxCard: the plain layout container around one card.
#include <quorvel/core.hpp>

using namespace quorvel;

// Wraps one card in a styled container that can carry a name and a click target. The child's
// output is placed under "content" and the box's own settings under "data", so neither can
// overwrite the other's keys. Lookup by name and clearing go on to the child, and the box joins
// the lookup itself when it has a name.
static const char *const BOX_DOC = R"(
    Represents a UI card displaying a wrapper around another card component, allowing for custom styling and optional navigation.
    The frontend consumes these fields to render a container (the "BoxCard") with user-specified appearance (`sx`), an optional
    display name, and navigation behavior based on the provided URL.

    Fields:
        child (Card):
            The card shown inside the box; it makes up the box's main content.

        name (Optional[str], default None):
            The card's name: shown by the frontend and used as the component's id; the key under which
            lookup by name finds the box. Stays None when the box needs no name.

        url (Optional[str], default None):
            Click target: when it is a non-empty text, clicking the card navigates there (routing inside
            the application or navigation of the browser, as the frontend decides). With None the card
            is not clickable.

        sx (Optional[dict], default empty dict):
            Style properties of the container body (layout, spacing, colours and other visual properties),
            handed to the frontend unchanged.

    Usage:
        Make a box by giving the child card, an optional name, an optional navigation URL and any
        visual overrides through `sx`.
    )";

QUORVEL_MODULE(box, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // `child` is the one field here without a default and so comes first. In the output the order
    // of the calls is the order of evaluation: the child's output is produced before `name`, `url`
    // and `sx` are read, so a change the child makes to them while generating would show. The text
    // form wraps that of the child, as in "Box(...)".
    Record(m, "BoxCard")
        .bases({Card})
        .doc(BOX_DOC)
        .add(field("child", "Card"))
        .add(field_none("name", "Optional[str]"))
        .add(field_none("url", "Optional[str]"))
        .add(field_factory("sx", "Optional[dict]", (PyObject *)&PyDict_Type))
        .method(Output("BoxCard").content("child").data({"name", "url", "sx"}).generate())
        .method(children_of(Self::IfNamed, {"child"}))
        .method(clear_of({"child"}))
        .method(repr_of("Box(%s)", "child"))
        .build();
}
