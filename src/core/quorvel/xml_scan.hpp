// The byte-level pieces under the XML reader and writer (quorvel/xmltree.hpp): searches
// sixteen bytes at a time, a hash index of items kept elsewhere, the characters, names
// and references of XML.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::xmltree {

// s.find(needle, from) for needles of two bytes or more, sixteen places at a time
// where the processor can.
size_t find(std::string_view s, std::string_view needle, size_t from = 0);

// A set of up to eight bytes, searched sixteen bytes at a time where the processor can.
class ByteSet {
public:
    ByteSet(std::initializer_list<unsigned char> set) {
        for (unsigned char c : set) {
            has_[c] = true;
#if defined(__SSE2__)
            each_[n_] = _mm_set1_epi8((char)c);
#endif
            ++n_;
        }
    }
    bool has(char c) const { return has_[(unsigned char)c]; }
    // The first byte of [p, e) in the set, or e.
    const char *first(const char *p, const char *e) const {
#if defined(__SSE2__)
        while (e - p >= 16) {
            __m128i x = _mm_loadu_si128((const __m128i *)p);
            __m128i m = _mm_cmpeq_epi8(x, each_[0]);
            for (int i = 1; i < n_; ++i) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, each_[i]));
            if (int mask = _mm_movemask_epi8(m)) return p + __builtin_ctz((unsigned)mask);
            p += 16;
        }
#endif
        while (p < e && !has_[(unsigned char)*p]) ++p;
        return p;
    }

private:
#if defined(__SSE2__)
    __m128i each_[8];  // each byte of the set in all sixteen places
#endif
    bool has_[256] = {};
    int n_ = 0;
};

// A hash index of items kept elsewhere (numbered 0, 1, ... below 2^32 - 1): open
// addressing over (hash, item) pairs of 32 bits each, so that a look-up reads one place
// of a small table and the items whose hash is equal. Its memory is kept when it is
// emptied, for the next use.
class HashIndex {
public:
    static constexpr size_t NONE = SIZE_MAX;
    // Empties the index, with room for `n` items before it grows.
    void clear(size_t n = 0);
    // The item with this hash for which `same(item)` holds, or NONE.
    template <class Same>
    size_t find(size_t hash, Same same) const {
        if (slots_.empty()) return NONE;
        size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot &s = slots_[at];
            if (s.item == EMPTY) return NONE;
            if (s.hash == (uint32_t)hash && same((size_t)s.item)) return s.item;
        }
    }
    // Adds an item that the index does not hold yet.
    void add(size_t hash, size_t item);
    // The bytes it holds.
    size_t held() const { return (slots_.capacity() + old_.capacity()) * sizeof(Slot); }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct Slot {
        uint32_t hash, item;
    };
    std::vector<Slot> slots_;  // a power of two of them, at most half in use
    std::vector<Slot> old_;    // the slots before the last growth (room for the next)
    size_t size_ = 0;
    void place(size_t hash, size_t item);
};

inline size_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
// A name in a namespace, or a name on a node: consecutive numbers land in distinct places.
inline size_t hash_of(uint32_t n, std::string_view s) { return hash_of(s) + n * (size_t)0x9E3779B97F4A7C15ULL; }

// Whether any two of a list's n items are equal (`equal(i, j)`, `hash(i)`), in time
// linear in n; `index` is scratch room. Short lists are compared pairwise.
template <class Hash, class Equal>
bool has_repeats(HashIndex &index, size_t n, Hash hash, Equal equal) {
    if (n <= 8) {
        for (size_t j = 1; j < n; ++j)
            for (size_t i = 0; i < j; ++i)
                if (equal(i, j)) return true;
        return false;
    }
    index.clear(n);
    for (size_t j = 0; j < n; ++j) {
        size_t h = hash(j);
        if (index.find(h, [&](size_t i) { return equal(i, j); }) != HashIndex::NONE) return true;
        index.add(h, j);
    }
    return false;
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The characters of the names read (ASCII only); the others as a table, for the reader's
// loop over every name.
constexpr bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline constexpr std::array<bool, 256> NAME_CHARS = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; ++i) {
        char c = (char)i;
        t[(size_t)i] = name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    }
    return t;
}();
inline bool name_char(char c) { return NAME_CHARS[(unsigned char)c]; }

// The namespace the prefix "xml" is bound to.
inline constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

// Past the carriage return at `q` and a line feed right after it (one line end).
inline const char *past_line_end(const char *q, const char *e) {
    ++q;
    return q < e && *q == '\n' ? q + 1 : q;
}

// Whether an attribute declares a namespace: "xmlns" (`prefix` empty) or "xmlns:prefix".
inline bool declares(std::string_view name, std::string_view &prefix) {
    if (name == "xmlns") {
        prefix = {};
        return true;
    }
    if (name.size() > 6 && name.substr(0, 6) == "xmlns:") {
        prefix = name.substr(6);
        return true;
    }
    return false;
}

// A qualified name as prefix (empty for none) and local part; false for more than one
// colon, or one at either end.
inline bool split(std::string_view qname, std::string_view &prefix, std::string_view &local) {
    size_t c = qname.find(':');
    if (c == std::string_view::npos) {
        prefix = {};
        local = qname;
        return true;
    }
    if (c == 0 || c + 1 == qname.size() || qname.find(':', c + 1) != std::string_view::npos) return false;
    prefix = qname.substr(0, c);
    local = qname.substr(c + 1);
    return true;
}

// Whether UTF-8 text holds XML characters only, without a byte-order mark: no control
// characters but tab, line feed and carriage return, no U+FFFE or U+FFFF. Counts its '<'
// and '=' on the way: no document has more elements, nor more attributes.
bool xml_text(std::string_view s, size_t &opens, size_t &equals);
bool is_ascii(std::string_view s);
// The character or predefined entity reference at `p` ('&', before `end`), decoded into
// `out` (UTF-8); `p` moves past it, and `beyond_ascii` is set for a character beyond
// ASCII. False for anything else (other entities, characters outside XML).
bool reference(const char *&p, const char *end, std::string &out, bool &beyond_ascii);

}  // namespace quorvel::xmltree
