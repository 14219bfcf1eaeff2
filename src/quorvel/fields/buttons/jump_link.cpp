// JumpLinkCard: a button that sends the user to a URL or a route of the application.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Goes to the record through doc(). The clear() it describes is the method made by reset_of below,
// and the default it states for sx is the CSSProperties factory.
static const char *const JUMP_LINK_DOC = R"(
    Represents a UI card displaying a button that redirects the user to a specified URL
    when clicked. This dataclass defines the backend data model for a "Jump Link Card",
    whose properties are consumed by the frontend for rendering and behavior.

    The card is typically used in web dashboards or portals, allowing users to navigate
    to external links or internal application routes. Field values control button text,
    link target, optional icon display, and custom styles.

    Dependencies:
        - dataclasses: Provides the `@dataclass` decorator and the `field` function.
        - typing: Uses `Literal` and `Optional` for precise type annotations.
        - Card: Inherits from a base card interface or class, from the same backend codebase.

    Fields:
        name (str):
            Unique identifier of the card and its button; the frontend uses it to reference
            the button. Required; must be a valid string.
        title (str):
            The text shown on the button. Required; must be a valid string.
        url (Optional[str], default None):
            The URL or application route to go to when the button is clicked: an external
            URL or an internal path of the application. With None the button goes nowhere.
        icon_url (Optional[str], default None):
            URL of an icon image shown on the button; no icon when None.
        icon_position (Literal["start", "end"], default "start"):
            Whether the icon stands before ("start") or after ("end") the button text.
        sx (CSSProperties, default empty CSSProperties):
            Frontend style parameters (CSS properties) that influence the button's appearance,
            such as width, colours and border radius. No custom styling by default.

    Methods:
        clear():
            Sets `url` to None, resetting the card's link target.

    Usage:
        The frontend consumes all fields to render the card and to define the redirect logic,
        the icon display and the custom styles. On the server side the card is serialised to
        JSON (or other formats) for the frontend.

    Example:
        docs_link = JumpLinkCard(
            name="docs_link",
            title="Open documentation",
            url="https://www.example.org/docs",
            icon_url="https://www.example.org/icons/external.svg",
            icon_position="end",
            sx=CSSProperties(borderRadius="8px"),
        )
    )";

QUORVEL_MODULE(jump_link, m) {
    // Needed as an object, since bases() takes the class and not its name.
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // Serves as a factory for sx: a new card gets the result of a call, not a style object shared
    // with other cards. The dialog and fetch cards use the plain dict type in this place.
    nb::object CSSProperties = m.import("quorvel.fields.style", "CSSProperties");
    // url may stay None, so a link can be declared first and given its target later, for example
    // through fill with the card's name as key and {"url": "/docs"} as value. reset_of puts url
    // back to None, whereas the clear of the Card base does nothing. The order of the add calls
    // keeps the required name and title ahead of the fields with defaults.
    Record(m, "JumpLinkCard")
        .bases({Card})
        .doc(JUMP_LINK_DOC)
        .add(field("name", "str"))
        .add(field("title", "str"))
        .add(field_none("url", "Optional[str]"))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field("icon_position", R"(Literal["start", "end"])", nb::str("start")))
        .add(field_factory("sx", "CSSProperties", CSSProperties))
        .method(reset_of({"url"}, "Reset the card's URL to None."))
        .build();
}
