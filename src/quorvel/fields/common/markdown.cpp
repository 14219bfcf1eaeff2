// MarkdownCard: a markdown document shown from its address.
#include <quorvel/core.hpp>

using namespace quorvel;

// Registers a card of plain fields: name and github_url must be given, sx starts as a new dict,
// and no output or event method is declared here.
QUORVEL_MODULE(markdown, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "MarkdownCard")
        .bases({Card})
        .add(field("name", "str"))
        .add(field("github_url", "str"))
        .add(field_factory("sx", "Dict", (PyObject *)&PyDict_Type))
        .build();
}
