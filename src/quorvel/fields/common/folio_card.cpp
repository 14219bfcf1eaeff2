// FolioCard: a pagination control.
#include <quorvel/core.hpp>

using namespace quorvel;

// Builds a Card record from a docstring and four fields; the three required ones come before
// url_constructor, because a dataclass refuses a required positional field after a defaulted one.
static const char *const FOLIO_DOC = R"(
    A pagination control: the current page, the number of pages, and the pattern of the
    page links, in which the frontend puts the page number for "{value}".

    Fields:
        name (str): the card's name.
        current_page (int): the page shown.
        total_pages (int): the number of pages.
        url_constructor (str, default "/?page={value}"): the address of a page.
    )";

QUORVEL_MODULE(folio_card, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // The pattern is stored unformatted: with the default, page 3 gives "/?page=3" after
    // substitution.
    Record(m, "FolioCard")
        .bases({Card})
        .doc(FOLIO_DOC)
        .add(field("name", "str"))
        .add(field("current_page", "int"))
        .add(field("total_pages", "int"))
        .add(field("url_constructor", "str", nb::str("/?page={value}")))
        .build();
}
