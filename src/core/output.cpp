// Declarative own outputs, children() and clear() of container cards.
#include "quorvel/core.hpp"
#include "quorvel/host_layout.hpp"

namespace quorvel {

namespace {

nb::object field_value(nb::handle self, nb::handle field) { return record_field(self, field); }

// Turns one field into the value of one output entry. The field is read once, before the
// conversion is chosen, so an attribute error is raised whatever conv is.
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
            // Iterates items() in the mapping's own order, which the new dictionary keeps; the
            // keys are reused and only the cards are converted.
            for_each(call_method(v, "items"), [&](nb::handle pair) {
                nb::object k = pair[0], card = pair[1];
                out[k] = generate_child(card);
            });
            return out;
        }
        case Conv::Keys: return check(PySequence_List(call_method(v, "keys").ptr()));
        case Conv::ToDict: return to_dict(v);
        case Conv::ToDictEach: {
            nb::list out;
            // Goes through record_to_dict rather than to_dict, so a record that defines its own
            // to_dict is converted by that.
            for_each(v, [&](nb::handle record) { out.append(record_to_dict(record)); });
            return out;
        }
        case Conv::GenerateOptional: return v.is_none() ? v : generate_child(v);
        case Conv::TextOrGenerate: return PyUnicode_Check(v.ptr()) ? v : generate_child(v);
    }
    return v;
}

// state: (card name, parts, order, output template); a part: (key, field or None, conv,
// entries or None, template of its dictionary or None), an entry: (key, field, conv).
// A template holds the dictionary's keys in order (each to none, and "card" to the card
// name): a dictionary is a copy of it, its values then set.
nb::object own_generate(const Call &c) {
    // Has to live for the whole body: child outputs are built inside it, and their own scopes then
    // nest in this one.
    OutputScope scope;
    nb::handle self = c[0];
    PyObject *st = c.state().ptr();
    PyObject *parts = PyTuple_GET_ITEM(st, 1), *order = PyTuple_GET_ITEM(st, 2);
    Py_ssize_t n = PyTuple_GET_SIZE(parts);
    // The parts' values until the dictionary is made in key order (on the stack for the
    // usual few parts).
    nb::object few[4];
    std::vector<nb::object> many(n > 4 ? (size_t)n : 0);
    // Up to four parts use the stack array and leave the vector empty; a fifth moves all of them
    // to the vector.
    nb::object *values = n > 4 ? many.data() : few;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The order decides only when a part is computed; its value is stored at the part's own
        // index. With parts content and data and the order 1, 0, data is computed first, yet
        // content still comes first in the output.
        Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(order, i));
        PyObject *part = PyTuple_GET_ITEM(parts, at);
        PyObject *entries = PyTuple_GET_ITEM(part, 3);
        // None marks a top-level entry converted from its own field; a tuple, even an empty one,
        // marks a section that becomes a dictionary.
        if (entries == Py_None) {
            values[at] = convert_entry(self, PyTuple_GET_ITEM(part, 1),
                                       (Conv)PyLong_AsLong(PyTuple_GET_ITEM(part, 2)));
            continue;
        }
        // The template is shared by all calls, so it is copied before values are set. Its keys
        // were inserted in entry order, which is why j serves as the position of entry j below.
        nb::object data = check(PyDict_Copy(PyTuple_GET_ITEM(part, 4)));
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries); ++j) {
            PyObject *e = PyTuple_GET_ITEM(entries, j);
            nb::object v = convert_entry(self, PyTuple_GET_ITEM(e, 1), (Conv)PyLong_AsLong(PyTuple_GET_ITEM(e, 2)));
            check(host::put(data.ptr(), j, PyTuple_GET_ITEM(e, 0), v.release().ptr()));
        }
        values[at] = std::move(data);
    }
    // Made only once every part has its value, so an error in a conversion leaves no half-filled
    // output behind.
    nb::object out = check(PyDict_Copy(PyTuple_GET_ITEM(st, 3)));
    // With a card name, "card" takes position 0 of the template and part i sits at i + 1; without
    // one, part i sits at i.
    Py_ssize_t first = PyTuple_GET_ITEM(st, 0) != Py_None ? 1 : 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        check(host::put(out.ptr(), first + i, PyTuple_GET_ITEM(PyTuple_GET_ITEM(parts, i), 0), values[i].release().ptr()));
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
        // Each field is read only after fn has finished with the cards of the fields before it, so
        // what fn changes on the card can affect later fields.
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
    // The name is read for these two rules only, so cards with the rules Never and Always need no
    // such attribute. An empty name "" counts as named for IfNamed but not for IfNameTruthy.
    if (rule == Self::IfNamed || rule == Self::IfNameTruthy) {
        nb::object name = nb::getattr(self, "name");
        if (rule == Self::IfNamed) add = !name.is_none();
        else add = truthy(name);
    }
    if (add) out.append(self);
    each_held(self, PyTuple_GET_ITEM(st, 1), [&](nb::handle card) {
        nb::object listed = call_method(card, "children");
        // Mirrors Python's list concatenation, which refuses a tuple or a generator, and keeps the
        // slice assignment below from accepting any iterable.
        if (!PyList_Check(listed.ptr()))
            raise(PyExc_TypeError, "can only concatenate list (not \"%.200s\") to list", Py_TYPE(listed.ptr())->tp_name);
        // Both bounds are clamped to the list's length, so the empty slice at the end is replaced
        // and the cards are appended in order.
        check(PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, listed.ptr()));
    });
    return out;
}

