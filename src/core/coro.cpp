// The coroutine bridge: a C++20 coroutine driven by the host's event loop.
//
// The Python object is a real coroutine (send, throw, close, __await__, registered as
// collections.abc.Coroutine). While the C++ body awaits a Python awaitable, the object
// delegates to that awaitable's iterator exactly as `await` in a Python coroutine does:
// values it yields go out to the event loop, values and exceptions sent in go to it,
// and its result (or error) resumes the body.
#include "quorvel/core.hpp"

#include <structmember.h>

namespace quorvel {

namespace {

struct CoroObject {
    PyObject_HEAD
    CoroPromise *promise;
    PyObject *roots;  // what the body works on (seen by the cycle collector)
    void *frame;  // std::coroutine_handle<CoroPromise>::address()
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    bool started;
    bool finished;
    bool running;
};

std::coroutine_handle<CoroPromise> handle_of(CoroObject *c) {
    return std::coroutine_handle<CoroPromise>::from_address(c->frame);
}

void finish(CoroObject *c) {
    c->finished = true;
    if (c->frame) {
        handle_of(c).destroy();
        c->frame = nullptr;
        c->promise = nullptr;
    }
}

bool is_exception_instance(PyObject *o) { return PyExceptionInstance_Check(o); }

// Run the body until it awaits again or ends.
PySendResult resume(CoroObject *c, PyObject **out) {
    auto h = handle_of(c);
    h.resume();
    CoroPromise &p = h.promise();
    if (!h.done()) return PYGEN_NEXT;  // awaiting a new awaitable: the caller goes on delegating
    if (p.error.is_valid()) {
        nb::object err = std::move(p.error);
        if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_StopIteration)) {
            // As for Python coroutines: StopIteration must not leave a coroutine.
            nb::object rt = nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration"));
            if (rt.is_valid()) {
                PyException_SetCause(rt.ptr(), Py_NewRef(err.ptr()));
                PyException_SetContext(rt.ptr(), Py_NewRef(err.ptr()));
                err = rt;
            }
        }
        finish(c);
        restore_exception(err);
        return PYGEN_ERROR;
    }
    nb::object r = p.result.is_valid() ? std::move(p.result) : nb::none();
    finish(c);
    *out = r.release().ptr();
    return PYGEN_RETURN;
}

