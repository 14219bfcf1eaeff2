// Callables written in C++ that behave like Python functions: they bind as methods,
// carry a real signature, a writable __dict__ and the host's usual argument errors.
#include "quorvel/core.hpp"

#include <structmember.h>

#include <cstdarg>
#include <cstring>
#include <memory>

namespace quorvel {

// One declared parameter as kept by the function. The annotation is only a pointer, so its text
// must live as long as the function does; string literals do.
struct ParamInfo {
    nb::str name;
    const char *annotation;
    Check check;
    Kind kind;
    bool has_default;
    bool none_ok;
    nb::object default_value;
};

// The instance layout. PyObject_GC_New hands out raw memory and runs no constructors, which is why
// the parameters sit behind a pointer made with new and why Body has to stay a type that can be
// assigned into raw memory and dropped without a destructor. make_function sets each field by
// hand, so a field added here needs a line there, and in fn_dealloc, fn_traverse or fn_clear if it
// owns something.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    std::vector<ParamInfo> *params;
    size_t n_positional;       // parameters that can be given by position
    ssize_t var_positional;    // index of *args or -1
    ssize_t var_keyword;       // index of **kwargs or -1
    size_t n_required_pos;     // positional parameters without a default
    bool plain;                // positional parameters only, no checks: calls skip parsing
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    // Null until first needed; get_dict makes it, or a generic attribute store does through
    // __dictoffset__.
    PyObject *dict;
    PyObject *globals;
    PyObject *state;
    const char *returns;
    bool is_async;
};

// A borrowed handle: the function owns the state. It is None when the definition gave none.
nb::handle Call::state() const { return fn->state; }

// Both calls return a new reference, which steal hands to the default without adding another.
Param &Param::def(long v) { return def(nb::steal(PyLong_FromLong(v))); }
Param &Param::def(const char *v) { return def(nb::steal(PyUnicode_FromString(v))); }

static PyTypeObject *FunctionType = nullptr;

static const char *check_name(Check c) {
    switch (c) {
        case Check::Str: return "str";
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Int: return "int";
        default: return "object";
    }
}

// Convert argument `v` for parameter `p`; returns a new reference or throws.
static PyObject *convert(const ParamInfo &p, PyObject *v) {
    // Defaults pass through here as well as given arguments, so a default has to satisfy its own
    // check: None for a Str parameter works only with none_ok set.
    bool none_ok = p.none_ok;
    switch (p.check) {
        case Check::Any:
            break;
        case Check::Str:
            if (PyUnicode_CheckExact(v) || (v == Py_None && none_ok)) break;
            // raise_arg_type must not return: there is no break, and control would run on into the
            // next case.
            raise_arg_type(PyUnicode_AsUTF8(p.name.ptr()), "str", v);
        case Check::Dict:
            if (PyDict_CheckExact(v) || (v == Py_None && none_ok)) break;
            raise_arg_type(PyUnicode_AsUTF8(p.name.ptr()), "dict", v);
        case Check::List:
            if (PyList_CheckExact(v) || (v == Py_None && none_ok)) break;
            raise_arg_type(PyUnicode_AsUTF8(p.name.ptr()), "list", v);
        case Check::Int: {
            if (PyLong_CheckExact(v) || (v == Py_None && none_ok)) break;
            // Any other number goes through the host's integer conversion (whose own error
            // a complex number gets); only a value that is no number is refused.
            if (PyNumber_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v) && !PyByteArray_Check(v)) {
                // 2.7 becomes 2 and True becomes 1, because the exact test above lets neither a
                // float nor a bool through as it is.
                PyObject *r = PyNumber_Long(v);
                if (!r) raise_current();
                return r;
            }
            raise_arg_type(PyUnicode_AsUTF8(p.name.ptr()), "int", v);
        }
        case Check::Bool: {
            // The result is the bool itself, whatever was given: [] gives False and "no" gives
            // True. none_ok plays no part, so None becomes False. An object whose truth test
            // raises passes its own error on.
            int t = PyObject_IsTrue(v);
            if (t < 0) raise_current();
            return Py_NewRef(t ? Py_True : Py_False);
        }
    }
    return Py_NewRef(v);
}

static PyObject *fn_qualname_c(FunctionObject *f) { return f->qualname; }

