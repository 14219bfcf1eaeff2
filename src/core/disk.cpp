// Files read and written without the interpreter lock, and their errors as OSError.
#include "quorvel/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

// Moves bytes between memory and POSIX descriptors, and builds a tree of files below one root
// directory. Failures in the file operations are thrown as an OsError holding errno and path,
// which needs no Python object; raise_os_error makes the Python exception and so needs the
// interpreter lock. In DiskTarget, create, remove and link split a relative path and get the
// parent's descriptor from dir, which keeps the last directory it walked to.
void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string fs_encode(nb::handle path) {
    // A text as os.fsencode encodes it (the file system's encoding and error handler);
    // bytes and path-like objects through os.fsencode itself.
    nb::object raw = PyUnicode_Check(path.ptr()) ? check(PyUnicode_EncodeFSDefault(path.ptr()))
                                                 : import_attr("os", "fsencode")(path);
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
}

nb::str fs_decode(std::string_view bytes) {
    return nb::steal<nb::str>(check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t)bytes.size())).release());
}

void throw_os_error(int err, std::string path) { throw OsError{err, std::move(path)}; }

void raise_os_error(int err, nb::handle filename) {
    // The Python call reads errno and picks the subclass from it: ENOENT becomes
    // FileNotFoundError.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    raise_current();
}

void raise_os_error(int err, std::string_view path) { raise_os_error(err, fs_decode(path)); }

int write_all(int fd, const unsigned char *p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write of zero bytes sets no errno, and retrying it could loop forever.
        if (w == 0) return EIO;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

void write_all(int fd, const unsigned char *p, size_t n, const std::string &path) {
    if (int err = write_all(fd, p, n)) throw_os_error(err, path);
}

// May return fewer than n bytes; for a non-zero n, 0 means the end of the file.
size_t read_some(int fd, unsigned char *p, size_t n, const std::string &path) {
    ssize_t r;
    do r = ::read(fd, p, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) throw_os_error(errno, path);
    return (size_t)r;
}

size_t read_at(int fd, unsigned char *p, size_t n, uint64_t off, const std::string &path) {
    size_t got = 0;
    // Stops before the offset could pass the largest signed 64-bit value. A short count is
    // otherwise the end of the file, not an error.
    while (got < n && off <= (uint64_t)INT64_MAX - (n - got)) {
        ssize_t r = ::pread(fd, p + got, n - got, (off_t)off);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        if (r == 0) break;
        got += (size_t)r;
        off += (uint64_t)r;
    }
    return got;
}

DiskTarget::DiskTarget(std::string root) : root_(std::move(root)) {
    root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) throw_os_error(errno, root_);
}

// The descriptor stays owned by this object, and a later call for another directory may close it.
// For "a/b", a is opened from the root and b from a.
int DiskTarget::dir(const std::string &rel) {
    if (rel.empty()) return root_fd_.get();
    if (cached_fd_ && rel == cached_) return cached_fd_.get();
    Fd cur;
    int at = root_fd_.get();
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string part = rel.substr(i, j - i);
        // O_NOFOLLOW makes a symbolic link at this component an error.
        int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means the directory appeared since the failed open; opening again settles
            // whether it can be used.
            if (::mkdirat(at, part.c_str(), 0777) < 0 && errno != EEXIST) throw_os_error(errno, full(rel.substr(0, j)));
            fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) throw_os_error(errno, full(rel.substr(0, j)));
        cur = Fd(fd);
        at = fd;
        i = j + 1;
    }
    cached_ = rel;
    cached_fd_ = std::move(cur);
    return cached_fd_.get();
}

Fd DiskTarget::create(const std::string &rel, mode_t mode) {
    auto [parent, base] = split(rel);
    int at = dir(parent);
    // An existing name is unlinked and tried once more, so the old file is replaced, not
    // truncated, and its other hard links keep their content. A second EEXIST is thrown.
    for (int tries = 0;; ++tries) {
        int fd = ::openat(at, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EEXIST || tries > 0) throw_os_error(errno, full(rel));
        if (::unlinkat(at, base.c_str(), 0) < 0) throw_os_error(errno, full(rel));
    }
}

void DiskTarget::remove(const std::string &rel) {
    auto [parent, base] = split(rel);
    if (::unlinkat(dir(parent), base.c_str(), 0) < 0 && errno != ENOENT) throw_os_error(errno, full(rel));
}

void DiskTarget::link(const std::string &target, const std::string &rel) {
    auto [tparent, tbase] = split(target);
    // Duplicated because the next dir call may replace the cached descriptor.
    Fd tdir(::dup(dir(tparent)));
    if (!tdir) throw_os_error(errno, full(tparent));
    auto [parent, base] = split(rel);
    int at = dir(parent);
    struct stat st;
    if (::fstatat(tdir.get(), tbase.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) throw_os_error(errno, full(target));
    // The check above does not follow links, so a symbolic link is refused here too.
    if (!S_ISREG(st.st_mode)) throw_os_error(EPERM, full(target));
    // linkat does not replace an existing name, so it has to go first.
    if (::unlinkat(at, base.c_str(), 0) < 0 && errno != ENOENT) throw_os_error(errno, full(rel));
    if (::linkat(tdir.get(), tbase.c_str(), at, base.c_str(), 0) < 0) throw_os_error(errno, full(rel));
}

std::pair<std::string, std::string> DiskTarget::split(const std::string &rel) {
    size_t k = rel.rfind('/');
    // Without a slash the parent is empty, which dir takes as the root; "a/b/c" gives "a/b" and
    // "c".
    if (k == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, k), rel.substr(k + 1)};
}

}  // namespace quorvel
