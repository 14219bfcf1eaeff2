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
#include <quorvel/disk.hpp>
#include <quorvel/inflate.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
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
    enum Kind { Entry, Missing, TarRead, BadZip, Zlib, Value, Python } kind;
    int err = 0;
    std::string text;  // the entry name (Entry), the name shown by `format`, or the message
    const char *why = "";
    nb::object error;              // Python: the error raised meanwhile (taken with the lock held)
    const char *format = nullptr;  // a message showing `text` with %R
};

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

// Run `work` with the interpreter lock released.
template <class Work>
void without_lock(Work &&work) {
    std::optional<Failure> failure;
    std::optional<OsError> os_error;
    {
        nb::gil_scoped_release release;
        try {
            work();
        } catch (Failure &f) {
            failure = std::move(f);
        } catch (OsError &e) {
            os_error = std::move(e);
        }
    }
    if (failure) raise_failure(*failure);
    if (os_error) raise_os_error(*os_error);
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
    } catch (OsError &e) {
        raise_os_error(e);
    }
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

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
//
// The members are read as the host's tar reader reads them, header by header: the same
// numbers (octal text as its int() takes it, base-256), the same sizes skipped for the
// same member types, extended headers applied in the same order, the same end of the
// archive. Numbers from the archive are kept within 64 bits (a larger one as the largest:
// it lies beyond the end of any stream all the same) and offsets are reckoned in 128.

// An offset past this one is refused as the tar reader's seek refuses it.
constexpr __int128 OFFSET_LIMIT = (__int128)1 << 63;
constexpr size_t EXTENDED_LIMIT = 64u << 20;  // bytes of extended headers before one member
constexpr size_t CHAIN_LIMIT = 1024;          // extended headers before one member

int64_t saturated(__int128 v) { return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : (int64_t)v; }

// What the host's int() makes of a number read from an archive (text decoded as the tar
// reader decodes it; bytes where `raw`); none where int() raises ValueError.
std::optional<int64_t> host_int(std::string_view text, bool raw = false) {
    if (!text.empty() && text.size() <= 18 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t v = 0;
        for (char c : text) v = v * 10 + (c - '0');
        return v;
    }
    // Signs, blanks, underscores, other digits, the digit limit: the host's own rules.
    std::optional<int64_t> result;
    nb::object error;
    {
        nb::gil_scoped_acquire acquire;
        PyObject *number = nullptr;
        if (raw) {
            nb::object bytes = nb::steal(PyBytes_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
            if (bytes.is_valid()) number = PyNumber_Long(bytes.ptr());
        } else {
            nb::object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "surrogateescape"));
            if (s.is_valid()) number = PyLong_FromUnicodeObject(s.ptr(), 10);
        }
        if (number) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
            Py_DECREF(number);
            result = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            error = fetch_exception();
        }
    }
    if (error.is_valid()) throw Failure{Failure::Python, 0, {}, "", std::move(error)};
    return result;
}

// The text of a header field: its bytes up to the first null.
std::string field_text(const unsigned char *p, size_t n) {
    size_t k = 0;
    while (k < n && p[k]) ++k;
    return std::string((const char *)p, k);
}

bool host_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// A number field as the tar reader reads it: base-256 after a 0x80 or 0xff byte, else
// octal text (up to a null, ASCII, blanks around it) as int(text, 8) takes it. None for
// an invalid field.
std::optional<int64_t> field_number(const unsigned char *p, size_t n) {
    if (p[0] == 0x80 || p[0] == 0xff) {
        unsigned __int128 v = 0;  // at most 11 bytes: below 2**88
        for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
        if (p[0] == 0x80) return saturated((__int128)v);
        return saturated((__int128)v - ((__int128)1 << (8 * (n - 1))));
    }
    std::string_view s((const char *)p, n);
    s = s.substr(0, std::min(s.find('\0'), s.size()));
    for (unsigned char c : s)
        if (c >= 0x80) return std::nullopt;
    while (!s.empty() && host_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && host_space(s.back())) s.remove_suffix(1);
    if (s.empty()) return 0;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool after_digit = false;  // an underscore must follow a digit (or the prefix)
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        s.remove_prefix(2);
        if (!s.empty() && s.front() == '_') s.remove_prefix(1);
    } else if (!s.empty() && s.front() == '_') {
        return std::nullopt;
    }
    int64_t v = 0;
    size_t digits = 0;
    for (char c : s) {
        if (c == '_') {
            if (!after_digit) return std::nullopt;
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + (c - '0');  // at most 12 digits: below 2**36
        after_digit = true;
        ++digits;
    }
    if (!digits || !after_digit) return std::nullopt;
    return negative ? -v : v;
}

