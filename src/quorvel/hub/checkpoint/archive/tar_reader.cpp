// The tar walk: the members of a gzip-compressed tar, one after another.
//
// The members are read as the host's tar reader reads them, header by header: the same
// numbers (octal text as its int() takes it, base-256), the same sizes skipped for the
// same member types, extended headers applied in the same order, the same end of the
// archive. Numbers from the archive are kept within 64 bits (a larger one as the largest:
// it lies beyond the end of any stream all the same) and offsets are reckoned in 128.
#include "archive.hpp"

#include <quorvel/inflate.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::archive_module {

namespace {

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
    if (error.is_valid()) python_failure(std::move(error));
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

// `size` rounded up to whole blocks, as the tar reader rounds (a negative size too).
__int128 blocks_of(int64_t size) {
    return size >= 0 ? ((__int128)size + 511) / 512 * 512 : -((-(__int128)size) / 512 * 512);
}

[[noreturn]] void offset_error() { throw Failure{Failure::Value, "cannot fit 'int' into an offset-sized integer"}; }

}  // namespace

// The walk itself: the stream, the global records and where the next header is.
class TarReader::Walk {
public:
    explicit Walk(const std::string &archive) : s_(archive) {}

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

TarReader::TarReader(const std::string &archive) : walk_(std::make_unique<Walk>(archive)) {}
TarReader::~TarReader() = default;
bool TarReader::next(TarMember &m) { return walk_->next(m); }
void TarReader::copy_data(const TarMember &m, int fd, const std::string &path) { walk_->copy_data(m, fd, path); }

}  // namespace quorvel::archive_module
