// Archive members: a checkpoint kept in a directory or packed in a zip, gzip-compressed
// tar or bzip2 file, with the path of one entry inside it ("all" for the whole).
//
// Entered in a with-statement, a member unpacks into a new temporary directory and
// gives the path to load; leaving removes the directory and closes the archive. The
// readers of the standard library open, list and look entries up; the bytes are
// unpacked here, straight into files created below the temporary directory:
//   - every entry name is taken apart into its parts: empty and "." parts are dropped
//     (so a leading "/" or "./" is), a ".." part refuses the entry;
//   - directories are walked without following links and files are created new, never
//     opened through a link; symbolic links and special files are refused, a hard link
//     is made only to a file of the same extraction;
// so nothing is ever written outside the temporary directory, and the path handed back
// is the one the entry was written to.
#include <quorvel/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

constexpr size_t BUFFER = 1 << 20;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Extraction runs without the interpreter lock: its failures are C++ exceptions, made
// Python errors once the lock is held again. A message that shows a name holds one %R
// (`format`), filled with the name (`text`, as the file system spells it) made text again.
struct Failure {
    enum Kind { Os, Entry, Missing, TarRead, BadZip, Zlib, Python } kind;
    int err = 0;
    std::string text;  // the path (Os), entry name (Entry), the name shown by `format`, or the message
    const char *why = "";
    nb::object error;              // Python: the error raised meanwhile (taken with the lock held)
    const char *format = nullptr;  // a message showing `text` with %R
};

[[noreturn]] void raise_os(int err, const std::string &path) { throw Failure{Failure::Os, err, path}; }
[[noreturn]] void refuse_entry(std::string_view name, const char *why) {
    throw Failure{Failure::Entry, 0, std::string(name), why};
}
// KeyError: `format` shows `name` with %R.
[[noreturn]] void missing(const char *format, std::string_view name) {
    throw Failure{Failure::Missing, 0, std::string(name), "", {}, format};
}
[[noreturn]] void tar_error(const std::string &message) { throw Failure{Failure::TarRead, 0, message}; }
[[noreturn]] void zip_error(const std::string &message) { throw Failure{Failure::BadZip, 0, message}; }
[[noreturn]] void zip_error(const char *format, std::string_view name) {
    throw Failure{Failure::BadZip, 0, std::string(name), "", {}, format};
}

// The message of a zlib error as the host's zlib module words it.
std::string zlib_message(int rc, const char *msg) {
    if (!msg) msg = rc == Z_BUF_ERROR      ? "incomplete or truncated stream"
                    : rc == Z_STREAM_ERROR ? "inconsistent stream state"
                    : rc == Z_DATA_ERROR   ? "invalid input data"
                                           : nullptr;
    std::string text = "Error " + std::to_string(rc) + " while decompressing data";
    return msg ? text + ": " + std::string(msg).substr(0, 200) : text;
}

nb::str decoded(std::string_view bytes) {
    return nb::steal<nb::str>(check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), bytes.size())).release());
}

// The text of a failure's message.
nb::object message_of(const Failure &f) {
    if (f.format) return check(PyUnicode_FromFormat(f.format, decoded(f.text).ptr()));
    return decoded(f.text);
}

[[noreturn]] void raise_failure(const Failure &f) {
    switch (f.kind) {
        case Failure::Os:
            errno = f.err;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, decoded(f.text).ptr());
            raise_current();
        case Failure::Entry:
            raise(PyExc_ValueError, "Archive entry %R %s", decoded(f.text).ptr(), f.why);
        case Failure::Missing:
            PyErr_SetObject(PyExc_KeyError, message_of(f).ptr());
            raise_current();
        case Failure::TarRead:
            PyErr_SetObject(import_attr("tarfile", "ReadError").ptr(), message_of(f).ptr());
            raise_current();
        case Failure::Zlib:
            PyErr_SetObject(import_attr("zlib", "error").ptr(), message_of(f).ptr());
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

// Run `work` with the interpreter lock released.
template <class Work>
void without_lock(Work &&work) {
    std::optional<Failure> failure;
    {
        nb::gil_scoped_release release;
        try {
            work();
        } catch (Failure &f) {
            failure = std::move(f);
        }
    }
    if (failure) raise_failure(*failure);
}

// Called as work goes on without the lock: every so often the lock is taken to run the
// host's signal handlers, so that Ctrl-C interrupts a long extraction; the error a
// handler raises ends the work.
void poll_signals() {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point next{};
    Clock::time_point now = Clock::now();
    if (now < next) return;
    next = now + std::chrono::milliseconds(50);
    nb::object error;
    {
        nb::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() < 0) error = fetch_exception();
    }
    if (error.is_valid()) throw Failure{Failure::Python, 0, {}, "", std::move(error)};
}

// Run `work` (which holds the lock) and turn its failures into Python errors.
template <class Work>
auto reported(Work &&work) {
    try {
        return work();
    } catch (Failure &f) {
        raise_failure(f);
    }
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

void write_all(int fd, const unsigned char *p, size_t n, const std::string &path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            raise_os(errno, path);
        }
        p += w;
        n -= (size_t)w;
    }
}

