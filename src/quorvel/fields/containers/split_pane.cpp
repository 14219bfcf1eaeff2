// SplitPaneCard: an upper and a bottom part, each holding one card.
#include <quorvel/core.hpp>

using namespace quorvel;

// Declares a card with two required parts, one above the other. Both are turned into their own
// output and placed inside "data" beside the name and style, so there is no separate "content"
// entry.
QUORVEL_MODULE(split_pane, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "SplitPaneCard")
        .bases({Card})
        .add(field("name", "str"))
        .add(field("upperContent", "Card"))
        .add(field("bottomContent", "Card"))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .method(Output("SplitPaneCard")
                    .data({"name", {"upperContent", "upperContent", Conv::Generate},
                           {"bottomContent", "bottomContent", Conv::Generate}, "sx"})
                    .generate())
        .build();
}
