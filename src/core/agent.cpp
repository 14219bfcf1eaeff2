// The fields of a card type as card agents and the agent runner see them.
#include "quorvel/agent.hpp"

namespace quorvel {

namespace {

// Whether a declared type is the generic `typing_name[args]`, spelt with the typing alias
// or with the class itself (`List[Card]` or `list[Card]`: the two are not equal).
bool is_generic(nb::handle declared_type, nb::handle typing, const char *typing_name, nb::handle cls,
                nb::handle args) {
    return declared_type.equal(typing.attr(typing_name)[args]) || declared_type.equal(cls[args]);
}

}  // namespace

CardSlot card_slot(nb::handle declared_type) {
    nb::object card = import_attr("quorvel.fields.card", "Card");
    if (declared_type.equal(card)) return CardSlot::One;
    nb::object typing = nb::module_::import_("typing");
    nb::object str = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object keyed = nb::make_tuple(str, card);
    if (is_generic(declared_type, typing, "List", nb::handle((PyObject *)&PyList_Type), card)) return CardSlot::List;
    if (is_generic(declared_type, typing, "Dict", nb::handle((PyObject *)&PyDict_Type), keyed)) return CardSlot::Map;
    if (is_generic(declared_type, typing, "OrderedDict", import_attr("collections", "OrderedDict"), keyed))
        return CardSlot::OrderedMap;
    return CardSlot::None;
}

nb::list agent_fields(nb::handle card_type) {
    nb::object fields = import_attr("dataclasses", "fields")(card_type);
    nb::object hints;  // resolved only when some field's type is text
    nb::list out;
    for_each(fields, [&](nb::handle f) {
        nb::object type = f.attr("type");
        if (PyUnicode_Check(type.ptr())) {
            if (!hints.is_valid()) {
                try {
                    hints = import_attr("typing", "get_type_hints")(card_type);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    hints = nb::dict();  // a name that does not resolve: the texts stay
                }
            }
            nb::object name = f.attr("name");
            if (PyMapping_HasKey(hints.ptr(), name.ptr())) type = hints[name];
        }
        out.append(nb::make_tuple(f, type));
    });
    return out;
}

}  // namespace quorvel