// The parts of an entry name joined by "/": empty and "." parts dropped, ".." refused.
std::string clean_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) refuse_entry(name, "holds a null byte");
    std::string out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (part == "..") refuse_entry(name, "leads outside the extraction directory");
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        i = j + 1;
    }
    return out;
}

// Files and folders created below one directory, never through a link.
class Target {
public:
    explicit Target(std::string root) : root_(std::move(root)) {
        root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd_) raise_os(errno, root_);
    }

    std::string full(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    // The folder `rel` (a cleaned name), created with its parents where missing.
    int dir(const std::string &rel) {
        if (rel.empty()) return root_fd_.fd;
        if (cached_fd_ && rel == cached_) return cached_fd_.fd;
        Fd cur;
        int at = root_fd_.fd;
        size_t i = 0;
        while (i < rel.size()) {
            size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            std::string part = rel.substr(i, j - i);
            int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(at, part.c_str(), 0777) < 0 && errno != EEXIST) raise_os(errno, full(rel.substr(0, j)));
                fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) raise_os(errno, full(rel.substr(0, j)));
            cur = Fd(fd);
            at = fd;
            i = j + 1;
        }
        cached_ = rel;
        cached_fd_ = std::move(cur);
        return cached_fd_.fd;
    }

    // A new file at `rel`; an entry of that name is replaced (a folder is not).
    Fd create(const std::string &rel, mode_t mode) {
        auto [parent, base] = split(rel);
        int at = dir(parent);
        for (int tries = 0;; ++tries) {
            int fd = ::openat(at, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) return Fd(fd);
            if (errno != EEXIST || tries > 0) raise_os(errno, full(rel));
            if (::unlinkat(at, base.c_str(), 0) < 0) raise_os(errno, full(rel));
        }
    }

    // A hard link at `rel` to the file `target` written before.
    void link(const std::string &target, const std::string &rel) {
        auto [tparent, tbase] = split(target);
        Fd tdir(::dup(dir(tparent)));
        if (!tdir) raise_os(errno, full(tparent));
        auto [parent, base] = split(rel);
        int at = dir(parent);
        struct stat st;
        if (::fstatat(tdir.fd, tbase.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) raise_os(errno, full(target));
        if (!S_ISREG(st.st_mode)) raise_os(EPERM, full(target));
        if (::unlinkat(at, base.c_str(), 0) < 0 && errno != ENOENT) raise_os(errno, full(rel));
        if (::linkat(tdir.fd, tbase.c_str(), at, base.c_str(), 0) < 0) raise_os(errno, full(rel));
    }

private:
    static std::pair<std::string, std::string> split(const std::string &rel) {
        size_t k = rel.rfind('/');
        if (k == std::string::npos) return {std::string(), rel};
        return {rel.substr(0, k), rel.substr(k + 1)};
    }
    std::string root_;
    Fd root_fd_;
    std::string cached_;
    Fd cached_fd_;
};

// Copy a readable Python file object into `fd`.
void copy_reader(nb::handle reader, int fd, const std::string &path) {
    nb::object read = reader.attr("read");
    nb::object size = nb::int_(BUFFER);
    while (true) {
        nb::object chunk = read(size);
        char *p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &p, &n) < 0) raise_current();
        if (n == 0) break;
        without_lock([&] { write_all(fd, (const unsigned char *)p, (size_t)n, path); });
    }
}

// ---------------------------------------------------------------------------
// Gzip-compressed tar
// ---------------------------------------------------------------------------

// The decompressed bytes of a gzip file (members one after another), read through a buffer.
class GzipStream {
public:
    explicit GzipStream(const std::string &path) : path_(path), in_(BUFFER), out_(BUFFER) {
        fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) raise_os(errno, path);
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) tar_error("cannot start decompression");
        live_ = true;
    }
    ~GzipStream() { inflateEnd(&zs_); }
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;

    // Up to `n` bytes from the buffer (refilled when empty); an empty view at the end.
    std::string_view take(size_t n) {
        if (pos_ == len_ && !fill()) return {};
        size_t k = std::min(n, len_ - pos_);
        std::string_view v((const char *)out_.data() + pos_, k);
        pos_ += k;
        return v;
    }

    // Exactly `n` bytes into `dst`; false at a clean end before the first byte.
    bool read_exact(unsigned char *dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            std::string_view v = take(n - got);
            if (v.empty()) {
                if (got == 0) return false;
                tar_error("unexpected end of data");
            }
            std::memcpy(dst + got, v.data(), v.size());
            got += v.size();
        }
        return true;
    }

    // `n` bytes written into `fd` (or dropped when fd < 0).
    void copy(uint64_t n, int fd, const std::string &path) {
        while (n > 0) {
            poll_signals();
            std::string_view v = take((size_t)std::min<uint64_t>(n, BUFFER));
            if (v.empty()) tar_error("unexpected end of data");
            if (fd >= 0) write_all(fd, (const unsigned char *)v.data(), v.size(), path);
            n -= v.size();
        }
    }

