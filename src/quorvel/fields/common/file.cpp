// FileCard: the input that receives one uploaded file and turns it into a value: a
// workbook into a data frame, a CSV file into rows of text, a JSON file into its value,
// anything else into the upload itself.
#include <quorvel/core.hpp>
#include <quorvel/inputs.hpp>

using namespace quorvel;

namespace {

const char *const NO_IMAGES = "User ImageCard instead with preview";

// The module's globals (the module lives as long as the process).
nb::handle G;

// Accept strings of the file types (exact keys; any other type is its own accept string).
nb::dict accept_table() {
    nb::dict t;
    t["table"] = ".csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, application/vnd.ms-excel";
    t["text"] = "text/plain";
    t["pdf"] = ".pdf";
    t["audio"] = "audio/*";
    t["video"] = "video/*";
    t["image"] = "image/*";
    t["html"] = "text/html";
    t["*"] = "*";
    return t;
}

bool equals(nb::handle a, const char *text) {
    return truthy(check(PyObject_RichCompare(a.ptr(), nb::str(text).ptr(), Py_EQ)));
}

bool ends_with(nb::handle name, const char *suffix) { return truthy(call_method(name, "endswith", nb::str(suffix))); }

// state: the accept table
nb::object file_type2accept(const Call &c) {
    PyObject *found = PyDict_GetItemWithError(c.state().ptr(), c[0].ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) raise_current();
    return nb::borrow(c[0]);
}

// state: a list holding the FileCard class
nb::object init(const Call &c) {
    nb::handle self = c[0];
    nb::dict kw;
    kw["name"] = c[1];
    kw["optional"] = c[2];
    base_init(PyList_GET_ITEM(c.state().ptr(), 0), self)(**kw);
    nb::setattr(self, "file_type", call_method(c[3], "lower"));
    nb::object file_type = nb::getattr(self, "file_type");
    nb::setattr(self, "accept", call_method(self, "file_type2accept", file_type));
    if (equals(file_type, "image")) raise(PyExc_RuntimeWarning, NO_IMAGES);
    nb::setattr(self, "sx", style_or_new(c[4]));
    return nb::none();
}

// Save the upload as `file_name` in a new temporary directory of its own, read the saved
// file as UTF-8 text (a byte-order mark dropped, line ends as written) with `read`, and
// remove the directory with its content on every path.
template <typename Read>
nb::object read_saved(nb::handle upload, const char *file_name, Read read) {
    nb::object dir = G["tempfile"].attr("mkdtemp")();
    nb::object rmtree = G["shutil"].attr("rmtree");
    nb::object result;
    try {
        nb::object path = G["os"].attr("path").attr("join")(dir, file_name);
        call_method(upload, "save", path);
        nb::dict kw;
        kw["encoding"] = "utf-8-sig";
        kw["newline"] = "";
        nb::object f = G["io"].attr("open")(path, "r", **kw);
        result = closing(f, [&] {
            // Rows and JSON values are new lists and dictionaries without cycles: the
            // cycle collector would only scan them over and over while they are built.
            OutputScope scope;
            return read(f);
        });
    } catch (...) {
        nb::dict kw;
        kw["ignore_errors"] = true;
        rmtree(dir, **kw);
        throw;
    }
    rmtree(dir);
    return result;
}

nb::object parse(const Call &c) {
    nb::handle self = c[0], upload = c[1];
    if (left_out(self, upload)) return nb::none();
    nb::object file_name = nb::getattr(upload, "filename");
    if (equals(file_name, "") || file_name.is_none()) return nb::none();
    nb::object file_type = nb::getattr(self, "file_type");
    if (equals(file_type, "table")) {
        if (ends_with(file_name, ".xlsx")) {
            nb::object read_excel = nb::module_::import_("pandas").attr("read_excel");
            nb::dict kw;
            kw["engine"] = "openpyxl";
            return read_excel(upload, **kw);
        }
        if (ends_with(file_name, ".csv"))
            return read_saved(upload, "temp.csv", [](nb::handle f) {
                return check(PySequence_List(G["csv"].attr("reader")(f).ptr()));
            });
    }
    if (equals(file_type, ".json"))
        return read_saved(upload, "temp.json", [](nb::handle f) { return G["json"].attr("load")(f); });
    return nb::borrow(upload);
}

}  // namespace

QUORVEL_MODULE(file, m) {
    G = m.globals();
    G.inc_ref();
    for (const char *mod : {"csv", "io", "json", "os", "shutil", "tempfile"}) m.import_module(mod);
    // Workbooks are read through pandas, loaded at the first one: the module needs it
    // installed, not loaded.
    if (import_attr("importlib.util", "find_spec")("pandas").is_none())
        raise(PyExc_ModuleNotFoundError, "No module named 'pandas'");
    nb::object InputField = m.import("quorvel.fields.inputs.base", "InputField");

    FnDef init_def{"__init__",
                   {Param("self"), Param("name", "str"), Param("optional", "bool").def(false),
                    Param("file_type", "str").def("*"), Param("sx", "Optional[Dict[str, Any]]").def_none()},
                   init,
                   "None"};
    nb::list owner;
    init_def.state = owner;
    FnDef accept_def{"file_type2accept", {Param("ft", "str")}, file_type2accept, "str",
                     "The HTML accept string of a file type; any other type is its own accept string."};
    accept_def.state = accept_table();

    owner.append(Record(m, "FileCard")
        .bases({InputField})
        .dataclass(false)
        .method(std::move(init_def))
        .staticmethod(std::move(accept_def))
        .method(Output("FileCard").data({"name", "optional", "accept", "sx"}).generate(
            "The card output: the name, the optional flag, the accept string and the style."))
        .method({"parse", {Param("self"), Param("data", "Any")}, parse, "Any",
                 "The value of an upload: a data frame, rows of a CSV file, a JSON value or the upload itself."})
        .method(repr_format_of("FileCard(%s)", "name"))
        .build());
}
