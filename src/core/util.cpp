// Errors and small helpers shared by every module.
#include "quorvel/core.hpp"
#include "quorvel/host_layout.hpp"

#include <pthread.h>

#include <cstdarg>

namespace quorvel {

void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void raise_arg_type(const char *name, const char *expected, nb::handle got) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
          Py_TYPE(got.ptr())->tp_name);
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: t = PyExc_BufferError; break;
            case nb::exception_type::import_error: t = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

nb::object fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

void restore_exception(nb::handle exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    PyObject *e = exc.ptr();
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(e)), Py_NewRef(e), PyException_GetTraceback(e));
#endif
}

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

nb::str intern(const char *s) { return nb::steal<nb::str>(check(PyUnicode_InternFromString(s)).release()); }

nb::object call_method_vector(const char *name, PyObject *const *self_and_args, size_t count) {
    nb::str n = intern(name);
    // No PY_VECTORCALL_ARGUMENTS_OFFSET: the array starts with self, no slot before it is ours.
    return check(PyObject_VectorcallMethod(n.ptr(), self_and_args, count, nullptr));
}

void close_after_error(nb::handle obj) {
    // Called while the body's error is being handled: std::current_exception() is it.
    std::exception_ptr pending = std::current_exception();
    try {
        call_method(obj, "close");
    } catch (nb::python_error &close_error) {
        try {
            std::rethrow_exception(pending);
        } catch (nb::python_error &body_error) {
            if (!close_error.value().is(body_error.value()))
                PyException_SetContext(close_error.value().ptr(), Py_NewRef(body_error.value().ptr()));
        } catch (...) {
        }
        throw;
    }
}

// An attribute just read, or an invalid object where it is missing (other errors raise).
static nb::object optional_attr(PyObject *v) {
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return nb::object();
}
nb::object get_optional_attr(nb::handle obj, nb::handle name) {
    return optional_attr(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
nb::object get_optional_attr(nb::handle obj, const char *name) {
    return optional_attr(PyObject_GetAttrString(obj.ptr(), name));
}

bool truthy(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) raise_current();
    return t;
}

void for_each(nb::handle iterable, const std::function<void(nb::handle)> &fn) {
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        fn(held);
    }
    if (PyErr_Occurred()) raise_current();
}

void for_each_item(nb::handle dict, const std::function<void(nb::handle, nb::handle)> &fn) {
    PyObject *d = dict.ptr();
    Py_ssize_t size = PyDict_GET_SIZE(d), pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        fn(key, value);
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

nb::str text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    if (PyUnicode_Check(value.ptr()))  // a text subtype: its text, whatever its __str__ says
        return nb::steal<nb::str>(check(PyUnicode_FromObject(value.ptr())).release());
    return nb::steal<nb::str>(check(PyObject_Str(value.ptr())).release());
}

Method method_of(nb::handle obj, PyObject *name) {
#if QUORVEL_HOST_LAYOUT
    // The host's own method lookup (as for `obj.name(...)` in Python code): the class's
    // method descriptor itself when no instance attribute hides it.
    PyObject *found = nullptr;
    int unbound = _PyObject_GetMethod(obj.ptr(), name, &found);
    nb::object attr = check(found);
    if (unbound) return {attr, true};
#else
    nb::object attr = check(PyObject_GetAttr(obj.ptr(), name));
#endif
    if (PyMethod_Check(attr.ptr()) && PyMethod_GET_SELF(attr.ptr()) == obj.ptr())
        return {nb::borrow(PyMethod_GET_FUNCTION(attr.ptr())), true};
    return {attr, false};
}

nb::object deepcopy(nb::handle value) {
    static PyObject *fn = nullptr;  // leaked on purpose: lives as long as the process
    if (!fn) fn = import_attr("copy", "deepcopy").release().ptr();
    return check(PyObject_CallOneArg(fn, value.ptr()));
}

nb::object json_text(nb::handle value) {
    static PyObject *fn = nullptr;  // leaked on purpose: lives as long as the process
    if (!fn) fn = import_attr("json", "dumps").release().ptr();
    return check(PyObject_CallOneArg(fn, value.ptr()));
}

PyObject *shared_type(const char *key, const std::function<nb::object()> &make) {
    // Kept in the interpreter's own dictionary: a reloader that drops the package from
    // sys.modules does not drop the types that objects made before still use.
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) raise(PyExc_RuntimeError, "no interpreter state dictionary");
    nb::object name = check(PyUnicode_FromFormat("quorvel.%s", key));
    PyObject *t = PyDict_GetItemWithError(registry, name.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_current();
        nb::object made = make();
        check(PyDict_SetItem(registry, name.ptr(), made.ptr()));
        t = made.ptr();
    }
    return Py_NewRef(t);  // the caller's reference, never released
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
thread_local int native_depth = 0;
#endif

// The lowest address this thread's frames may reach before RecursionError.
static thread_local const char *stack_floor = nullptr;

static const char *find_stack_floor() {
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return reinterpret_cast<const char *>(1);
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low) return reinterpret_cast<const char *>(1);
    // Room left for the deepest level's own calls (Python code, the host's C functions).
    size_t margin = size / 4 < 256 * 1024 ? size / 4 : 256 * 1024;
    return static_cast<const char *>(low) + margin;
}

bool stack_nearly_full() noexcept {
    if (!stack_floor) stack_floor = find_stack_floor();
    return static_cast<const char *>(__builtin_frame_address(0)) < stack_floor;
}

void raise_too_deep(const char *where) { raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where); }

// The pause state of this thread: 0 none; 1 paused by an output scope, the collector was
// on; 2 paused, the collector was off already. One per thread for all modules of the
// package: the first module to ask shares its own through the interpreter's dictionary.
namespace {
thread_local int own_pause = 0;
int *own_pause_state() { return &own_pause; }
using PauseStateFn = int *(*)();
PauseStateFn pause_state_fn = nullptr;

int &pause_state() {
    if (!pause_state_fn) {
        pause_state_fn = own_pause_state;
        const char *key = "quorvel.pause_state";
        PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
        PyObject *found = registry ? PyDict_GetItemString(registry, key) : nullptr;
        if (found && PyCapsule_IsValid(found, key)) {
            pause_state_fn = reinterpret_cast<PauseStateFn>(PyCapsule_GetPointer(found, key));
        } else if (registry) {
            PyObject *cap = PyCapsule_New(reinterpret_cast<void *>(own_pause_state), key, nullptr);
            if (!cap || PyDict_SetItemString(registry, key, cap) < 0) PyErr_Clear();
            Py_XDECREF(cap);
        }
    }
    return *pause_state_fn();
}
}  // namespace

OutputScope::OutputScope() {
    int &state = pause_state();
    owner_ = state == 0;
    if (owner_) state = PyGC_Disable() ? 1 : 2;
}

OutputScope::~OutputScope() {
    if (!owner_) return;
    int &state = pause_state();
    if (state == 1) PyGC_Enable();
    state = 0;
}

CallerCode::CallerCode() {
    int &state = pause_state();
    saved_ = state;
    if (saved_ == 0) return;
    if (saved_ == 1) PyGC_Enable();
    state = 0;
}

CallerCode::~CallerCode() {
    if (saved_ == 0) return;
    pause_state() = PyGC_Disable() ? 1 : 2;  // the caller's code may have switched it off itself
}

}  // namespace quorvel
