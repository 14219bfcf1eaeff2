// Work without the interpreter lock: its failures made Python errors once the lock is held
// again, and the lock taken every so often to look for signals.
#include "archive.hpp"

#include <chrono>

namespace quorvel::archive_module {

// Throws plain C++ data, so it works without the interpreter lock. The failure keeps the pointer
// `why`, not its text: pass a string literal.
void refuse_entry(std::string_view name, const char *why) { throw Failure{Failure::Entry, std::string(name), why}; }
void missing(const char *format, std::string_view name) {
    throw Failure{Failure::Missing, std::string(name), "", {}, format};
}
void tar_error(const std::string &message) { throw Failure{Failure::TarRead, message}; }
void zip_error(const std::string &message) { throw Failure{Failure::BadZip, message}; }
// `format` must hold exactly one object conversion such as %R, since message_of passes it one
// argument, the decoded name.
void zip_error(const char *format, std::string_view name) {
    throw Failure{Failure::BadZip, std::string(name), "", {}, format};
}
void python_failure(nb::object error) { throw Failure{Failure::Python, {}, "", std::move(error)}; }

// The text of a failure's message.
static nb::object message_of(const Failure &f) {
    // The decoded temporary lives until the full expression ends, so its borrowed pointer stays
    // valid while the text is formatted.
    if (f.format) return check(PyUnicode_FromFormat(f.format, fs_decode(f.text).ptr()));
    return fs_decode(f.text);
}

// Call with the lock held: each case builds Python objects. No case falls through, because raise
// and raise_current leave by throwing.
void raise_failure(const Failure &f) {
    switch (f.kind) {
        case Failure::Entry:
            raise(PyExc_ValueError, "Archive entry %R %s", fs_decode(f.text).ptr(), f.why);
        case Failure::Missing:
            PyErr_SetObject(PyExc_KeyError, message_of(f).ptr());
            raise_current();
        case Failure::TarRead:
            PyErr_SetObject(import_attr("tarfile", "ReadError").ptr(), message_of(f).ptr());
            raise_current();
        case Failure::Zlib:
            PyErr_SetObject(import_attr("zlib", "error").ptr(), message_of(f).ptr());
            raise_current();
        case Failure::Value:
            PyErr_SetObject(PyExc_ValueError, message_of(f).ptr());
            raise_current();
        case Failure::Python:
            restore_exception(f.error);
            raise_current();
        case Failure::BadZip:
        default:
            PyErr_SetObject(import_attr("zipfile", "BadZipFile").ptr(), message_of(f).ptr());
            raise_current();
    }
}

void poll_signals() {
    using Clock = std::chrono::steady_clock;
    // Zero at first, so a thread's first call checks at once. After a check at 100 ms, calls
    // before 150 ms return without touching the lock.
    thread_local Clock::time_point next{};
    Clock::time_point now = Clock::now();
    if (now < next) return;
    next = now + std::chrono::milliseconds(50);
    nb::object error;
    {
        nb::gil_scoped_acquire acquire;
        // Python runs signal handlers only on its main thread; elsewhere this returns 0. A
        // handler's exception must be fetched before the lock is released.
        if (PyErr_CheckSignals() < 0) error = fetch_exception();
    }
    // Thrown after the lock is given back; moving the reference changes no count, so it needs no
    // lock.
    if (error.is_valid()) python_failure(std::move(error));
}

}  // namespace quorvel::archive_module
