// Byte-level pieces of the XML reader and writer; see quorvel/xml_scan.hpp.
#include "quorvel/xml_scan.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::xmltree {

// Gives the offset of the first match at or after `from`, or npos. Where SSE2 is used, 16 starting
// places are tried at once by the needle's first two bytes, so a needle must have at least two.
// The full comparison then settles each candidate.
size_t find(std::string_view s, std::string_view needle, size_t from) {
    size_t n = needle.size();
    if (from > s.size() || s.size() - from < n) return std::string_view::npos;
    const char *base = s.data(), *p = base + from, *last = base + s.size() - n;  // last start
#if defined(__SSE2__)
    __m128i a = _mm_set1_epi8(needle[0]), b = _mm_set1_epi8(needle[1]);
    // The second load reads up to p + 16, which is at most `last` and so inside the text. Every
    // candidate in the block also lies before `last`, so comparing n bytes there stays in bounds.
    while (last - p >= 16) {
        __m128i x0 = _mm_loadu_si128((const __m128i *)p), x1 = _mm_loadu_si128((const __m128i *)(p + 1));
        unsigned mask = (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x0, a), _mm_cmpeq_epi8(x1, b)));
        while (mask) {
            const char *at = p + __builtin_ctz(mask);
            if (std::memcmp(at, needle.data(), n) == 0) return (size_t)(at - base);
            // Drops the lowest set bit, so candidates are tried from left to right and the first
            // match wins.
            mask &= mask - 1;
        }
        p += 16;
    }
#endif
    for (; p <= last; ++p)
        if (p[0] == needle[0] && std::memcmp(p, needle.data(), n) == 0) return (size_t)(p - base);
    return std::string_view::npos;
}

// Empties the index and sizes it for n items at no more than half full: n = 20 gives 64 slots. The
// size stays a power of two because place() masks the hash.
void HashIndex::clear(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{0, EMPTY});
    size_ = 0;
}

// Linear probing from the hash's low bits. It ends only at an empty slot, which add() ensures by
// growing first, and it leaves size_ alone so that rehashing doesn't count items twice.
void HashIndex::place(size_t hash, size_t item) {
    size_t mask = slots_.size() - 1, at = hash & mask;
    while (slots_[at].item != EMPTY) at = (at + 1) & mask;
    slots_[at] = {(uint32_t)hash, (uint32_t)item};
}

// Doesn't look for an equal item: a caller wanting distinct ones must search first, as
// intern_uri() does.
void HashIndex::add(size_t hash, size_t item) {
    // With 16 slots the ninth item triggers growth to 32, since 2 * 9 > 16. An index with no slots
    // yet starts at 16.
    if (2 * (size_ + 1) > slots_.size()) {
        old_.swap(slots_);
        slots_.assign(std::max<size_t>(16, 2 * old_.size()), Slot{0, EMPTY});
        for (const Slot &s : old_)
            if (s.item != EMPTY) place(s.hash, s.item);
    }
    place(hash, item);
    ++size_;
}