nb::object own_clear(const Call &c) {
    // An error from one card's clear() ends the walk, leaving the cards after it uncleared.
    each_held(c[0], c.state().ptr(), [](nb::handle card) { call_method(card, "clear"); });
    return nb::none();
}

// state: (pieces, fields): the format's text around its "%s" slots, and the field filling
// each slot in turn.
nb::object own_repr(const Call &c) {
    PyObject *st = c.state().ptr();
    PyObject *pieces = PyTuple_GET_ITEM(st, 0), *fields = PyTuple_GET_ITEM(st, 1);
    nb::object parts = check(PyList_New(0));
    // There is one more piece than there are fields, so texts and reprs alternate and the last
    // piece closes the text. Card text is never searched for slots, so a "%s" inside a repr stays
    // as it is.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pieces); ++i) {
        check(PyList_Append(parts.ptr(), PyTuple_GET_ITEM(pieces, i)));
        if (i < PyTuple_GET_SIZE(fields))
            check(PyList_Append(parts.ptr(),
                                check(PyObject_Repr(field_value(c[0], PyTuple_GET_ITEM(fields, i)).ptr())).ptr()));
    }
    static PyObject *empty = intern("").release().ptr();
    return check(PyUnicode_Join(empty, parts.ptr()));
}

nb::object own_repr_format(const Call &c) {
    PyObject *st = c.state().ptr();
    // The one-element tuple makes the value fill a single slot even when it is a tuple itself:
    // "P(%s)" with (3, 4) gives "P((3, 4))" instead of a formatting error.
    nb::tuple args = nb::make_tuple(field_value(c[0], PyTuple_GET_ITEM(st, 1)));
    return check(PyUnicode_Format(PyTuple_GET_ITEM(st, 0), args.ptr()));
}

}  // namespace

nb::object record_to_dict(nb::handle record) {
    // The attribute as Python resolves it (an instance attribute wins over the class's).
    static PyObject *name = intern("to_dict").release().ptr();
    Method m = method_of(record, name);
    if (m.bound) {
        // Compares the function's identity, so the fast path is taken only when the record
        // inherits the library's to_dict, not when a class overrides it.
        if (m.fn.ptr() == library_to_dict().ptr()) return to_dict(record);
        // A declared own dictionary reads nothing but the record: its body is called directly.
        if (function_body(m.fn) == own_generate) return call_body_self(m.fn, record);
    }
    CallerCode caller;  // the caller's own to_dict runs with the collector as the caller left it
    // An unbound result is the attribute as found on the record, which already carries its own
    // self if it needs one; passing the record again would add an argument.
    return check(m.bound ? PyObject_CallOneArg(m.fn.ptr(), record.ptr()) : PyObject_CallNoArgs(m.fn.ptr()));
}

Output::Output(const char *card) : card_(card ? nb::object(nb::str(card)) : nb::none()) {}