[[noreturn]] static void arg_error(FunctionObject *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut by vsnprintf, which still terminates it. The qualified
    // name is added afterwards through %U, as a Python object, so it is neither cut nor encoded;
    // %U needs a str there, which set_str_slot ensures.
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    PyErr_Format(PyExc_TypeError, "%U() %s", fn_qualname_c(f), buf);
    raise_current();
}

// The error naming a keyword as given (any text, encodable or not).
[[noreturn]] static void key_error(FunctionObject *f, const char *what, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%U() %s '%U'", fn_qualname_c(f), what, key);
    raise_current();
}

static void missing_error(FunctionObject *f, std::vector<size_t> &missing, bool keyword) {
    auto &ps = *f->params;
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
        // Joins the names as the host does: 'a' for one, 'a' and 'b' for two, 'a', 'b', and 'c'
        // for three.
        if (i) names += (missing.size() == 2) ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        names += "'";
        names += PyUnicode_AsUTF8(ps[missing[i]].name.ptr());
        names += "'";
    }
    arg_error(f, "missing %zu required %s argument%s: %s", missing.size(),
              keyword ? "keyword-only" : "positional", missing.size() == 1 ? "" : "s", names.c_str());
}

// Parse vectorcall arguments into `out` (new references), raising the host's errors.
static void parse_args(FunctionObject *f, PyObject *const *args, size_t nargs, PyObject *kwnames,
                       std::vector<nb::object> &out) {
    auto &ps = *f->params;
    size_t np = ps.size();
    // An invalid object marks a parameter not yet filled. That keeps "not given" apart from a
    // given None, and the duplicate, default and missing tests below all rest on it.
    out.assign(np, nb::object());
    size_t npos = f->n_positional;
    // Without *args, a surplus of positional arguments is reported before any keyword is looked
    // at. For (a, b=1) called with three values, npos is 2 and with_default is 1, giving "takes
    // from 1 to 2 positional arguments but 3 were given".
    if (nargs > npos && f->var_positional < 0) {
        size_t with_default = 0;
        for (size_t i = 0; i < npos; ++i) with_default += ps[i].has_default;
        size_t given_kw = 0;
        if (kwnames) {
            // keyword-only arguments given count towards the host's message
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
                for (size_t i = npos; i < np; ++i)
                    if (ps[i].kind == Kind::KeywordOnly &&
                        PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), ps[i].name.ptr()) == 0)
                        ++given_kw;
            }
        }
        std::string takes;
        if (with_default)
            takes = "from " + std::to_string(npos - with_default) + " to " + std::to_string(npos);
        else
            takes = std::to_string(npos);
        std::string kwpart;
        // For (a, *, k) called as f(1, 2, k=3) this makes "takes 1 positional argument but 2
        // positional arguments (and 1 keyword-only argument) were given".
        if (given_kw)
            kwpart = " positional argument" + std::string(nargs == 1 ? "" : "s") + " (and " +
                     std::to_string(given_kw) + " keyword-only argument" + (given_kw == 1 ? "" : "s") + ")";
        if (given_kw)
            arg_error(f, "takes %s positional argument%s but %zu%s were given", takes.c_str(),
                      (npos == 1 && !with_default) ? "" : "s", nargs, kwpart.c_str());
        arg_error(f, "takes %s positional argument%s but %zu %s given", takes.c_str(),
                  (npos == 1 && !with_default) ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    }
    // Position i in the call fills parameter i, so the parameters that can be given by position
    // must be declared first.
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; ++i) out[i] = nb::borrow(args[i]);
    if (f->var_positional >= 0) {
        // With one positional parameter and three values, extra is 2 and the tuple takes args[1]
        // and args[2]. Without a surplus *args is an empty tuple, never left unfilled.
        size_t extra = nargs > npos ? nargs - npos : 0;
        PyObject *t = PyTuple_New((Py_ssize_t)extra);
        if (!t) raise_current();
        for (size_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[npos + i]));
        out[f->var_positional] = nb::steal(t);
    }
    nb::dict extra_kw;
    bool have_extra_kw = false;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // In the vectorcall convention the keyword values follow the positional ones in the
            // same array, in the order of kwnames.
            PyObject *val = args[nargs + k];
            ssize_t found = -1;
            for (size_t i = 0; i < np; ++i) {
                // Parameters that cannot be named by keyword are passed over. A keyword spelled
                // like a positional-only parameter therefore goes into **kwargs when there is one,
                // and is otherwise unexpected.
                if (ps[i].kind == Kind::Positional || ps[i].kind == Kind::VarPositional ||
                    ps[i].kind == Kind::VarKeyword)
                    continue;
                // The identity test is a shortcut for when both are the same string object; the
                // comparison decides the rest.
                if (ps[i].name.ptr() == key || PyUnicode_Compare(ps[i].name.ptr(), key) == 0) {
                    found = (ssize_t)i;
                    break;
                }
            }
            if (found < 0) {
                if (f->var_keyword >= 0) {
                    if (PyDict_SetItem(extra_kw.ptr(), key, val) < 0) raise_current();
                    have_extra_kw = true;
                    continue;
                }
                key_error(f, "got an unexpected keyword argument", key);
            }
            // Already filled, by position or by an earlier keyword: f(1, a=2) for a parameter a
            // ends here.
            if (out[found].is_valid()) key_error(f, "got multiple values for argument", key);
            out[found] = nb::borrow(val);
        }
    }
    (void)have_extra_kw;
    // Set even when nothing was collected, so the body gets an empty dict and the loop below does
    // not count the parameter as missing. The dict is new for each call.
    if (f->var_keyword >= 0) out[f->var_keyword] = extra_kw;
    std::vector<size_t> missing_pos, missing_kw;
    for (size_t i = 0; i < np; ++i) {
        if (out[i].is_valid()) continue;
        if (ps[i].has_default) {
            // The same default object is handed out on each call, as in Python: a body that
            // changes a mutable default changes it for later calls.
            out[i] = ps[i].default_value;
            continue;
        }
        if (ps[i].kind == Kind::KeywordOnly) missing_kw.push_back(i);
        else missing_pos.push_back(i);
    }
    // Missing positional parameters are reported first, and missing_error throws, so keyword-only
    // ones are named only when no positional one is missing.
    if (!missing_pos.empty()) missing_error(f, missing_pos, false);
    if (!missing_kw.empty()) missing_error(f, missing_kw, true);
    // Conversions (integers, truth values) are made while binding, the exact type tests
    // after: when several arguments are wrong, a failed conversion is reported first.
    for (bool converting : {true, false})
        for (size_t i = 0; i < np; ++i) {
            Check c = ps[i].check;
            if (c == Check::Any || converting != (c == Check::Int || c == Check::Bool)) continue;
            // convert gives a new reference, which steal takes over; the argument it replaces
            // stays alive until the assignment. For an Int and a Str parameter that are both
            // wrong, the Int error wins even if the Str parameter comes first.
            out[i] = nb::steal(convert(ps[i], out[i].ptr()));
        }
}

static PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    // The raw count can carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag, which has to be masked off
    // before it is used as a number.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    // The interpreter calls this as a C function, so no C++ exception may leave it. Whatever the
    // guard, the parsing or the body throws becomes the current Python error, signalled by the
    // null result.
    try {
        RecursionGuard guard;
        auto &ps = *f->params;
        // Fast path: positional arguments only, no checks needed beyond the count.
        if (f->plain && !kwnames && nargs == ps.size()) {
            {
                // Eight is the limit make_function sets for `plain`; raising it there means
                // raising it here. The handles are borrowed from the caller, who keeps the
                // arguments alive during the call. A call that leaves out a defaulted argument has
                // a smaller count and takes the slower path.
                nb::handle hs[8];
                for (size_t i = 0; i < nargs; ++i) hs[i] = args[i];
                Call c{hs, nargs, f};
                return f->body(c).release().ptr();
            }
        }
        std::vector<nb::object> out;
        parse_args(f, args, nargs, kwnames, out);
        // These handles borrow from `out`, which must therefore outlive the body's run. The Call
        // points at local storage, so a body must not keep it after returning.
        std::vector<nb::handle> hs(out.begin(), out.end());
        Call c{hs.data(), hs.size(), f};
        return f->body(c).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

static PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read through the class, the function comes back as it is; read through an instance, it
    // becomes a bound method that passes the instance as the first positional argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static void fn_dealloc(PyObject *self) {
    auto *f = (FunctionObject *)self;
    // Untracked first, so that a collection set off by the releases below cannot traverse a
    // half-cleared object. Also reached for a function whose construction failed: the slots are
    // then null, which Py_CLEAR skips, and untracking an untracked object does nothing.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->state);
    // Drops the parameter names and the default values along with the vector.
    delete f->params;
    f->params = nullptr;
    // Read before the memory is freed, as the type is needed after it.
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);  // the reference every instance of a heap type holds
}

