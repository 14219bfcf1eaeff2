// Zip entries unpacked into files.
//
// The zip reader reads the central directory; each entry's local header is then checked
// here as the reader checks it before it reads the data (and the entries' bounds as its
// newer versions check them), and the data of stored and deflated entries is unpacked
// here as the reader would give it: at most the entry's size, checked against its CRC-32.
#include "archive.hpp"

#include <quorvel/inflate.hpp>

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvel::archive_module {

namespace {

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
        name = fs_encode(info.attr("filename"));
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
            if (r == Inflate::Failed) throw Failure{Failure::Zlib, z.message()};
            // The end of the stream, or of the compressed bytes: what they hold is all.
            if (r == Inflate::End || (r == Inflate::Input && consumed == e.csize)) break;
        }
    }
    if ((uint32_t)crc != e.crc) zip_error("Bad CRC-32 for file %R", e.name);
}

}  // namespace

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
                rel = clean_file_name(e.name);
                return target.create(rel, 0666);
            });
            nb::object src = call_method(reader, "open", e.info);
            closing(src, [&] { copy_reader(src, out.get(), target.full(rel)); });
            continue;
        }
        without_lock([&] {
            rel = clean_file_name(e.name);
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

}  // namespace quorvel::archive_module