Output &Output::entry(Entry e) {
    // The last two places stay None so that this tuple has the same five positions as a section's
    // and own_generate can index both alike.
    parts_.append(nb::make_tuple(intern(e.key), intern(e.field), (int)e.conv, nb::none(), nb::none()));
    return *this;
}

Output &Output::data(std::initializer_list<Entry> entries, const char *key) {
    return data(std::vector<Entry>(entries), key);
}

Output &Output::data(const std::vector<Entry> &entries, const char *key) {
    nb::list l;
    nb::dict keys;
    for (auto &e : entries) {
        l.append(nb::make_tuple(intern(e.key), intern(e.field), (int)e.conv));
        // Keys are inserted in the order of the entries, which fixes the key order of every
        // dictionary copied from this template.
        keys[intern(e.key)] = nb::none();
    }
    // The field and conv places are fillers here: own_generate does not read them once it finds an
    // entries tuple.
    parts_.append(nb::make_tuple(intern(key), nb::none(), 0, nb::tuple(l), keys));
    return *this;
}

Output &Output::evaluate(std::initializer_list<int> order) {
    // A non-empty order must name each part index exactly once, since own_generate reads one order
    // item per part and expects every value to be filled. A second call replaces the first order.
    order_.assign(order.begin(), order.end());
    return *this;
}

FnDef Output::method(FnDef def) const {
    nb::list order;
    if (order_.empty())
        for (size_t i = 0; i < parts_.size(); ++i) order.append((int)i);
    else
        for (int i : order_) order.append(i);
    // Builds the top-level template: "card" first where there is a name, then the part keys as
    // added. own_generate relies on this layout for its positions.
    nb::dict keys;
    static PyObject *card_key = intern("card").release().ptr();
    if (!card_.is_none()) keys[card_key] = card_;
    for (nb::handle part : parts_) keys[part[0]] = nb::none();
    // The tuples are copies, so parts added to this Output afterwards do not reach a method
    // already made.
    def.state = nb::make_tuple(card_, nb::tuple(parts_), nb::tuple(order), keys);
    return def;
}

FnDef Output::generate(const char *doc) const {
    return method({"generate", {Param("self")}, own_generate, "Dict[str, Any]", doc});
}

FnDef Output::to_dict(const char *doc) const {
    return method({"to_dict", {Param("self"), Param("encode_json", "bool").def(false)}, own_generate,
                   "Dict[str, Any]", doc});
}

FnDef children_of(Self self, std::initializer_list<Held> held, const char *doc) {
    FnDef def{"children", {Param("self")}, own_children, "List[Card]", doc};
    // The enums are stored as integers because the state is a Python tuple; own_children and
    // each_held cast them back.
    def.state = nb::make_tuple((int)self, held_state(held));
    return def;
}

FnDef clear_of(std::initializer_list<Held> held, const char *doc) {
    FnDef def{"clear", {Param("self")}, own_clear, "None", doc};
    def.state = held_state(held);
    return def;
}

FnDef repr_of(const char *format, const char *field) { return repr_of(format, {field}); }

// Splits the format once, at declaration, so a call only joins pieces. "Bar(%s); %s" with two
// fields finds slots at 4 and 9 and gives the pieces "Bar(", "); " and an empty last one.
FnDef repr_of(const char *format, std::initializer_list<const char *> fields) {
    nb::list pieces;
    std::string text(format);
    size_t from = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        size_t at = text.find("%s", from);
        // Too few slots raise here, when the class is declared. Surplus slots raise nothing and
        // remain as literal text in the last piece.
        if (at == std::string::npos)
            raise(PyExc_ValueError, "text form %s: %zu slots for %zu fields", format, i, fields.size());
        pieces.append(nb::str(text.c_str() + from, at - from));
        from = at + 2;
    }
    pieces.append(nb::str(text.c_str() + from, text.size() - from));
    nb::list names;
    for (const char *f : fields) names.append(intern(f));
    FnDef def{"__repr__", {Param("self")}, own_repr, "str"};
    def.state = nb::make_tuple(nb::tuple(pieces), nb::tuple(names));
    return def;
}

FnDef repr_format_of(const char *format, const char *field) {
    FnDef def{"__repr__", {Param("self")}, own_repr_format, "str"};
    def.state = nb::make_tuple(nb::str(format), intern(field));
    return def;
}

}  // namespace quorvel
