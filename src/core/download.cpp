// Streamed HTTP downloads into a file: requests for the request, the body received
// straight into our buffers and decoded, written and hashed on helper threads.
#include "quorvel/download.hpp"

#include "quorvel/disk.hpp"
#include "quorvel/fetch.hpp"
#include "quorvel/inflate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

[[noreturn]] void raise_instance(nb::handle error) {
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    raise_current();
}

nb::object caused(nb::object error, nb::handle cause) {
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    return error;
}

// requests' error for a body that ended before its length was received: urllib3's
// IncompleteRead inside its ProtocolError inside ChunkedEncodingError, as iter_content gives.
[[noreturn]] void raise_incomplete(nb::handle received, nb::handle expected) {
    nb::object left = check(PyNumber_Subtract(expected.ptr(), received.ptr()));
    nb::object cut = import_attr("urllib3.exceptions", "IncompleteRead")(received, left);
    nb::object broken = caused(import_attr("urllib3.exceptions", "ProtocolError")(
                                   nb::str("Connection broken: {!r}").format(cut), cut),
                               cut);
    raise_instance(caused(import_attr("requests.exceptions", "ChunkedEncodingError")(broken), broken));
}

// requests' error for a body its content coding cannot undo (ContentDecodingError over
// urllib3's DecodeError over the zlib error), with the coding as the header names it.
[[noreturn]] void raise_undecodable(nb::handle coding, nb::handle cause) {
    nb::object message = nb::str("Received response with content-encoding: {}, but failed to decode it.").format(coding);
    nb::object decode = caused(import_attr("urllib3.exceptions", "DecodeError")(message, cause), cause);
    raise_instance(caused(import_attr("requests.exceptions", "ContentDecodingError")(decode), decode));
}

[[noreturn]] void raise_zlib(nb::handle coding, const std::string &message) {
    raise_undecodable(coding, import_attr("zlib", "error")(nb::str(message.c_str(), message.size())));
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

// Pieces received on the calling thread and handed to workers (decoding, writing,
// hashing), each on a thread of its own; a buffer is filled again once every worker is
// done with it. The workers never touch Python objects. The calling thread waits for them
// without the interpreter lock and looks for signals (Ctrl-C) every 50 ms meanwhile.
class Pipeline {
public:
    static constexpr size_t SLOTS = 4;
    static constexpr int ABORTED = -2;  // a worker's code once the download is given up
    // 0, or a code: an errno, Inflater::FAILED, ABORTED. The flag is set when the
    // download is given up: a long piece of work stops early then.
    using Work = std::function<int(const unsigned char *, size_t, const std::atomic<bool> &)>;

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
            abort();
            raise(PyExc_RuntimeError, "Cannot start a download thread: %s", e.what());
        }
    }
    ~Pipeline() { abort(); }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The buffer for piece `i`, once it is free; null when a worker failed.
    unsigned char *slot(size_t i) {
        wait([&] { return error_ || least_done() + SLOTS > i; });
        std::lock_guard<std::mutex> lock(m_);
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
    // Let the workers finish what was handed and end; the code of a failed worker, or 0.
    int finish() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        wait([&] { return exited_ == threads_.size(); });
        join();
        std::lock_guard<std::mutex> lock(m_);
        return error_;
    }
    // Give the download up: the workers end at their next step.
    void abort() noexcept {
        aborting_ = true;
        cv_.notify_all();
        join();
    }

private:
    void join() noexcept {
        if (threads_.empty()) return;
        nb::gil_scoped_release release;
        for (auto &t : threads_) t.join();
        threads_.clear();
    }
    template <class Ready>
    void wait(Ready ready) {
        for (;;) {
            bool done;
            {
                nb::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(m_);
                done = cv_.wait_for(lock, std::chrono::milliseconds(50), ready);
            }
            if (done) return;
            if (PyErr_CheckSignals() < 0) {
                abort();
                raise_current();
            }
        }
    }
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
                cv_.wait(lock, [&] { return produced_ > next || stopping_ || error_ || aborting_; });
                if (error_ || aborting_ || produced_ <= next) {
                    ++exited_;
                    cv_.notify_all();
                    return;
                }
                n = sizes_[next % SLOTS];
            }
            int err = works_[w](data_[next % SLOTS], n, aborting_);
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
    size_t exited_ = 0;
    bool stopping_ = false;
    int error_ = 0;
    std::atomic<bool> aborting_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
};