// The decompressed bytes of a gzip file (members one after another), read through a buffer.
class GzipStream {
public:
    explicit GzipStream(const std::string &path)
        : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          gz_([this](unsigned char *p, size_t n) {
              poll_signals();
              return read_some(fd_.get(), p, n, path_);
          },
              BUFFER) {
        if (!fd_) throw_os_error(errno, path);
        if (!gz_.ok()) tar_error("cannot start decompression");
    }

    // The number of decompressed bytes taken so far.
    uint64_t pos() const { return taken_; }

    // Up to `n` bytes from the buffer (refilled when empty); an empty view at the end.
    std::string_view take(size_t n) {
        if (left_.empty() && !fill()) return {};
        std::string_view v = left_.substr(0, n);
        left_.remove_prefix(v.size());
        taken_ += v.size();
        return v;
    }

    // Up to `n` bytes into `dst`: fewer only at the end of the data.
    size_t read(unsigned char *dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            std::string_view v = take(n - got);
            if (v.empty()) break;
            std::memcpy(dst + got, v.data(), v.size());
            got += v.size();
        }
        return got;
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
    // More decompressed bytes; false when the whole file is used up.
    bool fill() {
        switch (gz_.next(left_)) {
            case GzipReader::Data:
                return true;
            case GzipReader::End:
                return false;
            case GzipReader::Truncated:
                tar_error("unexpected end of data (the compressed stream is cut short)");
            default:
                tar_error("zlib error: " + gz_.message());
        }
    }

    std::string path_;
    Fd fd_;
    GzipReader gz_;
    std::string_view left_;  // of the last piece, what is not taken yet
    uint64_t taken_ = 0;
};

