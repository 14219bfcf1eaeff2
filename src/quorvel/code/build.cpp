// The build command: every page's root card output, exported to one JSON file.
//
// The whole JSON text is rendered before the output file is opened, so an error while
// loading, generating or encoding leaves an earlier file of that name as it was.
#include <quorvel/core.hpp>
#include <quorvel/loading.hpp>

#include <charconv>
#include <string>
#include <vector>

using namespace quorvel;

namespace {

// JSON text in the layout of the host's JSON writer with an indent of 2 and non-ASCII
// characters written as they are. Records (dataclass instances) are written in their
// dictionary form; any other value that is not JSON is a TypeError.
class JsonWriter {
public:
    // Grows as values are written. After an exception it holds a partial text, which handle_build
    // never reaches because the exception leaves it first.
    std::string out;

    // Writes one value, with level as the depth of the container it sits in. The True and False
    // tests must come before the integer test: bool is a subclass of int, so True would otherwise
    // come out as 1.
    void value(PyObject *v, int level) {
        if (v == Py_None) return raw("null");
        if (v == Py_True) return raw("true");
        if (v == Py_False) return raw("false");
        if (PyUnicode_Check(v)) return string(v);
        if (PyLong_Check(v)) return integer(v);
        if (PyFloat_Check(v)) return real(v);
        if (PyList_Check(v) || PyTuple_Check(v)) return array(v, level);
        if (PyDict_Check(v)) return object(v, level);
        nb::object form = record_form(v);
        // The guard holds the record itself, not its form, because to_dict may build a new
        // dictionary each time and a loop through the record would then go unnoticed. The form is
        // written at the same level, as if it stood in the record's place.
        Nested guard(*this, v);
        value(form.ptr(), level);
    }

private:
    // Borrowed pointers, outermost first. Only the chain from the root to the current value is
    // here, so one list used twice side by side is fine, while a list that contains itself is an
    // error.
    std::vector<PyObject *> open_;  // the containers being written (circular references)

    // Marks a container as open for the length of a scope. Both checks throw before the push, and
    // a constructor that throws gets no destructor call, so the pop and the leave match completed
    // entries.
    struct Nested {
        JsonWriter &w;
        Nested(JsonWriter &w, PyObject *v) : w(w) {
            for (PyObject *o : w.open_)
                if (o == v) raise(PyExc_ValueError, "Circular reference detected");
            // Very deep nesting becomes a RecursionError here instead of exhausting the C stack.
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_current();
            w.open_.push_back(v);
        }
        ~Nested() {
            w.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
    };

    void raw(const char *s) { out += s; }

    void newline(int level) {
        out += '\n';
        out.append((size_t)level * 2, ' ');
    }

    // Copies stretches that need no escape in one go: for a"b, the quote flushes a, adds the
    // escaped quote and restarts the run at b, which the append after the loop writes.
    void string(PyObject *s) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(s, &n);
        // Fails for text with no UTF-8 form, such as a lone surrogate.
        if (!p) raise_current();
        static const char hex[] = "0123456789abcdef";
        out += '"';
        const char *run = p;
        for (const char *e = p + n; p < e; ++p) {
            unsigned char ch = (unsigned char)*p;
            // Bytes of multi-byte characters are 0x80 or above and pass through untouched, which
            // keeps non-ASCII text readable.
            if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
            out.append(run, p - run);
            run = p + 1;
            switch (ch) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    out += "\\u00";
                    out += hex[ch >> 4];
                    out += hex[ch & 15];
            }
        }
        out.append(run, p - run);
        out += '"';
    }

