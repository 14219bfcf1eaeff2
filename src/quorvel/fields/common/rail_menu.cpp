// RailMenuCard: a menu of links at the side of one content card, and its link records.
#include <quorvel/links.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Defines a side menu around one content card, together with the two kinds of entry the menu can
// list. When the menu is output, the content card produces its own output while each entry is
// turned into a mapping by its `to_dict()`, so the two travel by different routes. Link and
// ContentLink both take `to_dict()` from the JSON mixin, which lets them stand in the same `links`
// list.
static const char *const LINK_DOC = R"(
    One entry of a side menu: a link to `href`.

    Fields:
        id (str): identifies the entry; the menu's `link` mapping is keyed by it.
        href (str): the link's target address.
        active (bool, default False): marks the link as the active one.
        align (Literal["top", "center", "bottom"], default "center"): where the entry stands in the menu.
        title (Optional[str]): the text shown; the id when no title is given.
        image_url, alt_image_url (Optional[str]): an image and an alternative image.
        count (Optional[int]): a count shown with the link (a badge).
        dropdown (Optional[DropDown]): a drop-down panel opened from the link.
    )";

static const char *const CONTENT_LINK_DOC = R"(
    An entry of a side menu that shows a card instead of a link; the card is written
    into the entry as its field mapping.

    Fields:
        id (str): identifies the entry; the menu's `link` mapping is keyed by it.
        content (Card): the card shown.
        align (str, default "center"): where the entry stands in the menu.
    )";

static const char *const RAIL_MENU_DOC = R"(
    A menu of links drawn at the side of the page's content card.

    The frontend draws the menu from `links` (in display order) beside the content card.
    Lookup by name, clear() and set_output() pass through the menu to the content card;
    the menu itself is never found by name, and its name is not written to the output.

    Fields:
        fields (Card): the content card.
        links (List[Link], default empty): the menu's entries.
        sx (dict, default empty): style of the menu.
        name (Optional[str], default None): a name the record carries.

    Output:
        {"card": "RailMenuCard", "content": the content card's output,
         "data": {"links": [each entry's to_dict()], "sx"}}
    )";

QUORVEL_MODULE(rail_menu, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::object Mixin = m.import("dataclasses_json", "DataClassJsonMixin");
    // Adds the drop-down records to this module ahead of Link, whose `dropdown` field refers to a
    // DropDown.
    dropdown_records(m);

    Record link(m, "Link");
    link.bases({Mixin}).camel_case().doc(LINK_DOC);
    link_fields(link, R"(Literal["top", "center", "bottom"])").build();

    // A separate record rather than a variant of Link: `id` and `content` have no default and must
    // be given, while `align` is a plain string here instead of a fixed set of literals.
    Record(m, "ContentLink")
        .bases({Mixin})
        .camel_case()
        .doc(CONTENT_LINK_DOC)
        .add(field("id", "str"))
        .add(field("content", "Card"))
        .add(field("align", "str", nb::str("center")))
        .build();

    // `fields` has no default, so it has to stay ahead of the other three: a dataclass rejects a
    // field without a default after one that has one. The factories give each menu its own list
    // and style dictionary.
    Record menu(m, "RailMenuCard");
    menu.bases({Card})
        .doc(RAIL_MENU_DOC)
        .add(field("fields", "Card"))
        .add(field_factory("links", "List[Link]", (PyObject *)&PyList_Type))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .add(field_none("name", "Optional[str]"));
    // Conv::ToDictEach calls for `to_dict()` on the entries, so an object put into `links` needs
    // that method; having `generate()` is not enough. `children` is handed on to the card in
    // `fields`, which is why the menu does not appear in the result itself.
    link_bar(menu, "RailMenuCard",
             Output("RailMenuCard")
                 .content("fields")
                 .data({{"links", "links", Conv::ToDictEach}, "sx"})
                 .generate("The output: the content card's output and the menu's entries and style."),
             pass_on("children", "fields", {}, Gives::Result, "List[Card]", "What the content card lists."))
        .build();
}
