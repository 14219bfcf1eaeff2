// What the sources of quorvel.hub.checkpoint.archive share: the work done without the
// interpreter lock and its errors (work.cpp), entry names (entries.cpp), the tar walk
// (tar_reader.cpp) and what the member API in archive.cpp calls: tar extraction
// (tar_extract.cpp) and zip extraction (zip.cpp).
#pragma once
#include <quorvel/core.hpp>
#include <quorvel/disk.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::archive_module {

// Bytes read, inflated and written at a time.
inline constexpr size_t BUFFER = 1 << 20;

// ---------------------------------------------------------------------------
// Work without the interpreter lock, and its errors (work.cpp)
// ---------------------------------------------------------------------------

// Extraction runs without the interpreter lock: its failures are C++ exceptions (these,
// and the core's OsError), made Python errors once the lock is held again. A message that
// shows a name holds one %R (`format`), filled with the name (`text`, as the file system
// spells it) made text again.
struct Failure {
    enum Kind { Entry, Missing, TarRead, BadZip, Zlib, Value, Python } kind;
    std::string text;  // the entry name (Entry), the name shown by `format`, or the message
    const char *why = "";
    nb::object error;              // Python: the error raised meanwhile (taken with the lock held)
    const char *format = nullptr;  // a message showing `text` with %R
};

// ValueError: "Archive entry %R <why>".
[[noreturn]] void refuse_entry(std::string_view name, const char *why);
// KeyError: `format` shows `name` with %R.
[[noreturn]] void missing(const char *format, std::string_view name);
// tarfile.ReadError.
[[noreturn]] void tar_error(const std::string &message);
// zipfile.BadZipFile, with a message or one that shows `name` with %R.
[[noreturn]] void zip_error(const std::string &message);
[[noreturn]] void zip_error(const char *format, std::string_view name);
// The error that Python code raised meanwhile, taken with the lock held.
[[noreturn]] void python_failure(nb::object error);

// The failure as a Python error (with the lock held).
[[noreturn]] void raise_failure(const Failure &f);

// Called as work goes on without the lock: every so often the lock is taken to run the
// host's signal handlers, so that Ctrl-C interrupts a long extraction; the error a
// handler raises ends the work.
void poll_signals();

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
// Entry names and their files (entries.cpp)
// ---------------------------------------------------------------------------

// The parts of an entry name joined by "/": empty and "." parts dropped, ".." refused.
std::string clean_name(std::string_view name);
// The same for an entry written as a file: a name of no parts is refused.
std::string clean_file_name(std::string_view name);
// Copy a readable Python file object into `fd` (with the lock held; written without it).
void copy_reader(nb::handle reader, int fd, const std::string &path);

// ---------------------------------------------------------------------------
// The tar walk (tar_reader.cpp)
// ---------------------------------------------------------------------------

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
inline bool fits(const TarMember &m) { return m.next_at >= (__int128)m.data_at + std::max<int64_t>(m.size, 0); }

// Whether a member of this type has data blocks: files and types unknown to the reader.
inline bool has_data(char t) { return !(t >= '1' && t <= '6'); }

// The members of a gzip-compressed tar, one after another, read as the host's tar reader
// reads them (without the interpreter lock, polling for signals).
class TarReader {
public:
    explicit TarReader(const std::string &archive);
    ~TarReader();
    // The next member, its data next in the stream; false at the end of the archive.
    bool next(TarMember &m);
    // The data of the member `next` gave last, into `fd`.
    void copy_data(const TarMember &m, int fd, const std::string &path);

private:
    class Walk;
    std::unique_ptr<Walk> walk_;
};

// ---------------------------------------------------------------------------
// Extraction (tar_extract.cpp, zip.cpp)
// ---------------------------------------------------------------------------

// The names of the members of a gzip-compressed tar, as the tar reader lists them.
nb::list tar_names(const std::string &archive);
// Every member written into `target`, in archive order (without the lock).
void tar_extract_all(const std::string &archive, DiskTarget &target);
// One member (the last of that name) written into `target`; its cleaned name (without the lock).
std::string tar_extract_one(const std::string &archive, const std::string &wanted, DiskTarget &target);

// Entries (`infos`) of an open zip reader written into `target`; returns the cleaned name
// of the last (with the lock held; the bytes are unpacked without it).
std::string zip_extract(nb::handle reader, const std::string &archive, nb::handle infos, DiskTarget &target);

}  // namespace quorvel::archive_module
