// The shared machinery of every quorvel extension module.
//
// A module declares Python records (dataclasses) and the functions that serve as
// their methods; everything repeated between modules lives here:
//   - Module: the module being initialised, with its globals prepared for string
//     annotations and registered in sys.modules while its init runs;
//   - Fn / Param: callables written in C++ with truthful signatures, exact
//     argument checks and the host's usual argument errors;
//   - Record: declaration of a Python class (bases, fields, methods) that is
//     passed through dataclasses.dataclass and, on request, dataclass_json;
//   - Coro: C++20 coroutines seen from Python as real coroutine objects;
//   - to_dict / generate_child: the fast serialiser of card output.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvel {
namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Whether this thread's C stack is nearly used up (a deep tree of cards, each level a few
// C++ frames, overflows it long before the host's recursion limit when that is raised).
bool stack_nearly_full() noexcept;
// Raise RecursionError for a call that would go too deep ("maximum recursion depth exceeded<where>").
[[noreturn]] void raise_too_deep(const char *where);

// Counts one level of the host's recursion limit while it lives (RecursionError past it,
// or when the thread's C stack is nearly full).
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
// Python 3.12 counts C calls against a fixed limit of its own (1,500) that
// sys.setrecursionlimit cannot raise, while Python calls count against the settable limit;
// a tree of C++ cards would stop far short of what the same tree declared in Python
// reaches. There the levels are counted against the settable limit, as 3.11 does, and the
// real stack is guarded as everywhere.
extern thread_local int native_depth;
#endif

struct RecursionGuard {
    explicit RecursionGuard(const char *where = " in a quorvel call") {
        if (stack_nearly_full()) raise_too_deep(where);
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
        if (native_depth >= Py_GetRecursionLimit()) raise_too_deep(where);
        ++native_depth;
#else
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
#endif
    }
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    ~RecursionGuard() { --native_depth; }
#else
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
#endif
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Set a Python error with a printf-style message and throw it as a C++ exception.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);
// Throw the Python error that is currently set.
[[noreturn]] inline void raise_current() { throw nb::python_error(); }
// Throw if `o` is null (a failed C-API call), else steal it.
inline nb::object check(PyObject *o) {
    if (!o) raise_current();
    return nb::steal(o);
}
inline void check(int rc) {
    if (rc < 0) raise_current();
}
// Convert the C++ exception in flight into a Python error (inside a catch block).
void set_python_error_from_current_exception() noexcept;
// The Python error currently set, as an exception instance (the error is cleared).
nb::object fetch_exception() noexcept;
// Set `exc` (an exception instance, with its traceback) as the current Python error.
void restore_exception(nb::handle exc) noexcept;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

nb::object import_attr(const char *module, const char *name);
nb::str intern(const char *s);
// `obj.name(*args)` through the Python method protocol, so overrides win (the arguments are
// Python objects: handles, objects, texts...).
nb::object call_method_vector(const char *name, PyObject *const *self_and_args, size_t count);
template <class... Args>
nb::object call_method(nb::handle obj, const char *name, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return call_method_vector(name, argv, 1 + sizeof...(Args));
}
// getattr(obj, name) or an invalid object when the attribute is missing (other errors raise).
nb::object get_optional_attr(nb::handle obj, const char *name);
nb::object get_optional_attr(nb::handle obj, nb::handle name);
// The truth value of `v` (its error, if any, raised).
bool truthy(nb::handle v);
// Call fn on each item of any iterable.
void for_each(nb::handle iterable, const std::function<void(nb::handle)> &fn);
// Iterate a dict, raising the host's error when a callback changes its size.
void for_each_item(nb::handle dict, const std::function<void(nb::handle, nb::handle)> &fn);
// `try: return body() finally: obj.close()`: the object is closed whether the body returns
// or throws; an error of close() itself wins, with the body's error as its context, as a
// Python `finally` gives it.
void close_after_error(nb::handle obj);
template <class Body>
auto closing(nb::handle obj, Body &&body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            close_after_error(obj);
            throw;
        }
        call_method(obj, "close");
    } else {
        auto result = [&]() -> decltype(body()) {
            try {
                return body();
            } catch (...) {
                close_after_error(obj);
                throw;
            }
        }();
        call_method(obj, "close");
        return result;
    }
}
// Look a name up on a type's ancestry without touching instances (borrowed or null).
PyObject *type_lookup(PyTypeObject *type, PyObject *name);
// str(value) as the host writes it.
nb::str text_of(nb::handle value);
// A new, empty dictionary / list (helpers that read better than nb::dict() in tables).
inline nb::dict new_dict() { return nb::dict(); }
// Deep copy through the copy module.
nb::object deepcopy(nb::handle value);
// The JSON text of a value, as json.dumps writes it with its default settings.
nb::object json_text(nb::handle value);