namespace {

bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point already passed by xml_char(). U+20AC, for example, takes the three-byte
// branch and becomes E2 82 AC.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Decodes the reference whose '&' is at `p`, appends the result to `out` and leaves `p` after the
// ';'. On failure nothing is appended, but `p` may have moved.
bool reference(const char *&p, const char *end, std::string &out, bool &beyond_ascii) {
    const char *s = p + 1;
    // The ';' must be among the 13 bytes after the '&', so a stray '&' doesn't cause a long
    // search. A number padded with many zeros is refused too.
    const char *semi = (const char *)std::memchr(s, ';', std::min<size_t>((size_t)(end - s), 13));
    if (!semi) return false;
    std::string_view ref(s, (size_t)(semi - s));
    p = semi + 1;
    if (ref == "lt") return out += '<', true;
    if (ref == "gt") return out += '>', true;
    if (ref == "amp") return out += '&', true;
    if (ref == "quot") return out += '"', true;
    if (ref == "apos") return out += '\'', true;
    if (ref.size() < 2 || ref[0] != '#') return false;
    uint32_t cp = 0;
    if (ref[1] == 'x') {
        if (ref.size() < 3) return false;
        for (char c : ref.substr(2)) {
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            // Checking cp before multiplying keeps it within 32 bits however many digits follow. A
            // value pushed over the limit by the last digit is caught by xml_char() below.
            if (v < 0 || cp > 0x10FFFF) return false;
            cp = cp * 16 + (uint32_t)v;
        }
    } else {
        for (char c : ref.substr(1)) {
            if (c < '0' || c > '9' || cp > 0x10FFFF) return false;
            cp = cp * 10 + (uint32_t)(c - '0');
        }
    }
    if (!xml_char(cp)) return false;
    if (cp >= 0x80) beyond_ascii = true;
    put_utf8(out, cp);
    return true;
}

// Refuses text with a byte-order mark, forbidden control characters, U+FFFE or U+FFFF, and counts
// '<' and '=' in the same pass. The counts are complete only when it returns true; Parser::run()
// reserves nodes and attributes by them.
bool xml_text(std::string_view s, size_t &opens, size_t &equals) {
    const unsigned char *q = (const unsigned char *)s.data(), *e = q + s.size();
    opens = equals = 0;
    if (e - q >= 3 && q[0] == 0xEF && q[1] == 0xBB && q[2] == 0xBF) return false;  // a byte-order mark
    auto control = [](unsigned char c) { return c < 0x20 && c != 9 && c != 10 && c != 13; };
    bool ef = false;  // a byte that may start U+FFFE or U+FFFF
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), eq = _mm_set1_epi8('='), lead = _mm_set1_epi8((char)0xEF);
    const __m128i blank = _mm_set1_epi8(0x20);
    while (e - q >= 16) {
        // Counted in bytes, 255 blocks at most, then added up.
        __m128i n_lt = _mm_setzero_si128(), n_eq = _mm_setzero_si128(), m_ef = _mm_setzero_si128();
        // A byte counter gains at most one per block, so stopping at 255 keeps it from wrapping to
        // zero.
        for (int k = 0; k < 255 && e - q >= 16; ++k, q += 16) {
            __m128i x = _mm_loadu_si128((const __m128i *)q);
            // Any byte below 0x20: looked at one by one (tab, line feed, carriage return pass).
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, blank), x)) != 0xFFFF)
                for (int i = 0; i < 16; ++i)
                    if (control(q[i])) return false;
            // A matching byte compares as 0xFF, which is -1, so subtracting it adds one.
            n_lt = _mm_sub_epi8(n_lt, _mm_cmpeq_epi8(x, lt));
            n_eq = _mm_sub_epi8(n_eq, _mm_cmpeq_epi8(x, eq));
            m_ef = _mm_or_si128(m_ef, _mm_cmpeq_epi8(x, lead));
        }
        __m128i zero = _mm_setzero_si128();
        // Sums each half's eight counters into a 64-bit lane, at most 8 * 255 = 2040, so reading
        // the low 32 bits of each lane is enough.
        __m128i a = _mm_sad_epu8(n_lt, zero), b = _mm_sad_epu8(n_eq, zero);
        opens += (size_t)_mm_cvtsi128_si32(a) + (size_t)_mm_cvtsi128_si32(_mm_srli_si128(a, 8));
        equals += (size_t)_mm_cvtsi128_si32(b) + (size_t)_mm_cvtsi128_si32(_mm_srli_si128(b, 8));
        ef = ef || _mm_movemask_epi8(m_ef) != 0;
    }
#endif
    for (; q < e; ++q) {
        if (control(*q)) return false;
        opens += *q == '<';
        equals += *q == '=';
        ef = ef || *q == 0xEF;
    }
    if (!ef) return true;
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
    for (q = (const unsigned char *)s.data(); (q = (const unsigned char *)std::memchr(q, 0xEF, (size_t)(e - q)));) {
        if (e - q >= 3 && q[1] == 0xBF && (q[2] == 0xBE || q[2] == 0xBF)) return false;
        ++q;
    }
    return true;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace quorvel::xmltree
