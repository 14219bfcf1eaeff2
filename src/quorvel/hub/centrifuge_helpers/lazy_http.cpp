// An HTTP client session that can be made where no event loop runs: the real aiohttp
// session is created on first use, inside the loop running at that moment.
//
// LazyClientSession is a front object: it derives from aiohttp's ClientSession (so it
// passes wherever one is expected) but never runs its initialiser. Every operation of
// the base acts on the real session instead: requests return lazy request wrappers,
// the state it reports is the real session's, and names no class defines are handed on
// as coroutine functions.
#include <quorvel/core.hpp>
using namespace quorvel;

namespace {

const char *LAZY_DOC = "Wrapper for aiohttp.ClientSession with lazy initialization.";
const char *POST_DOC = "The asynchronous context manager of one POST request, sent when it is entered.";
const char *REQUEST_DOC =
    "One request of the real session, sent when it is entered (as an asynchronous context manager) or awaited.";

// Operations of the base that return a request context: made lazy like post.
const char *REQUEST_OPERATIONS[] = {"request", "get", "options", "head", "put", "patch", "delete", "ws_connect",
                                    nullptr};

// Process-lifetime objects (leaked references: nothing here is destroyed after the host).
PyObject *G;  // the module's globals
PyObject *current_task;
PyObject *S_session, *S_headers, *S_args, *S_kwargs, *S_context, *S_entered, *S_op, *S_session_attr;
PyObject *S_ensure_session, *S_close, *S_detach, *S_aenter, *S_aexit, *S_loop, *S_is_closed, *S_pending, *S_send,
    *S_throw;
PyObject *ENSURE_SESSION;  // LazyClientSession.ensure_session
PyObject *UNKNOWN_TASK;    // the owner of an entry made while no other was open

// obj.name() through the method protocol, the name prepared once.
nb::object call(nb::handle obj, PyObject *name) { return check(PyObject_CallMethodNoArgs(obj.ptr(), name)); }

// The instance's own attributes, read and written past any hook of the class chain (a
// missing one is an attribute error, never a delegated name).
nb::object own(nb::handle self, PyObject *name) { return check(PyObject_GenericGetAttr(self.ptr(), name)); }
void set_own(nb::handle self, PyObject *name, nb::handle value) {
    check(PyObject_GenericSetAttr(self.ptr(), name, value.ptr()));
}

nb::object global(const char *name) {
    PyObject *v = PyDict_GetItemString(G, name);
    if (!v) raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(v);
}

bool is_dunder(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
}

// fn(*args, **kwargs), whatever sequence and mapping the two hold.
nb::object call_spread(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object a = PyTuple_Check(args.ptr()) ? nb::borrow(args) : check(PySequence_Tuple(args.ptr()));
    nb::object k;
    if (PyDict_Check(kwargs.ptr())) {
        if (PyDict_GET_SIZE(kwargs.ptr())) k = nb::borrow(kwargs);
    } else if (!kwargs.is_none()) {
        k = check(PyDict_New());
        check(PyDict_Update(k.ptr(), kwargs.ptr()));
    }
    return check(PyObject_Call(fn.ptr(), a.ptr(), k.is_valid() ? k.ptr() : nullptr));
}

// ---------------------------------------------------------------------------
// LazyClientSession
// ---------------------------------------------------------------------------

// Whether a real session belongs to an event loop that has ended: no request of it can
// work again (each fails with "Event loop is closed").
bool ended(nb::handle session) {
    PyObject *loop = PyObject_GetAttr(session.ptr(), S_loop);
    if (!loop) {
        PyErr_Clear();  // a session that does not say: taken as alive
        return false;
    }
    nb::object owned = nb::steal(loop);
    return check(PyObject_CallMethodNoArgs(loop, S_is_closed)).ptr() == Py_True;
}

// The real session, created now in the running loop when there is none (or the one held
// belongs to a loop that has ended). Nothing here suspends, so concurrent first uses on
// one loop share one session.
nb::object open_session(nb::handle self) {
    nb::object session = own(self, S_session);
    if (!session.is_none() && !ended(session)) return session;
    nb::object loop = global("asyncio").attr("get_running_loop")();
    nb::dict kw;
    kw["loop"] = loop;
    session = global("aiohttp").attr("ClientSession")(**kw);
    set_own(self, S_session, session);
    session.attr("headers").attr("update")(own(self, S_headers));
    return session;
}

nb::object init(const Call &c) {
    set_own(c[0], S_session, nb::none());
    set_own(c[0], S_headers, nb::dict());
    return nb::none();
}

nb::object headers(const Call &c) { return own(c[0], S_headers); }

Coro ensure_body(nb::handle self) { co_return open_session(self); }

nb::object ensure_session(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0]);
    return make_coroutine(ensure_body(roots[0]), "ensure_session", "LazyClientSession.ensure_session", roots);
}

