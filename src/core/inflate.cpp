// Inflating with zlib: the one loop (Inflate::drain), a gzip file's members read through
// it, and the gzip and deflate content codings undone through it as urllib3's decoders
// undo them, with the end of each stream kept track of.
#include "quorvel/inflate.hpp"

#include <algorithm>
#include <climits>

namespace quorvel {

namespace {

constexpr size_t OUT = 256 << 10;
// deflate: the first try keeps the bytes fed (to read them again as raw deflate) and the
// bytes decoded (given on once the try worked) only up to these amounts; past them the
// zlib format is taken as found.
constexpr size_t TRY_LIMIT = 4 << 20;
constexpr size_t HOLD_LIMIT = 16 << 20;

int window_bits(Inflate::Format format) {
    return format == Inflate::Zlib ? MAX_WBITS : format == Inflate::Raw ? -MAX_WBITS : 16 + MAX_WBITS;
}

}  // namespace

std::string zlib_message(int code, const char *msg) {
    if (!msg) msg = code == Z_BUF_ERROR      ? "incomplete or truncated stream"
                    : code == Z_STREAM_ERROR ? "inconsistent stream state"
                    : code == Z_DATA_ERROR   ? "invalid input data"
                                             : nullptr;
    std::string text = "Error " + std::to_string(code) + " while decompressing data";
    return msg ? text + ": " + std::string(msg).substr(0, 200) : text;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

Inflate::Inflate(Format format, size_t buffer) : out_(new unsigned char[buffer]), size_(buffer) { start(format); }

Inflate::~Inflate() {
    if (open_) inflateEnd(&z_);
}

void Inflate::start(Format format) {
    if (open_) inflateEnd(&z_);
    z_ = z_stream{};
    clear();
    int rc = inflateInit2(&z_, window_bits(format));
    open_ = rc == Z_OK;
    if (!open_) fail(rc);
}

void Inflate::clear() {
    ended_ = false;
    code_ = Z_OK;
    stopped_with_ = 0;
    message_.clear();
}

Inflate::Result Inflate::fail(int code) {
    code_ = code;
    message_ = zlib_message(code, z_.msg);
    return Failed;
}

void Inflate::input(const unsigned char *p, size_t n) {
    z_.next_in = const_cast<Bytef *>(p);
    z_.avail_in = (uInt)std::min<size_t>(n, UINT_MAX);
}

void Inflate::skip(size_t n) {
    n = std::min<size_t>(n, z_.avail_in);
    z_.next_in += n;
    z_.avail_in -= (uInt)n;
}

bool Inflate::restart() {
    if (!open_) return false;
    int rc = inflateReset(&z_);
    if (rc != Z_OK) {
        fail(rc);
        return false;
    }
    clear();
    return true;
}

bool Inflate::restart(Format format) {
    start(format);
    return open_;
}

// Each turn inflates into the whole buffer (or what is left of `limit`) and gives what came
// out; a turn that neither takes input nor gives output is zlib's error for a stream cut
// short, so every turn makes progress.
Inflate::Result Inflate::drain(const Sink &out, uint64_t limit) {
    if (!open_ || code_ != Z_OK) return Failed;
    for (;;) {
        if (ended_) return End;
        if (limit == 0) return Full;
        uInt before = z_.avail_in;
        uInt room = (uInt)std::min<uint64_t>(size_, limit);
        z_.next_out = out_.get();
        z_.avail_out = room;
        int rc = ::inflate(&z_, Z_NO_FLUSH);
        size_t produced = room - z_.avail_out;
        limit -= produced;
        if (rc == Z_STREAM_END) ended_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(rc);
        if (produced) {
            if (int code = out(out_.get(), produced)) {
                stopped_with_ = code;
                return Stopped;
            }
        }
        if (ended_) return End;
        if (z_.avail_in == 0 && z_.avail_out != 0) return Input;
        if (produced == 0 && z_.avail_in == before) return fail(Z_BUF_ERROR);
    }
}

// ---------------------------------------------------------------------------
// A gzip file
// ---------------------------------------------------------------------------

GzipReader::GzipReader(Source source, size_t buffer)
    : source_(std::move(source)), in_(new unsigned char[buffer]), size_(buffer), z_(Inflate::Gzip, buffer),
      take_([this](const unsigned char *p, size_t n) {
          taken_ = std::string_view((const char *)p, n);
          return 1;
      }) {}

bool GzipReader::refill() {
    if (eof_) return false;
    size_t n = source_(in_.get(), size_);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    z_.input(in_.get(), n);
    return true;
}

GzipReader::Result GzipReader::next(std::string_view &out) {
    for (;;) {
        if (z_.ended()) {
            // Between members: zero padding may follow; anything else starts a member.
            for (;;) {
                const unsigned char *p = z_.next();
                size_t n = z_.pending(), zeros = 0;
                while (zeros < n && p[zeros] == 0) ++zeros;
                z_.skip(zeros);
                if (z_.pending() > 0) break;
                if (!refill()) return End;
            }
            if (!z_.restart()) return Failed;
        }
        if (z_.pending() == 0 && !refill()) return Truncated;
        switch (z_.drain(take_)) {
            case Inflate::Stopped:
                out = taken_;
                return Data;
            case Inflate::End:
            case Inflate::Input:
                continue;
            default:
                return Failed;
        }
    }
}

// ---------------------------------------------------------------------------
// Content codings
// ---------------------------------------------------------------------------

Inflater::Inflater(Kind kind) : kind_(kind), z_(kind == Gzip ? Inflate::Gzip : Inflate::Zlib, OUT) {}

bool Inflater::complete() const {
    if (kind_ == Gzip && gz_ == Gz::Swallow) return true;
    if (z_.code() != Z_OK) return false;
    if (!fed_) return true;
    return z_.ended();
}

// Inflate `n` bytes into `out` until they are all taken and nothing is pending; gzip goes
// on into the next member after one ends, deflate ignores what follows.
int Inflater::run(const unsigned char *p, size_t n, const Sink &out) {
    z_.input(p, n);
    for (;;) {
        switch (z_.drain(out)) {
            case Inflate::Input:
                return 0;
            case Inflate::Stopped:
                return z_.stopped_with();
            case Inflate::End:
                if (kind_ == Deflate || z_.pending() == 0) return 0;
                if (!z_.restart()) return FAILED;
                gz_ = Gz::Other;
                continue;
            default:
                if (kind_ == Gzip && gz_ == Gz::Other) {  // bytes after a whole member that are no member
                    gz_ = Gz::Swallow;
                    return 0;
                }
                return FAILED;
        }
    }
}

// deflate's first bytes: read as the zlib format while that works and has given nothing
// yet; when it fails, everything fed so far is read again as raw deflate.
int Inflater::run_first_try(const unsigned char *p, size_t n, const Sink &out) {
    if (tried_.size() <= TRY_LIMIT) tried_.insert(tried_.end(), p, p + n);
    bool committed = false;
    auto give_held = [&]() -> int {
        std::vector<unsigned char> held;
        held.swap(held_);
        return held.empty() ? 0 : out(held.data(), held.size());
    };
    Sink hold = [&](const unsigned char *q, size_t m) -> int {
        if (!committed) {
            if (held_.size() + m <= HOLD_LIMIT) {
                held_.insert(held_.end(), q, q + m);
                return 0;
            }
            committed = true;
            first_try_ = false;
            if (int e = give_held()) return e;
        }
        return out(q, m);
    };
    int rc = run(p, n, hold);
    if (rc == FAILED && !committed && tried_.size() <= TRY_LIMIT) {
        first_try_ = false;
        held_.clear();
        if (!z_.restart(Inflate::Raw)) return FAILED;
        std::vector<unsigned char> all;
        all.swap(tried_);
        return feed(all.data(), all.size(), out);
    }
    if (rc != 0) return rc;
    if (committed || !held_.empty() || tried_.size() > TRY_LIMIT) {
        first_try_ = false;
        std::vector<unsigned char>().swap(tried_);
        return give_held();
    }
    return 0;
}

int Inflater::feed(const unsigned char *p, size_t n, const Sink &out) {
    if (!z_.ok()) return FAILED;
    if (n == 0) return 0;
    fed_ = true;
    if (kind_ == Gzip && gz_ == Gz::Swallow) return 0;
    if (kind_ == Deflate && z_.ended()) return 0;
    while (n > 0) {
        size_t step = std::min<size_t>(n, UINT_MAX);
        int rc = (kind_ == Deflate && first_try_) ? run_first_try(p, step, out) : run(p, step, out);
        if (rc) return rc;
        p += step;
        n -= step;
    }
    return 0;
}

InflateChain::InflateChain(const std::vector<Inflater::Kind> &applied) {
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) stages_.push_back(std::make_unique<Inflater>(*it));
}

int InflateChain::feed_from(size_t stage, const unsigned char *p, size_t n, const Sink &out) {
    if (stage == stages_.size()) return out(p, n);
    int rc = stages_[stage]->feed(p, n, [&](const unsigned char *q, size_t m) { return feed_from(stage + 1, q, m, out); });
    if (rc == Inflater::FAILED && !failed_) failed_ = stages_[stage].get();
    return rc;
}

int InflateChain::feed(const unsigned char *p, size_t n, const Sink &out) { return feed_from(0, p, n, out); }

bool InflateChain::complete() const {
    return std::all_of(stages_.begin(), stages_.end(), [](const auto &s) { return s->complete(); });
}

}  // namespace quorvel
