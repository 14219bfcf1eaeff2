// Inputs on the input-field base.
#include "quorvel/inputs.hpp"

namespace quorvel {

bool left_out(nb::handle card, nb::handle data) {
    if (!truthy(nb::getattr(card, "optional"))) return false;
    nb::object disabled = get_optional_attr(data, "disabled");
    if (!disabled.is_valid()) return false;
    return truthy(check(PyObject_RichCompare(disabled.ptr(), nb::str("on").ptr(), Py_EQ)));
}

nb::object style_or_new(nb::handle sx) { return sx.is_none() ? nb::object(nb::dict()) : nb::borrow(sx); }

}  // namespace quorvel
