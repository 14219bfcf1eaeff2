// Files read and written without the interpreter lock: a descriptor that closes itself,
// reads and writes that retry an interrupted call and go on after a short one, a folder
// in which files are created never through a link, and errors kept as errno with the path
// until the lock is held again and they are raised as OSError.
#pragma once

#include <quorvel/core.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A path as the file system spells it (os.fsencode: text encoded with surrogateescape,
// a path object through os.fspath), as bytes.
std::string fs_encode(nb::handle path);
// Bytes as the file system spells them made text again (os.fsdecode), never through a C string.
nb::str fs_decode(std::string_view bytes);

// An operating-system error met without the interpreter lock: errno and the path as the
// file system spells it (bytes). Raised as OSError once the lock is held (raise_os_error).
struct OsError {
    int err;
    std::string path;
};
[[noreturn]] void throw_os_error(int err, std::string path);

// OSError (the subclass the host picks for `err`) with the file name: a Python object, or
// the path's bytes decoded as os.fsdecode decodes them, never through a C string.
[[noreturn]] void raise_os_error(int err, nb::handle filename);
[[noreturn]] void raise_os_error(int err, std::string_view path);
[[noreturn]] inline void raise_os_error(const OsError &e) { raise_os_error(e.err, std::string_view(e.path)); }

// All `n` bytes written: an interrupted call is retried, a short one goes on with the rest,
// one that takes nothing is an I/O error. 0, or the errno of the failure.
int write_all(int fd, const unsigned char *p, size_t n) noexcept;
// The same, an error thrown as OsError with `path`.
void write_all(int fd, const unsigned char *p, size_t n, const std::string &path);
// One read of up to `n` bytes (retried when interrupted): how many, 0 at the end of the file.
size_t read_some(int fd, unsigned char *p, size_t n, const std::string &path);
// Up to `n` bytes at offset `off`: fewer only past the end of the file (or of the offsets).
size_t read_at(int fd, unsigned char *p, size_t n, uint64_t off, const std::string &path);

// Files and folders created below one directory and never through a link: every folder on
// the way is opened without following links, every file created new. Names are relative
// to the root, their parts joined by "/", none of them empty, "." or "..". Errors are
// thrown as OsError with the full path.
class DiskTarget {
public:
    explicit DiskTarget(std::string root);

    // The path of `rel` below the root.
    std::string full(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
    // The folder `rel`, created with its parents where missing: a descriptor that the
    // target keeps open until the next call.
    int dir(const std::string &rel);
    // A new file at `rel`; an entry of that name is replaced (a folder is not).
    Fd create(const std::string &rel, mode_t mode);
    // Nothing at `rel` any more (a file there is removed).
    void remove(const std::string &rel);
    // A hard link at `rel` to the file `target` written before.
    void link(const std::string &target, const std::string &rel);

private:
    static std::pair<std::string, std::string> split(const std::string &rel);
    std::string root_;
    Fd root_fd_;
    std::string cached_;  // the last folder opened, and its descriptor
    Fd cached_fd_;
};

}  // namespace quorvel