private:
    bool refill_input() {
        if (eof_) return false;
        ssize_t r;
        do r = ::read(fd_.fd, in_.data(), in_.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) raise_os(errno, path_);
        if (r == 0) {
            eof_ = true;
            return false;
        }
        zs_.next_in = in_.data();
        zs_.avail_in = (uInt)r;
        return true;
    }

    // Inflate more output into the buffer; false when the whole file is used up.
    bool fill() {
        pos_ = len_ = 0;
        while (len_ == 0) {
            if (!live_) {
                // Between members: zero padding may follow; anything else starts a member.
                while (true) {
                    while (zs_.avail_in > 0 && *zs_.next_in == 0) {
                        ++zs_.next_in;
                        --zs_.avail_in;
                    }
                    if (zs_.avail_in > 0) break;
                    if (!refill_input()) return false;
                }
                if (inflateReset(&zs_) != Z_OK) tar_error("cannot restart decompression");
                live_ = true;
            }
            if (zs_.avail_in == 0 && !refill_input())
                tar_error("unexpected end of data (the compressed stream is cut short)");
            zs_.next_out = out_.data();
            zs_.avail_out = (uInt)out_.size();
            int rc = inflate(&zs_, Z_NO_FLUSH);
            len_ = out_.size() - zs_.avail_out;
            if (rc == Z_STREAM_END) {
                live_ = false;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                tar_error(std::string("invalid compressed data: ") + (zs_.msg ? zs_.msg : "error"));
            }
        }
        return true;
    }

    std::string path_;
    Fd fd_;
    z_stream zs_;
    std::vector<unsigned char> in_, out_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false, live_ = false;
};

struct TarEntry {
    std::string name;      // as stored, a directory's trailing "/" removed
    std::string linkname;  // of hard and symbolic links
    char type = '0';
    uint64_t size = 0;
    unsigned mode = 0;
};

std::string field_text(const unsigned char *p, size_t n) {
    size_t k = 0;
    while (k < n && p[k]) ++k;
    return std::string((const char *)p, k);
}

uint64_t field_number(const unsigned char *p, size_t n) {
    if (p[0] == 0x80 || p[0] == 0xff) {  // base-256
        if (p[0] == 0xff) tar_error("invalid header (negative number)");
        uint64_t v = 0;
        for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }
    std::string s = field_text(p, n);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    if (a == std::string::npos) return 0;
    uint64_t v = 0;
    for (size_t i = a; i <= b; ++i) {
        if (s[i] < '0' || s[i] > '7') tar_error("invalid header");
        v = v * 8 + (uint64_t)(s[i] - '0');
    }
    return v;
}

bool header_checksum_ok(const unsigned char *h) {
    uint64_t stored = field_number(h + 148, 8);
    long unsigned_sum = 0, signed_sum = 0;
    for (int i = 0; i < 512; ++i) {
        unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        unsigned_sum += c;
        signed_sum += (signed char)c;
    }
    return (long)stored == unsigned_sum || (long)stored == signed_sum;
}

// The records "length key=value\n" of an extended header.
void read_pax(const std::string &data, std::unordered_map<std::string, std::string> &into) {
    size_t i = 0;
    while (i < data.size()) {
        size_t sp = data.find(' ', i);
        if (sp == std::string::npos) break;
        size_t length = 0;
        for (size_t k = i; k < sp; ++k) {
            if (data[k] < '0' || data[k] > '9') tar_error("invalid header");
            length = length * 10 + (size_t)(data[k] - '0');
        }
        if (length == 0 || i + length > data.size() || data[i + length - 1] != '\n') {
            if (length == 0 && sp == i) break;
            tar_error("invalid header");
        }
        std::string record = data.substr(sp + 1, i + length - 1 - (sp + 1));
        size_t eq = record.find('=');
        if (eq == std::string::npos) tar_error("invalid header");
        into[record.substr(0, eq)] = record.substr(eq + 1);
        i += length;
    }
}

uint64_t pax_size(const std::string &text) {
    if (text.empty()) tar_error("invalid header");
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') tar_error("invalid header");
        v = v * 10 + (uint64_t)(c - '0');
    }
    return v;
}