// (self, *args) as one tuple.
nb::object prepend(nb::handle first, nb::handle rest) {
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    nb::object t = check(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(t.ptr(), 0, Py_NewRef(first.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    return t;
}

nb::object post(const Call &c) {
    nb::object args = prepend(c[0], c[1]);
    PyObject *kw = PyDict_GET_SIZE(c[2].ptr()) ? c[2].ptr() : nullptr;
    return check(PyObject_Call(global("LazyPostWrapper").ptr(), args.ptr(), kw));
}

// get, put, request, ws_connect ...: state = the operation's name.
nb::object request_operation(const Call &c) {
    nb::object args = prepend(c.state(), c[1]);
    args = prepend(c[0], args);
    PyObject *kw = PyDict_GET_SIZE(c[2].ptr()) ? c[2].ptr() : nullptr;
    return check(PyObject_Call(global("LazyRequestWrapper").ptr(), args.ptr(), kw));
}

// After the real close, `_session` is cleared only if it still holds the closed session:
// a use after a concurrent close may have opened a new one meanwhile, which must stay known.
Coro close_body(nb::handle self, nb::handle kept) {
    nb::handle session = keep(kept, own(self, S_session));
    if (truthy(session)) {
        co_await await(call(session, S_close));
        if (own(self, S_session).ptr() == session.ptr()) set_own(self, S_session, nb::none());
    }
    co_return nb::none();
}

nb::object close(const Call &c) {
    nb::list kept;
    nb::tuple roots = nb::make_tuple(c[0], kept);
    return make_coroutine(close_body(roots[0], kept), "close", "LazyClientSession.close", roots);
}

Coro aenter_body(nb::handle self) {
    co_await await(call(self, S_ensure_session));
    co_return nb::borrow(self);
}

nb::object aenter(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0]);
    return make_coroutine(aenter_body(roots[0]), "__aenter__", "LazyClientSession.__aenter__", roots);
}

Coro aexit_body(nb::handle self) {
    co_await await(call(self, S_close));
    co_return nb::none();
}

nb::object aexit(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0]);
    return make_coroutine(aexit_body(roots[0]), "__aexit__", "LazyClientSession.__aexit__", roots);
}

// An operation of the real session, awaited: what __getattr__ hands out and what the
// base's own coroutine operations become.
Coro delegate_body(nb::handle self, nb::handle name, nb::handle args, nb::handle kwargs) {
    co_await await(call(self, S_ensure_session));
    nb::object awaitable;
    {
        nb::object op = nb::getattr(own(self, S_session), name);
        awaitable = call_spread(op, args, kwargs);
    }
    nb::object result = co_await await(std::move(awaitable));
    co_return result;
}

nb::object delegate(nb::handle self, nb::handle name, nb::handle args, nb::handle kwargs, const char *coro_name,
                    const char *qualname) {
    nb::tuple roots = nb::make_tuple(self, name, args, kwargs);
    return make_coroutine(delegate_body(roots[0], roots[1], roots[2], roots[3]), coro_name, qualname, roots);
}

