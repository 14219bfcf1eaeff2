// ChoiceGateCard: several alternative cards, of which the chosen one is shown.
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

// Keeps alternative cards in a mapping and forwards output to the one whose key is in `variant`.
// With fields {"a": A, "b": B} and variant "b", generate returns exactly what B returns, so the
// frontend sees no trace of the gate.
nb::object variants(nb::handle self) { return nb::getattr(self, "fields"); }

nb::object choose_variant(const Call &c) {
    // The key is stored without a lookup, so a variant may be chosen before its card is added. If
    // it is still absent when generate runs, a dictionary raises KeyError there.
    nb::setattr(c[0], "variant", c[1]);
    return nb::none();
}

nb::object getitem(const Call &c) { return check(PyObject_GetItem(variants(c[0]).ptr(), c[1].ptr())); }

nb::object setitem(const Call &c) {
    check(PyObject_SetItem(variants(c[0]).ptr(), c[1].ptr(), c[2].ptr()));
    return nb::none();
}

// The chosen card's own output, the very dictionary it returns.
nb::object generate(const Call &c) {
    // The lookup is made anew on each call, so replacing the card under the current key takes
    // effect at the next output.
    nb::object chosen = check(PyObject_GetItem(variants(c[0]).ptr(), nb::getattr(c[0], "variant").ptr()));
    return generate_child(chosen);
}

}  // namespace

QUORVEL_MODULE(choice_gate, m) {
    m.import("dataclasses", "dataclass");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    // Children and clearing cover the values of the whole mapping, so cards that are not chosen
    // can still be found by name and are cleared too.
    Record(m, "ChoiceGateCard")
        .bases({Card})
        .add(field("fields", "Dict[str, Card]"))
        .add(field("variant", "str"))
        .method({"choose_variant", {Param("self"), Param("variant", "str", Check::Str)}, choose_variant, "None",
                 "Show the variant stored under this key from now on."})
        .method({"__getitem__", {Param("self"), Param("variant", "str", Check::Str)}, getitem, "Card",
                 "The card stored under the variant key."})
        .method({"__setitem__", {Param("self"), Param("variant", "str"), Param("new_field", "Card")}, setitem, "None",
                 "Store the card under the variant key, adding or replacing it."})
        .method({"generate", {Param("self")}, generate, "Dict[str, Any]",
                 "The output of the chosen variant, unchanged: the gate adds nothing of its own."})
        .method(children_of(Self::Never, {{"fields", Holds::MapValues}}))
        .method(clear_of({{"fields", Holds::MapValues}}))
        .build();
}