// Walk the members of a gzip-compressed tar. `on` receives each member and returns the
// file its data goes into (an invalid Fd drops the data) with that file's path.
template <class On>
void walk_tar(const std::string &archive, On &&on) {
    GzipStream s(archive);
    unsigned char h[512];
    std::unordered_map<std::string, std::string> global, local;
    std::string long_name, long_link;
    bool have_long_name = false, have_long_link = false;
    bool first = true;
    while (true) {
        if (!s.read_exact(h, 512)) {
            if (first) tar_error("empty file");
            return;
        }
        bool zero = true;
        for (unsigned char c : h) zero = zero && c == 0;
        if (zero) {
            if (first) tar_error("empty file");
            return;
        }
        if (!header_checksum_ok(h)) tar_error("bad checksum");
        first = false;
        TarEntry e;
        e.type = (char)h[156];
        e.size = field_number(h + 124, 12);
        e.mode = (unsigned)field_number(h + 100, 8);
        e.name = field_text(h, 100);
        e.linkname = field_text(h + 157, 100);
        if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
            std::string prefix = field_text(h + 345, 155);
            if (!prefix.empty()) e.name = prefix + "/" + e.name;
        }
        uint64_t padded = (e.size + 511) / 512 * 512;
        // Headers that describe the next member.
        if (e.type == 'L' || e.type == 'K' || e.type == 'x' || e.type == 'g') {
            if (e.size > (64u << 20)) tar_error("invalid header (extended header too large)");
            std::string data(padded, '\0');
            if (padded && !s.read_exact((unsigned char *)data.data(), padded)) tar_error("unexpected end of data");
            data.resize(e.size);
            if (e.type == 'L') {
                long_name = field_text((const unsigned char *)data.data(), data.size());
                have_long_name = true;
            } else if (e.type == 'K') {
                long_link = field_text((const unsigned char *)data.data(), data.size());
                have_long_link = true;
            } else {
                read_pax(data, e.type == 'g' ? global : local);
            }
            continue;
        }
        auto pax = [&](const char *key) -> const std::string * {
            auto it = local.find(key);
            if (it != local.end()) return &it->second;
            it = global.find(key);
            return it != global.end() ? &it->second : nullptr;
        };
        if (have_long_name) e.name = long_name;
        if (have_long_link) e.linkname = long_link;
        if (auto v = pax("path")) e.name = *v;
        if (auto v = pax("linkpath")) e.linkname = *v;
        if (auto v = pax("size")) e.size = pax_size(*v);
        bool sparse = e.type == 'S';
        for (auto &kv : local) sparse = sparse || kv.first.rfind("GNU.sparse.", 0) == 0;
        local.clear();
        have_long_name = have_long_link = false;
        if (sparse) refuse_entry(e.name, "is a sparse file, which is not extracted");
        if ((e.type == '0' || e.type == '\0') && !e.name.empty() && e.name.back() == '/') e.type = '5';
        if (e.type == '5')
            while (e.name.size() > 1 && e.name.back() == '/') e.name.pop_back();
        padded = (e.size + 511) / 512 * 512;
        std::pair<Fd, std::string> sink = on(e);
        s.copy(e.size, sink.first.fd, sink.second);
        s.copy(padded - e.size, -1, sink.second);
    }
}

