// FABCard: a floating action button holding a list of cards.
#include <quorvel/fresh.hpp>

using namespace quorvel;

// Declares a floating button whose cards are each turned into output, in list order, under
// "content". Python-side names such as `position_padding` are mapped to camel-case keys such as
// "positionPadding" for the frontend.
QUORVEL_MODULE(fab, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // This one empty dictionary fills all three slots of the default map. The map goes through
    // field_fresh because a dataclass refuses a dictionary as a plain default.
    nb::dict no_style;
    Record(m, "FABCard")
        .bases({Card})
        .add(field("fields", "List[Card]"))
        .add(field("position", "Literal['top-left', 'top-right', 'bottom-left', 'bottom-right']",
                   nb::str("bottom-left")))
        .add(field("position_padding", "int | str", nb::int_(16)))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field_fresh("sx_map", "Dict[Literal['button', 'content', 'container'], Any]",
                         dict_of({{"button", no_style}, {"content", no_style}, {"container", no_style}})))
        .add(field_none("name", "Optional[str]"))
        .method(Output("FABCard")
                    .content("fields", Conv::GenerateEach)
                    .data({"name", "position", {"positionPadding", "position_padding"}, {"iconUrl", "icon_url"},
                           {"sxMap", "sx_map"}})
                    .generate())
        .build();
}
