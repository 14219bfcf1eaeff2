// Files fetched from outside into a path, and outside commands run for their status.
#include "quorvel/fetch.hpp"

namespace quorvel {

using namespace nb::literals;

nb::object partial_name(nb::handle dst) {
    nb::object token = call_method(import_attr("os", "urandom")(16), "hex");
    return nb::str("{}.{}.partial").format(import_attr("os", "fspath")(dst), token);
}

void discard_path(nb::handle path) {
    nb::object os_path = nb::module_::import_("os.path");
    if (!truthy(os_path.attr("lexists")(path))) return;
    if (truthy(os_path.attr("isdir")(path)) && !truthy(os_path.attr("islink")(path)))
        import_attr("shutil", "rmtree")(path);
    else
        import_attr("os", "remove")(path);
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
            discard_path(partial);
        } catch (nb::python_error &) {
            // The fetch's own error is the one to report.
        }
        restore_exception(error);
        raise_current();
    }
    return true;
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

// ---------------------------------------------------------------------------
// Streamed HTTP downloads
// ---------------------------------------------------------------------------

// The body is read in pieces of this size (the server sees no difference).
static constexpr long CHUNK = 1 << 20;

// The address as it may be shown: a user name and password become "***".
nb::object shown_url(nb::handle url) {
    nb::str text = text_of(url);
    nb::object parts = import_attr("urllib.parse", "urlsplit")(text);
    nb::str netloc = nb::borrow<nb::str>(parts.attr("netloc"));
    nb::object at = call_method(netloc, "rpartition", nb::str("@"));
    if (nb::len(nb::str(nb::object(at[1]))) == 0) return text;
    nb::object replaced = parts.attr("_replace")("netloc"_a = nb::str("***@") + nb::str(nb::object(at[2])));
    return call_method(replaced, "geturl");
}

// A new file beside `dst` under a name not taken yet, open for reading and writing.
static nb::object new_partial(nb::handle dst) {
    nb::object uuid4 = import_attr("uuid", "uuid4"), open = import_attr("io", "open");
    long tries = nb::cast<long>(import_attr("tempfile", "TMP_MAX"));
    for (long i = 0; i < tries; ++i) {
        nb::object name = nb::str("{}.{}.partial").format(dst, uuid4().attr("hex"));
        try {
            return open(name, "x+b");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    nb::object error = nb::handle(PyExc_FileExistsError)(nb::int_(EEXIST), "No usable temporary file name found");
    PyErr_SetObject(PyExc_FileExistsError, error.ptr());
    raise_current();
}

// Close the file; remove it when it was not moved into place.
static void drop_partial(nb::handle file) {
    call_method(file, "close");
    nb::object name = file.attr("name");
    if (truthy(import_attr("os.path", "exists")(name))) import_attr("os", "remove")(name);
}

static void write_body(nb::handle response, nb::handle file, nb::handle dst, nb::handle hash_prefix, nb::object size,
                bool progress) {
    nb::object digest = hash_prefix.is_none() ? nb::object() : import_attr("hashlib", "sha256")();
    nb::object bar = import_attr("tqdm", "tqdm")("total"_a = size, "disable"_a = !progress, "unit"_a = "B",
                                           "unit_scale"_a = true, "unit_divisor"_a = 1024);
    nb::object write = file.attr("write"), update = bar.attr("update");
    unsigned long long written = 0;
    call_method(bar, "__enter__");
    try {
        for_each(response.attr("iter_content")("chunk_size"_a = CHUNK), [&](nb::handle chunk) {
            Py_ssize_t n = PyObject_Length(chunk.ptr());
            if (n < 0) raise_current();
            if (n == 0) return;
            write(chunk);
            if (digest.is_valid()) digest.attr("update")(chunk);
            update(nb::int_(n));
            written += (unsigned long long)n;
        });
    } catch (nb::python_error &e) {
        e.restore();
        nb::object error = fetch_exception();
        nb::object type = nb::borrow((PyObject *)Py_TYPE(error.ptr()));
        bar.attr("__exit__")(type, error, error.attr("__traceback__"));
        restore_exception(error);
        raise_current();
    }
    bar.attr("__exit__")(nb::none(), nb::none(), nb::none());
    call_method(file, "close");
    // A body shorter than announced is an interrupted transfer (a body sent with a content
    // coding has another length once decoded).
    nb::object coding = response.attr("headers").attr("get")("Content-Encoding");
    if (!size.is_none() && coding.is_none() && written != nb::cast<unsigned long long>(size)) {
        nb::object error = import_attr("requests.exceptions", "ChunkedEncodingError")(
            nb::str("Connection broken: {} of {} bytes read").format(nb::int_(written), size));
        PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
        raise_current();
    }
    if (digest.is_valid()) {
        nb::str hex = nb::borrow<nb::str>(call_method(digest, "hexdigest"));
        Py_ssize_t n = nb::len(nb::borrow<nb::str>(hash_prefix));
        nb::object head = hex[nb::slice(nb::none(), nb::int_(n), nb::none())];
        int same = PyObject_RichCompareBool(head.ptr(), hash_prefix.ptr(), Py_EQ);
        if (same < 0) raise_current();
        if (!same)
            raise(PyExc_RuntimeError, "invalid hash value (expected \"%s\", got \"%s\")",
                  nb::borrow<nb::str>(hash_prefix).c_str(), hex.c_str());
    }
    import_attr("shutil", "move")(file.attr("name"), dst);
}

void download_to(nb::handle url, nb::handle dst_given, nb::handle hash_prefix, bool progress, nb::handle timeout) {
    nb::dict headers;
    headers["User-Agent"] = "torch.hub";
    nb::object response = import_attr("requests", "get")(url, "headers"_a = headers, "stream"_a = true, "timeout"_a = timeout);
    try {
        long status = nb::cast<long>(response.attr("status_code"));
        if (status >= 400) {
            nb::object message = nb::str("{} {} for url: {}").format(status, response.attr("reason"), shown_url(url));
            nb::object error = import_attr("requests.exceptions", "HTTPError")(message, "response"_a = response);
            PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
            raise_current();
        }
        nb::object length = response.attr("headers").attr("get")("Content-Length");
        nb::object size = nb::none();
        if (!length.is_none() && truthy(length)) size = nb::int_(length);
        nb::object dst = import_attr("os.path", "expanduser")(dst_given);
        nb::object file = new_partial(dst);
        try {
            write_body(response, file, dst, hash_prefix, size, progress);
        } catch (...) {
            drop_partial(file);
            throw;
        }
        drop_partial(file);
    } catch (...) {
        call_method(response, "close");
        throw;
    }
    call_method(response, "close");
}

}  // namespace quorvel
