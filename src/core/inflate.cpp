// gzip and deflate content codings undone with zlib, as urllib3's decoders undo them, with
// the end of each stream kept track of.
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

}  // namespace

Inflater::Inflater(Kind kind) : kind_(kind), out_(OUT) { start(kind == Gzip ? 16 + MAX_WBITS : MAX_WBITS); }

Inflater::~Inflater() {
    if (open_) inflateEnd(&z_);
}

void Inflater::start(int window_bits) {
    if (open_) inflateEnd(&z_);
    z_ = z_stream{};
    int rc = inflateInit2(&z_, window_bits);
    open_ = rc == Z_OK;
    if (!open_) fail(rc);
}

int Inflater::fail(int code) {
    code_ = code;
    message_ = "Error " + std::to_string(code) + " while decompressing data";
    const char *text = z_.msg;
    if (!text) {
        if (code == Z_BUF_ERROR) text = "incomplete or truncated stream";
        else if (code == Z_STREAM_ERROR) text = "inconsistent stream state";
        else if (code == Z_DATA_ERROR) text = "invalid input data";
    }
    if (text) message_ += std::string(": ") + text;
    return FAILED;
}

bool Inflater::complete() const {
    if (code_ != Z_OK) return false;
    if (!fed_) return true;
    if (kind_ == Gzip && gz_ == Gz::Swallow) return true;
    return ended_;
}

// Inflate `n` bytes (at most UINT_MAX) into `out` until they are all taken and nothing is
// pending; gzip goes on into the next member after one ends, deflate ignores what follows.
int Inflater::run(const unsigned char *p, size_t n, const Sink &out) {
    z_.next_in = const_cast<Bytef *>(p);
    z_.avail_in = (uInt)n;
    for (;;) {
        if (ended_) {
            if (kind_ == Deflate || z_.avail_in == 0) return 0;
            if (inflateReset(&z_) != Z_OK) return fail(Z_STREAM_ERROR);
            ended_ = false;
            gz_ = Gz::Other;
        }
        uInt before = z_.avail_in;
        z_.next_out = out_.data();
        z_.avail_out = (uInt)out_.size();
        int rc = inflate(&z_, Z_NO_FLUSH);
        size_t produced = out_.size() - z_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            if (kind_ == Gzip && gz_ == Gz::Other) {  // bytes after a whole member that are no member
                gz_ = Gz::Swallow;
                return 0;
            }
            return fail(rc);
        }
        if (produced)
            if (int e = out(out_.data(), produced)) return e;
        if (ended_) continue;
        if (z_.avail_out != 0 && z_.avail_in == 0) return 0;
        if (produced == 0 && z_.avail_in == before) return fail(Z_BUF_ERROR);  // no progress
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
        code_ = Z_OK;
        message_.clear();
        ended_ = false;
        start(-MAX_WBITS);
        if (!open_) return FAILED;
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
    if (!open_) return FAILED;
    if (n == 0) return 0;
    fed_ = true;
    if (kind_ == Gzip && gz_ == Gz::Swallow) return 0;
    if (kind_ == Deflate && ended_) return 0;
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