// A type shared by all modules of the package (each links its own copy of the core):
// made once by `make`, then found by `key`. The reference returned is the caller's to
// keep for the life of the process.
PyObject *shared_type(const char *key, const std::function<nb::object()> &make);

// The type error of exactly typed parameters.
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle got);

// ---------------------------------------------------------------------------
// Callables written in C++
// ---------------------------------------------------------------------------

enum class Kind : uint8_t { Positional, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
// How an argument is checked and converted before the body sees it.
enum class Check : uint8_t { Any, Str, Dict, List, Int, Bool };

struct Param {
    const char *name;
    const char *annotation = nullptr;  // text, resolved against the module's globals
    Check check = Check::Any;
    Kind kind = Kind::PositionalOrKeyword;
    bool has_default = false;
    bool none_ok = false;  // none passes the check (always so when the default is none)
    nb::object default_value;

    Param(const char *n, const char *ann = nullptr, Check c = Check::Any)
        : name(n), annotation(ann), check(c) {}
    // Default value (none allowed by the check only when this is none).
    Param &def(nb::handle v) {
        has_default = true;
        default_value = nb::borrow(v);
        return *this;
    }
    Param &def_none() {
        none_ok = true;
        return def(nb::handle(Py_None));
    }
    Param &or_none() {
        none_ok = true;
        return *this;
    }
    Param &def(bool v) { return def(nb::handle(v ? Py_True : Py_False)); }
    Param &def(long v);
    Param &def(const char *v);
    Param &keyword_only() {
        kind = Kind::KeywordOnly;
        return *this;
    }
    Param &var_keyword() {
        kind = Kind::VarKeyword;
        return *this;
    }
    Param &var_positional() {
        kind = Kind::VarPositional;
        return *this;
    }
};

struct FunctionObject;

// What a body receives: the checked and converted arguments in declaration order.
// A **kwargs parameter receives a dict, a *args parameter a tuple.
struct Call {
    nb::handle *args;
    size_t size;
    FunctionObject *fn;
    nb::handle operator[](size_t i) const { return args[i]; }
    // Closure state given when the function was made (none by default).
    nb::handle state() const;
};

using Body = nb::object (*)(const Call &);

struct FnDef {
    const char *name;
    std::vector<Param> params;
    Body body;
    const char *returns = nullptr;  // return annotation text
    const char *doc = nullptr;
    bool is_async = false;          // marked as a coroutine function where the host supports it
    nb::object state;               // closure state handed to the body
};

// Make a function object. `qualname` defaults to the name; `globals` is the module dict.
nb::object make_function(const FnDef &def, nb::handle module_name, nb::handle globals,
                         const char *qualname_prefix = nullptr);
// Body of a function object when it is one of ours, else null.
Body function_body(nb::handle fn);
// Whether `fn` is a function object of ours whose only parameter is `self`.
bool takes_self_only(nb::handle fn);
// Call a function object of ours that takes `self` only directly (no argument parsing).
nb::object call_body_self(nb::handle fn, nb::handle self);

// `obj.<name>` as Python resolves it, for a call: where that is a function bound to `obj`
// (the class's own method, no instance attribute over it), the function itself and
// `bound` true (no bound method is made where the host can tell without one); else the
// attribute.
struct Method {
    nb::object fn;
    bool bound;
};
Method method_of(nb::handle obj, PyObject *name);

// ---------------------------------------------------------------------------
// Modules and records
// ---------------------------------------------------------------------------

class Module {
public:
    explicit Module(nb::module_ m);
    nb::module_ &mod() { return m_; }
    nb::dict &globals() { return globals_; }
    nb::str name() const { return name_; }
    // `from module import name [as alias]`, kept in the globals; returns the object.
    nb::object import(const char *module, const char *name, const char *alias = nullptr);
    nb::object import_module(const char *module, const char *alias = nullptr);
    void set(const char *name, nb::handle value);
    nb::object get(const char *name) const;
    nb::object function(const FnDef &def);  // a module-level function, set in the globals
    // Evaluate an expression in the module's globals (annotations, type aliases).
    nb::object eval(const char *expr) const;

private:
    nb::module_ m_;
    nb::dict globals_;
    nb::str name_;
};

struct FieldDef {
    const char *name;
    const char *annotation;
    enum { Required, Default, Factory } kind = Required;
    nb::object value;     // default value or factory
    nb::object metadata;  // field metadata (a dict) or invalid
    bool init = true;
    bool repr = true;
};

FieldDef field(const char *name, const char *annotation);
FieldDef field(const char *name, const char *annotation, nb::handle default_value);
FieldDef field_none(const char *name, const char *annotation);
FieldDef field_factory(const char *name, const char *annotation, nb::handle factory);

class Record {
public:
    Record(Module &m, const char *name);
    Record &bases(std::initializer_list<nb::handle> bases);
    Record &doc(const char *doc);
    Record &add(FieldDef f);
    Record &metadata(nb::handle m);  // metadata of the last field added
    Record &method(FnDef def);
    Record &async_method(FnDef def);
    Record &classmethod(FnDef def);
    Record &staticmethod(FnDef def);
    Record &property(FnDef def);
    Record &attr(const char *name, nb::handle value);
    Record &annotate(const char *name, const char *annotation);  // class-level annotation only
    Record &dataclass(bool on = true);   // pass through dataclasses.dataclass (default on)
    Record &camel_case(bool on = true);  // pass through dataclass_json(letter_case=CAMEL)
    // Keep field types as the text written (by default they are evaluated in the
    // module's globals when the class is made; a forward reference stays text).
    Record &text_annotations(bool on = true);
    // Create the class, set it in the module and return it.
    nb::object build();

private:
    nb::object fn(FnDef &def);
    Module &m_;
    std::string name_;
    nb::list bases_;
    nb::dict ns_;
    nb::dict annotations_;
    const char *doc_ = nullptr;
    bool dataclass_ = true;
    bool camel_ = false;
    bool text_annotations_ = false;
    std::string last_field_;
};

// ---------------------------------------------------------------------------
// Serialisation
// ---------------------------------------------------------------------------

// Pauses the cycle collector while this thread builds an output, and restores it after.
// An output is a tree of new dictionaries and lists that holds no cycles of its own; the
// caller usually encodes and drops it soon, so scanning it while it is built is wasted
// work. Scopes nest (across modules too): the outermost one of the thread pauses.
class OutputScope {
public:
    OutputScope();
    ~OutputScope();
    OutputScope(const OutputScope &) = delete;
    OutputScope &operator=(const OutputScope &) = delete;

private:
    bool owner_;
};

// Lets the collector run again while it lives, when this thread paused it: put around
// calls that may run the caller's Python code (a card's own generate, a hook, a deep
// copy), which may block or make garbage for as long as it likes.
class CallerCode {
public:
    CallerCode();
    ~CallerCode();
    CallerCode(const CallerCode &) = delete;
    CallerCode &operator=(const CallerCode &) = delete;

private:
    int saved_;
};

// The same result as dataclasses-json's `to_dict()` (encode_json false) of a record,
// or of any value as the library converts a field value.
nb::object to_dict(nb::handle value);
// The base card output {"card": record class name, "data": card.to_dict()}.
nb::object base_generate(nb::handle card);
// The same, for a card that writes the entry of one field itself: where the fast
// serialiser makes "data", that field's entry keeps its place and holds none (the field
// is neither read nor converted); where the record's own or the library's to_dict makes
// it, the entry is as to_dict gives it. Either way the caller then sets the entry.
nb::object base_generate(nb::handle card, const char *written_by_caller);
// A child's output: its own C++ `generate` called directly, anything else through Python.
nb::object generate_child(nb::handle card);
// The name of the first class of the ancestry that declares record fields itself; a
// TypeError naming the class where none does (raise_no_record).
nb::object record_class_name(PyTypeObject *type);
[[noreturn]] void raise_no_record(PyTypeObject *type);
// `getattr(record, name)` (`name` interned), read straight from the instance's storage
// where the serialiser knows where a record keeps that field.
nb::object record_field(nb::handle record, nb::handle name);
// The library's DataClassJsonMixin.to_dict function (the one a card inherits).
nb::handle library_to_dict();
// `record.to_dict()` as Python calls it: where that is the library's own, the fast
// serialiser gives the same result.
nb::object record_to_dict(nb::handle record);

// ---------------------------------------------------------------------------
// Coroutines and generators
// ---------------------------------------------------------------------------

// A C++20 coroutine seen from Python as a coroutine object (`Coro`) or as a generator
// object (`Gen`), both with the host's `send`, `throw` and `close`:
//     Coro body(nb::handle self, nb::handle data) {
//         nb::object r = co_await await(call_method(self, "aparse", data));
//         co_return r;
//     }
//     nb::tuple roots = nb::make_tuple(c[0], c[1]);
//     return make_coroutine(body(roots[0], roots[1]), "name", "Qual.name", roots);
//
//     Gen walk(nb::handle stack) {
//         for (nb::object item; (item = next_of(stack)).is_valid();) co_yield std::move(item);
//     }
//     return make_generator(walk(roots[0]), "walk", "Qual.walk", roots);
template <class Promise>
struct Resumable {
    using promise_type = Promise;
    std::coroutine_handle<Promise> handle;
    explicit Resumable(std::coroutine_handle<Promise> h) : handle(h) {}
    Resumable(Resumable &&o) noexcept : handle(o.handle) { o.handle = nullptr; }
    Resumable(const Resumable &) = delete;
    ~Resumable() {
        if (handle) handle.destroy();
    }
};

// What the Python object of a body reads and writes of its state (the promise).
struct BodyState {
    nb::object result;   // the value of co_return
    nb::object error;    // the exception (instance) that left the body
    nb::object inner;    // the iterator of the awaitable being awaited (coroutines)
    nb::object yielded;  // what the co_yield the body stopped at hands out (generators)
    nb::object sent;     // the value sent in, or that the awaited operation gave
    nb::object thrown;   // or the exception thrown in, or that it raised (an exception instance)

