// Declarative shapes of card records: realtime settings, fields filled from another
// field, fields reset by clear(), event builders and methods that call another.
#include "quorvel/shapes.hpp"

#include <string_view>

namespace quorvel {

namespace {

// Builds the FnDef and Record descriptions of shared record behaviour. A builder such as event_of
// or forward_of interns its names while the definition is made, packs them into a tuple in
// def.state and pairs it with an own_ body. When the method is called, that body reads the tuple
// by position through c.state() and works on c[0], the record. A builder and its body must
// therefore agree on the order of the tuple: change both together. The event builders all go
// through event_builder, whose body ends in create_event on the record.
nb::tuple names_of(std::initializer_list<const char *> names) {
    nb::list l;
    for (const char *n : names) l.append(intern(n));
    return nb::tuple(l);
}

// state: (source, targets)
nb::object own_fill_from(const Call &c) {
    PyObject *self = c[0].ptr(), *st = c.state().ptr();
    PyObject *source = PyTuple_GET_ITEM(st, 0), *targets = PyTuple_GET_ITEM(st, 1);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(targets); ++i) {
        PyObject *target = PyTuple_GET_ITEM(targets, i);
        // Only None counts as unset: a target holding 0, False or an empty text keeps its value.
        nb::object current = check(PyObject_GetAttr(self, target));
        if (!current.is_none()) continue;
        // Read anew for each unset target, and not at all when every target is set. An error here
        // or in the store leaves the earlier targets filled.
        nb::object value = check(PyObject_GetAttr(self, source));
        check(PyObject_SetAttr(self, target, value.ptr()));
    }
    return nb::none();
}

// state: fields
nb::object own_reset(const Call &c) {
    PyObject *st = c.state().ptr();
    // Each field becomes None, whatever default it was declared with. A failing store ends the
    // loop with the fields before it already reset.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st); ++i)
        check(PyObject_SetAttr(c[0].ptr(), PyTuple_GET_ITEM(st, i), Py_None));
    return nb::none();
}

// A payload value made from an argument.
nb::object paid(nb::handle arg, Pay pay) {
    switch (pay) {
        // A fresh dict for each call, so two payloads never share one. Only None is replaced; an
        // empty list passes as it is.
        case Pay::DictIfNone: return arg.is_none() ? nb::object(nb::dict()) : nb::borrow(arg);
        case Pay::JsonText: return json_text(arg);
        default: return nb::borrow(arg);
    }
}

// state: (event name, payload keys, argument position of each key, Pay of each key or
// None when all are Pay::Arg); a key of None: that argument is the whole payload.
nb::object own_event(const Call &c) {
    PyObject *st = c.state().ptr();
    PyObject *keys = PyTuple_GET_ITEM(st, 1), *at = PyTuple_GET_ITEM(st, 2), *pays = PyTuple_GET_ITEM(st, 3);
    nb::object payload;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        // Positions count self: 1 is the first declared parameter, 0 would be the record.
        nb::handle arg = c[PyLong_AsSize_t(PyTuple_GET_ITEM(at, i))];
        nb::object value = pays == Py_None ? nb::borrow(arg) : paid(arg, (Pay)PyLong_AsLong(PyTuple_GET_ITEM(pays, i)));
        // The argument itself becomes the payload, dict or not. Anything gathered from earlier
        // keys is dropped and later keys are not looked at.
        if (PyTuple_GET_ITEM(keys, i) == Py_None) {
            payload = std::move(value);
            break;
        }
        // Made on the first real key, so a payload passed whole costs no dict. If a key occurs
        // twice, the later value wins.
        if (!payload.is_valid()) payload = check(PyDict_New());
        check(PyDict_SetItem(payload.ptr(), PyTuple_GET_ITEM(keys, i), value.ptr()));
    }
    // Without keys create_event still gets an empty dict rather than an invalid object.
    if (!payload.is_valid()) payload = check(PyDict_New());
    return call_method(c[0], "create_event", PyTuple_GET_ITEM(st, 0), payload);
}