// `wrapper` of __getattr__; state = (session, name).
nb::object getattr_wrapper(const Call &c) {
    nb::handle st = c.state();
    return delegate(PyTuple_GET_ITEM(st.ptr(), 0), PyTuple_GET_ITEM(st.ptr(), 1), c[0], c[1], "wrapper",
                    "LazyClientSession.__getattr__.<locals>.wrapper");
}

nb::object getattr_hook(const Call &c) {
    nb::handle self = c[0], name = c[1];
    // A special name is the host's protocol test (copying, pickling...), and a name the
    // class chain defines got here only because its own lookup failed: neither can be an
    // operation to hand on.
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name.ptr())->tp_name);
    if (is_dunder(name) || type_lookup(Py_TYPE(self.ptr()), name.ptr()))
        raise(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
              name.ptr());
    FnDef def{"wrapper", {Param("args").var_positional(), Param("kwargs").var_keyword()}, getattr_wrapper};
    def.is_async = true;
    def.state = nb::make_tuple(self, name);
    return make_function(def, nb::handle(PyDict_GetItemString(G, "__name__")), nb::handle(G),
                         "LazyClientSession.__getattr__.<locals>");
}

// The base's state, read from the real session.
nb::object closed(const Call &c) {
    nb::object session = own(c[0], S_session);
    if (session.is_none()) return nb::borrow(Py_False);  // usable: the next use opens a session
    return session.attr("closed");
}

nb::object connector(const Call &c) {
    nb::object session = own(c[0], S_session);
    return session.is_none() ? nb::none() : nb::object(session.attr("connector"));
}

nb::object detach(const Call &c) {
    nb::object session = own(c[0], S_session);
    if (!session.is_none()) {
        call(session, S_detach);
        set_own(c[0], S_session, nb::none());
    }
    return nb::none();
}

// The real session reports itself when it is dropped unclosed; the front has nothing to report.
nb::object del(const Call &) { return nb::none(); }

// Other operations of the base: state = the name.
nb::object forward_get(const Call &c) { return nb::getattr(open_session(c[0]), c.state()); }
nb::object forward_set(const Call &c) {
    nb::setattr(open_session(c[0]), c.state(), c[1]);
    return nb::none();
}
nb::object forward_call(const Call &c) { return call_spread(nb::getattr(open_session(c[0]), c.state()), c[1], c[2]); }
nb::object forward_coroutine(const Call &c) {
    const char *name = PyUnicode_AsUTF8(c.state().ptr());
    if (!name) raise_current();
    std::string qualname = std::string("LazyClientSession.") + name;
    return delegate(c[0], c.state(), c[1], c[2], name, qualname.c_str());
}

// ---------------------------------------------------------------------------
// Request wrappers
// ---------------------------------------------------------------------------

void init_wrapper(nb::handle self, nb::handle session, nb::handle args, nb::handle kwargs) {
    nb::setattr(self, S_session_attr, session);
    nb::setattr(self, S_args, args);
    nb::setattr(self, S_kwargs, kwargs);
    nb::setattr(self, S_context, nb::none());
    set_own(self, S_entered, nb::list());
}

nb::object post_wrapper_init(const Call &c) {
    init_wrapper(c[0], c[1], c[2], c[3]);
    return nb::none();
}

nb::object request_wrapper_init(const Call &c) {
    nb::setattr(c[0], S_op, c[2]);
    init_wrapper(c[0], c[1], c[3], c[4]);
    set_own(c[0], S_pending, nb::none());
    return nb::none();
}

nb::object task_now() {
    PyObject *t = PyObject_CallNoArgs(current_task);
    if (!t) {
        PyErr_Clear();  // no loop runs: entries are told apart by order alone
        return nb::none();
    }
    return nb::steal(t);
}

// The operation a wrapper calls on the real session: "post", or its `operation`.
nb::object operation_of(nb::handle self, nb::handle state) {
    return state.is_none() ? nb::getattr(self, S_op) : nb::borrow(state);
}

