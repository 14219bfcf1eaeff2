// SwitcherCard: option cards sent together, one shown per option the user selects.
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

// {"card": "SwitcherCard", "data": {"name", "columns": option keys, "content": key to output, "sx"}}
nb::object generate(const Call &c) {
    OutputScope scope;
    nb::handle self = c[0];
    nb::object options = nb::getattr(self, "fields");
    nb::list columns;
    nb::dict content;
    nb::object items = call_method(options, "items");
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(item);
        nb::object key = pair[0], card = pair[1];
        columns.append(key);
        content[key] = generate_child(card);
    }
    if (PyErr_Occurred()) raise_current();
    nb::dict data;
    data["name"] = nb::getattr(self, "name");
    data["columns"] = columns;
    data["content"] = content;
    data["sx"] = nb::getattr(self, "sx");
    nb::dict out;
    out["card"] = "SwitcherCard";
    out["data"] = data;
    return out;
}

nb::object parse(const Call &c) { return nb::borrow(c[1]); }

}  // namespace

QUORVEL_MODULE(switcher, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    m.import("quorvel.fields.card", "Card");
    nb::object InputCard = m.import("quorvel.fields.card", "InputCard");
    Record(m, "SwitcherCard")
        .bases({InputCard})
        .add(field("name", "str"))
        .add(field("fields", "Dict[str, Card]"))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type))
        .method({"generate", {Param("self")}, generate, "Dict[str, Any]",
                 "The output: every option's card under its key, with the option keys in order."})
        .method(children_of(Self::Always, {{"fields", Holds::MapValues}}))
        .method({"parse", {Param("self"), Param("data", "Any")}, parse, "Any", "The submitted value, unchanged."})
        .build();
}