static int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    // The references that can lead back to the function, such as a state or globals dictionary
    // that holds the function itself. Without them the collector could not see such a cycle.
    Py_VISIT(f->dict);
    Py_VISIT(f->state);
    Py_VISIT(f->globals);
    Py_VISIT(f->module);
    if (f->params)
        for (auto &p : *f->params)
            if (p.default_value.is_valid()) Py_VISIT(p.default_value.ptr());
    return 0;
}

static int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    // Emptying these two breaks the cycles that run through them. The module and globals slots
    // stay filled until fn_dealloc, because their getters take a reference without testing for
    // null; get_dict copes with an empty dict slot by making a new one.
    Py_CLEAR(f->dict);
    Py_CLEAR(f->state);
    return 0;
}

static PyObject *fn_repr(PyObject *self) {
    auto *f = (FunctionObject *)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

static PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->name); }
static PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->qualname); }
static PyObject *get_module(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->module); }
static PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->doc); }
static PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->globals); }

// asyncio's own mark of a coroutine function, which its test reads where the host's
// inspect module cannot recognise a function written in C++ (before 3.12).
static PyObject *get_is_coroutine(PyObject *self, void *) {
    // AttributeError makes the attribute look absent to hasattr and to getattr with a default, so
    // an ordinary function is not taken for a coroutine function.
    if (!((FunctionObject *)self)->is_async) {
        PyErr_SetString(PyExc_AttributeError, "_is_coroutine");
        return nullptr;
    }
    PyObject *mod = PyImport_ImportModule("asyncio.coroutines");
    if (!mod) return nullptr;
    PyObject *mark = PyObject_GetAttrString(mod, "_is_coroutine");
    Py_DECREF(mod);
    return mark;
}

static int set_str_slot(PyObject **slot, PyObject *v, const char *what) {
    // `v` is null when the attribute is being deleted, which is refused like a value that is no
    // str. The name slots thus stay real strings, as fn_repr and the error messages need for %U.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_XSETREF stores the new value before it releases the old one, so code run by that release
    // finds a valid slot.
    Py_XSETREF(*slot, Py_NewRef(v));
    return 0;
}
static int set_name(PyObject *self, PyObject *v, void *) {
    return set_str_slot(&((FunctionObject *)self)->name, v, "__name__");
}
static int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_str_slot(&((FunctionObject *)self)->qualname, v, "__qualname__");
}
static int set_any(PyObject **slot, PyObject *v) {
    // Deleting the attribute stores None instead of null, so the getter has something to return.
    Py_XSETREF(*slot, Py_NewRef(v ? v : Py_None));
    return 0;
}
static int set_module(PyObject *self, PyObject *v, void *) { return set_any(&((FunctionObject *)self)->module, v); }
static int set_doc(PyObject *self, PyObject *v, void *) { return set_any(&((FunctionObject *)self)->doc, v); }

