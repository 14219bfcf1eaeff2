// ViewSettingsCard: page-wide settings for the frontend.
#include <quorvel/core.hpp>

using namespace quorvel;

// Declares a record of page-wide settings that consists of fields alone, with no methods added
// here, so its output and lookup behaviour come from the Card base. The fields listed here all
// have defaults, so a page can set just the ones it needs.
static const char *const VIEW_SETTINGS_DOC = R"(
    Page-wide settings: the page's title and favicon, its fonts, the cards to load in
    advance and the style of the page body.

    Fields:
        title (Optional[str], default None): the page title.
        favicon (Optional[str], default None): the address of the page's icon.
        fonts (List[str], default empty): the fonts the page loads.
        preload_cards (List[str], default empty): the cards to load in advance.
        body_sx (dict, default empty): style of the page body.
        name (Optional[str], default None): the card's name.
    )";

QUORVEL_MODULE(view_settings, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // The list and dictionary defaults are factories, called once per instance. Appending to
    // `fonts` on one card therefore leaves the fonts of another unchanged.
    Record(m, "ViewSettingsCard")
        .bases({Card})
        .doc(VIEW_SETTINGS_DOC)
        .add(field_none("title", "Optional[str]"))
        .add(field_none("favicon", "Optional[str]"))
        .add(field_factory("fonts", "List[str]", (PyObject *)&PyList_Type))
        .add(field_factory("preload_cards", "List[str]", (PyObject *)&PyList_Type))
        .add(field_factory("body_sx", "dict", (PyObject *)&PyDict_Type))
        .add(field_none("name", "Optional[str]"))
        .build();
}
