// NavigationCard: a navigation bar of links around one content card, and its link records.
#include <quorvel/links.hpp>
#include <quorvel/list_container.hpp>

using namespace quorvel;

// Describes the fields that link_fields adds as well as sx, which is declared separately below, so
// a change in either place may need a change here.
static const char *const LINK_DOC = R"(
    One entry of a navigation bar: a link to `href`.

    Fields:
        id (str): identifies the entry; the bar's `link` mapping is keyed by it.
        href (str): the link's target address.
        active (bool, default False): marks the link as the active one.
        align (str, default "center"): where the entry stands in the bar.
        title (Optional[str]): the text shown; the id when no title is given.
        image_url, alt_image_url (Optional[str]): an image and an alternative image.
        count (Optional[int]): a count shown with the link (a badge).
        dropdown (Optional[DropDown]): a drop-down panel opened from the link.
        sx (dict, default empty): style of the link, passed to the frontend as given.
    )";

static const char *const CONTENT_LINK_DOC = R"(
    An entry of a navigation bar that shows a card instead of a link.

    Fields:
        id (str): identifies the entry; the bar's `link` mapping is keyed by it.
        content (Card): the card shown; its output is written into the entry.
        align (str, default "center"): where the entry stands in the bar.
    )";

// The output layout shown here mirrors the Output chain of NavigationCard below; a key renamed
// there has to be renamed here too.
static const char *const NAVIGATION_DOC = R"(
    A navigation bar around the page's content card.

    The frontend draws the bar from `links` (Link and ContentLink entries, in display
    order) and the content card below it. Lookup by name, clear() and set_output() pass
    through the bar to the content card; the cards shown by ContentLink entries are not
    reached by them.

    Fields:
        fields (Card): the content card.
        links (List[Union[Link, ContentLink]], default empty): the bar's entries.
        align_priority (Literal["left", "right", "center"], default "center"): alignment of the bar.
        sx (dict, default empty): style of the card.
        sxMap (Dict[Literal["nav", "root"], Dict[str, str]], default empty): styles of the
            bar ("nav") and of the whole card ("root").
        name (Optional[str], default None): when given, lookup by name finds the bar.

    Output:
        {"card": "NavigationCard", "content": the content card's output,
         "data": {"links": [each entry's to_dict()], "alignPriority", "sx", "sxMap", "name"}}
    )";

// Registers the bar's entry records before the bar itself. When the bar's output is generated,
// each entry in links is turned into a dictionary by its own to_dict, and the content card is
// generated separately. This is why both kinds of entry can stand in one list.
QUORVEL_MODULE(navigation, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::object Mixin = m.import("dataclasses_json", "DataClassJsonMixin");
    // The drop-down records come first, since a Link can hold a DropDown.
    dropdown_records(m);

    Record link(m, "Link");
    // Link relies on camel_case() for the form of its keys, whereas ContentLink writes its keys
    // out one by one in its own Output.
    link.bases({Mixin}).camel_case().doc(LINK_DOC);
    // The shared link fields are added first and sx after them, which puts sx last in the field
    // order.
    link_fields(link, "str").add(field_factory("sx", "dict", (PyObject *)&PyDict_Type)).build();

    // The null card name and the entry() calls give a flat dictionary without a card or data part.
    // The method has to be a to_dict, because that is what the bar asks of each entry. For
    // example, an entry with id "user" and no align gives id "user", the output of its card under
    // content, and align "center".
    Record(m, "ContentLink")
        .bases({Mixin})
        .doc(CONTENT_LINK_DOC)
        .add(field("id", "str"))
        .add(field("content", "Card"))
        .add(field("align", "str", nb::str("center")))
        .method(Output(nullptr)
                    .entry("id")
                    .entry({"content", "content", Conv::Generate})
                    .entry("align")
                    .to_dict("The entry's id, its card's output and its alignment."))
        .build();

    Record nav(m, "NavigationCard");
    // The content card is the one required field. The links and both style fields are given as
    // types, so each bar starts with a list and dicts of its own, and insert_link on one bar does
    // not change another.
    nav.bases({Card})
        .doc(NAVIGATION_DOC)
        .add(field("fields", "Card"))
        .add(field_factory("links", "List[Union[Link, ContentLink]]", (PyObject *)&PyList_Type))
        .add(field("align_priority", R"(Literal["left", "right", "center"])", nb::str("center")))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .add(field_factory("sxMap", R"(Dict[Literal["nav", "root"], Dict[str, str]])", (PyObject *)&PyDict_Type))
        .add(field_none("name", "Optional[str]"));
    // The bar's name may be None, so Self::IfNamed lists the bar only when it has one. Only fields
    // is named as a child, which keeps the cards inside ContentLink entries out of the lookup.
    // With entries a and b, insert_link at idx 1 puts the new entry between them. The index is
    // checked as an int, while the entry's type is only declared.
    link_bar(nav, "NavigationCard",
             Output("NavigationCard")
                 .content("fields")
                 .data({{"links", "links", Conv::ToDictEach}, {"alignPriority", "align_priority"}, "sx", "sxMap",
                        "name"})
                 .generate("The output: the content card's output and the bar's entries and settings."),
             children_of(Self::IfNamed, {"fields"},
                         "The bar itself when it has a name, then what the content card lists."))
        .method(list_insert("insert_link", "links", Param("idx", "int", Check::Int),
                            Param("link", "Union[Link, ContentLink]"), "Insert an entry before position idx."))
        .build();
}