// state: (target, parameter names, by keyword)
nb::object own_forward(const Call &c) {
    PyObject *st = c.state().ptr();
    PyObject *names = PyTuple_GET_ITEM(st, 1);
    bool by_keyword = PyTuple_GET_ITEM(st, 2) == Py_True;
    std::vector<PyObject *> args(c.size);
    for (size_t i = 0; i < c.size; ++i) args[i] = c[i].ptr();
    // The target is looked up on the record by name, so an override in a subclass is reached. By
    // keyword, only self counts as positional and names labels the rest: for (self, a, b) the
    // count is 1 and names is ("a", "b"), so names must have c.size - 1 entries.
    return check(PyObject_VectorcallMethod(PyTuple_GET_ITEM(st, 0), args.data(), by_keyword ? 1 : c.size,
                                           by_keyword ? names : nullptr));
}

// A name as code of the module sees it at the time of the call: its globals, then the builtins.
nb::object global_or_builtin(PyObject *globals, const char *name) {
    nb::str key = intern(name);
    PyObject *found = PyDict_GetItemWithError(globals, key.ptr());
    // A null result can mean missing or failed; the builtins are tried only when no error is
    // pending.
    if (!found && !PyErr_Occurred()) found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
    if (found) return nb::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    raise_current();
}

// state: (line, target method, module globals)
nb::object own_deprecated(const Call &c) {
    PyObject *st = c.state().ptr(), *globals = PyTuple_GET_ITEM(st, 2);
    nb::object print = global_or_builtin(globals, "print");
    nb::dict kw;
    // Looked up at each call, so a replaced sys.stderr receives the line.
    kw["file"] = global_or_builtin(globals, "sys").attr("stderr");
    // Printed before the target runs; if printing raises, the target is not called.
    check(PyObject_Call(print.ptr(), nb::make_tuple(nb::borrow(PyTuple_GET_ITEM(st, 0))).ptr(), kw.ptr()));
    std::vector<PyObject *> args(c.size);
    for (size_t i = 0; i < c.size; ++i) args[i] = c[i].ptr();
    return check(PyObject_VectorcallMethod(PyTuple_GET_ITEM(st, 1), args.data(), c.size, nullptr));
}

FnDef event_builder(const char *method, const char *event, std::initializer_list<Param> params, nb::tuple keys,
                    nb::tuple at, const char *doc, nb::object pays = nb::none()) {
    FnDef def{method, {Param("self")}, own_event, "SocketIOEvent", doc};
    // The parameters follow self, which is why the positions in at start from 1.
    def.params.insert(def.params.end(), params);
    def.state = nb::make_tuple(nb::str(event), keys, at, pays);
    return def;
}

// state: the event names
nb::object own_supported_events(const Call &c) { return check(PySequence_List(c.state().ptr())); }

// state: (method, field, gives)
nb::object own_pass_on(const Call &c) {
    PyObject *st = c.state().ptr();
    // Read at each call, so an object assigned to the field later is the one used.
    nb::object held = check(PyObject_GetAttr(c[0].ptr(), PyTuple_GET_ITEM(st, 1)));
    nb::object method = check(PyObject_GetAttr(held.ptr(), PyTuple_GET_ITEM(st, 0)));
    std::vector<PyObject *> args;
    // Starts at 1: the bound method brings its own self, and the record is not passed on.
    for (size_t i = 1; i < c.size; ++i) args.push_back(c[i].ptr());
    nb::object result = check(PyObject_Vectorcall(method.ptr(), args.data(), args.size(), nullptr));
    // The result is dropped unless asked for, but errors of the call still reach the caller.
    return PyTuple_GET_ITEM(st, 2) == Py_True ? result : nb::none();
}

}  // namespace

std::vector<Entry> with_realtime(std::initializer_list<Entry> entries) {
    std::vector<Entry> out(entries);
    // These names must match the fields that realtime_fields declares; they come after the
    // record's own entries.
    out.insert(out.end(), {{"useSocketioSupport", "use_socketio_support"},
                           {"useCentrifugeSupport", "use_centrifuge_support"},
                           {"useMittSupport", "use_mitt_support"},
                           {"centrifugeChannel", "centrifuge_channel"}});
    return out;
}

FnDef supported_events(std::initializer_list<const char *> names, const char *doc) {
    FnDef def{"get_supported_events", {Param("self")}, own_supported_events, "List[str]", doc};
    // Kept as a tuple; the body copies it into a new list per call, so a caller may change what it
    // gets.
    def.state = names_of(names);
    return def;
}

