// CarouselCard: cards shown one at a time as a carousel.
#include <quorvel/core.hpp>
#include <quorvel/list_container.hpp>

using namespace quorvel;

QUORVEL_MODULE(carousel, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record carousel_card(m, "CarouselCard");
    carousel_card.bases({Card}).add(field_factory("fields", "List[Card]", (PyObject *)&PyList_Type));
    for (const char *flag : {"arrows", "swipeable", "draggable", "show_dots", "infinite", "auto_play"})
        carousel_card.add(field(flag, "bool", Py_True));
    carousel_card.add(field_none("name", "Optional[str]"));
    // `arrows` is a setting of the card but not part of its output.
    list_container(carousel_card, "fields", "Carousel")
        .method(Output("CarouselCard")
                    .content("fields", Conv::GenerateEach)
                    .data({"name", "swipeable", "draggable", {"autoPlay", "auto_play"}, {"showDots", "show_dots"},
                           "infinite"})
                    .generate())
        .build();
}