    void integer(PyObject *v) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        // -1 is also a valid result, so only a pending exception tells an error apart.
        if (x == -1 && PyErr_Occurred()) raise_current();
        if (!overflow) {
            // The longest long long, -9223372036854775808, takes 20 characters, so to_chars cannot
            // run out of room.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, r.ptr - buf);
            return;
        }
        // Reached beyond 64 bits, for example at 9223372036854775808. Calling int's own repr skips
        // an override in a subclass, so the digits are written there too.
        nb::object text = check(PyLong_Type.tp_repr(v));
        append_text(text.ptr());
    }

    void real(PyObject *v) {
        double x = PyFloat_AS_DOUBLE(v);
        // NaN is the one value unequal to itself. These three have no finite decimal form and are
        // written as the names Python's json module uses.
        if (x != x) return raw("NaN");
        if (x == Py_HUGE_VAL) return raw("Infinity");
        if (x == -Py_HUGE_VAL) return raw("-Infinity");
        // Mode 'r' gives the shortest text that reads back as the same double, and the flag keeps
        // whole numbers recognisable as floats: 1.0 stays "1.0", not "1".
        char *text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) raise_current();
        out += text;
        PyMem_Free(text);
    }

    void append_text(PyObject *s) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) raise_current();
        out.append(p, n);
    }

    void array(PyObject *v, int level) {
        nb::object seq = check(PySequence_Fast(v, "expected a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n == 0) return raw("[]");
        Nested guard(*this, v);
        out += '[';
        // The size is read again on each pass and the item is held, because writing an item can
        // run a record's to_dict, and that Python code could change the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            if (i) out += ',';
            newline(level + 1);
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            value(item.ptr(), level + 1);
        }
        newline(level);
        out += ']';
    }

    // JSON names must be strings, so other permitted keys are written as quoted text: 1 becomes
    // "1" and None becomes "null". The bool tests precede the integer test for the same reason as
    // in value. Equal names are not merged, so the keys 1 and "1" give two members.
    void key(PyObject *k) {
        if (PyUnicode_Check(k)) return string(k);
        out += '"';
        if (PyFloat_Check(k))
            real(k);
        else if (k == Py_True)
            raw("true");
        else if (k == Py_False)
            raw("false");
        else if (k == Py_None)
            raw("null");
        else if (PyLong_Check(k))
            integer(k);
        else
            raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
        out += '"';
    }

    void member(PyObject *k, PyObject *v, bool first, int level) {
        if (!first) out += ',';
        newline(level + 1);
        key(k);
        out += ": ";
        value(v, level + 1);
    }

    void object(PyObject *v, int level) {
        if (PyDict_GET_SIZE(v) == 0) return raw("{}");
        Nested guard(*this, v);
        out += '{';
        bool first = true;
        // A plain dictionary is walked directly; a subclass goes through its items(), so an
        // overridden order or content is respected.
        if (PyDict_CheckExact(v)) {
            Py_ssize_t pos = 0;
            PyObject *k, *item;
            while (PyDict_Next(v, &pos, &k, &item)) {
                // PyDict_Next lends its references, so both are held while the member is written.
                nb::object kk = nb::borrow(k), vv = nb::borrow(item);
                member(kk.ptr(), vv.ptr(), first, level);
                first = false;
            }
        } else {
            nb::object items = check(PyMapping_Items(v));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                // Checked because an overridden items() can return anything, and the tuple macros
                // below do no checking.
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                    raise(PyExc_ValueError, "items must return 2-tuples");
                member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), first, level);
                first = false;
            }
        }
        newline(level);
        out += '}';
    }

    // The dictionary form of a record (its own to_dict, else the record conversion).
    static nb::object record_form(PyObject *v) {
        // The field marker is looked up on the type, so an attribute set on a single instance does
        // not make it a record; classes themselves are refused.
        if (!PyType_Check(v) && PyObject_HasAttrString((PyObject *)Py_TYPE(v), "__dataclass_fields__")) {
            nb::object own = get_optional_attr(v, "to_dict");
            return own.is_valid() ? own() : to_dict(v);
        }
        raise(PyExc_TypeError, "Object of type %.200s is not JSON serializable", Py_TYPE(v)->tp_name);
    }
};

// Write the UTF-8 text to `path` as the default text encoding of the process gives it;
// the text is encoded before the file is opened.
void write_file(nb::handle path, const std::string &text) {
    nb::object io = nb::module_::import_("io");
    // A throwaway text wrapper reports the encoding that Python would choose for a text file
    // opened without one.
    nb::object encoding = io.attr("TextIOWrapper")(io.attr("BytesIO")()).attr("encoding");
    // The codec lookup turns spellings such as "UTF8" into "utf-8". The direct path also needs
    // "\n" line ends, since otherwise the breaks have to be translated.
    bool utf8 = nb::str("utf-8").equal(import_attr("codecs", "lookup")(encoding).attr("name")) &&
                nb::str("\n").equal(import_attr("os", "linesep"));
    nb::object data;
    if (utf8) {
        // A read-only view without a copy; it points into text, which must outlive the write.
        data = check(PyMemoryView_FromMemory(const_cast<char *>(text.data()), (Py_ssize_t)text.size(), PyBUF_READ));
    } else {
        nb::object decoded = check(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), nullptr));
        // Does what text mode would do on writing. Line breaks inside JSON strings are already
        // escaped, so this touches just the layout.
        decoded = decoded.attr("replace")("\n", import_attr("os", "linesep"));
        data = decoded.attr("encode")(encoding);
    }
    // Opening with "wb" empties an existing file, so the bytes must be ready by now; a character
    // the encoding lacks has already raised above.
    nb::object f = io.attr("open")(path, "wb");
    closing(f, [&] { call_method(f, "write", data); });
}

// Collects the generated output by page key, in the order pages yields them, then encodes, writes
// and reports. A page whose fields are missing or None gets a warning and is left out, without
// failing the build.
nb::object handle_build(const Call &c) {
    nb::handle args = c[0];
    nb::object app = load_attribute(args.attr("web"), true);
    nb::dict result;
    nb::object items = nb::object(app.attr("pages")).attr("items")();
    for (nb::handle pair : items) {
        nb::object key = pair[0], page = pair[1];
        nb::object fields = get_optional_attr(page, "fields");
        if (!fields.is_valid() || fields.is_none()) {
            nb::print(nb::str("Warning: Page '") + text_of(key) + nb::str("' has no fields, skipping"));
            continue;
        }
        result[key] = generate_child(fields);
    }
    JsonWriter json;
    json.value(result.ptr(), 0);
    nb::object output = args.attr("output");
    write_file(output, json.out);
    // Counts exported pages, not skipped ones: three pages with one skipped print "(2 pages)".
    nb::print(nb::str("Build complete: {} ({} pages)").format(output, nb::len(result)));
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(build, m) {
    for (const char *mod : {"argparse", "importlib", "json", "os", "sys"}) m.import_module(mod);
    m.function({"handle_build", {Param("args", "argparse.Namespace")}, handle_build, "None",
                "Export the output of every page's root card of the application that args.web names to "
                "the JSON file args.output."});
}