bool is_file_type(char t) { return !(t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6'); }

// Write one member into `target` under the cleaned name `rel`; returns where its data goes.
std::pair<Fd, std::string> write_tar_member(Target &target, const TarEntry &e, const std::string &rel) {
    switch (e.type) {
        case '5':
            target.dir(rel);
            return {};
        case '1':
            target.link(clean_name(e.linkname), rel);
            return {};
        case '2':
            refuse_entry(e.name, "is a symbolic link, which is not extracted");
        case '3':
        case '4':
        case '6':
            refuse_entry(e.name, "is a special file, which is not extracted");
        default:
            if (rel.empty()) refuse_entry(e.name, "has no file name");
            return {target.create(rel, (e.mode & 0111) ? 0777 : 0666), target.full(rel)};
    }
}

nb::list tar_names(const std::string &archive) {
    std::vector<std::string> found;
    without_lock([&] {
        walk_tar(archive, [&](const TarEntry &e) {
            found.push_back(e.name);
            return std::pair<Fd, std::string>();
        });
    });
    nb::list names;
    for (auto &name : found) names.append(decoded(name));
    return names;
}

void tar_extract_all(const std::string &archive, Target &target) {
    walk_tar(archive, [&](const TarEntry &e) { return write_tar_member(target, e, clean_name(e.name)); });
}

std::string strip_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// One member (the last of that name, as the tar reader finds it) written into `target`;
// a hard link is written as a copy of the file it names. Returns the cleaned name.
std::string tar_extract_one(const std::string &archive, const std::string &wanted, Target &target) {
    std::string key = strip_slashes(wanted);
    using Sink = std::pair<Fd, std::string>;
    size_t index = 0, found = 0;
    TarEntry last;
    walk_tar(archive, [&](const TarEntry &e) {
        ++index;
        if (e.name != key) return Sink();
        found = index;
        last = e;
        if (e.type == '1') return Sink();  // resolved below
        return write_tar_member(target, e, clean_name(e.name));
    });
    if (!found) missing("filename %R not found", wanted);
    std::string rel = clean_name(last.name);
    if (last.type == '1') {
        // The file a hard link names: the last file member of that name before the link.
        std::string source = strip_slashes(last.linkname);
        clean_name(source);
        bool written = false;
        index = 0;
        walk_tar(archive, [&](const TarEntry &e) {
            if (++index >= found || e.name != source || !is_file_type(e.type)) return Sink();
            written = true;
            return Sink(target.create(rel, (e.mode & 0111) ? 0777 : 0666), target.full(rel));
        });
        if (!written) missing("linkname %R not found", source);
    }
    return rel;
}

// ---------------------------------------------------------------------------
// Zip
// ---------------------------------------------------------------------------
//
// The zip reader reads the central directory; each entry's local header is then checked
// here as the reader checks it before it reads the data (and the entries' bounds as its
// newer versions check them), and the data of stored and deflated entries is unpacked
// here as the reader would give it: at most the entry's size, checked against its CRC-32.

// A number of the zip reader's directory, saturated to the 64-bit range.
int64_t number_attr(nb::handle obj, const char *name) {
    nb::object v = nb::borrow(obj).attr(name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) raise_current();
    return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : n;
}

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Up to `n` bytes at `off`: fewer only past the end of the file.
size_t pread_upto(int fd, unsigned char *dst, size_t n, uint64_t off, const std::string &path) {
    size_t got = 0;
    while (got < n && off <= (uint64_t)INT64_MAX - (n - got)) {
        ssize_t r = ::pread(fd, dst + got, n - got, (off_t)off);
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_os(errno, path);
        }
        if (r == 0) break;
        got += (size_t)r;
        off += (uint64_t)r;
    }
    return got;
}

void pread_exact(int fd, unsigned char *dst, size_t n, uint64_t off, const std::string &path) {
    if (pread_upto(fd, dst, n, off, path) != n) zip_error("File is truncated");
}

// What the zip reader's directory says of one entry.
struct ZipEntry {
    nb::object info;
    std::string name;  // as the file system spells it
    int64_t header;
    uint64_t csize, size, method, flags;
    uint32_t crc;
    uint64_t data = 0;  // where the data begins, once the local header is checked

    explicit ZipEntry(nb::handle i) : info(nb::borrow(i)) {
        nb::object raw = check(PyUnicode_EncodeFSDefault(nb::object(info.attr("filename")).ptr()));
        name.assign(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
        header = number_attr(info, "header_offset");
        int64_t c = number_attr(info, "compress_size"), s = number_attr(info, "file_size");
        if (c < 0 || s < 0) zip_error("Bad size for file %R", name);
        csize = (uint64_t)c;
        size = (uint64_t)s;
        method = (uint64_t)number_attr(info, "compress_type");
        flags = (uint64_t)number_attr(info, "flag_bits");
        crc = (uint32_t)number_attr(info, "CRC");
    }
    bool dir() const { return !name.empty() && name.back() == '/'; }
    // Stored or deflated, not encrypted: unpacked here; anything else through the reader.
    bool plain() const { return (method == 0 || method == 8) && !(flags & 1); }
};

// Where each entry's data must end: at the next local header by offset, the central
// directory after the last (of entries at one offset, all but the first listed overlap).
std::unordered_map<PyObject *, int64_t> entry_ends(nb::handle reader, nb::handle infos) {
    std::vector<std::pair<int64_t, PyObject *>> by_offset;
    for_each(infos, [&](nb::handle info) { by_offset.emplace_back(number_attr(info, "header_offset"), info.ptr()); });
    std::stable_sort(by_offset.begin(), by_offset.end(), [](auto &a, auto &b) { return a.first > b.first; });
    std::unordered_map<PyObject *, int64_t> ends;
    int64_t end = number_attr(reader, "start_dir");
    for (auto &[offset, info] : by_offset) {
        ends[info] = end;
        end = offset;
    }
    return ends;
}

// The entry's local header checked as the zip reader checks it before reading (its name,
// the flags the reader refuses, the data within the entry's bounds); where the data begins.
uint64_t data_start(nb::handle reader, int zfd, const std::string &archive, const ZipEntry &e, int64_t end) {
    if (e.header < 0) zip_error("Bad offset for file header");
    unsigned char lh[30];
    if (pread_upto(zfd, lh, 30, (uint64_t)e.header, archive) != 30) zip_error("Truncated file header");
    if (std::memcmp(lh, "PK\x03\x04", 4) != 0) zip_error("Bad magic number for file header");
    std::string fname(le16(lh + 26), '\0');
    fname.resize(pread_upto(zfd, (unsigned char *)fname.data(), fname.size(), (uint64_t)e.header + 30, archive));
    if (e.flags & 0x20) raise(PyExc_NotImplementedError, "compressed patched data (flag bit 5)");
    if (e.flags & 0x40) raise(PyExc_NotImplementedError, "strong encryption (flag bit 6)");
    nb::object encoding = get_optional_attr(reader, "metadata_encoding");
    nb::str charset = (le16(lh + 6) & 0x800)                       ? nb::str("utf-8")
                      : encoding.is_valid() && !encoding.is_none() ? nb::str(encoding)
                                                                   : nb::str("cp437");
    nb::object local = call_method(nb::bytes(fname.data(), fname.size()), "decode", charset);
    nb::object orig = e.info.attr("orig_filename");
    if (!local.equal(orig)) {
        nb::bytes raw(fname.data(), fname.size());
        PyErr_Format(import_attr("zipfile", "BadZipFile").ptr(), "File name in directory %R and header %R differ.",
                     orig.ptr(), raw.ptr());
        raise_current();
    }
    uint64_t data = (uint64_t)e.header + 30 + fname.size() + le16(lh + 28);
    if (end < 0 || data > (uint64_t)end || e.csize > (uint64_t)end - data) {
        PyErr_Format(import_attr("zipfile", "BadZipFile").ptr(), "Overlapped entries: %R (possible zip bomb)",
                     orig.ptr());
        raise_current();
    }
    return data;
}

// The data of a stored or deflated entry as the zip reader gives it: what the compressed
// bytes hold, at most the entry's size, checked against its CRC-32.
void zip_copy(int zfd, const std::string &archive, const ZipEntry &e, int out, const std::string &out_path,
              std::vector<unsigned char> &in, std::vector<unsigned char> &buf) {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t produced = 0;
    auto emit = [&](const unsigned char *p, size_t n) {
        crc = crc32_z(crc, p, n);
        write_all(out, p, n, out_path);
        produced += n;
    };
    if (e.method == 0) {
        uint64_t total = std::min(e.csize, e.size);
        while (produced < total) {
            poll_signals();
            size_t n = (size_t)std::min<uint64_t>(total - produced, in.size());
            pread_exact(zfd, in.data(), n, e.data + produced, archive);
            emit(in.data(), n);
        }
    } else {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) zip_error("cannot start decompression");
        struct End {
            z_stream *z;
            ~End() { inflateEnd(z); }
        } end{&zs};
        uint64_t consumed = 0;
        while (produced < e.size) {
            poll_signals();
            if (zs.avail_in == 0 && consumed < e.csize) {
                size_t n = (size_t)std::min<uint64_t>(e.csize - consumed, in.size());
                pread_exact(zfd, in.data(), n, e.data + consumed, archive);
                consumed += n;
                zs.next_in = in.data();
                zs.avail_in = (uInt)n;
            }
            uInt before = zs.avail_in;
            zs.next_out = buf.data();
            zs.avail_out = (uInt)std::min<uint64_t>(buf.size(), e.size - produced);
            int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw Failure{Failure::Zlib, 0, zlib_message(rc, zs.msg)};
            size_t n = (size_t)(zs.next_out - buf.data());
            emit(buf.data(), n);
            // The end of the stream, or of the compressed bytes: what they hold is all.
            if (rc == Z_STREAM_END || (n == 0 && zs.avail_in == before)) break;
        }
    }
    if ((uint32_t)crc != e.crc) zip_error("Bad CRC-32 for file %R", e.name);
}

// Entries of an open zip reader written into `target`; returns the cleaned name of the last.
std::string zip_extract(nb::handle reader, const std::string &archive, nb::handle infos, Target &target) {
    std::vector<ZipEntry> entries;
    reported([&] { for_each(infos, [&](nb::handle info) { entries.emplace_back(info); }); });
    std::unordered_map<PyObject *, int64_t> ends = entry_ends(reader, call_method(reader, "infolist"));
    Fd zfd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!zfd) reported([&] { raise_os(errno, archive); });
    std::vector<unsigned char> in, buf;
    std::string rel;
    for (ZipEntry &e : entries) {
        // A directory entry is a directory, whatever its method: its data is not read.
        if (e.dir()) {
            reported([&] { target.dir(rel = clean_name(e.name)); });
            continue;
        }
        reported([&] {
            auto end = ends.find(e.info.ptr());
            e.data = data_start(reader, zfd.fd, archive, e, end == ends.end() ? -1 : end->second);
        });
        if (!e.plain()) {
            // Through the reader itself (its own errors for what it cannot read).
            Fd out = reported([&] {
                rel = clean_name(e.name);
                if (rel.empty()) refuse_entry(e.name, "has no file name");
                return target.create(rel, 0666);
            });
            nb::object src = reader.attr("open")(e.info);
            try {
                copy_reader(src, out.fd, target.full(rel));
            } catch (...) {
                src.attr("close")();
                throw;
            }
            src.attr("close")();
            continue;
        }
        without_lock([&] {
            rel = clean_name(e.name);
            if (rel.empty()) refuse_entry(e.name, "has no file name");
            if (in.empty()) {
                in.resize(BUFFER);
                buf.resize(BUFFER);
            }
            Fd out = target.create(rel, 0666);
            zip_copy(zfd.fd, archive, e, out.fd, target.full(rel), in, buf);
        });
    }
    return rel;
}