// One step: send `value` in, or throw `exc` (an exception instance) in.
PySendResult step(CoroObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->finished) {
        if (exc) {
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!c->started) {
        if (exc) {
            finish(c);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
        c->running = true;
        PySendResult r = resume(c, out);
        c->running = false;
        if (r != PYGEN_NEXT) return r;
        value = Py_None;
    }
    c->running = true;
    nb::object hold_exc = exc ? nb::borrow(exc) : nb::object();
    for (;;) {
        CoroPromise &p = *c->promise;
        PyObject *inner = p.inner.ptr();
        if (hold_exc.is_valid()) {
            nb::object meth = nb::steal(PyObject_GetAttrString(inner, "throw"));
            if (!meth.is_valid()) {
                PyErr_Clear();
                p.thrown = std::move(hold_exc);
            } else {
                PyObject *r = PyObject_CallOneArg(meth.ptr(), hold_exc.ptr());
                hold_exc = nb::object();
                if (r) {
                    *out = r;
                    c->running = false;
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
                c->running = false;
                return PYGEN_NEXT;
            }
            if (s == PYGEN_RETURN) p.sent = nb::steal(r);
            else p.thrown = fetch_exception();
        }
        p.inner = nb::object();
        PySendResult r = resume(c, out);
        if (r != PYGEN_NEXT) {
            c->running = false;
            return r;
        }
        value = Py_None;
    }
}

// Normalise the arguments of throw() into an exception instance.
PyObject *exception_from(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (val && is_exception_instance(val) && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (!val || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
        if (!is_exception_instance(exc)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "calling the exception type did not return an exception");
            return nullptr;
        }
    } else if (is_exception_instance(typ)) {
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
    // End of the coroutine: StopIteration carrying the value (built as an instance so
    // that a tuple is not unpacked into constructor arguments).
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

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out;
    PySendResult r = step((CoroObject *)self, value, nullptr, &out);
    return return_value(r, out);
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *exc = exception_from(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject *out;
    PySendResult r = step((CoroObject *)self, Py_None, exc, &out);
    Py_DECREF(exc);
    return return_value(r, out);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = (CoroObject *)self;
    if (!c->started || c->finished) {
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
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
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

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step((CoroObject *)self, arg ? arg : Py_None, nullptr, out);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = step((CoroObject *)self, Py_None, nullptr, &out);
    return return_value(r, out);
}

// __await__ gives the coroutine itself, which is therefore a whole iterator (iter() gives
// it back): `yield from x.__await__()`, as asyncio drives awaitables that are no
// coroutines, needs both halves.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

// A coroutine dropped before it ever ran warns, as the host's coroutines do.
void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (!c->frame || c->started) return;
    nb::object saved = fetch_exception();
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
        PyErr_WriteUnraisable(self);
    if (saved.is_valid()) restore_exception(saved);
}

void coro_dealloc(PyObject *self) {
    auto *c = (CoroObject *)self;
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

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->roots);
    if (c->promise) {
        Py_VISIT(c->promise->inner.ptr());
        Py_VISIT(c->promise->sent.ptr());
        Py_VISIT(c->promise->thrown.ptr());
        Py_VISIT(c->promise->result.ptr());
        Py_VISIT(c->promise->error.ptr());
    }
    return 0;
}

int coro_clear(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (c->running) return 0;
    // The frame goes first: it works on the roots.
    finish(c);
    Py_CLEAR(c->roots);
    return 0;
}

PyObject *coro_repr(PyObject *self) {
    auto *c = (CoroObject *)self;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((CoroObject *)self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((CoroObject *)self)->qualname); }
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(((CoroObject *)self)->running); }
PyObject *get_await(PyObject *self, void *) {
    auto *c = (CoroObject *)self;
    if (c->promise && c->promise->inner.is_valid()) return Py_NewRef(c->promise->inner.ptr());
    Py_RETURN_NONE;
}
PyObject *get_suspended(PyObject *self, void *) {
    auto *c = (CoroObject *)self;
    return PyBool_FromLong(c->started && !c->finished && !c->running);
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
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

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *CoroType = nullptr;

}  // namespace

PyTypeObject *coroutine_type() {
    if (CoroType) return CoroType;
    CoroType = (PyTypeObject *)shared_type("coroutine", [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *)coro_dealloc},
            {Py_tp_finalize, (void *)coro_finalize},
            {Py_tp_traverse, (void *)coro_traverse},
            {Py_tp_clear, (void *)coro_clear},
            {Py_tp_repr, (void *)coro_repr},
            {Py_tp_iter, (void *)PyObject_SelfIter},
            {Py_tp_iternext, (void *)coro_iternext},
            {Py_tp_methods, (void *)coro_methods},
            {Py_tp_getset, (void *)coro_getset},
            {Py_tp_members, (void *)coro_members},
            {Py_am_await, (void *)coro_await},
            {Py_am_send, (void *)coro_am_send},
            {0, nullptr},
        };
        PyType_Spec type_spec = {"quorvel.coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            slots};
        nb::object t = check(PyType_FromSpec(&type_spec));
        import_attr("collections.abc", "Coroutine").attr("register")(t);
        return t;
    });
    return CoroType;
}

nb::handle keep(nb::handle kept, nb::object value) {
    check(PyList_Append(kept.ptr(), value.ptr()));
    return value;  // kept alive by the list
}

nb::object make_coroutine(Coro &&coro, const char *name, const char *qualname, nb::handle roots) {
    PyTypeObject *tp = coroutine_type();
    auto *c = PyObject_GC_New(CoroObject, tp);
    if (!c) raise_current();
    c->promise = &coro.handle.promise();
    c->frame = coro.handle.address();
    coro.handle = nullptr;  // owned by the Python object from now on
    c->name = PyUnicode_FromString(name);
    c->qualname = PyUnicode_FromString(qualname ? qualname : name);
    c->weakrefs = nullptr;
    c->roots = roots.is_valid() ? Py_NewRef(roots.ptr()) : nullptr;
    c->started = c->finished = c->running = false;
    nb::object guard = nb::steal((PyObject *)c);
    if (!c->name || !c->qualname) raise_current();
    PyObject_GC_Track((PyObject *)c);
    return guard;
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