// A failure of the connection while the body is read, as requests reports it: a time-out
// is its ConnectionError, a cut or broken connection its ChunkedEncodingError. The error
// the reader raised is the cause (its traceback holds the reader's frames).
[[noreturn]] void raise_read_error(nb::python_error &e) {
    bool timeout = e.matches(PyExc_TimeoutError);
    bool broken = e.matches(PyExc_OSError) || e.matches(import_attr("http.client", "HTTPException"));
    if (!timeout && !broken) throw;
    e.restore();
    nb::object cause = fetch_exception();
    if (timeout) {
        nb::object late = caused(import_attr("urllib3.exceptions", "ReadTimeoutError")(nb::none(), nb::none(),
                                                                                         "Read timed out."),
                                 cause);
        raise_instance(caused(import_attr("requests.exceptions", "ConnectionError")(late), cause));
    }
    nb::object protocol = caused(
        import_attr("urllib3.exceptions", "ProtocolError")(nb::str("Connection broken: {!r}").format(cause), cause),
        cause);
    raise_instance(caused(import_attr("requests.exceptions", "ChunkedEncodingError")(protocol), cause));
}

// Let the buffer go (a view the reader made of it may live on in a traceback: it keeps
// the buffer, and this view's release then has nothing to add).
void release_view(nb::handle view) {
    PyObject *r = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// How the body is to be taken: its content codings (urllib3's rule: the Content-Encoding
// value lower-cased, when urllib3 decodes it) and the connection's own reader.
struct Body {
    nb::object coding;                    // the header value, lower-cased ("" when none)
    bool decoded = false;                 // urllib3 would decode it
    std::optional<InflateChain> inflate;  // ... and it is gzip/deflate only: undone here
    nb::object reader;                    // the connection's reader (invalid: use iter_content)
};

Body body_of(nb::handle response) {
    Body body;
    nb::object raw = get_optional_attr(response, "raw");
    body.coding = call_method(response.attr("headers").attr("get")("content-encoding", ""), "lower");
    nb::object known = raw.is_valid() ? get_optional_attr(raw, "CONTENT_DECODERS") : nb::object();
    if (!known.is_valid()) known = nb::make_tuple("gzip", "x-gzip", "deflate");
    auto is_known = [&](nb::handle name) {
        int r = PySequence_Contains(known.ptr(), name.ptr());
        if (r < 0) raise_current();
        return r == 1;
    };
    nb::list names;
    if (is_known(body.coding)) {
        names.append(body.coding);
    } else if (truthy(call_method(body.coding, "__contains__", nb::str(",")))) {
        bool any = false;
        for_each(call_method(body.coding, "split", nb::str(",")), [&](nb::handle part) {
            nb::object name = call_method(part, "strip");
            any = any || is_known(name);
            names.append(name);
        });
        if (!any) names = nb::list();
    }
    body.decoded = nb::len(names) > 0;
    std::vector<Inflater::Kind> kinds;
    bool zlib_only = true;
    for (nb::handle name : names) {
        nb::str text = nb::borrow<nb::str>(name);
        if (text.equal(nb::str("gzip")) || text.equal(nb::str("x-gzip"))) kinds.push_back(Inflater::Gzip);
        else if ((text.equal(nb::str("br")) || text.equal(nb::str("zstd"))) && is_known(text)) zlib_only = false;
        else kinds.push_back(Inflater::Deflate);  // urllib3 takes any other name in a list for deflate
    }
    nb::object fp = raw.is_valid() ? get_optional_attr(raw, "_fp") : nb::object();
    if (fp.is_valid() && !fp.is_none() && nb::hasattr(fp, "readinto") && zlib_only) {
        body.reader = fp;
        if (body.decoded) body.inflate.emplace(kinds);
    }
    return body;
}

// The body read straight from the connection's reader, undone here when it has a content
// coding. Returns the bytes received.
nb::object stream_direct(Body &body, nb::handle file, Sha256 *digest, nb::handle update) {
    int fd = nb::cast<int>(call_method(file, "fileno"));
    nb::object name = file.attr("name"), readinto = body.reader.attr("readinto");
    std::vector<Pipeline::Work> works;
    InflateChain *inflate = body.inflate ? &*body.inflate : nullptr;
    if (inflate) {
        works.push_back([fd, digest, inflate](const unsigned char *p, size_t n, const std::atomic<bool> &aborting) {
            return inflate->feed(p, n, [&](const unsigned char *q, size_t m) {
                if (aborting) return Pipeline::ABORTED;
                if (int e = write_all(fd, q, m)) return e;
                if (digest) digest->update(q, m);
                return 0;
            });
        });
    } else {
        works.push_back([fd](const unsigned char *p, size_t n, const std::atomic<bool> &) { return write_all(fd, p, n); });
        if (digest) works.push_back([digest](const unsigned char *p, size_t n, const std::atomic<bool> &) {
            digest->update(p, n);
            return 0;
        });
    }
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
            pipeline.abort();
            raise_read_error(e);
        }
        release_view(view);
        if (n == 0) break;
        pipeline.hand(i, n);
        update(nb::int_(n));
        total += n;
    }
    int err = pipeline.finish();
    if (err == Inflater::FAILED && inflate && inflate->failed()) raise_zlib(body.coding, inflate->failed()->message());
    if (err > 0) raise_os_error(err, name);
    if (err) raise(PyExc_RuntimeError, "The download's helper thread failed (code %d)", err);
    return nb::int_(total);
}