// The real session when the session's own ensure_session would give it without
// suspending (it is not overridden), else none: the caller awaits the override.
nb::object session_now(nb::handle session) {
    if (type_lookup(Py_TYPE(session.ptr()), S_ensure_session) != ENSURE_SESSION) return nb::none();
    nb::object dict = check(PyObject_GenericGetDict(session.ptr(), nullptr));
    if (PyDict_GetItemWithError(dict.ptr(), S_ensure_session)) return nb::none();
    if (PyErr_Occurred()) raise_current();
    return open_session(session);
}

// Each entry sends a new request and keeps (task, context) until its exit: entries that
// overlap (in several tasks, or nested in one) each leave their own request.
Coro enter_body(nb::handle self, nb::handle op, nb::handle kept) {
    nb::handle session = keep(kept, nb::getattr(self, S_session_attr));
    nb::handle real = keep(kept, session_now(session));
    if (real.is_none()) real = keep(kept, co_await await(call(session, S_ensure_session)));
    nb::handle context =
        keep(kept, call_spread(nb::getattr(real, op), nb::getattr(self, S_args), nb::getattr(self, S_kwargs)));
    nb::setattr(self, S_context, context);
    nb::handle entered = keep(kept, own(self, S_entered));
    // The task is asked only where entries overlap: an entry made while none was open is
    // the one that exits when no other of the exiting task is open.
    nb::object task = PyList_GET_SIZE(entered.ptr()) ? task_now() : nb::borrow(UNKNOWN_TASK);
    nb::handle entry = keep(kept, nb::make_tuple(task, context));
    task = nb::object();
    check(PyList_Append(entered.ptr(), entry.ptr()));
    nb::object result, error;
    try {
        result = co_await await(call(context, S_aenter));
    } catch (...) {
        set_python_error_from_current_exception();
        error = fetch_exception();
    }
    if (error.is_valid()) {
        // A failed entry has no exit: forget it, then let its error out.
        for (Py_ssize_t i = PyList_GET_SIZE(entered.ptr()) - 1; i >= 0; --i)
            if (PyList_GET_ITEM(entered.ptr(), i) == entry.ptr()) {
                check(PyList_SetSlice(entered.ptr(), i, i + 1, nullptr));
                break;
            }
        restore_exception(error);
        raise_current();
    }
    co_return result;
}

nb::object wrapper_aenter(const Call &c) {
    nb::list kept;
    nb::object op = operation_of(c[0], c.state());
    nb::tuple roots = nb::make_tuple(c[0], op, kept);
    return make_coroutine(enter_body(roots[0], roots[1], kept), "__aenter__",
                          c.state().is_none() ? "LazyRequestWrapper.__aenter__" : "LazyPostWrapper.__aenter__", roots);
}

// The context this exit belongs to: the only entry open; else the last one of the current
// task, else the one whose task was not asked (it belongs to another task), else the last
// one; `context` when none is open.
nb::object take_entry(nb::handle self) {
    nb::object entered = own(self, S_entered);
    PyObject *list = entered.ptr();
    Py_ssize_t n = PyList_GET_SIZE(list), at = n - 1;
    if (!n) return nb::getattr(self, S_context);
    if (n > 1) {
        nb::object task = task_now();
        Py_ssize_t unknown = -1;
        for (at = n - 1; at >= 0; --at) {
            PyObject *owner = PyTuple_GET_ITEM(PyList_GET_ITEM(list, at), 0);
            if (owner == task.ptr()) break;
            if (owner == UNKNOWN_TASK) unknown = at;
        }
        if (at < 0) at = unknown >= 0 ? unknown : n - 1;
    }
    nb::object context = nb::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(list, at), 1));
    check(PyList_SetSlice(list, at, at + 1, nullptr));
    return context;
}

