// The coroutine bridge and generators: C++20 coroutines seen from Python.
//
// Both objects share one layout and the host's rules for `send`, `throw` and `close`.
// A coroutine (send, throw, close, __await__, registered as collections.abc.Coroutine) is
// driven by the host's event loop: while the C++ body awaits a Python awaitable, the
// object delegates to that awaitable's iterator exactly as `await` in a Python coroutine
// does: values it yields go out to the event loop, values and exceptions sent in go to
// it, and its result (or error) resumes the body. A generator (registered as
// collections.abc.Generator) hands out what its body yields; values sent in and
// exceptions thrown in arrive at the co_yield where the body stopped.
#include "quorvel/core.hpp"

#include <structmember.h>

namespace quorvel {

namespace {

struct BodyObject {
    PyObject_HEAD
    BodyState *state;
    PyObject *roots;  // what the body works on (seen by the cycle collector)
    void *frame;      // std::coroutine_handle<>::address()
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    bool started;
    bool finished;
    bool running;
    bool generator;
};

const char *noun(BodyObject *c) { return c->generator ? "generator" : "coroutine"; }

std::coroutine_handle<> handle_of(BodyObject *c) { return std::coroutine_handle<>::from_address(c->frame); }

void finish(BodyObject *c) {
    c->finished = true;
    if (c->frame) {
        handle_of(c).destroy();
        c->frame = nullptr;
        c->state = nullptr;
    }
}

// Set `err` as the error of a body it left: StopIteration must not leave a coroutine or a
// generator, as the host's own turn it into RuntimeError.
void raise_from_body(BodyObject *c, nb::object err) {
    if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_StopIteration)) {
        nb::object rt = nb::steal(PyUnicode_FromFormat("%s raised StopIteration", noun(c)));
        if (rt.is_valid()) rt = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, rt.ptr()));
        if (rt.is_valid()) {
            PyException_SetCause(rt.ptr(), Py_NewRef(err.ptr()));
            PyException_SetContext(rt.ptr(), Py_NewRef(err.ptr()));
            err = rt;
        } else {
            err = fetch_exception();
        }
    }
    restore_exception(err);
}

// Run the body until it suspends again or ends. A generator hands out what it yielded; a
// coroutine that suspends awaits a new awaitable, and the caller goes on delegating.
PySendResult resume(BodyObject *c, PyObject **out) {
    auto h = handle_of(c);
    h.resume();
    BodyState &s = *c->state;
    if (!h.done()) {
        if (c->generator) *out = s.yielded.is_valid() ? s.yielded.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    if (s.error.is_valid()) {
        nb::object err = std::move(s.error);
        finish(c);
        raise_from_body(c, std::move(err));
        return PYGEN_ERROR;
    }
    nb::object r = s.result.is_valid() ? std::move(s.result) : nb::none();
    finish(c);
    *out = r.release().ptr();
    return PYGEN_RETURN;
}

// A coroutine's steps while it awaits: delegate to the awaited iterator until it ends,
// then resume the body with its result.
PySendResult delegate(BodyObject *c, PyObject *value, nb::object exc, PyObject **out) {
    for (;;) {
        BodyState &p = *c->state;
        PyObject *inner = p.inner.ptr();
        if (exc.is_valid()) {
            nb::object meth = nb::steal(PyObject_GetAttrString(inner, "throw"));
            if (!meth.is_valid()) {
                PyErr_Clear();
                p.thrown = std::move(exc);
            } else {
                PyObject *r = PyObject_CallOneArg(meth.ptr(), exc.ptr());
                exc = nb::object();
                if (r) {
                    *out = r;
                    return PYGEN_NEXT;
                }
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    nb::object stop = fetch_exception();
                    p.sent = nb::steal(PyObject_GetAttrString(stop.ptr(), "value"));
                    if (!p.sent.is_valid()) p.thrown = fetch_exception();
                } else {
                    p.thrown = fetch_exception();
                }
            }
        } else {
            PyObject *r = nullptr;
            PySendResult s = PyIter_Send(inner, value, &r);
            if (s == PYGEN_NEXT) {
                *out = r;
                return PYGEN_NEXT;
            }
            if (s == PYGEN_RETURN) p.sent = nb::steal(r);
            else p.thrown = fetch_exception();
        }
        p.inner = nb::object();
        PySendResult r = resume(c, out);
        if (r != PYGEN_NEXT) return r;
        value = Py_None;
    }
}