// The body through requests' own reader (no reader of the connection to be had, or a
// coding that needs one of urllib3's optional decoders). Returns the bytes received as
// sent, when they can be known.
nb::object stream_decoded(nb::handle response, nb::handle file, Sha256 *digest, nb::handle update) {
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
    return nb::int_(total);
}

// Whether the body arrived whole: the bytes received as sent against Content-Length, and
// a content coding to its end. A coded body with neither a length nor chunked framing
// whose decoder cannot tell its end is refused: a cut is not to be told from the end.
void check_complete(nb::handle response, const Body &body, nb::handle size, nb::handle received) {
    nb::object raw = get_optional_attr(response, "raw");
    nb::object sent = nb::borrow(received);
    if (body.decoded && !body.reader.is_valid()) {
        nb::object tell = raw.is_valid() ? get_optional_attr(raw, "tell") : nb::object();
        sent = tell.is_valid() ? tell() : nb::object(nb::none());
    }
    if (!size.is_none() && !sent.is_none() && !sent.equal(size)) raise_incomplete(sent, size);
    if (!body.decoded) return;
    if (body.inflate) {
        if (!body.inflate->complete())
            raise_zlib(body.coding, "Error -5 while decompressing data: incomplete or truncated stream");
        return;
    }
    bool chunked = raw.is_valid() && truthy(nb::getattr(raw, "chunked", nb::bool_(false)));
    if (size.is_none() && !chunked)
        raise_undecodable(body.coding, import_attr("urllib3.exceptions", "DecodeError")(
                                           "the end of the body cannot be checked: it has no Content-Length"));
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

// Content-Length as urllib3 reads it (what it keeps as the length still to come before
// any of the body is read): digits only, equal duplicates joined by "," taken once,
// anything else no length.
nb::object expected_length(nb::handle response) {
    nb::object raw = get_optional_attr(response, "raw");
    nb::object left = raw.is_valid() ? get_optional_attr(raw, "length_remaining") : nb::object();
    if (left.is_valid() && (left.is_none() || PyLong_Check(left.ptr()))) return left;
    nb::object value = response.attr("headers").attr("get")("Content-Length");
    if (value.is_none()) return nb::none();
    nb::set lengths;
    bool valid = true;
    for_each(call_method(value, "split", nb::str(",")), [&](nb::handle part) {
        nb::object digits = call_method(part, "strip");
        if (!truthy(call_method(digits, "isascii")) || !truthy(call_method(digits, "isdigit"))) valid = false;
        else lengths.add(nb::int_(digits));
    });
    if (!valid) return nb::none();
    if (nb::len(lengths) > 1)
        raise_instance(import_attr("requests.exceptions", "InvalidHeader")(
            nb::str("Content-Length contained multiple unmatching values ({})").format(value)));
    return call_method(lengths, "pop");
}

void write_body(nb::handle response, nb::handle file, nb::handle dst, nb::handle hash_prefix, nb::handle size,
                bool progress) {
    std::optional<Sha256> digest;
    if (!hash_prefix.is_none()) digest.emplace();
    Body body = body_of(response);
    nb::object bar = import_attr("tqdm", "tqdm")("total"_a = size, "disable"_a = !progress, "unit"_a = "B",
                                                 "unit_scale"_a = true, "unit_divisor"_a = 1024);
    nb::object update = bar.attr("update");
    Sha256 *d = digest ? &*digest : nullptr;
    nb::object received;
    call_method(bar, "__enter__");
    try {
        received = body.reader.is_valid() ? stream_direct(body, file, d, update)
                                          : stream_decoded(response, file, d, update);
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
    check_complete(response, body, size, received);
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
    closing(response, [&] {
        long status = nb::cast<long>(response.attr("status_code"));
        if (status >= 400) {
            nb::object message = nb::str("{} {} for url: {}").format(status, response.attr("reason"), shown_url(url));
            raise_instance(import_attr("requests.exceptions", "HTTPError")(message, "response"_a = response));
        }
        nb::object size = expected_length(response);
        nb::object dst = import_attr("os.path", "expanduser")(dst_given);
        nb::object file = new_partial(dst);
        try {
            closing(file, [&] { write_body(response, file, dst, hash_prefix, size, progress); });
        } catch (...) {
            discard_path(file.attr("name"));  // closed, and not moved into place
            throw;
        }
    });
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
