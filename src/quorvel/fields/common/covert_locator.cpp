// CovertLocatorCard: a named hidden input that the frontend fills with the visitor's
// location; the submitted value is passed on as it arrives.
#include <quorvel/core.hpp>

using namespace quorvel;

QUORVEL_MODULE(covert_locator, m) {
    m.import("dataclasses", "dataclass");
    nb::object InputCard = m.import("quorvel.fields.card", "InputCard");
    Record(m, "CovertLocatorCard").bases({InputCard}).add(field("name", "str")).build();
}
