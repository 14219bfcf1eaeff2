// SwitcherCard: option cards sent together, one shown per option the user selects.
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

nb::object parse(const Call &c) { return nb::borrow(c[1]); }

}  // namespace

QUORVEL_MODULE(switcher, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    m.import("typing", "OrderedDict");
    m.import("quorvel.fields.card", "Card");
    nb::object InputCard = m.import("quorvel.fields.card", "InputCard");
    Record(m, "SwitcherCard")
        .bases({InputCard})
        .add(field("name", "str"))
        // An ordered map: its order is the order of the options.
        .add(field("fields", "OrderedDict[str, Card]"))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .method(Output("SwitcherCard")
                    .data({"name", {"columns", "fields", Conv::Keys}, {"content", "fields", Conv::GenerateMap}, "sx"})
                    .generate("The output: every option's card under its key, with the option keys in order."))
        .method(children_of(Self::Always, {{"fields", Holds::MapValues}}))
        .method({"parse", {Param("self"), Param("data", "Any")}, parse, "Any", "The submitted value, unchanged."})
        .build();
}