    // Not an aggregate: the compiler would otherwise build the promise from the
    // coroutine's own arguments.
    BodyState() noexcept {}

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept {
        set_python_error_from_current_exception();
        error = fetch_exception();
    }
};

struct CoroPromise;
struct GenPromise;
using Coro = Resumable<CoroPromise>;
using Gen = Resumable<GenPromise>;

struct CoroPromise : BodyState {
    CoroPromise() noexcept {}
    Coro get_return_object() { return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this)); }
    void return_value(nb::object v) { result = std::move(v); }
};

struct GenPromise : BodyState {
    GenPromise() noexcept {}
    Gen get_return_object() { return Gen(std::coroutine_handle<GenPromise>::from_promise(*this)); }
    void return_void() noexcept {}
    // `co_yield v` hands `v` out and gives the value sent in at the next step (none for
    // next()); an exception thrown in with throw() or close() is raised there instead.
    struct Yield {
        BodyState *state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        nb::object await_resume() const;
    };
    Yield yield_value(nb::object v) noexcept {
        yielded = std::move(v);
        return {this};
    }
};

// `co_await await(x)` awaits any Python awaitable and gives its result (an error raised
// by it is thrown as nb::python_error at the co_await).
struct PyAwaiter {
    nb::object awaitable;
    CoroPromise *promise = nullptr;
    nb::object iterator;  // what __await__ gave
    nb::object error;     // or the error it raised
    bool await_ready();
    void await_suspend(std::coroutine_handle<CoroPromise> h);
    nb::object await_resume();
};
inline PyAwaiter await(nb::object awaitable) { return PyAwaiter{std::move(awaitable)}; }