Coro exit_body(nb::handle self, nb::handle exc_type, nb::handle exc, nb::handle tb) {
    nb::object awaitable;
    {
        nb::object context = take_entry(self);
        PyObject *args[4] = {context.ptr(), exc_type.ptr(), exc.ptr(), tb.ptr()};
        awaitable = check(PyObject_VectorcallMethod(S_aexit, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    co_await await(std::move(awaitable));
    co_return nb::none();
}

nb::object wrapper_aexit(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], c[1], c[2], c[3]);
    return make_coroutine(exit_body(roots[0], roots[1], roots[2], roots[3]), "__aexit__",
                          c.state().is_none() ? "LazyRequestWrapper.__aexit__" : "LazyPostWrapper.__aexit__", roots);
}

// `await session.get(...)`: the response itself, as aiohttp gives it.
Coro await_body(nb::handle self, nb::handle kept) {
    nb::handle session = keep(kept, nb::getattr(self, S_session_attr));
    nb::handle real = keep(kept, session_now(session));
    if (real.is_none()) real = keep(kept, co_await await(call(session, S_ensure_session)));
    nb::object awaitable = call_spread(nb::getattr(real, nb::getattr(self, S_op)), nb::getattr(self, S_args),
                                       nb::getattr(self, S_kwargs));
    nb::object result = co_await await(std::move(awaitable));
    co_return result;
}

nb::object awaiting(nb::handle self) {
    nb::list kept;
    nb::tuple roots = nb::make_tuple(self, kept);
    return make_coroutine(await_body(roots[0], kept), "__await__", "LazyRequestWrapper.__await__", roots);
}

nb::object wrapper_await(const Call &c) { return awaiting(c[0]); }

// The coroutine protocol, as aiohttp's request contexts offer it (so a task can run the
// request): send and throw drive one await of the request, started by the first of them.
nb::object pending(nb::handle self) {
    nb::object p = own(self, S_pending);
    if (p.is_none()) {
        p = awaiting(self);
        set_own(self, S_pending, p);
    }
    return p;
}

nb::object wrapper_send(const Call &c) {
    return check(PyObject_CallMethodOneArg(pending(c[0]).ptr(), S_send, c[1].ptr()));
}

nb::object wrapper_throw(const Call &c) { return call_spread(nb::getattr(pending(c[0]), S_throw), c[1], nb::none()); }

nb::object wrapper_close(const Call &c) {
    nb::object p = own(c[0], S_pending);
    return p.is_none() ? nb::none() : call(p, S_close);
}

const char *EXIT_TYPES[] = {"Optional[Type[BaseException]]", "Optional[BaseException]", "Optional[TracebackType]"};

}  // namespace

