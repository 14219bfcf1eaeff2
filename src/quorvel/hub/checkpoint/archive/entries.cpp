// Entry names taken apart into the names written below the extraction directory, and
// entries copied from a Python reader into their files.
#include "archive.hpp"

namespace quorvel::archive_module {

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

std::string clean_file_name(std::string_view name) {
    std::string rel = clean_name(name);
    if (rel.empty()) refuse_entry(name, "has no file name");
    return rel;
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

}  // namespace quorvel::archive_module