// ---------------------------------------------------------------------------
// The member
// ---------------------------------------------------------------------------

enum class ArchiveKind { Directory, Bzip2, Zip, TarGz };

bool text_equals(nb::handle value, const char *text) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r;
}

nb::object open_tar_gz(const Call &c) { return import_attr("tarfile", "open")(c[0], "r:gz"); }

// The opener that names a kind, or invalid for a name of no kind.
nb::object opener_for(nb::handle path, bool look_at_disk) {
    if (look_at_disk && truthy(call_method(path, "is_dir"))) return import_attr("pathlib", "Path");
    nb::object suffix = call_method(path.attr("suffix"), "lower");
    if (text_equals(suffix, ".bz2")) return import_attr("bz2", "BZ2File");
    if (text_equals(suffix, ".zip")) return import_attr("zipfile", "ZipFile");
    nb::object joined = call_method(nb::str("").attr("join")(path.attr("suffixes")), "lower");
    if (truthy(call_method(joined, "endswith", nb::str(".tar.gz")))) {
        return make_function({"ArchiveFile", {Param("name", "str")}, open_tar_gz, "tarfile.TarFile",
                              "The gzip-compressed tar reader opened on the archive."},
                             G["__name__"], G, "GeneralArchiveMember");
    }
    return nb::object();
}

