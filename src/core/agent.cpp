// The fields of a card type as card agents and the agent runner see them.
#include "quorvel/agent.hpp"

namespace quorvel {

CardSlot card_slot(nb::handle declared_type) {
    nb::object card = import_attr("quorvel.fields.card", "Card");
    if (declared_type.equal(card)) return CardSlot::One;
    nb::object typing = nb::module_::import_("typing");
    nb::object str = nb::borrow((PyObject *)&PyUnicode_Type);
    if (declared_type.equal(typing.attr("List")[card])) return CardSlot::List;
    if (declared_type.equal(typing.attr("Dict")[nb::make_tuple(str, card)])) return CardSlot::Map;
    if (declared_type.equal(typing.attr("OrderedDict")[nb::make_tuple(str, card)])) return CardSlot::OrderedMap;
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
