// Inputs on the input-field base.
#include "quorvel/inputs.hpp"

namespace quorvel {

bool left_out(nb::handle card, nb::handle data) {
    if (!truthy(nb::getattr(card, "optional"))) return false;
    // A card that is not optional returned above without looking at data, so this attribute is
    // read for optional cards alone.
    nb::object disabled = get_optional_attr(data, "disabled");
    if (!disabled.is_valid()) return false;
    // The test is equality with the text "on": a disabled value of True or "true" compares unequal
    // and gives false.
    return truthy(check(PyObject_RichCompare(disabled.ptr(), nb::str("on").ptr(), Py_EQ)));
}

nb::object base_init(nb::handle owner, nb::handle self) {
    // Builds super(owner, self), so the lookup starts after owner in the ancestry of self's type.
    // Passing type(self) instead would find the same __init__ again in a subclass.
    nb::object next = check(PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, owner.ptr(), self.ptr(), nullptr));
    return next.attr("__init__");
}

nb::object style_or_new(nb::handle sx) { return sx.is_none() ? nb::object(nb::dict()) : nb::borrow(sx); }

}  // namespace quorvel