QUORVEL_MODULE(lazy_http, m) {
    G = Py_NewRef(m.globals().ptr());
    S_session = intern("_session").release().ptr();
    S_headers = intern("_headers").release().ptr();
    S_args = intern("args").release().ptr();
    S_kwargs = intern("kwargs").release().ptr();
    S_context = intern("context").release().ptr();
    S_entered = intern("_entered").release().ptr();
    S_op = intern("operation").release().ptr();
    S_session_attr = intern("session").release().ptr();
    S_ensure_session = intern("ensure_session").release().ptr();
    S_close = intern("close").release().ptr();
    S_detach = intern("detach").release().ptr();
    S_aenter = intern("__aenter__").release().ptr();
    S_aexit = intern("__aexit__").release().ptr();
    S_loop = intern("_loop").release().ptr();
    S_is_closed = intern("is_closed").release().ptr();
    S_pending = intern("_pending").release().ptr();
    S_send = intern("send").release().ptr();
    S_throw = intern("throw").release().ptr();
    UNKNOWN_TASK = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
    if (!UNKNOWN_TASK) raise_current();

    nb::object asyncio = m.import_module("asyncio");
    m.import_module("aiohttp");
    nb::object ClientSession = m.import("aiohttp", "ClientSession");
    m.import("types", "TracebackType");
    current_task = nb::object(asyncio.attr("current_task")).release().ptr();

    nb::object property = import_attr("builtins", "property");
    nb::none none;

    Record lazy(m, "LazyClientSession");
    lazy.bases({ClientSession})
        .dataclass(false)
        .doc(LAZY_DOC)
        .annotate("_session", "Optional[ClientSession]")
        .annotate("_headers", "Dict[str, str]")
        .method({"__init__", {Param("self")}, init, "None"})
        .property({"headers", {Param("self")}, headers, "Dict[str, str]"})
        .async_method({"ensure_session", {Param("self")}, ensure_session, "ClientSession",
                       "Ensure the session is initialized before use."})
        .method({"post", {Param("self"), Param("args").var_positional(), Param("kwargs").var_keyword()}, post,
                 "LazyPostWrapper"})
        .async_method({"close", {Param("self")}, close, "None", "Close the session if it exists."})
        .async_method({"__aenter__", {Param("self")}, aenter, "LazyClientSession", "Support async with syntax."})
        .async_method({"__aexit__",
                       {Param("self"), Param("exc_type", EXIT_TYPES[0]), Param("exc_val", EXIT_TYPES[1]),
                        Param("exc_tb", EXIT_TYPES[2])},
                       aexit, "None", "Ensure session is closed on exit."})
        .method({"__getattr__", {Param("self"), Param("name", "str")}, getattr_hook, "Callable[..., Awaitable[Any]]",
                 "Dynamically delegate methods to the wrapped session."})
        .property({"closed", {Param("self")}, closed, "bool",
                   "Whether the real session is closed (false while none is open: the next use opens one)."})
        .property({"connector", {Param("self")}, connector, "Any",
                   "The real session's connector, or none while no real session is open."})
        .method({"detach", {Param("self")}, detach, "None",
                 "Detach the real session from its connector without closing it, and forget the session."})
        .method({"__del__", {Param("self")}, del, "None"});
    for (const char **op = REQUEST_OPERATIONS; *op; ++op) {
        FnDef def{*op, {Param("self"), Param("args").var_positional(), Param("kwargs").var_keyword()},
                  request_operation, "LazyRequestWrapper",
                  "The request, sent through the real session when the result is entered or awaited."};
        def.state = nb::str(*op);
        lazy.method(std::move(def));
    }
    // Whatever else the base defines acts on the real session (opened on demand).
    nb::set own_names;
    for (const char **op = REQUEST_OPERATIONS; *op; ++op) own_names.add(*op);
    for (const char *n : {"headers", "post", "close", "closed", "connector", "detach", "ensure_session"})
        own_names.add(n);
    nb::object iscoroutinefunction = import_attr("inspect", "iscoroutinefunction");
    nb::object FunctionType = import_attr("types", "FunctionType");
    nb::dict base_dict = nb::borrow<nb::dict>(ClientSession.attr("__dict__").attr("copy")());
    for (auto [key, value] : base_dict) {
        if (!PyUnicode_Check(key.ptr()) || is_dunder(key) || own_names.contains(key))
            continue;
        const char *name = PyUnicode_AsUTF8(key.ptr());
        if (!name) raise_current();
        nb::object doc = nb::getattr(value, "__doc__", nb::none());
        const char *doc_text = PyUnicode_Check(doc.ptr()) ? PyUnicode_AsUTF8(doc.ptr()) : nullptr;
        if (!doc_text) PyErr_Clear();  // a documentation text that is no UTF-8: the wrapper has none
        if (nb::isinstance(value, property)) {
            FnDef get{name, {Param("self")}, forward_get, nullptr, doc_text};
            get.state = nb::borrow(key);
            nb::object fget = make_function(get, m.name(), m.globals(), "LazyClientSession");
            nb::object fset = nb::none();
            if (!nb::getattr(value, "fset").is_none()) {
                FnDef set{name, {Param("self"), Param("value")}, forward_set, "None", doc_text};
                set.state = nb::borrow(key);
                fset = make_function(set, m.name(), m.globals(), "LazyClientSession");
            }
            lazy.attr(name, property(fget, fset, none, doc));
        } else if (nb::isinstance(value, FunctionType)) {
            bool is_coro = truthy(iscoroutinefunction(value));
            FnDef def{name, {Param("self"), Param("args").var_positional(), Param("kwargs").var_keyword()},
                      is_coro ? forward_coroutine : forward_call, nullptr, doc_text};
            def.state = nb::borrow(key);
            if (is_coro) lazy.async_method(std::move(def));
            else lazy.method(std::move(def));
        }
    }
    {
        // aiohttp discourages deriving from its session; this class is no working session
        // of its own, so the notice is not for it.
        nb::object warnings = nb::module_::import_("warnings");
        nb::object caught = warnings.attr("catch_warnings")();
        caught.attr("__enter__")();
        nb::dict kw;
        kw["category"] = nb::borrow(PyExc_DeprecationWarning);
        kw["message"] = "Inheritance class LazyClientSession from ClientSession is discouraged";
        warnings.attr("filterwarnings")("ignore", **kw);
        try {
            nb::object cls = lazy.build();
            ENSURE_SESSION = Py_NewRef(type_lookup((PyTypeObject *)cls.ptr(), S_ensure_session));
        } catch (...) {
            caught.attr("__exit__")(none, none, none);
            throw;
        }
        caught.attr("__exit__")(none, none, none);
    }

    Record(m, "LazyPostWrapper")
        .dataclass(false)
        .doc(POST_DOC)
        .annotate("session", "LazyClientSession")
        .annotate("args", "Tuple[Any, ...]")
        .annotate("kwargs", "Dict[str, Any]")
        .annotate("context", "Any")
        .method({"__init__",
                 {Param("self"), Param("session", "LazyClientSession"), Param("args", "Any").var_positional(),
                  Param("kwargs", "Any").var_keyword()},
                 post_wrapper_init, "None"})
        .async_method(FnDef{"__aenter__", {Param("self")}, wrapper_aenter, "Any", nullptr, false, nb::str("post")})
        .async_method(FnDef{"__aexit__",
                            {Param("self"), Param("exc_type", EXIT_TYPES[0]), Param("exc", EXIT_TYPES[1]),
                             Param("tb", EXIT_TYPES[2])},
                            wrapper_aexit, "None", nullptr, false, nb::str("post")})
        .build();

    Param self_p("self"), session_p("session", "LazyClientSession"), op_p("operation", "str");
    self_p.kind = session_p.kind = op_p.kind = Kind::Positional;  // any request keyword passes
    nb::object request_wrapper = Record(m, "LazyRequestWrapper")
        .dataclass(false)
        .doc(REQUEST_DOC)
        .annotate("session", "LazyClientSession")
        .annotate("operation", "str")
        .annotate("args", "Tuple[Any, ...]")
        .annotate("kwargs", "Dict[str, Any]")
        .annotate("context", "Any")
        .method({"__init__",
                 {self_p, session_p, op_p, Param("args", "Any").var_positional(),
                  Param("kwargs", "Any").var_keyword()},
                 request_wrapper_init, "None"})
        .async_method({"__aenter__", {Param("self")}, wrapper_aenter, "Any"})
        .async_method({"__aexit__",
                       {Param("self"), Param("exc_type", EXIT_TYPES[0]), Param("exc", EXIT_TYPES[1]),
                        Param("tb", EXIT_TYPES[2])},
                       wrapper_aexit, "None"})
        .method({"__await__", {Param("self")}, wrapper_await, "Any"})
        .method({"send", {Param("self"), Param("value", "Any")}, wrapper_send, "Any",
                 "Drive the pending await of the request (started by the first send or throw)."})
        .method({"throw", {Param("self"), Param("args", "Any").var_positional()}, wrapper_throw, "Any",
                 "Raise an exception inside the pending await of the request."})
        .method({"close", {Param("self")}, wrapper_close, "None", "Close the pending await of the request, if any."})
        .build();
    import_attr("collections.abc", "Coroutine").attr("register")(request_wrapper);
}