static PyObject *get_dict(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    // Made on first use, so functions without attributes of their own carry no dictionary.
    if (!f->dict) {
        f->dict = PyDict_New();
        if (!f->dict) return nullptr;
    }
    return Py_NewRef(f->dict);
}
static int set_dict(PyObject *self, PyObject *v, void *) {
    if (!v || !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    Py_XSETREF(((FunctionObject *)self)->dict, Py_NewRef(v));
    return 0;
}

// __annotations__: parameter and return annotations as written (text), kept in __dict__.
static PyObject *build_annotations(FunctionObject *f) {
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (auto &p : *f->params) {
        if (!p.annotation) continue;
        PyObject *a = PyUnicode_FromString(p.annotation);
        // The dict takes its own references, hence the decref of the text after a successful
        // insert and in the error path too.
        if (!a || PyDict_SetItem(d, p.name.ptr(), a) < 0) {
            Py_XDECREF(a);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(a);
    }
    if (f->returns) {
        PyObject *a = PyUnicode_FromString(f->returns);
        if (!a || PyDict_SetItemString(d, "return", a) < 0) {
            Py_XDECREF(a);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(a);
    }
    return d;
}

static PyObject *cached(FunctionObject *f, const char *key, PyObject *(*make)(FunctionObject *)) {
    // Called only so that f->dict exists. The slot keeps its own reference, so the one returned is
    // dropped at once.
    PyObject *d = get_dict((PyObject *)f, nullptr);
    if (!d) return nullptr;
    Py_DECREF(d);
    // A borrowed reference, turned into a new one for the caller. An entry set from Python is
    // found here as well and wins over the built one; `make` runs only when there is none.
    PyObject *v = PyDict_GetItemString(f->dict, key);
    if (v) return Py_NewRef(v);
    v = make(f);
    if (!v) return nullptr;
    // Keeping the built value means later reads give the same object, so a change made in place to
    // __annotations__ lasts.
    if (PyDict_SetItemString(f->dict, key, v) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

static PyObject *get_annotations(PyObject *self, void *) {
    return cached((FunctionObject *)self, "__annotations__", build_annotations);
}
// __annotations__ and __signature__ are kept in __dict__ under their own name (the closure).
static int set_dict_entry(PyObject *self, PyObject *v, void *key) {
    PyObject *d = get_dict(self, nullptr);
    if (!d) return -1;
    Py_DECREF(d);
    auto *f = (FunctionObject *)self;
    // Deletion removes only the stored entry; the next read builds it anew from the declared
    // parameters.
    if (!v) return PyDict_DelItemString(f->dict, (const char *)key);
    return PyDict_SetItemString(f->dict, (const char *)key, v);
}

static PyObject *build_signature(FunctionObject *f) {
    try {
        // inspect checks what it is given: kinds out of order, a required positional parameter
        // after a defaulted one, or a default on *args or **kwargs raise ValueError. A wrong
        // declaration thus shows when the signature is read, not when the function is made.
        nb::object inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::object Signature = inspect.attr("Signature");
        nb::object empty = Parameter.attr("empty");
        nb::list params;
        for (auto &p : *f->params) {
            const char *kind = "POSITIONAL_OR_KEYWORD";
            switch (p.kind) {
                case Kind::Positional: kind = "POSITIONAL_ONLY"; break;
                case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
                case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
                case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
                default: break;
            }
            nb::dict kw;
            // Parameter.empty stands for "no default", which keeps it apart from a default of
            // None.
            kw["default"] = p.has_default ? p.default_value : empty;
            kw["annotation"] = p.annotation ? nb::object(nb::str(p.annotation)) : empty;
            params.append(Parameter(p.name, Parameter.attr(kind), **kw));
        }
        nb::dict kw;
        kw["return_annotation"] = f->returns ? nb::object(nb::str(f->returns)) : empty;
        return Signature(params, **kw).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

static PyObject *get_signature(PyObject *self, void *) {
    return cached((FunctionObject *)self, "__signature__", build_signature);
}

static PyObject *fn_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like module-level functions and methods.
    auto *f = (FunctionObject *)self;
    // A string from __reduce__ tells pickle to store a global name, looked up in the object's
    // __module__. Pickling works only while that path leads to this same object, so changing
    // __qualname__ or __module__ can break it.
    return Py_NewRef(f->qualname);
}

// The type keeps pointers into this table and the method table below, so both must be static.
static PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_dict_entry, nullptr, (void *)"__annotations__"},
    {"__signature__", get_signature, set_dict_entry, nullptr, (void *)"__signature__"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads these two special names to learn where the call pointer and the instance
// dictionary lie. The first is needed by the vectorcall flag; the second lets arbitrary attributes
// be stored on a function.
static PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyTypeObject *function_type() {
    if (FunctionType) return FunctionType;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)fn_dealloc},
        {Py_tp_traverse, (void *)fn_traverse},
        {Py_tp_clear, (void *)fn_clear},
        {Py_tp_call, (void *)PyVectorcall_Call},
        {Py_tp_descr_get, (void *)fn_descr_get},
        {Py_tp_repr, (void *)fn_repr},
        {Py_tp_getset, (void *)fn_getset},
        {Py_tp_methods, (void *)fn_methods},
        {Py_tp_members, (void *)fn_members},
        {0, nullptr},
    };
    // METHOD_DESCRIPTOR lets the interpreter call obj.method(x) without making a bound method, by
    // passing obj as the first argument; this holds only as long as fn_descr_get binds in just
    // that way. With instantiation disallowed, Python code cannot create a function whose fields
    // were never set.
    PyType_Spec type_spec = {"quorvel.function", sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    // One type shared by every module of the package (each links its own copy of
    // this code), so that modules recognise each other's functions.
    FunctionType = (PyTypeObject *)shared_type("function", [&] { return check(PyType_FromSpec(&type_spec)); });
    return FunctionType;
}

nb::object make_function(const FnDef &def, nb::handle module_name, nb::handle globals,
                         const char *qualname_prefix) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) raise_current();
    f->vectorcall = fn_vectorcall;
    f->body = def.body;
    f->params = new std::vector<ParamInfo>();
    f->n_positional = 0;
    f->var_positional = -1;
    f->var_keyword = -1;
    f->n_required_pos = 0;
    // Raw memory holds garbage, and the guard below may run fn_dealloc at any throw, so the owned
    // slots are made null before it takes over.
    f->name = f->qualname = f->module = f->doc = f->dict = f->globals = f->state = nullptr;
    f->returns = def.returns;
    f->is_async = def.is_async;
    // From here the guard owns the function, and an exception frees it together with what has been
    // filled in so far.
    nb::object guard = nb::steal((PyObject *)f);
    for (auto &p : def.params) {
        ParamInfo info{nb::str(p.name), p.annotation, p.check, p.kind, p.has_default, p.none_ok, p.default_value};
        size_t idx = f->params->size();
        if (p.kind == Kind::Positional || p.kind == Kind::PositionalOrKeyword) {
            // The index of the last parameter that can be given by position, plus one: for (a, b,
            // *, c) it ends as 2. *args and keyword-only parameters do not move it.
            f->n_positional = idx + 1;
            if (!p.has_default) f->n_required_pos++;
        }
        if (p.kind == Kind::VarPositional) f->var_positional = (ssize_t)idx;
        if (p.kind == Kind::VarKeyword) f->var_keyword = (ssize_t)idx;
        f->params->push_back(std::move(info));
    }
    // (a, b) qualifies, as both counts are 2; (a, b, *, c) does not, with three parameters against
    // two positional ones. A single checked parameter also rules it out, since the fast path hands
    // the arguments over unconverted.
    f->plain = f->var_positional < 0 && f->var_keyword < 0 && f->params->size() == f->n_positional &&
               f->params->size() <= 8;
    for (auto &p : *f->params) f->plain = f->plain && p.check == Check::Any;
    f->name = PyUnicode_FromString(def.name);
    if (qualname_prefix)
        f->qualname = PyUnicode_FromFormat("%s.%s", qualname_prefix, def.name);
    else
        f->qualname = PyUnicode_FromString(def.name);
    f->module = Py_NewRef(module_name.ptr());
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals.ptr());
    f->state = Py_NewRef(def.state.is_valid() ? def.state.ptr() : Py_None);
    // Tested together once all are made: the null slots are harmless to the guard's cleanup.
    if (!f->name || !f->qualname || !f->doc) raise_current();
    // Tracked only now, when each field the collector's traversal reads is set.
    PyObject_GC_Track((PyObject *)f);
    if (def.is_async) {
        // The host marks coroutine functions through this helper where it has it.
        nb::object inspect = nb::module_::import_("inspect");
        // Comes last because the helper stores an attribute on the function, which needs its
        // working __dict__.
        if (nb::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(guard);
    }
    return guard;
}

Body function_body(nb::handle fn) {
    // An exact type test, which makes the cast below valid. Any other callable gives a null Body,
    // so callers have to test the result.
    if (Py_TYPE(fn.ptr()) != function_type()) return nullptr;
    return ((FunctionObject *)fn.ptr())->body;
}

bool takes_self_only(nb::handle fn) {
    if (Py_TYPE(fn.ptr()) != function_type()) return false;
    auto *f = (FunctionObject *)fn.ptr();
    // `plain` rules out checks, *args and **kwargs, so the body can run on a bare handle without
    // parse_args.
    return f->plain && f->params->size() == 1;
}

nb::object call_body_self(nb::handle fn, nb::handle self) {
    // No type or count test here: `fn` must be one that takes_self_only accepts. Unlike
    // fn_vectorcall, this lets C++ exceptions through, so it is for C++ callers that handle them.
    auto *f = (FunctionObject *)fn.ptr();
    RecursionGuard guard;
    nb::handle hs[1] = {self};
    Call c{hs, 1, f};
    return f->body(c);
}

}  // namespace quorvel