ArchiveKind kind_of(nb::handle self) {
    nb::object opener = self.attr("ArchiveFile");
    if (function_body(opener) == open_tar_gz) return ArchiveKind::TarGz;
    if (opener.is(import_attr("pathlib", "Path"))) return ArchiveKind::Directory;
    if (opener.is(import_attr("bz2", "BZ2File"))) return ArchiveKind::Bzip2;
    if (opener.is(import_attr("zipfile", "ZipFile"))) return ArchiveKind::Zip;
    raise(PyExc_NotImplementedError, "archive_path=%U", text_of(self.attr("archive_path")).ptr());
}

// A path as the file system spells it (os.fsencode).
std::string fs_bytes(nb::handle path) {
    nb::object raw = import_attr("os", "fsencode")(path);
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
}

bool is_all(nb::handle rel_path) { return text_equals(rel_path, "all"); }

nb::object member_init(const Call &c) {
    nb::handle self = c[0];
    nb::object path = import_attr("pathlib", "Path")(c[1]);
    nb::object opener = opener_for(path, true);
    if (!opener.is_valid()) raise(PyExc_NotImplementedError, "archive_path=%U", text_of(path).ptr());
    self.attr("archive_path") = path;
    self.attr("ArchiveFile") = opener;
    self.attr("temp_dir") = nb::none();
    self.attr("archive_file") = nb::none();
    self.attr("rel_path") = c[2];
    return nb::none();
}

nb::object is_archive(const Call &c) {
    nb::object path = import_attr("pathlib", "Path")(c[0]);
    return nb::bool_(opener_for(path, false).is_valid());
}

nb::object temporary_extract(const Call &c) { return nb::borrow(c[0]); }

nb::object listing(nb::handle self) {
    nb::object archive = self.attr("archive_path");
    switch (kind_of(self)) {
        case ArchiveKind::Directory: {
            nb::list names;
            for_each(call_method(archive, "glob", nb::str("**/*")), [&](nb::handle p) {
                names.append(call_method(call_method(p, "relative_to", archive), "as_posix"));
            });
            return names;
        }
        case ArchiveKind::Bzip2: {
            nb::str name = nb::borrow<nb::str>(archive.attr("name"));
            nb::list names;
            names.append(name[nb::slice(nb::none(), nb::int_(-4), nb::none())]);
            return names;
        }
        case ArchiveKind::Zip: {
            nb::object handle = self.attr("ArchiveFile")(text_of(archive));
            nb::object names;
            try {
                names = call_method(handle, "namelist");
            } catch (...) {
                call_method(handle, "close");
                throw;
            }
            call_method(handle, "close");
            return names;
        }
        case ArchiveKind::TarGz:
        default: {
            // The opener is called as for any listing (its errors are the reader's), then
            // the members are read by name here.
            nb::object handle = self.attr("ArchiveFile")(text_of(archive));
            call_method(handle, "close");
            return tar_names(fs_bytes(archive));
        }
    }
}

nb::object listarchive(const Call &c) { return listing(c[0]); }

nb::object base_name_match(const Call &c) {
    nb::object name = nb::borrow(c[0]);
    nb::object base = nb::object(name.attr("rsplit")("/", 1))[nb::int_(-1)];
    return nb::bool_(!c.state().attr("match")(base).is_none());
}

nb::object filtered(const Call &c, bool base_name) {
    nb::object pattern = import_attr("re", "compile")(c[1]);
    nb::object names = call_method(c[0], "listarchive");
    nb::object predicate;
    if (base_name) {
        FnDef def{"match_base_name", {Param("name", "str")}, base_name_match, "bool",
                  "Whether the pattern matches at the start of the name's last part."};
        def.state = pattern;
        predicate = make_function(def, G["__name__"], G, "GeneralArchiveMember.rglob");
    } else {
        predicate = pattern.attr("match");
    }
    return import_attr("builtins", "filter")(predicate, names);
}

nb::object glob(const Call &c) { return filtered(c, false); }
nb::object rglob(const Call &c) { return filtered(c, true); }

nb::object truediv(const Call &c) {
    nb::handle self = c[0];
    nb::object rel = self.attr("rel_path");
    nb::object joined = is_all(rel) ? nb::borrow(c[1]) : import_attr("os.path", "join")(rel, c[1]);
    return nb::handle((PyObject *)Py_TYPE(self.ptr()))(self.attr("archive_path"), "rel_path"_a = joined);
}

// The entry that rel_path names, as the readers look it up (text, "/"-separated).
nb::object entry_name(nb::handle rel_path) {
    if (PyUnicode_Check(rel_path.ptr())) return nb::borrow(rel_path);
    return import_attr("os", "fspath")(rel_path);
}

