// DialogOpenerCard: a button that opens a modal dialog around one nested card.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Reaches the record through doc(). The sample output near its end follows the key names of the
// Output call below, such as iconUrl for the attribute icon_url, so a renamed key has to be
// changed in both places.
static const char *const DIALOG_OPENER_DOC = R"(
    Represents a UI card component that displays a customizable button which,
    when triggered, opens a modal dialog showing additional content. This class
    encapsulates backend card configuration and supports various front-end integration
    scenarios, including real-time event frameworks.

    The frontend consumes instances of this class to render a `DialogOpenerCard`,
    using the provided field values to determine button appearance, modal content,
    and interactive behaviors.

    Dependencies
    ------------
    - `dataclasses`: For automatic class member definition.
    - `typing`: For improved type hinting (e.g., `Optional`, `Dict`, `Literal`).
    - Base Class: Inherits from `Card`, which should define core card attributes and behaviors.

    Fields
    ------
    name : str
        Required. Unique identifier of the card; the frontend uses it as the ID of the
        button element, and the card's events carry it in their name.
    fields : Card
        Required. The card shown inside the modal dialog: an instance of a concrete card type.
    title : Optional[str], default None
        Text label shown on the button; defaults to `name` when not given.
    icon_url : Optional[str], default None
        URL of an icon image shown on the button.
    icon_position : Literal["start", "end"], default "start"
        Whether the icon stands at the start (left) or the end (right) of the button text.
    sx : CSSProperties, default empty dict
        CSS style overrides for the button; the frontend merges them with the styles
        under "button" in `sxMap`.
    sxMap : Optional[Dict[Literal["button", "modal"], CSSProperties]], default empty styles
        Styles for theming the button ("button") and the modal dialog ("modal").
    use_socketio_support : bool, default False
        Socket.IO-based real-time communication, passed through to the frontend.
    use_centrifuge_support : bool, default False
        Centrifugo real-time messaging, passed through to the frontend.
    use_mitt_support : bool, default False
        Publish/subscribe eventing with mitt, passed through to the frontend.
    centrifuge_channel : Optional[str], default None
        The Centrifugo channel the component uses when `use_centrifuge_support` is on.

    Methods
    -------
    __post_init__()
        Makes `title` default to `name` when no title is given.
    generate() -> dict
        Produces a serializable representation of the card, with its metadata, styling
        and communication options, for the frontend.
    create_set_modal_visibility_event(visible: bool) -> SocketIOEvent
        Builds the event that instructs the frontend to open (True) or close (False)
        the modal.

    Example
    -------
    card = DialogOpenerCard(
        name="open-details",
        fields=TextCard(name="details", title="Details"),
        title="Show details",
    )
    card.generate()
    # {
    #     "card": "DialogOpenerCard",
    #     "content": {...},  # the output of the nested text card
    #     "data": {
    #         "name": "open-details",
    #         "title": "Show details",
    #         "iconUrl": None,
    #         "iconPosition": "start",
    #         "sx": {},
    #         "sxMap": {"button": {...}, "modal": {...}},
    #         "useSocketioSupport": False,
    #         "useCentrifugeSupport": False,
    #         "useMittSupport": False,
    #         "centrifugeChannel": None,
    #     },
    # }
    )";

// The default style map: a new empty style record for the button and one for the modal.
static nb::object default_sx_map(const Call &c) {
    // The state is the CSSProperties class that the module code puts into the function definition;
    // calling it makes one empty style.
    nb::handle css = c.state();
    // The dictionary is built anew in each call, so editing the styles of one card leaves the
    // defaults of later cards alone.
    nb::dict styles;
    // Two separate calls give two separate objects; one shared object would let a change to the
    // button's style show up in the modal's too.
    styles["button"] = css();
    styles["modal"] = css();
    return styles;
}

QUORVEL_MODULE(dialog_opener, m) {
    // Card serves as the base and CSSProperties as the state of the default function, so both
    // objects are kept in variables.
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::object CSSProperties = m.import("quorvel.fields.style", "CSSProperties");
    m.import("quorvel.hookwire", "SocketIOEvent");

    // The parameter list is empty because a default factory is called without arguments; what the
    // function needs has to come through its state instead.
    FnDef sx_map{"default_sx_map", {}, default_sx_map, "Dict[str, CSSProperties]",
                 "New empty styles for the button and the modal."};
    // Has to be set before make_function receives the definition below, since default_sx_map reads
    // the class from there and calls it.
    sx_map.state = CSSProperties;

    // The record is a named variable, not one long chain, because realtime_fields takes it as an
    // argument halfway through.
    Record card(m, "DialogOpenerCard");
    // The required name and fields come before the fields with defaults. sx starts as a plain
    // empty dict, whereas sxMap starts with two CSSProperties objects under "button" and "modal".
    card.bases({Card})
        .doc(DIALOG_OPENER_DOC)
        .add(field("name", "str"))
        .add(field("fields", "Card"))
        .add(field_none("title", "Optional[str]"))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field("icon_position", R"(Literal["start", "end"])", nb::str("start")))
        .add(field_factory("sx", "CSSProperties", (PyObject *)&PyDict_Type))
        .add(field_factory("sxMap", R"(Optional[Dict[Literal["button", "modal"], CSSProperties]])",
                           make_function(sx_map, m.name(), m.globals(), "DialogOpenerCard")));
    // Goes on with the same record after its own fields are in. A card made with name
    // "open-details" and no title gets the title "open-details" from fill_from. In the output list
    // a pair gives the output key first and the attribute second, so icon_url is written as
    // iconUrl, and a lone name serves as both. The nested card in fields goes to the content part,
    // not to data.
    realtime_fields(card)
        .method(fill_from("name", {"title"}))
        // The styles are written in their dictionary form, so the output is ready for JSON.
        .method(Output("DialogOpenerCard")
                    .content("fields")
                    .data(with_realtime({"name", "title", {"iconUrl", "icon_url"}, {"iconPosition", "icon_position"},
                                         {"sx", "sx", Conv::ToDict}, {"sxMap", "sxMap", Conv::ToDict}}))
                    .generate())
        .method(event_of("create_set_modal_visibility_event", "setModalVisibility",
                         {Param("visible", "bool", Check::Bool)}))
        .build();
}
