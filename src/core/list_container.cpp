// List editing and the listing text form of cards that hold a list of cards.
#include "quorvel/list_container.hpp"

namespace quorvel {

namespace {

// The state of every operation below: the interned field name (or a tuple starting with it).
nb::object held(const Call &c) {
    // Both shapes are accepted so that operations needing only a field name and those needing more
    // constants share this lookup. The attribute is read at each call, so a list assigned to the
    // field later is the one used.
    nb::handle st = c.state();
    PyObject *name = PyTuple_Check(st.ptr()) ? PyTuple_GET_ITEM(st.ptr(), 0) : st.ptr();
    return check(PyObject_GetAttr(c[0].ptr(), name));
}

nb::object insert(const Call &c) {
    // On a Python list, a position past the end appends and a negative one counts from the end, so
    // no index is refused here.
    call_method(held(c), "insert", c[1], c[2]);
    return nb::none();
}

nb::object append(const Call &c) {
    call_method(held(c), "append", c[1]);
    return nb::none();
}

nb::object extend(const Call &c) {
    call_method(held(c), "extend", c[1]);
    return nb::none();
}

// The kept cards go into a new list; the former list object is left as it was.
nb::object filter(const Call &c) {
    // Cards are collected first and the field is set last: if fn raises halfway, the field still
    // holds its former list with all its cards.
    nb::object kept = check(PyList_New(0));
    for_each(held(c), [&](nb::handle card) {
        if (truthy(check(PyObject_CallOneArg(c[1].ptr(), card.ptr())))) check(PyList_Append(kept.ptr(), card.ptr()));
    });
    // The state is used directly as the attribute name, so filter works only with the plain name
    // that with_field sets, not with a tuple state as held() also accepts.
    check(PyObject_SetAttr(c[0].ptr(), c.state().ptr(), kept.ptr()));
    return nb::none();
}

// The index goes to the held object unchanged, so slices, negative positions and the IndexError
// past the end follow Python's list rules.
nb::object getitem(const Call &c) { return check(PyObject_GetItem(held(c).ptr(), c[1].ptr())); }

nb::object setitem(const Call &c) {
    check(PyObject_SetItem(held(c).ptr(), c[1].ptr(), c[2].ptr()));
    return nb::none();
}

// state: (field, format, separator)
nb::object repr_joined(const Call &c) {
    PyObject *st = c.state().ptr();
    nb::object parts = check(PyList_New(0));
    for_each(held(c), [&](nb::handle card) { check(PyList_Append(parts.ptr(), check(PyObject_Repr(card.ptr())).ptr())); });
    // Joining comes before the replacement, so the format is searched while it holds no card text
    // yet.
    nb::object joined = check(PyUnicode_Join(PyTuple_GET_ITEM(st, 2), parts.ptr()));
    // At most one slot is replaced. With format "Box([%s])", separator ", " and cards whose reprs
    // are A and B, the result is "Box([A, B])"; an empty list gives "Box([])".
    return check(PyUnicode_Replace(PyTuple_GET_ITEM(st, 1), nb::str("%s").ptr(), joined.ptr(), 1));
}

// state: (field, key)
nb::object keyed(const Call &c) {
    PyObject *key = PyTuple_GET_ITEM(c.state().ptr(), 1);
    nb::object out = check(PyDict_New());
    for_each(held(c), [&](nb::handle item) {
        nb::object k = check(PyObject_GetAttr(item.ptr(), key));
        // The key value must be hashable. For ids a, b, a the result has the keys a, b in that
        // order, with a leading to the third item, because a dict keeps a key's first position
        // when its value is replaced.
        check(PyDict_SetItem(out.ptr(), k.ptr(), item.ptr()));
    });
    return out;
}

// Replaces any state the definition already had, so it suits only bodies that need nothing but the
// field name.
FnDef with_field(FnDef def, const char *field) {
    def.state = intern(field);
    return def;
}

}  // namespace

Record &list_operations(Record &r, const char *field, ListFilter with_filter) {
    r.method(list_insert("insert", field, Param("i", "int"), Param("f", "Card"), "Insert the card before position i."));
    r.method(list_append("append", field, Param("f", "Card"), "Add the card at the end."));
    r.method(with_field({"extend", {Param("self"), Param("fs", "List[Card]")}, extend, "None",
                         "Add the cards at the end, in their order."},
                        field));
    if (with_filter == ListFilter::Yes)
        r.method(with_field({"filter", {Param("self"), Param("fn", "Callable[[Card], bool]")}, filter, "None",
                             "Keep only the cards for which fn returns a true value, in a new list."},
                            field));
    r.method(with_field({"__getitem__", {Param("self"), Param("index", "Union[int, slice]")}, getitem,
                         "Union[Card, List[Card]]", "The card at the position, or a list of the cards of a slice."},
                        field));
    r.method(with_field({"__setitem__", {Param("self"), Param("index", "Union[int, slice]"), Param("new_field", "Any")},
                         setitem, "None", "Replace the card at the position, or the cards of a slice."},
                        field));
    return r;
}

FnDef list_append(const char *name, const char *field, Param item, const char *doc) {
    return with_field({name, {Param("self"), item}, append, "None", doc}, field);
}

FnDef list_insert(const char *name, const char *field, Param index, Param item, const char *doc) {
    return with_field({name, {Param("self"), index, item}, insert, "None", doc}, field);
}

FnDef keyed_by(const char *name, const char *field, const char *key, const char *returns, const char *doc) {
    FnDef def{name, {Param("self")}, keyed, returns, doc};
    // The field name must stay first, where held() looks for it; keyed() takes the key from
    // position 1.
    def.state = nb::make_tuple(intern(field), intern(key));
    return def;
}

FnDef repr_join(const char *format, const char *field, const char *separator) {
    FnDef def{"__repr__", {Param("self")}, repr_joined, "str"};
    def.state = nb::make_tuple(intern(field), nb::str(format), nb::str(separator));
    return def;
}

Record &list_container(Record &r, const char *field, const char *repr_name, ListFilter filter) {
    // The brackets belong to the format because repr_joined joins the card texts without adding
    // any.
    std::string format = std::string(repr_name) + "([%s])";
    // The IfNamed rule reads the card's name attribute, so a record declared through here needs
    // one, even if it is None. The same list field serves children(), clear() and the text form.
    return list_operations(r, field, filter)
        .method(children_of(Self::IfNamed, {{field, Holds::List}}))
        .method(clear_of({{field, Holds::List}}))
        .method(repr_join(format.c_str(), field));
}

}  // namespace quorvel
