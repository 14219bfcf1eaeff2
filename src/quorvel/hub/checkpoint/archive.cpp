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
// is the one the entry was written to. This source holds the member; the unpacking is
// in archive/ (tar_reader.cpp, tar_extract.cpp, zip.cpp), over the core's inflate loop
// and disk target.
#include "archive/archive.hpp"

using namespace quorvel;
using namespace quorvel::archive_module;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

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
            return closing(handle, [&] { return call_method(handle, "namelist"); });
        }
        case ArchiveKind::TarGz:
        default: {
            // The opener is called as for any listing (its errors are the reader's), then
            // the members are read by name here.
            nb::object handle = self.attr("ArchiveFile")(text_of(archive));
            call_method(handle, "close");
            return tar_names(fs_encode(archive));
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

    DiskTarget target = reported([&] { return DiskTarget(fs_encode(root)); });
    if (kind == ArchiveKind::Bzip2) {
        nb::str name = nb::borrow<nb::str>(archive.attr("name"));
        std::string stem = fs_encode(name[nb::slice(nb::none(), nb::int_(-4), nb::none())]);
        std::string rel;
        Fd out = reported([&] {
            rel = clean_file_name(stem);
            return target.create(rel, 0666);
        });
        copy_reader(reader, out.get(), target.full(rel));
        return all ? Path(root) : Path(root).attr("__truediv__")(fs_decode(rel));
    }
    std::string archive_bytes = fs_encode(archive);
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
            std::string wanted = fs_encode(name);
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
    return Path(root).attr("__truediv__")(fs_decode(rel));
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
