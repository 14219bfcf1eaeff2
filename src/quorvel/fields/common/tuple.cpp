// TupleCard: an input that asks for a fixed number of typed values, submitted as one
// text with a value per line, and gives them back as a tuple.
#include <quorvel/core.hpp>
#include <quorvel/inputs.hpp>

using namespace quorvel;

// Turns one submitted text into a tuple by pairing its lines with a list of callables, one per
// line. The constructor stores the callables in `types`; generate sends their count and names to
// the frontend, and parse later applies the same callables in the same order. With types [int,
// str], the text "3\nred" becomes (3, "red"). A differing number of lines and types raises a
// RuntimeError with this message.
static const char *const MISMATCH = "Input tuple didn't match frontend";

// state: a list holding the TupleCard class
static nb::object init(const Call &c) {
    nb::handle self = c[0];
    nb::dict kw;
    kw["optional"] = c[3];
    // The name goes to the base by position and `optional` by keyword; `types` and `sx` are kept
    // by this class alone.
    base_init(PyList_GET_ITEM(c.state().ptr(), 0), self)(c[1], **kw);
    nb::setattr(self, "types", c[2]);
    nb::setattr(self, "sx", style_or_new(c[4]));
    return nb::none();
}

static nb::object generate(const Call &c) {
    nb::handle self = c[0];
    nb::object types = nb::getattr(self, "types");
    nb::dict data;
    data["name"] = nb::getattr(self, "name");
    Py_ssize_t n = PyObject_Size(types.ptr());
    // A negative size means that Python has already set an error, for instance when `types` has no
    // length; it is passed on as it is.
    if (n < 0) raise_current();
    data["length"] = nb::int_(n);
    nb::list names;
    // Each entry needs a `__name__`. Classes and plain functions have one, but a functools.partial
    // object does not and raises an AttributeError here.
    for_each(types, [&](nb::handle t) { names.append(nb::getattr(t, "__name__")); });
    data["types"] = names;
    data["optional"] = nb::getattr(self, "optional");
    data["sx"] = nb::getattr(self, "sx");
    nb::dict out;
    out["card"] = "TupleCard";
    out["data"] = data;
    return out;
}

static nb::object parse(const Call &c) {
    nb::handle self = c[0], value = c[1];
    if (left_out(self, value)) return nb::none();
    // Splitting keeps empty lines: "1\n2\n" gives three pieces, so a trailing newline counts as
    // one more value and fails the count check for two types.
    nb::object lines = call_method(value, "split", nb::str("\n"));
    nb::object types = nb::getattr(self, "types");
    Py_ssize_t n = PyObject_Size(types.ptr()), m = PyObject_Size(lines.ptr());
    if (n < 0 || m < 0) raise_current();
    if (n != m) raise(PyExc_RuntimeError, MISMATCH);
    nb::str cr("\r"), nothing("");
    nb::list out;
    nb::object line_iter = check(PyObject_GetIter(lines.ptr()));
    for_each(types, [&](nb::handle type) {
        PyObject *line = PyIter_Next(line_iter.ptr());
        // PyIter_Next returns null both at the end and on an error, so the error state has to be
        // tested first. Running out is still possible after the count check if a callable
        // lengthens `types` while it runs.
        if (!line) {
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_RuntimeError, MISMATCH);
        }
        // A text with "\r\n" line ends leaves a "\r" on its lines after the split. Without this
        // step a `str` entry would return "red\r" instead of "red".
        nb::object text = call_method(nb::steal(line), "replace", cr, nothing);
        out.append(check(PyObject_CallOneArg(type.ptr(), text.ptr())));
    });
    return nb::tuple(out);
}

QUORVEL_MODULE(tuple, m) {
    nb::object InputField = m.import("quorvel.fields.inputs.base", "InputField");
    FnDef init_def{"__init__",
                   {Param("self"), Param("name", "str"), Param("types", "List[Callable[[str], Any]]"),
                    Param("optional", "bool").def(false), Param("sx", "Optional[Dict[str, Any]]").def_none()},
                   init,
                   "None"};
    nb::list owner;
    // The state is set before the definition is moved into the record; the list is filled once the
    // class exists, and init reads its first element.
    init_def.state = owner;
    owner.append(Record(m, "TupleCard")
        .bases({InputField})
        .dataclass(false)
        .method(std::move(init_def))
        .method({"generate", {Param("self")}, generate, "Dict[str, Any]",
                 "The card output: the name, how many values and of which types, the optional flag and the style."})
        .method({"parse", {Param("self"), Param("data", "Any")}, parse, "Optional[Tuple[Any, ...]]",
                 "The values of the submitted lines, each converted by its type."})
        .build());
}
