// Streamed HTTP downloads into a file: requests for the request, the body received
// straight into our buffers and written and hashed on helper threads.
#include "quorvel/download.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel {

using namespace nb::literals;

namespace {

// The body is received in pieces of this size (the server sees no difference).
constexpr size_t PIECE = 1 << 20;

[[noreturn]] void raise_error(const char *module, const char *type, nb::handle message) {
    nb::object error = import_attr(module, type)(message);
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    raise_current();
}

// SHA-256 through OpenSSL (no interpreter lock needed).
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) raise(PyExc_RuntimeError, "SHA-256 unavailable");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const unsigned char *p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (unsigned int i = 0; i < n; ++i) {
            s += digits[out[i] >> 4];
            s += digits[out[i] & 15];
        }
        return s;
    }

private:
    EVP_MD_CTX *ctx_;
};

// Pieces received on the calling thread and handed to workers (writing, hashing), each on
// a thread of its own; a buffer is filled again once every worker is done with it. The
// workers never touch Python objects.
class Pipeline {
public:
    static constexpr size_t SLOTS = 4;
    using Work = std::function<int(const unsigned char *, size_t)>;  // 0, or an errno

    // Made and destroyed with the interpreter lock held.
    explicit Pipeline(std::vector<Work> works) : works_(std::move(works)) {
        for (size_t i = 0; i < SLOTS; ++i) {
            buffers_[i] = check(PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t)PIECE));
            data_[i] = (unsigned char *)PyByteArray_AS_STRING(buffers_[i].ptr());
        }
        done_.assign(works_.size(), 0);
        try {
            for (size_t w = 0; w < works_.size(); ++w) threads_.emplace_back([this, w] { run(w); });
        } catch (std::system_error &e) {
            stop();
            raise(PyExc_RuntimeError, "Cannot start a download thread: %s", e.what());
        }
    }
    ~Pipeline() { stop(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The buffer for piece `i` (waits, without the interpreter lock, until it is free);
    // null when a worker failed.
    unsigned char *slot(size_t i) {
        nb::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return error_ || least_done() + SLOTS > i; });
        return error_ ? nullptr : data_[i % SLOTS];
    }
    // The buffer of slot `i` as a Python object (a bytearray of PIECE bytes).
    nb::handle buffer(size_t i) const { return buffers_[i % SLOTS]; }
    void hand(size_t i, size_t n) {
        {
            std::lock_guard<std::mutex> lock(m_);
            sizes_[i % SLOTS] = n;
            produced_ = i + 1;
        }
        cv_.notify_all();
    }
    // Let the workers finish what was handed and end; the errno of a failed worker, or 0.
    int stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (!threads_.empty()) {
            nb::gil_scoped_release release;
            for (auto &t : threads_) t.join();
            threads_.clear();
        }
        return error_;
    }
    int error() {
        std::lock_guard<std::mutex> lock(m_);
        return error_;
    }

private:
    size_t least_done() const {
        size_t least = produced_;
        for (size_t d : done_) least = std::min(least, d);
        return least;
    }
    void run(size_t w) {
        for (size_t next = 0;; ++next) {
            size_t n;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return produced_ > next || stopping_ || error_; });
                if (error_ || produced_ <= next) return;
                n = sizes_[next % SLOTS];
            }
            int err = works_[w](data_[next % SLOTS], n);
            {
                std::lock_guard<std::mutex> lock(m_);
                done_[w] = next + 1;
                if (err && !error_) error_ = err;
            }
            cv_.notify_all();
        }
    }

    std::vector<Work> works_;
    // Python objects, so that a view of one that outlives the download (a traceback keeps
    // the reader's views of the piece it was filling) never points into freed memory.
    nb::object buffers_[SLOTS];
    unsigned char *data_[SLOTS] = {};
    size_t sizes_[SLOTS] = {};
    size_t produced_ = 0;
    std::vector<size_t> done_;
    bool stopping_ = false;
    int error_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
};

int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

[[noreturn]] void raise_write_error(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    raise_current();
}

// A failure of the connection while the body is read, as requests reports it.
[[noreturn]] void raise_read_error(nb::python_error &e) {
    nb::object IncompleteRead = import_attr("http.client", "IncompleteRead");
    bool cut = e.matches(IncompleteRead);
    bool connection = e.matches(PyExc_OSError) || e.matches(import_attr("http.client", "HTTPException"));
    if (!cut && !connection) throw;
    e.restore();
    nb::object cause = fetch_exception();
    nb::object error = import_attr("requests.exceptions", cut ? "ChunkedEncodingError" : "ConnectionError")(
        nb::str("Connection broken: {!r}").format(cause));
    PyException_SetCause(error.ptr(), cause.release().ptr());
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    raise_current();
}