FnDef pass_on(const char *method, const char *field, std::initializer_list<Param> params, Gives gives,
              const char *returns, const char *doc) {
    FnDef def{method, {Param("self")}, own_pass_on, returns, doc};
    def.params.insert(def.params.end(), params);
    // The one name serves twice: for the method defined here and for the one called on the held
    // object.
    def.state = nb::make_tuple(intern(method), intern(field), nb::bool_(gives == Gives::Result));
    return def;
}

Record &realtime_fields(Record &r, bool mitt_default) {
    return r.add(field("use_socketio_support", "bool", Py_False))
        .add(field("use_centrifuge_support", "bool", Py_False))
        .add(field("use_mitt_support", "bool", mitt_default ? Py_True : Py_False))
        .add(field_none("centrifuge_channel", "Optional[str]"));
}

FnDef fill_from(const char *source, std::initializer_list<const char *> targets) {
    FnDef def{"__post_init__", {Param("self")}, own_fill_from, "None"};
    def.state = nb::make_tuple(intern(source), names_of(targets));
    return def;
}

FnDef reset_of(std::initializer_list<const char *> fields, const char *doc) {
    FnDef def{"clear", {Param("self")}, own_reset, "None", doc};
    def.state = names_of(fields);
    return def;
}

FnDef event_of(const char *method, const char *event, std::initializer_list<Param> params,
               std::initializer_list<const char *> keys, const char *doc) {
    // Checked at definition, because own_event pairs keys and positions by index. No keys at all
    // is allowed and means the parameter names are the keys.
    if (keys.size() && keys.size() != params.size())
        raise(PyExc_ValueError, "event builder %s: %zu payload keys for %zu parameters", method, keys.size(),
              params.size());
    nb::list names, at;
    for (const Param &p : params) {
        names.append(intern(p.name));
        // The size is read before the append, giving 1, 2, 3 for three parameters.
        at.append(at.size() + 1);
    }
    return event_builder(method, event, params, keys.size() ? names_of(keys) : nb::tuple(names), nb::tuple(at), doc);
}

FnDef event_of_slots(const char *method, const char *event, std::initializer_list<Param> params,
                     std::initializer_list<Slot> payload, const char *doc) {
    nb::list keys, at, pays;
    bool plain = true;
    for (const Slot &s : payload) {
        // Ends as the parameter's position: with parameters (a, b), b gives 2, and an unknown name
        // gives 3, which exceeds the count and raises.
        size_t i = 1;
        for (const Param &p : params) {
            if (std::string_view(p.name) == s.param) break;
            ++i;
        }
        if (i > params.size()) raise(PyExc_ValueError, "event builder %s: no parameter %s", method, s.param);
        keys.append(intern(s.key));
        at.append(i);
        pays.append((int)s.pay);
        // One slot with another Pay is enough to store the whole pays tuple; otherwise None lets
        // own_event skip paid.
        plain = plain && s.pay == Pay::Arg;
    }
    return event_builder(method, event, params, nb::tuple(keys), nb::tuple(at), doc,
                         plain ? nb::none() : nb::object(nb::tuple(pays)));
}

FnDef event_passing(const char *method, const char *event, Param param, const char *doc) {
    // The single None key makes own_event hand over argument 1 unwrapped.
    return event_builder(method, event, {param}, nb::make_tuple(nb::none()), nb::make_tuple(1), doc);
}

FnDef forward_of(const char *method, Forward to, std::initializer_list<Param> params, const char *doc) {
    FnDef def{method, {Param("self")}, own_forward, to.returns, doc};
    def.params.insert(def.params.end(), params);
    nb::list names;
    // When forwarding by keyword these become the target's keywords, so they must be names it
    // accepts.
    for (const Param &p : params) names.append(intern(p.name));
    def.state = nb::make_tuple(intern(to.target), nb::tuple(names), nb::bool_(to.by_keyword));
    return def;
}

FnDef deprecated_of(Module &m, const char *method, const char *target, std::initializer_list<Param> params,
                    const char *line) {
    // own_deprecated looks up sys by name when called, so it has to be imported for the module
    // beforehand.
    m.import_module("sys");
    FnDef def{method, {Param("self")}, own_deprecated, "SocketIOEvent"};
    def.params.insert(def.params.end(), params);
    def.state = nb::make_tuple(nb::str(line), intern(target), m.globals());
    return def;
}

}  // namespace quorvel
