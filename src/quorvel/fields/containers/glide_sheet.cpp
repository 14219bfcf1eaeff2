// GlideSheetCard: a panel that slides in from one side, opened by a button.
#include <quorvel/fresh.hpp>

using namespace quorvel;

// Declares a sliding panel around one card, along with the button that opens it. Settings for the
// button and the sliding motion are renamed to camel case in the output, while `sx` and `sxMap`
// keep their names and travel as two separate entries.
QUORVEL_MODULE(glide_sheet, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::dict no_style;
    // `fields` is a single card despite the plural, so it is output as one object and not as a
    // list. Self::Always makes the sheet list itself next to its content even when `name` is None,
    // unlike containers that do so only when named.
    Record(m, "GlideSheetCard")
        .bases({Card})
        .add(field("fields", "Card"))
        .add(field("button_title", "str"))
        .add(field_none("button_icon_url", "Optional[str]"))
        .add(field("button_icon_position", "Optional[Literal['start', 'end']]", nb::str("start")))
        .add(field("sliding_type", "Literal['left', 'right', 'top', 'bottom']", nb::str("left")))
        .add(field("sliding_size", "int", nb::int_(30)))
        .add(field_factory("sx", "Dict[str, str]", (PyObject *)&PyDict_Type))
        .add(field_fresh("sxMap", "Dict[Literal['panel', 'panelContainer', 'button'], Dict[str, Any]]",
                         dict_of({{"panel", no_style}, {"panelContainer", no_style}, {"button", no_style}})))
        .add(field_none("name", "Optional[str]"))
        .method(Output("GlideSheetCard")
                    .content("fields")
                    .data({"name", {"buttonTitle", "button_title"}, {"buttonIconUrl", "button_icon_url"},
                           {"buttonIconPosition", "button_icon_position"}, {"slidingType", "sliding_type"},
                           {"slidingSize", "sliding_size"}, "sx", "sxMap"})
                    .generate())
        .method(children_of(Self::Always, {"fields"}))
        .build();
}