// Let the buffer go (a view the reader made of it may live on in a traceback: it keeps
// the buffer, and this view's release then has nothing to add).
void release_view(nb::handle view) {
    PyObject *r = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// The body read straight from the connection's reader (nothing to decode). Returns the
// bytes read.
unsigned long long stream_direct(nb::handle reader, nb::handle file, Sha256 *digest, nb::handle update) {
    int fd = nb::cast<int>(call_method(file, "fileno"));
    nb::object name = file.attr("name"), readinto = reader.attr("readinto");
    std::vector<Pipeline::Work> works;
    works.push_back([fd](const unsigned char *p, size_t n) { return write_all(fd, p, n); });
    if (digest) works.push_back([digest](const unsigned char *p, size_t n) {
        digest->update(p, n);
        return 0;
    });
    Pipeline pipeline(std::move(works));
    unsigned long long total = 0;
    for (size_t i = 0;; ++i) {
        if (!pipeline.slot(i)) break;
        nb::object view = check(PyMemoryView_FromObject(pipeline.buffer(i).ptr()));
        size_t n;
        try {
            n = nb::cast<size_t>(readinto(view));
        } catch (nb::python_error &e) {
            release_view(view);
            pipeline.stop();
            raise_read_error(e);
        }
        release_view(view);
        if (n == 0) break;
        pipeline.hand(i, n);
        update(nb::int_(n));
        total += n;
    }
    if (int err = pipeline.stop()) raise_write_error(err, name);
    return total;
}

// The body through requests' own reader, which undoes a content coding.
unsigned long long stream_decoded(nb::handle response, nb::handle file, Sha256 *digest, nb::handle update) {
    nb::object write = file.attr("write");
    unsigned long long total = 0;
    for_each(response.attr("iter_content")("chunk_size"_a = PIECE), [&](nb::handle chunk) {
        char *p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &p, &n) < 0) raise_current();
        if (n == 0) return;
        write(chunk);
        if (digest) digest->update((const unsigned char *)p, (size_t)n);
        update(nb::int_(n));
        total += (unsigned long long)n;
    });
    return total;
}

// The connection's own reader when the body can be taken from it as sent, else invalid.
nb::object direct_reader(nb::handle response) {
    nb::object coding = response.attr("headers").attr("get")("Content-Encoding");
    if (!coding.is_none() && !nb::str(call_method(coding, "lower")).equal(nb::str("identity"))) return nb::object();
    nb::object raw = get_optional_attr(response, "raw");
    if (!raw.is_valid()) return nb::object();
    nb::object fp = get_optional_attr(raw, "_fp");
    if (!fp.is_valid() || fp.is_none() || !nb::hasattr(fp, "readinto")) return nb::object();
    return fp;
}

// A new file beside `dst` under a name not taken yet, open for reading and writing.
nb::object new_partial(nb::handle dst) {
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
void drop_partial(nb::handle file) {
    call_method(file, "close");
    nb::object name = file.attr("name");
    if (truthy(import_attr("os.path", "exists")(name))) import_attr("os", "remove")(name);
}

void write_body(nb::handle response, nb::handle file, nb::handle dst, nb::handle hash_prefix, nb::handle size,
                bool progress) {
    std::optional<Sha256> digest;
    if (!hash_prefix.is_none()) digest.emplace();
    nb::object bar = import_attr("tqdm", "tqdm")("total"_a = size, "disable"_a = !progress, "unit"_a = "B",
                                                 "unit_scale"_a = true, "unit_divisor"_a = 1024);
    nb::object update = bar.attr("update");
    nb::object reader = direct_reader(response);
    Sha256 *d = digest ? &*digest : nullptr;
    unsigned long long written = 0;
    call_method(bar, "__enter__");
    try {
        written = reader.is_valid() ? stream_direct(reader, file, d, update) : stream_decoded(response, file, d, update);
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
    // A body shorter than announced is an interrupted transfer (one sent with a content
    // coding has another length once decoded).
    if (!size.is_none() && reader.is_valid() && written != nb::cast<unsigned long long>(size))
        raise_error("requests.exceptions", "ChunkedEncodingError",
                    nb::str("Connection broken: {} of {} bytes read").format(nb::int_(written), size));
    if (digest) {
        std::string hex_text = digest->hex();
        nb::str hex(hex_text.c_str(), hex_text.size());
        Py_ssize_t n = nb::len(nb::borrow<nb::str>(hash_prefix));
        nb::object head = hex[nb::slice(nb::none(), nb::int_(n), nb::none())];
        int same = PyObject_RichCompareBool(head.ptr(), hash_prefix.ptr(), Py_EQ);
        if (same < 0) raise_current();
        if (!same)
            raise(PyExc_RuntimeError, "invalid hash value (expected \"%U\", got \"%U\")", hash_prefix.ptr(),
                  hex.ptr());
    }
    import_attr("shutil", "move")(file.attr("name"), dst);
}

}  // namespace

nb::object shown_url(nb::handle url) {
    nb::str text = text_of(url);
    nb::object parts = import_attr("urllib.parse", "urlsplit")(text);
    nb::object at = call_method(parts.attr("netloc"), "rpartition", nb::str("@"));
    if (nb::len(nb::str(nb::object(at[1]))) == 0) return text;
    nb::object replaced = parts.attr("_replace")("netloc"_a = nb::str("***@") + nb::str(nb::object(at[2])));
    return call_method(replaced, "geturl");
}

void download_to(nb::handle url, nb::handle dst_given, nb::handle hash_prefix, bool progress, nb::handle timeout) {
    nb::dict headers;
    headers["User-Agent"] = "torch.hub";
    nb::object response =
        import_attr("requests", "get")(url, "headers"_a = headers, "stream"_a = true, "timeout"_a = timeout);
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

static nb::object download_url_to_file_body(const Call &c) {
    nb::dict globals = nb::borrow<nb::dict>(c.state());
    download_to(c[0], c[1], c[2], truthy(c[3]), globals["TIMEOUT"]);
    return nb::none();
}

nb::object declare_download_url_to_file(Module &m) {
    m.set("TIMEOUT", nb::make_tuple(30.0, 300.0));
    FnDef def{"download_url_to_file",
              {Param("url", "str"), Param("dst", "str"), Param("hash_prefix", "Optional[str]", Check::Str).def_none(),
               Param("progress", "bool").def(true)},
              download_url_to_file_body, "None",
              "Download the address into dst (\"~\" expanded) through a temporary file beside it, moved into "
              "place once the whole body arrived; with hash_prefix, the SHA-256 digest of the body must begin "
              "with it. TIMEOUT (seconds to connect, and to wait for each piece) bounds the waiting."};
    def.state = m.globals();
    return m.function(def);
}

}  // namespace quorvel
