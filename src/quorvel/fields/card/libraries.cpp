// The card module's libraries loaded on first use, and the check that they are there.
#include "card.hpp"

#include <cstring>
#include <string>

namespace quorvel::card_module {

namespace {

// Names of the module that come from a library loaded when first asked for (the agents
// SDK and adaptix take most of a second to load): the name, its library.
const char *const LAZY[][2] = {{"Agent", "agents"}, {"ModelSettings", "agents"}, {"Retort", "adaptix"}};

}  // namespace

// The module's name `name` of a library loaded on first use: the library is imported then,
// and its names are kept in the module's globals from that moment on.
nb::object lazy_global(const char *name) {
    if (PyObject *v = PyDict_GetItemString(G.ptr(), name)) return nb::borrow(v);
    for (auto &entry : LAZY) {
        if (strcmp(entry[0], name) != 0) continue;
        nb::object library = nb::module_::import_(entry[1]);
        for (auto &other : LAZY)
            if (strcmp(other[1], entry[1]) == 0) G[other[0]] = library.attr(other[0]);
        return G[name];
    }
    raise(PyExc_AttributeError, "module 'quorvel.fields.card' has no attribute '%s'", name);
}

// The module's __getattr__: `card.Agent`, `from quorvel.fields.card import Retort` ...
nb::object module_getattr(const Call &c) {
    for (auto &entry : LAZY)
        if (PyUnicode_CompareWithASCIIString(c[0].ptr(), entry[0]) == 0) return lazy_global(entry[0]);
    raise(PyExc_AttributeError, "module 'quorvel.fields.card' has no attribute '%U'", c[0].ptr());
}

// A missing library fails the import at once, as importing it would.
void require_library(const char *name) {
    if (import_attr("importlib.util", "find_spec")(name).is_none()) {
        nb::object error = check(PyObject_CallFunction(PyExc_ModuleNotFoundError, "s",
                                                       ("No module named '" + std::string(name) + "'").c_str()));
        error.attr("name") = name;
        PyErr_SetObject(PyExc_ModuleNotFoundError, error.ptr());
        raise_current();
    }
}

namespace {

// `Card.retort` until first read: then the one Retort is made and takes its place.
nb::object retort_get(const Call &c) {
    nb::object retort = lazy_global("Retort")();
    check(PyObject_SetAttrString(global("Card").ptr(), "retort", retort.ptr()));
    return retort;
}

}  // namespace

// The class attribute standing for the Retort until it is first read.
nb::object lazy_retort(Module &m) {
    nb::dict ns;
    ns["__module__"] = m.name();
    ns["__qualname__"] = "LazyRetort";
    ns["__slots__"] = nb::tuple();
    ns["__get__"] = make_function({"__get__", {Param("self"), Param("instance", "Any"), Param("owner", "Any").def_none()},
                                   retort_get, "Retort", "The shared Retort, made on first use."},
                                  m.name(), m.globals(), "LazyRetort");
    nb::object type = nb::borrow((PyObject *)&PyType_Type)("LazyRetort", nb::make_tuple(), ns);
    return type();
}

}  // namespace quorvel::card_module