// Extended-header records that change a member, in the order a dictionary keeps them.
class PaxRecords {
public:
    const std::string *find(std::string_view key) const {
        for (auto &kv : items_)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
    void set(std::string_view key, std::string_view value) {
        for (auto &kv : items_)
            if (kv.first == key) {
                kv.second = value;
                return;
            }
        items_.emplace_back(key, value);
    }
    const std::vector<std::pair<std::string, std::string>> &items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

bool pax_key_kept(std::string_view key) {
    static constexpr std::string_view kept[] = {"path",           "linkpath",           "size",
                                                "GNU.sparse.name", "GNU.sparse.size",    "GNU.sparse.realsize",
                                                "GNU.sparse.map",  "GNU.sparse.major",   "GNU.sparse.minor"};
    return std::find(std::begin(kept), std::end(kept), key) != std::end(kept);
}

// The records "length keyword=value\n" of an extended header, as the tar reader frames
// them (a record past the data, of a length below 5, without "=" or the closing newline
// is refused), into `into`. False where the numbers of an old-style sparse map are not
// numbers.
bool read_pax(const std::string &data, PaxRecords &into) {
    bool sparse_numbers = true;
    size_t pos = 0;
    while (pos < data.size() && data[pos] != '\0') {
        poll_signals();
        size_t k = pos;
        uint64_t length = 0;
        while (k < data.size() && k - pos < 20 && data[k] >= '0' && data[k] <= '9') {
            if (length <= data.size()) length = length * 10 + (uint64_t)(data[k] - '0');
            ++k;
        }
        if (k == pos || k >= data.size() || data[k] != ' ') tar_error("invalid header");
        if (length < 5 || length > data.size() - pos) tar_error("invalid header");
        size_t end = pos + (size_t)length - 1;  // the closing newline
        std::string_view record = k + 1 < end ? std::string_view(data).substr(k + 1, end - (k + 1)) : "";
        size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0 || data[end] != '\n') tar_error("invalid header");
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (pax_key_kept(key)) into.set(key, value);
        if ((key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") && sparse_numbers)
            sparse_numbers = host_int(value).has_value();
        pos += (size_t)length;
    }
    return sparse_numbers;
}

struct TarMember {
    std::string name;      // as the file system spells it
    std::string linkname;  // of hard and symbolic links
    char type = '0';
    int64_t size = 0;  // of the data, as the tar reader gives it
    int64_t mode = 0;
    bool sparse = false;
    uint64_t data_at = 0;  // stream offset of the data
    __int128 next_at = 0;  // of the next header (the tar reader's reckoning, which may go back)
};

// Whether the member's data ends before the next header.
bool fits(const TarMember &m) {
    return m.next_at >= (__int128)m.data_at + std::max<int64_t>(m.size, 0);
}

// Whether a member of this type has data blocks: files and types unknown to the reader.
bool has_data(char t) { return !(t >= '1' && t <= '6'); }

// `size` rounded up to whole blocks, as the tar reader rounds (a negative size too).
__int128 blocks_of(int64_t size) {
    return size >= 0 ? ((__int128)size + 511) / 512 * 512 : -((-(__int128)size) / 512 * 512);
}

[[noreturn]] void offset_error() { throw Failure{Failure::Value, 0, "cannot fit 'int' into an offset-sized integer"}; }

// The members of a gzip-compressed tar, one after another.
class TarReader {
public:
    explicit TarReader(const std::string &archive) : s_(archive) {}

    // The next member, its data next in the stream; false at the end of the archive.
    bool next(TarMember &m) {
        advance();
        uint64_t start = s_.pos();
        std::vector<Extension> chain;
        size_t chain_bytes = 0;
        while (true) {
            poll_signals();
            unsigned char h[512];
            const char *bad = read_header(h, m);
            if (bad) {
                // A block that is no header ends the archive, as for the tar reader, unless
                // it follows an extended header or opens the archive.
                if (!chain.empty()) tar_error(bad);
                if (std::strcmp(bad, "end of file header") == 0 || start != 0) return false;
                tar_error(std::strcmp(bad, "empty header") == 0 ? "empty file" : bad);
            }
            if (m.type != 'L' && m.type != 'K' && m.type != 'x' && m.type != 'X' && m.type != 'g') break;
            if (chain.size() == CHAIN_LIMIT) tar_error("invalid header (too many extended headers)");
            __int128 n = blocks_of(m.size);
            if (n < 0) tar_error("invalid header");
            if (n > (__int128)(EXTENDED_LIMIT - chain_bytes)) tar_error("invalid header (extended header too large)");
            chain_bytes += (size_t)n;
            std::string data((size_t)n, '\0');
            data.resize(s_.read((unsigned char *)data.data(), (size_t)n));
            Extension &e = chain.emplace_back();
            e.type = m.type == 'X' ? 'x' : m.type;
            if (e.type == 'L' || e.type == 'K') {
                e.text = field_text((const unsigned char *)data.data(), data.size());
            } else if (e.type == 'g') {
                e.sparse_numbers = read_pax(data, global_);
            } else {
                e.records = global_;
                e.sparse_numbers = read_pax(data, e.records);
            }
        }
        if (m.type == 'S') {
            read_sparse_blocks(h_extended_);
            m.sparse = true;
            m.data_at = s_.pos();
            m.next_at = (__int128)m.data_at + blocks_of(m.size);
            m.size = sparse_size_;
        } else {
            m.data_at = s_.pos();
            m.next_at = (__int128)m.data_at + (has_data(m.type) ? blocks_of(m.size) : 0);
            apply(global_, m);
            if (m.type == '5') rstrip(m.name);
        }
        // The extended headers, the nearest first, each over what the ones after it set.
        for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
            if (e->type == 'L' || e->type == 'K') {
                (e->type == 'L' ? m.name : m.linkname) = e->text;
                if (m.type == '5' && !m.name.empty() && m.name.back() == '/') m.name.pop_back();
                continue;
            }
            const PaxRecords &records = e->type == 'g' ? global_ : e->records;
            sparse_map(records, e->sparse_numbers, m);
            if (e->type == 'g') continue;
            apply(records, m);
            if (records.find("size")) m.next_at = (__int128)m.data_at + (has_data(m.type) ? blocks_of(m.size) : 0);
        }
        next_at_ = m.next_at;
        return true;
    }

    // The data of the member `next` gave last, into `fd`.
    void copy_data(const TarMember &m, int fd, const std::string &path) {
        // What the walk meets next first, then data that runs into another header.
        if (m.next_at > OFFSET_LIMIT) offset_error();
        if (m.next_at < (__int128)s_.pos()) tar_error("invalid header");
        if (s_.pos() != m.data_at || !fits(m))
            tar_error("invalid header (the member's data runs into the next header)");
        s_.copy((uint64_t)std::max<int64_t>(m.size, 0), fd, path);
    }

private:
    struct Extension {
        char type;            // 'L', 'K' (GNU long name, long link), 'x', 'g' (local, global records)
        std::string text;     // L, K: the name
        PaxRecords records;   // x: the global records and its own
        bool sparse_numbers = true;  // x, g: an old-style sparse map's numbers are numbers
    };

    // To the next header, reading over the data of the member before.
    void advance() {
        if (next_at_ > OFFSET_LIMIT) offset_error();
        if (next_at_ < (__int128)s_.pos()) tar_error("invalid header");  // the tar reader would go back
        s_.copy((uint64_t)(next_at_ - s_.pos()), -1, {});
    }

    // One header block into `m`; the error of a block that is not a header.
    const char *read_header(unsigned char *h, TarMember &m) {
        size_t n = s_.read(h, 512);
        if (n == 0) return "empty header";
        if (n < 512) return "truncated header";
        if (std::all_of(h, h + 512, [](unsigned char c) { return c == 0; })) return "end of file header";
        std::optional<int64_t> stored = field_number(h + 148, 8);
        if (!stored) return "invalid header";
        int64_t unsigned_sum = 256, signed_sum = 256;
        for (int i = 0; i < 512; ++i) {
            if (i >= 148 && i < 156) continue;
            unsigned_sum += h[i];
            signed_sum += (signed char)h[i];
        }
        if (*stored != unsigned_sum && *stored != signed_sum) return "bad checksum";
        std::optional<int64_t> mode = field_number(h + 100, 8), size = field_number(h + 124, 12);
        if (!mode || !size || !field_number(h + 108, 8) || !field_number(h + 116, 8) || !field_number(h + 136, 12) ||
            !field_number(h + 329, 8) || !field_number(h + 337, 8))
            return "invalid header";
        m = TarMember();
        m.type = (char)h[156];
        m.size = *size;
        m.mode = *mode;
        m.name = field_text(h, 100);
        m.linkname = field_text(h + 157, 100);
        if (m.type == '\0' && !m.name.empty() && m.name.back() == '/') m.type = '5';
        if (m.type == 'S') {
            // Old GNU sparse: four map entries, the extension flag and the real size.
            for (int i = 0; i < 8; ++i)
                if (!field_number(h + 386 + 12 * i, 12)) return "invalid header";
            std::optional<int64_t> real = field_number(h + 483, 12);
            if (!real) return "invalid header";
            sparse_size_ = *real;
            h_extended_ = h[482] != 0;
        }
        if (m.type == '5') rstrip(m.name);
        std::string prefix = field_text(h + 345, 155);
        if (!prefix.empty() && m.type != 'L' && m.type != 'K' && m.type != 'S') m.name = prefix + "/" + m.name;
        return nullptr;
    }

    // The extension blocks of an old GNU sparse member (their map entries are numbers).
    void read_sparse_blocks(bool extended) {
        unsigned char b[512];
        while (extended) {
            poll_signals();
            if (s_.read(b, 512) < 512) tar_error("unexpected end of data");
            for (int i = 0; i < 42; ++i)
                if (!field_number(b + 12 * i, 12)) tar_error("invalid header");
            extended = b[504] != 0;
        }
    }

    // The records that replace a member's fields (names, link, size), in their order.
    static void apply(const PaxRecords &records, TarMember &m) {
        for (auto &[key, value] : records.items()) {
            if (key == "path") {
                m.name = value;
                rstrip(m.name);
            } else if (key == "GNU.sparse.name") {
                m.name = value;
            } else if (key == "linkpath") {
                m.linkname = value;
            } else if (key == "size") {
                m.size = host_int(value).value_or(0);
            } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
                std::optional<int64_t> v = host_int(value);
                if (!v) tar_error("invalid header");
                m.size = *v;
            }
        }
    }

    // A sparse map that the records announce (new-style GNU sparse) makes `m` sparse; the
    // map of version 1.0 is read from the blocks before the data.
    void sparse_map(const PaxRecords &records, bool sparse_numbers, TarMember &m) {
        if (const std::string *map = records.find("GNU.sparse.map")) {
            std::string_view rest = *map;
            while (true) {
                poll_signals();
                size_t comma = std::min(rest.find(','), rest.size());
                if (!host_int(rest.substr(0, comma))) tar_error("invalid header");
                if (comma == rest.size()) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (records.find("GNU.sparse.size")) {
            if (!sparse_numbers) tar_error("invalid header");
        } else {
            const std::string *major = records.find("GNU.sparse.major"), *minor = records.find("GNU.sparse.minor");
            if (!major || *major != "1" || !minor || *minor != "0") return;
            read_sparse_map_1_0();
            m.data_at = s_.pos();
        }
        m.sparse = true;
    }

    // "count\n" then count pairs of "number\n", read block by block.
    void read_sparse_map_1_0() {
        std::string buf(512, '\0');
        buf.resize(s_.read((unsigned char *)buf.data(), 512));
        auto line = [&]() {
            size_t nl = buf.find('\n');
            if (nl == std::string::npos) tar_error("invalid header");
            std::optional<int64_t> v = host_int(std::string_view(buf).substr(0, nl), true);
            if (!v) tar_error("invalid header");
            buf.erase(0, nl + 1);
            return *v;
        };
        int64_t fields = line();
        uint64_t wanted = fields > 0 ? (uint64_t)fields * 2 : 0;
        for (uint64_t got = 0; got < wanted; ++got) {
            poll_signals();
            if (buf.find('\n') == std::string::npos) {
                size_t had = buf.size();
                buf.resize(had + 512);
                buf.resize(had + s_.read((unsigned char *)buf.data() + had, 512));
            }
            line();
        }
    }

    static void rstrip(std::string &name) {
        while (!name.empty() && name.back() == '/') name.pop_back();
    }

    GzipStream s_;
    PaxRecords global_;
    __int128 next_at_ = 0;
    bool h_extended_ = false;  // of the last old GNU sparse header
    int64_t sparse_size_ = 0;
};

// The name as the host's os.path.normpath gives it (POSIX).
std::string normpath(std::string_view path) {
    // A name of no empty, "." or ".." part is its own.
    bool plain = !path.empty();
    for (size_t i = 0; plain && i <= path.size();) {
        size_t j = std::min(path.find('/', i), path.size());
        std::string_view part = path.substr(i, j - i);
        plain = !part.empty() && part != "." && part != "..";
        i = j + 1;
    }
    if (plain) return std::string(path);
    if (path.empty()) return ".";
    // One or two leading slashes are kept, three or more are one.
    size_t lead = std::min(path.find_first_not_of('/'), path.size());
    size_t slashes = lead == 2 ? 2 : lead > 0 ? 1 : 0;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = std::min(path.find('/', i), path.size());
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part != ".." || (!slashes && parts.empty()) || (!parts.empty() && parts.back() == ".."))
            parts.push_back(part);
        else if (!parts.empty())
            parts.pop_back();
    }
    std::string out(slashes, '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

// The members walked so far, for the tar reader's hard-link lookup: the last member before
// the link whose normalised name is the link's normalised target, followed to a non-link.
// The names are indexed when a link first asks.
class TarIndex {
public:
    static constexpr size_t NONE = (size_t)-1;

    // Keeps the member's name (taken from `m`); `source`: of a hard link, where known.
    void add(TarMember &m, size_t source = NONE) {
        members_.push_back(
            {m.type, m.sparse, m.type == '1' ? m.linkname : std::string(), std::move(m.name), NONE, source});
    }
    // The member before `limit` whose data a hard link to `linkname` gives; none where a
    // linkname on the way names no member before its link (`missing`: that linkname).
    std::optional<size_t> source(size_t limit, std::string linkname, std::string &missing) {
        for (; indexed_ < members_.size(); ++indexed_) {
            auto [last, fresh] = last_.try_emplace(normpath(members_[indexed_].name), indexed_);
            members_[indexed_].earlier = fresh ? NONE : last->second;
            last->second = indexed_;
        }
        while (true) {
            poll_signals();
            auto last = last_.find(normpath(linkname));
            size_t k = last == last_.end() ? NONE : last->second;
            while (k != NONE && k >= limit) k = members_[k].earlier;
            if (k == NONE) break;
            if (members_[k].type != '1') return k;
            if (members_[k].source != NONE) return members_[k].source;
            limit = k;
            linkname = members_[k].linkname;
        }
        missing = linkname;
        return std::nullopt;
    }
    char type(size_t i) const { return members_[i].type; }
    bool sparse(size_t i) const { return members_[i].sparse; }

private:
    struct Seen {
        char type;
        bool sparse;
        std::string linkname;  // of a hard link
        std::string name;
        size_t earlier;  // the member of the same normalised name before, or NONE
        size_t source;   // of a hard link: the member it was found to give, or NONE
    };
    std::vector<Seen> members_;
    std::unordered_map<std::string, size_t> last_;  // by normalised name: the last member indexed
    size_t indexed_ = 0;
};

// Why a member is not extracted (its own data or, for a hard link, its source's), or null.
const char *unextractable(char type, bool sparse) {
    if (sparse && has_data(type)) return "is a sparse file, which is not extracted";
    if (type == '2') return "is a symbolic link, which is not extracted";
    if (type == '3' || type == '4' || type == '6') return "is a special file, which is not extracted";
    return nullptr;
}

mode_t file_mode(const TarMember &m) { return (m.mode & 0111) ? 0777 : 0666; }

nb::list tar_names(const std::string &archive) {
    std::vector<std::string> found;
    without_lock([&] {
        TarReader r(archive);
        TarMember m;
        while (r.next(m)) found.push_back(m.name);
    });
    nb::list names;
    for (auto &name : found) names.append(decoded(name));
    return names;
}

// Whether a hard link's source is a member written as a file.
bool file_source(const TarIndex &index, size_t k) {
    return index.type(k) != '5' && !unextractable(index.type(k), index.sparse(k));
}

// Every member written into `target`, in archive order (a later one of a name replacing
// the earlier); a hard link is made to the file its source was written to.
void tar_extract_all(const std::string &archive, DiskTarget &target) {
    constexpr size_t NONE = TarIndex::NONE;
    TarReader r(archive);
    TarIndex index;
    std::vector<std::string> rels;  // by member: where it was written
    std::vector<size_t> data_of;    // by member: the member whose data it wrote (NONE: a folder)
    std::unordered_map<std::string, size_t> holder;  // by file: the member whose data it holds,
    size_t held = 0;                                 // for the members before this one
    TarMember m;
    for (size_t i = 0; r.next(m); ++i) {
        if (const char *why = unextractable(m.type, m.sparse)) refuse_entry(m.name, why);
        std::string rel = clean_name(m.name);
        size_t data = i;
        if (m.type == '5') {
            target.dir(rel);
            data = NONE;
        } else if (m.type == '1') {
            std::string lost;
            std::optional<size_t> k = index.source(i, m.linkname, lost);
            if (!k) refuse_entry(m.name, "is a hard link to no entry before it");
            if (!file_source(index, *k)) refuse_entry(m.name, "is a hard link to an entry not extracted as a file");
            for (; held < i; ++held) {
                if (data_of[held] == NONE) holder.erase(rels[held]);
                else holder[rels[held]] = data_of[held];
            }
            auto file = holder.find(rels[*k]);
            if (file == holder.end() || file->second != *k)
                refuse_entry(m.name, "is a hard link to a file that a later entry replaced");
            if (rels[*k] != rel) target.link(rels[*k], rel);
            data = *k;
        } else {
            if (rel.empty()) refuse_entry(m.name, "has no file name");
            Fd out = target.create(rel, file_mode(m));
            r.copy_data(m, out.get(), target.full(rel));
        }
        rels.push_back(std::move(rel));
        data_of.push_back(data);
        index.add(m, m.type == '1' ? data : NONE);
    }
}

// One member (the last of that name, as the tar reader finds it) written into `target`;
// a hard link is written as a copy of the file it names. Returns the cleaned name.
std::string tar_extract_one(const std::string &archive, const std::string &wanted, DiskTarget &target) {
    std::string key = wanted;
    while (!key.empty() && key.back() == '/') key.pop_back();
    std::string rel;
    std::optional<size_t> last;
    TarMember member;                      // the last of the name
    bool written = false, wrote = false;  // the last / an earlier member of the name is the file at rel
    TarIndex index;
    {
        TarReader r(archive);
        TarMember m;
        for (size_t i = 0; r.next(m); ++i) {
            // Each hard link's source, found as it comes (the chains after it are then short).
            std::string lost;
            size_t source = TarIndex::NONE;
            if (m.type == '1') source = index.source(i, m.linkname, lost).value_or(TarIndex::NONE);
            if (m.name == key) {
                if (!last) rel = clean_name(key);
                last = i;
                member = m;
                written = m.type != '5' && m.type != '1' && !unextractable(m.type, m.sparse) && !rel.empty() && fits(m);
                if (written) {
                    Fd out = target.create(rel, file_mode(m));
                    r.copy_data(m, out.get(), target.full(rel));
                    wrote = true;
                }
            }
            index.add(m, source);
        }
    }
    if (!last) missing("filename %R not found", wanted);
    if (written) return rel;
    if (wrote) target.remove(rel);
    if (member.type == '5') {
        target.dir(rel);
        return rel;
    }
    size_t source = *last;
    if (member.type == '1') {
        std::string lost;
        std::optional<size_t> k = index.source(*last, member.linkname, lost);
        if (!k) missing("linkname %R not found", lost);
        if (!file_source(index, *k)) refuse_entry(member.name, "is a hard link to an entry not extracted as a file");
        source = *k;
    } else if (const char *why = unextractable(member.type, member.sparse)) {
        refuse_entry(member.name, why);
    }
    if (rel.empty()) refuse_entry(member.name, "has no file name");
    if (source == *last) tar_error("invalid header (the member's data runs into the next header)");
    // The source's data, from a second walk.
    TarReader r(archive);
    TarMember m;
    for (size_t i = 0; r.next(m); ++i) {
        if (i != source) continue;
        Fd out = target.create(rel, file_mode(m));
        r.copy_data(m, out.get(), target.full(rel));
        break;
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

void pread_exact(int fd, unsigned char *dst, size_t n, uint64_t off, const std::string &path) {
    if (read_at(fd, dst, n, off, path) != n) zip_error("File is truncated");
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
    if (read_at(zfd, lh, 30, (uint64_t)e.header, archive) != 30) zip_error("Truncated file header");
    if (std::memcmp(lh, "PK\x03\x04", 4) != 0) zip_error("Bad magic number for file header");
    std::string fname(le16(lh + 26), '\0');
    fname.resize(read_at(zfd, (unsigned char *)fname.data(), fname.size(), (uint64_t)e.header + 30, archive));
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
// bytes hold, at most the entry's size, checked against its CRC-32. `in`: a buffer of
// BUFFER bytes; `z`: a raw deflate stream, restarted here.
void zip_copy(int zfd, const std::string &archive, const ZipEntry &e, int out, const std::string &out_path,
              unsigned char *in, Inflate &z) {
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
            size_t n = (size_t)std::min<uint64_t>(total - produced, BUFFER);
            pread_exact(zfd, in, n, e.data + produced, archive);
            emit(in, n);
        }
    } else {
        if (!z.restart()) zip_error("cannot start decompression");
        z.input(in, 0);
        Sink sink = [&](const unsigned char *p, size_t n) {
            poll_signals();
            emit(p, n);
            return 0;
        };
        uint64_t consumed = 0;
        while (produced < e.size) {
            poll_signals();
            if (z.pending() == 0 && consumed < e.csize) {
                size_t n = (size_t)std::min<uint64_t>(e.csize - consumed, BUFFER);
                pread_exact(zfd, in, n, e.data + consumed, archive);
                consumed += n;
                z.input(in, n);
            }
            Inflate::Result r = z.drain(sink, e.size - produced);
            if (r == Inflate::Failed) throw Failure{Failure::Zlib, 0, z.message()};
            // The end of the stream, or of the compressed bytes: what they hold is all.
            if (r == Inflate::End || (r == Inflate::Input && consumed == e.csize)) break;
        }
    }
    if ((uint32_t)crc != e.crc) zip_error("Bad CRC-32 for file %R", e.name);
}

// Entries of an open zip reader written into `target`; returns the cleaned name of the last.
std::string zip_extract(nb::handle reader, const std::string &archive, nb::handle infos, DiskTarget &target) {
    std::vector<ZipEntry> entries;
    reported([&] { for_each(infos, [&](nb::handle info) { entries.emplace_back(info); }); });
    std::unordered_map<PyObject *, int64_t> ends = entry_ends(reader, call_method(reader, "infolist"));
    Fd zfd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!zfd) reported([&] { throw_os_error(errno, archive); });
    std::unique_ptr<unsigned char[]> in;
    std::optional<Inflate> z;
    std::string rel;
    for (ZipEntry &e : entries) {
        // A directory entry is a directory, whatever its method: its data is not read.
        if (e.dir()) {
            reported([&] { target.dir(rel = clean_name(e.name)); });
            continue;
        }
        reported([&] {
            auto end = ends.find(e.info.ptr());
            e.data = data_start(reader, zfd.get(), archive, e, end == ends.end() ? -1 : end->second);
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
                copy_reader(src, out.get(), target.full(rel));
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
            if (!in) {
                in.reset(new unsigned char[BUFFER]);
                z.emplace(Inflate::Raw, BUFFER);
            }
            Fd out = target.create(rel, 0666);
            zip_copy(zfd.get(), archive, e, out.get(), target.full(rel), in.get(), *z);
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

    DiskTarget target = reported([&] { return DiskTarget(fs_bytes(root)); });
    if (kind == ArchiveKind::Bzip2) {
        nb::str name = nb::borrow<nb::str>(archive.attr("name"));
        std::string stem = fs_bytes(name[nb::slice(nb::none(), nb::int_(-4), nb::none())]);
        std::string rel;
        Fd out = reported([&] {
            rel = clean_name(stem);
            if (rel.empty()) refuse_entry(stem, "has no file name");
            return target.create(rel, 0666);
        });
        copy_reader(reader, out.get(), target.full(rel));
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
