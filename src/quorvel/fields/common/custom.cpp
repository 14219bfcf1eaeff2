// CustomCard: a named card carrying the settings of another card as plain data.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(custom, m) {
    m.import("dataclasses", "dataclass");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "CustomCard").bases({Card}).add(field("name", "str")).add(field("fields", "Card")).build();
}