// Wrap a C++ coroutine into a Python coroutine object. `roots` (a tuple) holds what the
// body works on: the body takes those as handles, so that the coroutine object owns
// them where the host's cycle collector can see them (a card holding its own pending
// coroutine is then collected like with a Python coroutine).
nb::object make_coroutine(Coro &&coro, const char *name, const char *qualname, nb::handle roots = nb::handle());
// Wrap a C++ coroutine that yields into a Python generator object, its roots as above:
// what the body keeps between steps lives in them (a list among the roots as its stack),
// never in an nb::object local across a co_yield.
nb::object make_generator(Gen &&gen, const char *name, const char *qualname, nb::handle roots = nb::handle());
// Append `value` to the list `kept` (one of the roots) and return it as a handle: a
// local of a coroutine body that the coroutine object owns.
nb::handle keep(nb::handle kept, nb::object value);
// The coroutine type (registered as collections.abc.Coroutine) and the generator type
// (registered as collections.abc.Generator).
PyTypeObject *coroutine_type();
PyTypeObject *generator_type();

// A module is initialised once per process: its C++ state (module globals, shared types,
// tables) belongs to the classes the first init made. A later init of the same module (a
// reloader dropped it from sys.modules) gives the new module object the first one's
// contents, as the host does for extension modules that cannot be initialised twice, so
// that cards made before and after agree on their classes. `first` is the module's own
// static: null before the first init, then its dictionary. True when this was done.
bool init_again(nb::module_ m, PyObject *first);
void init_done(nb::module_ m, PyObject *&first);

}  // namespace quorvel

