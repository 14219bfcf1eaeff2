// Declarative own outputs, children() and clear() of container cards.
#include "quorvel/core.hpp"

namespace quorvel {

namespace {

nb::object field_value(nb::handle self, nb::handle field) { return check(PyObject_GetAttr(self.ptr(), field.ptr())); }

nb::object convert_entry(nb::handle self, nb::handle field, Conv conv) {
    nb::object v = field_value(self, field);
    switch (conv) {
        case Conv::Value: return v;
        case Conv::Generate: return generate_child(v);
        case Conv::GenerateEach: {
            nb::list out;
            for_each(v, [&](nb::handle card) { out.append(generate_child(card)); });
            return out;
        }
        case Conv::GenerateMap: {
            nb::dict out;
            for_each(call_method(v, "items"), [&](nb::handle pair) {
                nb::object k = pair[0], card = pair[1];
                out[k] = generate_child(card);
            });
            return out;
        }
        case Conv::Keys: return check(PySequence_List(call_method(v, "keys").ptr()));
        case Conv::ToDict: return to_dict(v);
    }
    return v;
}

// state: (card name, parts, order); a part: (key, field or None, conv, entries or None),
// an entry: (key, field, conv).
nb::object own_generate(const Call &c) {
    OutputScope scope;
    nb::handle self = c[0];
    PyObject *st = c.state().ptr();
    PyObject *parts = PyTuple_GET_ITEM(st, 1), *order = PyTuple_GET_ITEM(st, 2);
    Py_ssize_t n = PyTuple_GET_SIZE(parts);
    std::vector<nb::object> values((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(order, i));
        PyObject *part = PyTuple_GET_ITEM(parts, at);
        PyObject *entries = PyTuple_GET_ITEM(part, 3);
        if (entries == Py_None) {
            values[at] = convert_entry(self, PyTuple_GET_ITEM(part, 1),
                                       (Conv)PyLong_AsLong(PyTuple_GET_ITEM(part, 2)));
            continue;
        }
        nb::object data = check(PyDict_New());
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries); ++j) {
            PyObject *e = PyTuple_GET_ITEM(entries, j);
            nb::object v = convert_entry(self, PyTuple_GET_ITEM(e, 1), (Conv)PyLong_AsLong(PyTuple_GET_ITEM(e, 2)));
            check(PyDict_SetItem(data.ptr(), PyTuple_GET_ITEM(e, 0), v.ptr()));
        }
        values[at] = std::move(data);
    }
    nb::object out = check(PyDict_New());
    static PyObject *card_key = intern("card").release().ptr();
    check(PyDict_SetItem(out.ptr(), card_key, PyTuple_GET_ITEM(st, 0)));
    for (Py_ssize_t i = 0; i < n; ++i)
        check(PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(PyTuple_GET_ITEM(parts, i), 0), values[i].ptr()));
    return out;
}

nb::tuple held_state(std::initializer_list<Held> held) {
    nb::list l;
    for (auto &h : held) l.append(nb::make_tuple(intern(h.field), (int)h.holds));
    return nb::tuple(l);
}

// Call fn on each card held by the fields of the state tuple.
template <typename Fn>
void each_held(nb::handle self, PyObject *held, Fn fn) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(held); ++i) {
        PyObject *h = PyTuple_GET_ITEM(held, i);
        nb::object v = field_value(self, PyTuple_GET_ITEM(h, 0));
        auto holds = (Holds)PyLong_AsLong(PyTuple_GET_ITEM(h, 1));
        if (holds == Holds::One) {
            fn(v);
            continue;
        }
        for_each(holds == Holds::MapValues ? call_method(v, "values") : v, fn);
    }
}

// state: (self rule, held)
nb::object own_children(const Call &c) {
    nb::handle self = c[0];
    PyObject *st = c.state().ptr();
    auto rule = (Self)PyLong_AsLong(PyTuple_GET_ITEM(st, 0));
    nb::list out;
    bool add = rule == Self::Always;
    if (rule == Self::IfNamed || rule == Self::IfNameTruthy) {
        nb::object name = nb::getattr(self, "name");
        if (rule == Self::IfNamed) add = !name.is_none();
        else add = truthy(name);
    }
    if (add) out.append(self);
    each_held(self, PyTuple_GET_ITEM(st, 1), [&](nb::handle card) {
        nb::object listed = call_method(card, "children");
        if (!PyList_Check(listed.ptr()))
            raise(PyExc_TypeError, "can only concatenate list (not \"%.200s\") to list", Py_TYPE(listed.ptr())->tp_name);
        check(PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, listed.ptr()));
    });
    return out;
}

nb::object own_clear(const Call &c) {
    each_held(c[0], c.state().ptr(), [](nb::handle card) { call_method(card, "clear"); });
    return nb::none();
}

nb::object own_repr(const Call &c) {
    PyObject *st = c.state().ptr();
    nb::object inner = check(PyObject_Repr(field_value(c[0], PyTuple_GET_ITEM(st, 1)).ptr()));
    return check(PyUnicode_Replace(PyTuple_GET_ITEM(st, 0), nb::str("%s").ptr(), inner.ptr(), 1));
}

}  // namespace

Output::Output(const char *card) : card_(card) {}

Output &Output::entry(Entry e) {
    parts_.append(nb::make_tuple(intern(e.key), intern(e.field), (int)e.conv, nb::none()));
    return *this;
}

Output &Output::data(std::initializer_list<Entry> entries, const char *key) {
    nb::list l;
    for (auto &e : entries) l.append(nb::make_tuple(intern(e.key), intern(e.field), (int)e.conv));
    parts_.append(nb::make_tuple(intern(key), nb::none(), 0, nb::tuple(l)));
    return *this;
}

Output &Output::evaluate(std::initializer_list<int> order) {
    order_.assign(order.begin(), order.end());
    return *this;
}

FnDef Output::generate(const char *doc) const {
    nb::list order;
    if (order_.empty())
        for (size_t i = 0; i < parts_.size(); ++i) order.append((int)i);
    else
        for (int i : order_) order.append(i);
    FnDef def{"generate", {Param("self")}, own_generate, "Dict[str, Any]", doc};
    def.state = nb::make_tuple(card_, nb::tuple(parts_), nb::tuple(order));
    return def;
}

FnDef children_of(Self self, std::initializer_list<Held> held, const char *doc) {
    FnDef def{"children", {Param("self")}, own_children, "List[Card]", doc};
    def.state = nb::make_tuple((int)self, held_state(held));
    return def;
}

FnDef clear_of(std::initializer_list<Held> held, const char *doc) {
    FnDef def{"clear", {Param("self")}, own_clear, "None", doc};
    def.state = held_state(held);
    return def;
}

FnDef repr_of(const char *format, const char *field) {
    FnDef def{"__repr__", {Param("self")}, own_repr, "str"};
    def.state = nb::make_tuple(nb::str(format), intern(field));
    return def;
}

}  // namespace quorvel
