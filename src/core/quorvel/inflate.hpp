// The content codings gzip and deflate of an HTTP body undone with zlib, as urllib3 undoes
// them, and with the end of each stream known, so that a body cut inside its coding can be
// told from a whole one. No Python object is touched: the decoders run on helper threads.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// Where decoded bytes go: returns 0, or a code that stops the decoding and is passed back.
using Sink = std::function<int(const unsigned char *, size_t)>;

// One coding. gzip: members one after another, bytes after a complete member that are no
// gzip member ignored (urllib3 keeps that leniency). deflate: the zlib format, or raw
// deflate when the first bytes are not of the zlib format; bytes after the end ignored.
class Inflater {
public:
    enum Kind { Gzip, Deflate };
    // feed's code for data that is not of the coding (zlib_code() and message() tell more).
    static constexpr int FAILED = -1;

    explicit Inflater(Kind kind);
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Decode the next `n` bytes into `out`: 0, FAILED, or the code `out` returned.
    int feed(const unsigned char *p, size_t n, const Sink &out);
    // Whether the bytes fed end where the coding's stream ends (also when none were fed).
    bool complete() const;
    int zlib_code() const { return code_; }
    const std::string &message() const { return message_; }

private:
    enum class Gz { First, Other, Swallow };
    int run(const unsigned char *p, size_t n, const Sink &out);
    int run_first_try(const unsigned char *p, size_t n, const Sink &out);
    int fail(int code);
    void start(int window_bits);

    Kind kind_;
    z_stream z_{};
    bool open_ = false;
    std::vector<unsigned char> out_;
    bool fed_ = false;         // any byte fed
    bool ended_ = false;       // the current stream (gzip: member) reached its end
    Gz gz_ = Gz::First;        // gzip: which member is decoded
    bool first_try_ = true;    // deflate: still trying the zlib format
    std::vector<unsigned char> tried_, held_;  // deflate: input and output of the first try
    int code_ = Z_OK;
    std::string message_;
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
