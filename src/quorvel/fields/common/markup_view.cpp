// MarkupViewCard: HTML markup shown on a page, with its shortcut constructors phtml,
// ptext (markup in a box) and plink (any card in a box that is a click target).
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// The class documentation. Its example passes name and html by keyword, but the shortcuts below
// pass them by position, so the order of these two fields matters as well.
static const char *const MARKUP_VIEW_DOC = R"(
    Represents a UI card displaying arbitrary HTML content in the frontend.
    This card is consumed by frontend components to render embedded HTML within a styled card,
    and supports optional real-time updating via various event systems. All fields are utilized
    by the frontend to control the visual content and behavior of the card.
    ONLY SUPPORTS STATIC CONTENT.
    SUPPORTED TAGS: <p>,<div>,<span>,<h1>,<h2>,<h3>,<h4>,<h5>,<h6>,<ul>,<ol>,<li>,<a>,<b>,<i>,<strong>,<em>

    Attributes:
        name (str):
            Required. Identifier of the card instance, used for tracking or referencing
            the card within the user interface; its events carry it in their name.
        html (str):
            Required. The HTML markup to show; the frontend parses it and embeds it
            directly in the card.
        use_socketio_support (bool, default False):
            The frontend listens on the Socket.IO channel for this card's events, such as
            "update", which replaces the shown markup.
        use_centrifuge_support (bool, default False):
            The frontend subscribes to the Centrifugo channel named by `centrifuge_channel`
            for this card's events.
        use_mitt_support (bool, default False):
            The card listens for its events on the frontend's mitt event bus.
        centrifuge_channel (Optional[str], default None):
            The Centrifugo channel to subscribe to; needed when `use_centrifuge_support`
            is True, ignored otherwise.

    Usage:
        The frontend uses these fields to render the card: `html` defines its content, and
        the realtime settings configure how its content is updated. The three flags are
        independent of each other, so several event sources can serve one card.

    Example:
        live = MarkupViewCard(
            name="news",
            html="<h2>Latest news</h2><p>Loading...</p>",
            use_centrifuge_support=True,
            centrifuge_channel="news_updates",
        )

        static = MarkupViewCard(
            name="about",
            html="<p>This page shows <b>static</b> content.</p>",
        )
    )";

// Looks the box class up when a shortcut runs and not while this module loads, so registering the
// markup card does not itself ask for the box module.
static nb::object box_card() { return import_attr("quorvel.fields.containers.box", "BoxCard"); }

// phtml(content, name=""); state: MarkupViewCard
static nb::object phtml(const Call &c) { return c.state()(c[1], c[0]); }

// ptext(content, sx=None, name="", **kwargs); state: MarkupViewCard
static nb::object ptext(const Call &c) {
    // The indexes below follow the parameter list in the registration of ptext: content, sx, name,
    // then the dict of further keywords. Reordering that list without changing these indexes would
    // mix the values up.
    nb::object BoxCard = box_card();
    nb::handle content = c[0], sx = c[1], name = c[2], kwargs = c[3];
    // The class takes the name first and the markup second, the reverse of the shortcut's own
    // order. The remaining keywords go to the markup card and not to the box, so
    // use_mitt_support=True makes the inner card listen. The temporary tuple lives until the whole
    // expression ends, which keeps its raw pointer valid during the call.
    nb::object markup = check(PyObject_Call(c.state().ptr(), nb::make_tuple(name, content).ptr(), kwargs.ptr()));
    // The box needs a name different from that of the card inside it, so that a lookup can tell
    // the two apart: "news" gives "news_box". A name of None stays None and does not become the
    // text "None_box". Formatting first turns a name that is not a string into text, so 7 gives
    // "7_box".
    nb::object box_name = name.is_none() ? nb::none()
                                         : nb::object(check(PyObject_Format(name.ptr(), nb::str("").ptr()))) +
                                               nb::str("_box");
    // Only the style and the derived name go to the box. The style is passed on as given, None
    // included.
    nb::dict kw;
    kw["sx"] = sx;
    kw["name"] = box_name;
    return BoxCard(markup, **kw);
}

// plink(fields, url, sx=None)
static nb::object plink(const Call &c) {
    // Here the indexes stand for fields, url and sx. No name is passed, so the box is left with
    // its own default, unlike the one ptext makes.
    nb::object BoxCard = box_card();
    nb::dict kw;
    kw["url"] = c[1];
    kw["sx"] = c[2];
    return BoxCard(c[0], **kw);
}

// The class is built before the shortcuts are registered, because phtml and ptext carry the
// finished class as their state and call it to make their cards.
QUORVEL_MODULE(markup_view, m) {
    m.import("dataclasses", "dataclass");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");

    Record card(m, "MarkupViewCard");
    // Keep name ahead of html: phtml and ptext fill these two by position, so swapping the fields
    // would show the name as markup.
    card.bases({Card}).doc(MARKUP_VIEW_DOC).add(field("name", "str")).add(field("html", "str"));
    // The result of build() is kept for the shortcuts below. Both AI builders send ephemeral_key
    // under the key token: the first through a list of keys in parameter order, the second through
    // pairs of key and parameter. The names in supported_events match the event names given to the
    // three builders, so a renamed event has to change in both places.
    nb::object MarkupViewCard =
        realtime_fields(card)
            .method(Output("MarkupViewCard").data(with_realtime({"name", "html"})).generate())
            .method(event_of("create_update_event", "update", {Param("value", "Any")}))
            .method(event_of("create_initialize_ai_event", "initializeAI",
                             {Param("ephemeral_key", "str", Check::Str)}, {"token"}))
            .method(event_of_slots("create_generate_using_ai_event", "generateUsingAI",
                                   {Param("prompt", "str", Check::Str),
                                    Param("ephemeral_key", "Optional[str]", Check::Str).def_none()},
                                   {{"token", "ephemeral_key"}, {"prompt", "prompt"}}))
            .method(supported_events({"update", "generateUsingAI", "initializeAI"}))
            .build();

    FnDef html{"phtml", {Param("content", "str"), Param("name", "str").def("")}, phtml, "MarkupViewCard",
               "A markup card showing the content."};
    // The state is set before the definition is handed over, since phtml calls it as the
    // constructor.
    html.state = MarkupViewCard;
    m.function(html);
    // The var_keyword parameter gathers the keywords not named before it and reaches ptext as its
    // fourth argument.
    FnDef text{"ptext",
               {Param("content", "str"), Param("sx", "Optional[dict]").def_none(), Param("name", "str").def(""),
                Param("kwargs", "Any").var_keyword()},
               ptext, "Card",
               "A box around a markup card showing the content; the box is named after the card, with \"_box\" "
               "appended. Further keyword arguments go to the markup card."};
    text.state = MarkupViewCard;
    m.function(text);
    // No state is needed here, because plink makes no markup card and fetches the box class
    // itself.
    m.function({"plink",
                {Param("fields", "Card"), Param("url", "str", Check::Str), Param("sx", "Optional[dict]").def_none()},
                plink, "Card", "A box around the card that leads to the address when clicked."});
}
