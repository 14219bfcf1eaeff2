// Files fetched from outside into a path, and outside commands run for their status.
#include "quorvel/fetch.hpp"

namespace quorvel {

using namespace nb::literals;

nb::object partial_name(nb::handle dst) {
    nb::object token = call_method(import_attr("os", "urandom")(16), "hex");
    return nb::str("{}.{}.partial").format(import_attr("os", "fsdecode")(dst), token);
}

void discard_path(nb::handle path) {
    nb::object os_path = nb::module_::import_("os.path");
    if (!truthy(os_path.attr("lexists")(path))) return;
    if (truthy(os_path.attr("isdir")(path)) && !truthy(os_path.attr("islink")(path)))
        import_attr("shutil", "rmtree")(path);
    else
        import_attr("os", "remove")(path);
}

// Remove what a failed fetch left: the temporary name and whatever a client made beside
// it under a longer name of the same beginning (gdown keeps the bytes it received as
// "<name>XXXXXXXX.part", which no later fetch can take up, the name being drawn anew).
static void discard_fetch(nb::handle partial) {
    discard_path(partial);
    nb::object os_path = nb::module_::import_("os.path");
    nb::str base = nb::borrow<nb::str>(os_path.attr("basename")(partial));
    nb::object folder = os_path.attr("dirname")(partial);
    nb::object entries = import_attr("os", "scandir")(truthy(folder) ? folder : nb::object(nb::str(".")));
    closing(entries, [&] {
        for_each(entries, [&](nb::handle entry) {
            nb::object name = entry.attr("name");
            if (truthy(call_method(name, "startswith", base)) && !name.equal(base)) discard_path(entry.attr("path"));
        });
    });
}

bool fetch_into(nb::handle dst, const std::function<void(nb::handle)> &fetch) {
    nb::object partial = partial_name(dst);
    try {
        fetch(partial);
        if (!truthy(import_attr("os.path", "lexists")(partial))) return false;
        import_attr("os", "replace")(partial, dst);
    } catch (nb::python_error &e) {
        e.restore();
        nb::object error = fetch_exception();
        try {
            discard_fetch(partial);
        } catch (nb::python_error &) {
            // The fetch's own error is the one to report.
        }
        restore_exception(error);
        raise_current();
    }
    return true;
}

nb::object path_argument(nb::handle path) {
    nb::str text = nb::borrow<nb::str>(import_attr("os", "fsdecode")(path));
    if (truthy(call_method(text, "startswith", nb::str("-")))) return nb::str("./") + text;
    return text;
}

static nb::object start(nb::handle argv, nb::dict &kwargs, int &status) {
    try {
        nb::object result = check(PyObject_Call(import_attr("subprocess", "run").ptr(),
                                                nb::make_tuple(argv).ptr(), kwargs.ptr()));
        status = nb::cast<int>(result.attr("returncode"));
        return result;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        status = -1;
        return nb::none();
    }
}

int run_command(nb::handle argv, nb::handle input) {
    nb::dict kwargs;
    if (input.is_valid()) {
        kwargs["input"] = input;
        kwargs["text"] = true;
    }
    int status;
    start(argv, kwargs, status);
    return status;
}

nb::object run_captured(nb::handle argv, int &status) {
    nb::dict kwargs;
    kwargs["stdout"] = import_attr("subprocess", "PIPE");
    nb::object result = start(argv, kwargs, status);
    return result.is_none() ? result : nb::object(result.attr("stdout"));
}

}  // namespace quorvel