// One step: send `value` in (null for next()), or throw `exc` (an exception instance) in,
// with the host's refusals in the host's order.
PySendResult step(BodyObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (!c->started && !c->finished && !exc && value && value != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", noun(c));
        return PYGEN_ERROR;
    }
    if (c->running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", noun(c));
        return PYGEN_ERROR;
    }
    if (c->finished) {
        if (!c->generator) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        }
        if (exc) {
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (!value) return PYGEN_ERROR;  // next(): the end, without an error
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (!c->started) {
        if (exc) {
            // Thrown in before the body ran: it leaves at once.
            finish(c);
#if PY_VERSION_HEX >= 0x030C0000
            restore_exception(exc);
#else
            raise_from_body(c, nb::borrow(exc));
#endif
            return PYGEN_ERROR;
        }
        c->started = true;
        c->running = true;
        PySendResult r = resume(c, out);
        c->running = false;
        if (r != PYGEN_NEXT || c->generator) return r;
        value = Py_None;
    } else if (c->generator) {
        if (exc) c->state->thrown = nb::borrow(exc);
        else c->state->sent = nb::borrow(value ? value : Py_None);
        c->running = true;
        PySendResult r = resume(c, out);
        c->running = false;
        return r;
    }
    c->running = true;
    PySendResult r = delegate(c, value ? value : Py_None, exc ? nb::borrow(exc) : nb::object(), out);
    c->running = false;
    return r;
}

// Normalise the arguments of throw() into an exception instance, as the host does.
PyObject *exception_from(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        int given = 0;
        if (val && PyExceptionInstance_Check(val)) {
            given = PyObject_IsSubclass(PyExceptionInstance_Class(val), typ);
            if (given < 0) return nullptr;
        }
        if (given) {
            exc = Py_NewRef(val);
        } else {
            if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
            else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
            else exc = PyObject_CallOneArg(typ, val);
            if (!exc) return nullptr;
            if (!PyExceptionInstance_Check(exc)) {
                PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                             typ, Py_TYPE(exc)->tp_name);
                Py_DECREF(exc);
                return nullptr;
            }
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *return_value(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_ERROR) return nullptr;
    // The end: StopIteration carrying the value (built as an instance so that a tuple is
    // not unpacked into constructor arguments).
    if (out == Py_None) {
        Py_DECREF(out);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

PyObject *body_send(PyObject *self, PyObject *value) {
    PyObject *out;
    PySendResult r = step((BodyObject *)self, value, nullptr, &out);
    return return_value(r, out);
}

PyObject *body_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    PyObject *exc = exception_from(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject *out;
    PySendResult r = step((BodyObject *)self, Py_None, exc, &out);
    Py_DECREF(exc);
    return return_value(r, out);
}

PyObject *body_close(PyObject *self, PyObject *) {
    auto *c = (BodyObject *)self;
    if (!c->running && (!c->started || c->finished)) {
        finish(c);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *out;
    PySendResult r = step(c, Py_None, exit, &out);
    Py_DECREF(exit);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", noun(c));
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PySendResult body_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step((BodyObject *)self, arg ? arg : Py_None, nullptr, out);
}

// next(): the end is StopIteration with the value, none without one.
PyObject *body_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = step((BodyObject *)self, nullptr, nullptr, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;
    }
    return return_value(r, out);
}

// __await__ gives the coroutine itself, which is therefore a whole iterator (iter() gives
// it back): `yield from x.__await__()`, as asyncio drives awaitables that are no
// coroutines, needs both halves.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

// A coroutine dropped before it ever ran warns, as the host's coroutines do; a generator
// dropped while suspended is closed, as the host's generators are.
void body_finalize(PyObject *self) {
    auto *c = (BodyObject *)self;
    if (!c->frame || c->finished || !c->qualname) return;
    if (!c->generator && c->started) return;
    if (c->generator && (!c->started || c->running)) return;
    nb::object saved = fetch_exception();
    if (c->generator) {
        PyObject *r = body_close(self, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    } else if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0) {
        PyErr_WriteUnraisable(self);
    }
    if (saved.is_valid()) restore_exception(saved);
}

void body_dealloc(PyObject *self) {
    auto *c = (BodyObject *)self;
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    finish(c);
    Py_CLEAR(c->roots);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

int body_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (BodyObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->roots);
    if (c->state) {
        Py_VISIT(c->state->inner.ptr());
        Py_VISIT(c->state->sent.ptr());
        Py_VISIT(c->state->thrown.ptr());
        Py_VISIT(c->state->result.ptr());
        Py_VISIT(c->state->error.ptr());
        Py_VISIT(c->state->yielded.ptr());
    }
    return 0;
}

int body_clear(PyObject *self) {
    auto *c = (BodyObject *)self;
    if (c->running) return 0;
    // The frame goes first: it works on the roots.
    finish(c);
    Py_CLEAR(c->roots);
    return 0;
}

PyObject *body_repr(PyObject *self) {
    auto *c = (BodyObject *)self;
    return PyUnicode_FromFormat("<%s object %U at %p>", noun(c), c->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((BodyObject *)self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((BodyObject *)self)->qualname); }
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(((BodyObject *)self)->running); }
PyObject *get_await(PyObject *self, void *) {
    auto *c = (BodyObject *)self;
    if (c->state && c->state->inner.is_valid()) return Py_NewRef(c->state->inner.ptr());
    Py_RETURN_NONE;
}
PyObject *get_suspended(PyObject *self, void *) {
    auto *c = (BodyObject *)self;
    return PyBool_FromLong(c->started && !c->finished && !c->running);
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)body_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))body_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", (PyCFunction)body_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", (PyCFunction)body_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))body_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", (PyCFunction)body_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, nullptr, nullptr},
    {"gi_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef body_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BodyObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The type of one kind of body object, made once per process (shared_type) and
// registered with its abstract base class.
PyTypeObject *body_type(PyTypeObject *&cached, bool generator) {
    if (cached) return cached;
    const char *key = generator ? "generator" : "coroutine";
    cached = (PyTypeObject *)shared_type(key, [&] {
        std::vector<PyType_Slot> slots = {
            {Py_tp_dealloc, (void *)body_dealloc},
            {Py_tp_finalize, (void *)body_finalize},
            {Py_tp_traverse, (void *)body_traverse},
            {Py_tp_clear, (void *)body_clear},
            {Py_tp_repr, (void *)body_repr},
            {Py_tp_iter, (void *)PyObject_SelfIter},
            {Py_tp_iternext, (void *)body_iternext},
            {Py_tp_methods, (void *)(generator ? gen_methods : coro_methods)},
            {Py_tp_getset, (void *)(generator ? gen_getset : coro_getset)},
            {Py_tp_members, (void *)body_members},
            {Py_am_send, (void *)body_am_send},
        };
        if (!generator) slots.push_back({Py_am_await, (void *)coro_await});
        slots.push_back({0, nullptr});
        std::string name = std::string("quorvel.") + key;
        PyType_Spec type_spec = {name.c_str(), sizeof(BodyObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 slots.data()};
        nb::object t = check(PyType_FromSpec(&type_spec));
        import_attr("collections.abc", generator ? "Generator" : "Coroutine").attr("register")(t);
        return t;
    });
    return cached;
}

PyTypeObject *CoroType = nullptr;
PyTypeObject *GenType = nullptr;

// The Python object of a body, which owns its frame from now on.
template <class Promise>
nb::object make_body(PyTypeObject *tp, Resumable<Promise> &&body, const char *name, const char *qualname, nb::handle roots) {
    BodyState *state = &body.handle.promise();
    void *frame = body.handle.address();
    body.handle = nullptr;
    auto *c = PyObject_GC_New(BodyObject, tp);
    if (!c) {
        std::coroutine_handle<>::from_address(frame).destroy();
        raise_current();
    }
    c->state = state;
    c->frame = frame;  // owned by the Python object from now on
    c->name = PyUnicode_FromString(name);
    c->qualname = PyUnicode_FromString(qualname ? qualname : name);
    c->weakrefs = nullptr;
    c->roots = roots.is_valid() ? Py_NewRef(roots.ptr()) : nullptr;
    c->started = c->finished = c->running = false;
    c->generator = std::is_same_v<Promise, GenPromise>;
    nb::object guard = nb::steal((PyObject *)c);
    if (!c->name || !c->qualname) raise_current();
    PyObject_GC_Track((PyObject *)c);
    return guard;
}

}  // namespace

PyTypeObject *coroutine_type() { return body_type(CoroType, false); }
PyTypeObject *generator_type() { return body_type(GenType, true); }

nb::handle keep(nb::handle kept, nb::object value) {
    check(PyList_Append(kept.ptr(), value.ptr()));
    return value;  // kept alive by the list
}

nb::object make_coroutine(Coro &&coro, const char *name, const char *qualname, nb::handle roots) {
    return make_body(coroutine_type(), std::move(coro), name, qualname, roots);
}

nb::object make_generator(Gen &&gen, const char *name, const char *qualname, nb::handle roots) {
    return make_body(generator_type(), std::move(gen), name, qualname, roots);
}

nb::object GenPromise::Yield::await_resume() const {
    if (state->thrown.is_valid()) {
        nb::object e = std::move(state->thrown);
        restore_exception(e);
        raise_current();
    }
    nb::object v = std::move(state->sent);
    return v.is_valid() ? v : nb::none();
}

// A generator whose code is marked as an iterable coroutine, as `await` accepts it.
static bool is_iterable_coroutine(nb::handle gen) {
    PyObject *code = PyObject_GetAttrString(gen.ptr(), "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    PyObject *flags = PyObject_GetAttrString(code, "co_flags");
    Py_DECREF(code);
    if (!flags) {
        PyErr_Clear();
        return false;
    }
    long f = PyLong_AsLong(flags);
    Py_DECREF(flags);
    return f != -1 && (f & CO_ITERABLE_COROUTINE);
}

bool PyAwaiter::await_ready() {
    PyTypeObject *t = Py_TYPE(awaitable.ptr());
    auto am_await = (unaryfunc)PyType_GetSlot(t, Py_am_await);
    PyObject *it = nullptr;
    if (am_await) {
        it = am_await(awaitable.ptr());
        if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
    } else if (PyGen_Check(awaitable.ptr()) && is_iterable_coroutine(awaitable)) {
        it = Py_NewRef(awaitable.ptr());  // a generator-based coroutine (types.coroutine)
    } else {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    }
    awaitable = nb::object();
    if (!it) {
        // `await` fails at once, without suspending: the error is raised at the co_await.
        error = fetch_exception();
        return true;
    }
    iterator = nb::steal(it);
    return false;
}

void PyAwaiter::await_suspend(std::coroutine_handle<CoroPromise> h) {
    promise = &h.promise();
    promise->inner = std::move(iterator);
}

nb::object PyAwaiter::await_resume() {
    if (error.is_valid()) {
        restore_exception(error);
        error = nb::object();
        raise_current();
    }
    if (promise->thrown.is_valid()) {
        nb::object e = std::move(promise->thrown);
        restore_exception(e);
        raise_current();
    }
    nb::object r = std::move(promise->sent);
    return r.is_valid() ? r : nb::none();
}

}  // namespace quorvel