nb::object enter(const Call &c) {
    nb::handle self = c[0];
    nb::object archive = self.attr("archive_path");
    nb::object temp_dir = import_attr("tempfile", "TemporaryDirectory")();
    self.attr("temp_dir") = temp_dir;
    nb::object handle = self.attr("ArchiveFile")(text_of(archive));
    self.attr("archive_file") = handle;
    nb::object root = call_method(temp_dir, "__enter__");
    ArchiveKind kind = kind_of(self);
    nb::object reader = kind == ArchiveKind::Directory ? handle : call_method(handle, "__enter__");
    nb::object rel_path = self.attr("rel_path");
    nb::object Path = import_attr("pathlib", "Path");
    bool all = is_all(rel_path);
    if (kind == ArchiveKind::Directory) return all ? archive : nb::object(archive.attr("__truediv__")(rel_path));

    Target target = reported([&] { return Target(fs_bytes(root)); });
    if (kind == ArchiveKind::Bzip2) {
        nb::str name = nb::borrow<nb::str>(archive.attr("name"));
        std::string stem = fs_bytes(name[nb::slice(nb::none(), nb::int_(-4), nb::none())]);
        std::string rel;
        Fd out = reported([&] {
            rel = clean_name(stem);
            if (rel.empty()) refuse_entry(stem, "has no file name");
            return target.create(rel, 0666);
        });
        copy_reader(reader, out.fd, target.full(rel));
        return all ? Path(root) : Path(root).attr("__truediv__")(decoded(rel));
    }
    std::string archive_bytes = fs_bytes(archive);
    if (all) {
        if (kind == ArchiveKind::Zip) zip_extract(reader, archive_bytes, call_method(reader, "infolist"), target);
        else without_lock([&] { tar_extract_all(archive_bytes, target); });
        return Path(root);
    }
    std::string rel;
    try {
        nb::object name = entry_name(rel_path);
        if (kind == ArchiveKind::Zip) {
            nb::list one;
            one.append(call_method(reader, "getinfo", name));
            rel = zip_extract(reader, archive_bytes, one, target);
        } else {
            if (!PyUnicode_Check(name.ptr()))
                raise(PyExc_TypeError, "expected str, got %s", Py_TYPE(name.ptr())->tp_name);
            std::string wanted = fs_bytes(name);
            without_lock([&] { rel = tar_extract_one(archive_bytes, wanted, target); });
        }
    } catch (nb::python_error &e) {
        e.restore();
        nb::object error = fetch_exception();
        // The listing helps one who named a missing entry, not one who pressed Ctrl-C.
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
            nb::print(nb::repr(call_method(self, "listarchive")));
        restore_exception(error);
        raise_current();
    }
    return Path(root).attr("__truediv__")(decoded(rel));
}

nb::object exit_(const Call &c) {
    nb::handle self = c[0];
    nb::object temp_dir = self.attr("temp_dir");
    temp_dir.attr("__exit__")(c[1], c[2], c[3]);
    self.attr("temp_dir") = nb::none();
    nb::object handle = self.attr("archive_file");
    if (kind_of(self) != ArchiveKind::Directory) handle.attr("__exit__")(c[1], c[2], c[3]);
    self.attr("archive_file") = nb::none();
    return nb::none();
}

const char *MEMBER_DOC =
    "An archive or directory with the path of one entry inside it, or \"all\" for the whole.\n\n"
    "As the guard of a with-statement the member unpacks into a new temporary directory and\n"
    "gives the path to load; leaving removes the directory and closes the archive. Entries\n"
    "are written only inside the temporary directory: \"..\" parts, symbolic links and special\n"
    "files are refused, a leading \"/\" or \"./\" is dropped.";

}  // namespace

QUORVEL_MODULE(archive, m) {
    G = m.globals();
    G.inc_ref();
    m.import_module("os");
    Record(m, "GeneralArchiveMember")
        .dataclass(false)
        .doc(MEMBER_DOC)
        .method({"__init__",
                 {Param("self"), Param("archive_path", "Union[str, os.PathLike]"),
                  Param("rel_path", "Union[str, os.PathLike]").def("all")},
                 member_init, "None", "The member of archive_path at rel_path (\"all\": the whole archive)."})
        .staticmethod({"is_archive", {Param("path", "Union[str, os.PathLike]")}, is_archive, "bool",
                       "Whether the file name is that of a zip, gzip-compressed tar or bzip2 archive."})
        .method({"temporary_extract", {Param("self")}, temporary_extract, "GeneralArchiveMember",
                 "The member itself, to be entered in a with-statement."})
        .method({"__enter__", {Param("self")}, enter, "pathlib.Path",
                 "Unpack into a new temporary directory; the path to load."})
        .method({"__exit__",
                 {Param("self"), Param("exc_type", "Any"), Param("exc_val", "Any"), Param("exc_tb", "Any")}, exit_,
                 "None", "Remove the temporary directory and close the archive."})
        .method({"listarchive", {Param("self")}, listarchive, "List[str]", "The names of the entries."})
        .method({"glob", {Param("self"), Param("pattern", "str")}, glob, "Iterator[str]",
                 "The entry names that the regular expression matches at their start."})
        .method({"rglob", {Param("self"), Param("pattern", "str")}, rglob, "Iterator[str]",
                 "The entry names whose last part the regular expression matches at its start."})
        .method({"__truediv__", {Param("self"), Param("rel_path", "Union[str, os.PathLike]")}, truediv,
                 "GeneralArchiveMember", "A member over the same archive for a path below this one."})
        .build();
}
