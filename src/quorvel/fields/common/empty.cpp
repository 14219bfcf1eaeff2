// EmptyCard: a card without any settings; it stands where no card could be made.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(empty, m) {
    m.import("dataclasses", "dataclass");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    Record(m, "EmptyCard").bases({Card}).build();
}
