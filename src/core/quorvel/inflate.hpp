// Inflating with zlib, one loop for the whole package: raw deflate (zip entries), gzip
// members one after another (a gzip file, each member's trailer checked), and the gzip and
// deflate content codings of HTTP, undone as urllib3 undoes them with the end of each
// stream known, so that a body cut inside its coding can be told from a whole one.
// No Python object is touched: decoders run on helper threads and without the interpreter
// lock. A caller that polls for signals does it in its sink or its source.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Where decoded bytes go: returns 0, or a code that stops the decoding and is passed back.
using Sink = std::function<int(const unsigned char *, size_t)>;

// The message of a zlib error as the host's zlib module words it ("Error -3 while
// decompressing data: invalid stored block lengths").
std::string zlib_message(int code, const char *msg);

// One zlib stream with its output buffer. `drain` is the inflate loop: every inflating in
// the package goes through it.
class Inflate {
public:
    // The zlib format (header and Adler-32), raw deflate, or one gzip member (its header,
    // and its trailer's CRC-32 and length checked against the data).
    enum Format { Zlib, Raw, Gzip };
    enum Result {
        Input,    // the input is used up and every byte decoded from it given
        End,      // the stream ended; pending() bytes after it are left
        Full,     // `limit` bytes were given
        Stopped,  // the sink returned a code (stopped_with()); drain again to go on
        Failed,   // zlib refused the data (code(), message())
    };

    Inflate(Format format, size_t buffer);
    ~Inflate();
    Inflate(const Inflate &) = delete;
    Inflate &operator=(const Inflate &) = delete;

    // Whether the stream could be started (zlib had its memory); else code() tells why.
    bool ok() const { return open_; }
    // The bytes to inflate next (at most UINT_MAX of them), in place of what is left; they
    // must stay where they are until drained.
    void input(const unsigned char *p, size_t n);
    size_t pending() const { return z_.avail_in; }
    const unsigned char *next() const { return z_.next_in; }
    void skip(size_t n);  // drop `n` of the pending bytes
    // Inflate the pending bytes into `out` (at most `limit` bytes), in pieces of at most the
    // buffer's size, each valid until the next call.
    Result drain(const Sink &out, uint64_t limit = UINT64_MAX);
    // The next stream: in the same format (pending bytes kept), or in another one.
    bool restart();
    bool restart(Format format);
    bool ended() const { return ended_; }
    int code() const { return code_; }
    const std::string &message() const { return message_; }
    int stopped_with() const { return stopped_with_; }

private:
    void start(Format format);
    void clear();  // no stream ended, no error
    Result fail(int code);

    z_stream z_{};
    bool open_ = false;
    bool ended_ = false;
    int code_ = Z_OK;
    int stopped_with_ = 0;
    std::string message_;
    std::unique_ptr<unsigned char[]> out_;
    size_t size_;
};

// The members of a gzip file one after another, as the host's gzip reader takes them: zero
// bytes between members skipped, anything else the start of the next member. The decoded
// bytes are taken piece by piece.
class GzipReader {
public:
    // Reads up to `n` bytes into `p`: how many, 0 at the end of the input. What it throws
    // leaves `next`.
    using Source = std::function<size_t(unsigned char *, size_t)>;
    enum Result {
        Data,       // the next decoded bytes
        End,        // the input ended after a whole member
        Truncated,  // the input ended inside a member
        Failed,     // bytes that are not a gzip member, or one zlib refuses (message())
    };

    GzipReader(Source source, size_t buffer);
    bool ok() const { return z_.ok(); }
    // The next decoded bytes in `out`, valid until the next call.
    Result next(std::string_view &out);
    const std::string &message() const { return z_.message(); }

private:
    bool refill();
    Source source_;
    std::unique_ptr<unsigned char[]> in_;
    size_t size_;
    Inflate z_;
    Sink take_;
    std::string_view taken_;
    bool eof_ = false;
};

// One content coding. gzip: members one after another, bytes after a complete member that
// are no gzip member ignored (urllib3 keeps that leniency). deflate: the zlib format, or raw
// deflate when the first bytes are not of the zlib format; bytes after the end ignored.
class Inflater {
public:
    enum Kind { Gzip, Deflate };
    // feed's code for data that is not of the coding (zlib_code() and message() tell more).
    static constexpr int FAILED = -1;

    explicit Inflater(Kind kind);
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Decode the next `n` bytes into `out`: 0, FAILED, or the code `out` returned.
    int feed(const unsigned char *p, size_t n, const Sink &out);
    // Whether the bytes fed end where the coding's stream ends (also when none were fed).
    bool complete() const;
    int zlib_code() const { return z_.code(); }
    const std::string &message() const { return z_.message(); }

private:
    enum class Gz { First, Other, Swallow };
    int run(const unsigned char *p, size_t n, const Sink &out);
    int run_first_try(const unsigned char *p, size_t n, const Sink &out);

    Kind kind_;
    Inflate z_;
    bool fed_ = false;         // any byte fed
    Gz gz_ = Gz::First;        // gzip: which member is decoded
    bool first_try_ = true;    // deflate: still trying the zlib format
    std::vector<unsigned char> tried_, held_;  // deflate: input and output of the first try
};

// The codings of a Content-Encoding list, given in the order they were applied and undone
// in reverse.
class InflateChain {
public:
    explicit InflateChain(const std::vector<Inflater::Kind> &applied);
    int feed(const unsigned char *p, size_t n, const Sink &out);
    bool complete() const;
    // The decoder that returned FAILED, or null.
    const Inflater *failed() const { return failed_; }

private:
    int feed_from(size_t stage, const unsigned char *p, size_t n, const Sink &out);
    std::vector<std::unique_ptr<Inflater>> stages_;  // in decoding order
    const Inflater *failed_ = nullptr;
};

}  // namespace quorvel