// Declares a module's init: NB_MODULE plus the preparation of the module object.
//     QUORVEL_MODULE(card, m) { Record(m, "X")...; }
#define QUORVEL_MODULE(name, var)                                          \
    static void quorvel_init_##name(::quorvel::Module &var);                \
    static PyObject *quorvel_first_##name = nullptr;                        \
    NB_MODULE(name, nbm) {                                                 \
        if (::quorvel::init_again(nbm, quorvel_first_##name)) return;       \
        ::quorvel::Module var(nbm);                                         \
        quorvel_init_##name(var);                                           \
        ::quorvel::init_done(nbm, quorvel_first_##name);                    \
    }                                                                      \
    static void quorvel_init_##name(::quorvel::Module &var)

namespace quorvel {

// ---------------------------------------------------------------------------
// Cards that write their own output, list the cards they hold and pass clear() on
// ---------------------------------------------------------------------------

// How an output entry is made from a field.
enum class Conv : uint8_t {
    Value,         // the field's value, unchanged (the same object)
    Generate,      // generate() of the card held in the field
    GenerateEach,  // a new list of generate() of each card of the list held in the field
    GenerateMap,   // a new dict: each key of the mapping held in the field to generate() of its card
    Keys,          // a new list of the keys of the mapping held in the field
    ToDict,        // the field's value converted as the base output converts a value
    ToDictEach,    // a new list of to_dict() of each record of the list held in the field
    GenerateOptional,  // generate() of the card held in the field; none stays none
    TextOrGenerate,    // a text held in the field unchanged, anything else's generate()
};

struct Entry {
    const char *key;
    const char *field;
    Conv conv = Conv::Value;
    Entry(const char *key_and_field) : key(key_and_field), field(key_and_field) {}
    Entry(const char *key, const char *field, Conv conv = Conv::Value) : key(key), field(field), conv(conv) {}
};

// An own output {"card": <fixed name>, ...}: top-level entries and "data" sections in
// key order; `evaluate` can name another order in which the parts are computed. With no
// card name (null) the dictionary has no "card" key: the own dictionary of a record.
class Output {
public:
    explicit Output(const char *card);
    Output &entry(Entry e);                                      // a top-level key ("content": ...)
    Output &content(const char *field, Conv conv = Conv::Generate) { return entry({"content", field, conv}); }
    Output &data(std::initializer_list<Entry> entries, const char *key = "data");
    Output &data(const std::vector<Entry> &entries, const char *key = "data");
    // Compute the parts in this order (indexes of the parts as added); default: key order.
    Output &evaluate(std::initializer_list<int> order);
    // The `generate` method.
    FnDef generate(const char *doc = nullptr) const;
    // The same dictionary as a record's own `to_dict(encode_json=False)`, which gives it
    // whatever `encode_json` is (the values are ready for JSON as they are).
    FnDef to_dict(const char *doc = nullptr) const;

private:
    FnDef method(FnDef def) const;
    nb::object card_;
    nb::list parts_;  // (key, field or None, conv, entries or None)
    std::vector<int> order_;
};

// What a container lists in children(): itself (by a rule) and then, in this order,
// what children() of each held card returns.
enum class Self : uint8_t { Never, Always, IfNamed /* name is not none */, IfNameTruthy };
enum class Holds : uint8_t { One, List, MapValues };
struct Held {
    const char *field;
    Holds holds = Holds::One;
    Held(const char *f, Holds h = Holds::One) : field(f), holds(h) {}
};
FnDef children_of(Self self, std::initializer_list<Held> held, const char *doc = nullptr);
// clear() that calls clear() on each held card.
FnDef clear_of(std::initializer_list<Held> held, const char *doc = nullptr);
// __repr__ as `format` with "%s" replaced by repr() of the field's value; with several
// fields, each "%s" in turn by repr() of the next field's value.
FnDef repr_of(const char *format, const char *field);
FnDef repr_of(const char *format, std::initializer_list<const char *> fields);
// __repr__ as `format % (value,)`: the field's value put in by %-formatting (its str()).
FnDef repr_format_of(const char *format, const char *field);

}  // namespace quorvel
