// XML read and written as the host's ElementTree does; see quorvel/xmltree.hpp.
#include "quorvel/xmltree.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::xmltree {

namespace {

// Both names are reserved. start_tag() refuses to bind any prefix to either of them, and the xml
// prefix gets XML_NS without a declaration.
const std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";
const std::string_view XMLNS_NS = "http://www.w3.org/2000/xmlns/";
// Deeper documents go to ElementTree, whose writer recurses once per level.
constexpr size_t MAX_DEPTH = 200;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The colon is left out here but allowed in name_char, so a name may hold a colon but not begin
// with one.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':'; }

// Expects a code point that has passed xml_char, so surrogates and numbers above 0x10FFFF do not
// reach it. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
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

size_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
// A name in a namespace (or a name on a node): consecutive numbers land in distinct places.
size_t hash_of(uint32_t n, std::string_view s) { return hash_of(s) + n * (size_t)0x9E3779B97F4A7C15ULL; }

// Applied to the number in a character reference; characters written directly are checked by
// valid_characters instead. The gap from 0xD800 to 0xDFFF leaves out the surrogates.
bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A namespace declaration in force.
struct Binding {
    uint32_t ns;         // 0: none (an undeclared default)
    uint32_t prefix_id;  // into Parser::prefixes_ (the empty prefix: the default namespace)
    size_t shadowed;     // the binding of the same prefix that this one hides, or NONE
};

// An attribute as it stands in the source, kept until the whole tag has been read, because a
// prefix may be declared after the attribute that uses it. The name and value point into the
// source text; the value excludes its quotes.
struct RawAttr {
    std::string_view name;
    const char *value;
    size_t size;
    bool plain;  // nothing to decode or normalise
};

// A set of up to eight bytes, searched sixteen bytes at a time where the processor can.
struct ByteSet {
    // The same set twice: the table answers for a single byte, the list feeds the sixteen-byte
    // comparison.
    bool has[256] = {};
    unsigned char bytes[8] = {};
    int n = 0;
    // The set must hold one to eight bytes: bytes and v have eight places, and first() reads v[0]
    // without looking at n. The largest set below has seven.
    ByteSet(std::initializer_list<unsigned char> set) {
        for (unsigned char c : set) {
            has[c] = true;
            bytes[n++] = c;
        }
    }
    // The first byte of [p, e) in the set, or e.
    const char *first(const char *p, const char *e) const {
#if defined(__SSE2__)
        __m128i v[8];
        for (int i = 0; i < n; ++i) v[i] = _mm_set1_epi8((char)bytes[i]);
        // A block is loaded only while sixteen bytes remain, so no load reads past e; the byte
        // loop below finishes the rest.
        while (e - p >= 16) {
            __m128i x = _mm_loadu_si128((const __m128i *)p);
            __m128i m = _mm_cmpeq_epi8(x, v[0]);
            for (int i = 1; i < n; ++i) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, v[i]));
            int mask = _mm_movemask_epi8(m);
            // Bit k of the mask stands for p[k], so the lowest set bit is the earliest hit: a mask
            // of binary 101000 gives p + 3.
            if (mask) return p + __builtin_ctz((unsigned)mask);
            p += 16;
        }
#endif
        while (p < e && !has[(unsigned char)*p]) ++p;
        return p;
    }
};

constexpr size_t NONE = HashIndex::NONE;

// Whether any two of a list's n items are equal (`equal(i, j)`, `hash(i)`), in time
// linear in n; `index` is scratch room. Short lists are compared pairwise.
template <class Hash, class Equal>
bool has_repeats(HashIndex &index, size_t n, Hash hash, Equal equal) {
    // Eight items need at most 28 comparisons, so neither the index nor the hash is touched.
    if (n <= 8) {
        for (size_t j = 1; j < n; ++j)
            for (size_t i = 0; i < j; ++i)
                if (equal(i, j)) return true;
        return false;
    }
    // From here the index holds just the items before j, so a hit is a real pair and an item is
    // not compared with itself.
    index.clear(n);
    for (size_t j = 0; j < n; ++j) {
        size_t h = hash(j);
        if (index.find(h, [&](size_t i) { return equal(i, j); }) != NONE) return true;
        index.add(h, j);
    }
    return false;
}

// Where a plain run of text, of an attribute value (by its quote) or of CDATA ends.
const ByteSet text_stops{'<', '&', '\r', ']'};
// The quote ends the value and '<' makes the tag fail; the other four only mark the value as
// needing attr_value().
const ByteSet dq_value_stops{'"', '<', '&', '\t', '\n', '\r'};
const ByteSet sq_value_stops{'\'', '<', '&', '\t', '\n', '\r'};
// Used once start_tag() has fixed where the value ends, so quotes and '<' need no further test.
const ByteSet value_stops{'&', '\t', '\n', '\r'};
const ByteSet cr{'\r'};
// What the writer escapes.
const ByteSet text_escapes{'&', '<', '>'};
// Tab, line feed and carriage return are written as references because a reader turns them into
// spaces when they stand raw in an attribute value.
const ByteSet attr_escapes{'&', '<', '>', '"', '\r', '\n', '\t'};

// Reads the text in one forward pass, with p_ as the shared cursor. A false from a parsing step is
// passed straight up to run(), so the steps do not restore p_ or the document when they fail.
// Names, text and plain values are views into the source, which must therefore outlive the
// Document.
class Parser {
public:
    Parser(std::string_view text, Document &d) : p_(text.data()), end_(text.data() + text.size()), d_(d) {}

    // Accepts a prolog, exactly one root element and an epilog. True means the cursor reached the
    // end of the text with nothing left over.
    bool run() {
        // Done for the whole text first, so the scanning code below need not look for forbidden
        // control characters.
        if (!valid_characters()) return false;
        // Decoded text is never longer than what it was decoded from, so the arena never
        // moves and views into it stay valid.
        d_.arena.reserve((size_t)(end_ - p_) + 16);
        // Guesses, not limits: 6400 bytes reserve 116 nodes and 282 attributes. These vectors may
        // still grow and move, which is why nodes refer to one another by index.
        d_.nodes.reserve((size_t)(end_ - p_) / 64 + 16);
        d_.attrs.reserve((size_t)(end_ - p_) / 24 + 16);
        bool doctype_seen = false;
        // Prolog
        while (true) {
            skip_space();
            if (p_ >= end_) return false;  // no element
            if (*p_ != '<') return false;
            if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!--")) {
                if (!comment()) return false;
            } else if (starts("<!DOCTYPE")) {
                if (doctype_seen || !doctype()) return false;
                doctype_seen = true;
            } else {
                // Whatever else starts with '<' is taken for the root; a stray end tag or other
                // declaration then fails in name(), as '/' and '!' cannot start a name.
                break;
            }
        }
        if (!element_tree()) return false;
        // Epilog
        while (true) {
            skip_space();
            // The one successful way out: the root is closed and only space, comments and
            // processing instructions followed it.
            if (p_ >= end_) return true;
            if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!--")) {
                if (!comment()) return false;
            } else {
                return false;
            }
        }
    }

private:
    const char *p_, *end_;
    Document &d_;
    // Indexes into Document::nodes of the elements not yet closed, outermost first. Between tags
    // it has as many entries as marks_; the two are pushed and popped together.
    std::vector<int32_t> open_;
    std::vector<Binding> scope_;  // the namespace bindings in force, outermost first
    std::vector<std::string_view> prefixes_;  // every prefix declared so far, once
    std::vector<size_t> innermost_;           // per prefix: its binding in scope_, or NONE
    HashIndex prefix_at_;                     // prefixes_ by text
    HashIndex uri_at_;                        // Document::uris by text
    std::vector<size_t> marks_;  // per open element: the size of scope_ before its declarations
    // The attributes of the tag being read, declarations included; cleared by start_tag() and kept
    // as a member so its storage is reused.
    std::vector<RawAttr> raw_;
    HashIndex repeats_;
    std::string scratch_;
    // Where character data goes: the text (false) or the tail (true) of `seg_node_`.
    int32_t seg_node_ = -1;
    bool seg_tail_ = false;

    // The length is compared first, so a keyword cut off by the end of the text gives false
    // without reading beyond it.
    bool starts(const char *s) const {
        size_t n = std::strlen(s);
        return (size_t)(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }

    // Tells whether it moved, which lets callers insist on a space where the grammar needs one and
    // ignore the result elsewhere.
    bool skip_space() {
        const char *s = p_;
        while (p_ < end_ && is_space(*p_)) ++p_;
        return p_ != s;
    }

    // Control characters other than tab, line feed and carriage return, and the
    // non-characters U+FFFE and U+FFFF, are not XML characters.
    bool valid_characters() const {
        // Unsigned, so that bytes of 0x80 and above do not compare as below 0x20.
        const unsigned char *q = (const unsigned char *)p_, *e = (const unsigned char *)end_;
        if (e - q >= 3 && q[0] == 0xEF && q[1] == 0xBB && q[2] == 0xBF) return false;  // a byte-order mark
        // Eight bytes at a time: is any below 0x20?
        for (; e - q >= 8; q += 8) {
            uint64_t x;
            std::memcpy(&x, q, 8);
            // Subtracting 0x20 from a lower byte sets its high bit (0x09 gives 0xE9), while 0x41
            // gives 0x21. Masking with ~x drops bytes that were 0x80 or more already. A borrow can
            // also flag the byte next to a low one, and tabs and line ends are flagged too, so a
            // flagged block is examined byte by byte before it is refused.
            if (((x - 0x2020202020202020ULL) & ~x & 0x8080808080808080ULL) == 0) continue;
            for (int i = 0; i < 8; ++i)
                if (q[i] < 0x20 && q[i] != 9 && q[i] != 10 && q[i] != 13) return false;
        }
        for (; q < e; ++q)
            if (*q < 0x20 && *q != 9 && *q != 10 && *q != 13) return false;
        // In UTF-8 the two non-characters are EF BF BE and EF BF BF, so it is enough to visit the
        // bytes equal to 0xEF.
        for (q = (const unsigned char *)p_; (q = (const unsigned char *)std::memchr(q, 0xEF, (size_t)(e - q)));) {
            if (e - q >= 3 && q[1] == 0xBF && (q[2] == 0xBE || q[2] == 0xBF)) return false;
            ++q;
        }
        return true;
    }

    // Reads a qualified name whole, colons included, and leaves p_ just after it. Splitting it and
    // rejecting a second colon is left to split().
    bool name(std::string_view &out) {
        const char *s = p_;
        if (p_ >= end_ || !name_start(*p_)) return false;
        ++p_;
        while (p_ < end_ && name_char(*p_)) ++p_;
        if (p_ < end_ && (unsigned char)*p_ >= 0x80) return false;  // names outside ASCII
        // With namespaces, the part after a colon starts as a name does.
        for (const char *c = s; (c = (const char *)std::memchr(c, ':', (size_t)(p_ - c))); ++c)
            if (c + 1 == p_ || !name_start(c[1])) return false;
        out = {s, (size_t)(p_ - s)};
        return true;
    }

    // "a:b" gives prefix "a" and local part "b"; "b" gives an empty prefix; "a:b:c" is refused.
    // Both results are views into qname.
    static bool split(std::string_view qname, std::string_view &prefix, std::string_view &local) {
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

    // Called with p_ at the opening "<?". The instruction is checked and skipped; nothing of it
    // reaches the document.
    bool pi() {
        p_ += 2;
        std::string_view target;
        if (!name(target) || target.find(':') != std::string_view::npos) return false;
        // Setting bit 0x20 lowers ASCII letters, so the target xml is refused in any case, and
        // with it the XML declaration. A longer target such as xml-stylesheet passes.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return false;
        // An instruction may consist of its target alone; otherwise a space must separate the
        // target from what follows.
        if (starts("?>")) {
            p_ += 2;
            return true;
        }
        if (!skip_space()) return false;
        const char *e = find("?>");
        if (!e) return false;
        p_ = e + 2;
        return true;
    }

    // A pointer form of the free find() below, searching from p_ to the end of the text. The
    // needle must have at least two bytes, as that function reads its first two.
    const char *find(const char *s) const {
        size_t at = xmltree::find(std::string_view(p_, (size_t)(end_ - p_)), s);
        return at == std::string_view::npos ? nullptr : p_ + at;
    }

    // The first "--" after the opening must belong to the closing mark, so a comment with a double
    // hyphen inside fails rather than running on to a later end.
    bool comment() {
        p_ += 4;
        const char *e = find("--");
        if (!e || e + 2 >= end_ || e[2] != '>') return false;
        p_ = e + 3;
        return true;
    }

    // Reads a literal in either kind of quote and leaves p_ after the closing one. With pubid set,
    // its characters are held to the narrower set for public identifiers.
    bool quoted(std::string_view &out, bool pubid) {
        if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
        char q = *p_++;
        const char *s = p_;
        while (p_ < end_ && *p_ != q) {
            if (pubid) {
                char c = *p_;
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                          c == '\r' || c == '\n' || std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
                // strchr also matches the terminating zero of its string, so a zero byte has to be
                // ruled out separately.
                if (!ok || c == '\0') return false;
            }
            ++p_;
        }
        if (p_ >= end_) return false;
        out = {s, (size_t)(p_ - s)};
        ++p_;
        return true;
    }

    // Takes the root name, optionally followed by SYSTEM and one literal or PUBLIC and two. The
    // literals are checked for form and dropped; nothing is loaded, and the root name is not
    // compared with the root element.
    bool doctype() {
        p_ += 9;
        if (!skip_space()) return false;
        std::string_view root;
        // A prefixed name here is judged by ElementTree (its parser refuses some).
        if (!name(root) || root.find(':') != std::string_view::npos) return false;
        bool ws = skip_space();
        std::string_view lit;
        if (ws && starts("SYSTEM")) {
            p_ += 6;
            if (!skip_space() || !quoted(lit, false)) return false;
            skip_space();
        } else if (ws && starts("PUBLIC")) {
            p_ += 6;
            if (!skip_space() || !quoted(lit, true) || !skip_space() || !quoted(lit, false)) return false;
            skip_space();
        }
        if (p_ >= end_ || *p_ != '>') return false;  // an internal subset goes to ElementTree
        ++p_;
        return true;
    }

    // Character data target: a view into the text while it is one plain run, else the
    // arena from seg_at_ on.
    int seg_mode_ = 0;  // 0 empty, 1 view, 2 arena
    std::string_view seg_view_;
    // An offset into the arena where the segment begins. The segment runs from there to the
    // arena's end, so nothing else may be appended while one is open.
    size_t seg_at_ = 0;

    // Forgets the segment before it without storing it, so end_data() must have run first if that
    // one mattered.
    void begin_segment(int32_t node, bool tail) {
        seg_node_ = node;
        seg_tail_ = tail;
        seg_mode_ = 0;
    }
    void end_data() {
        if (seg_node_ < 0) return;
        // Looked up by index now, as nodes may have moved since the segment began.
        Node &n = d_.nodes[seg_node_];
        Span &s = seg_tail_ ? n.tail : n.text;
        if (seg_mode_ == 1) s = seg_view_;
        else if (seg_mode_ == 2) s = std::string_view(d_.arena.data() + seg_at_, d_.arena.size() - seg_at_);
        else s = {};
        seg_mode_ = 0;
    }
    // The arena, holding the segment so far, to append decoded text to.
    std::string &to_arena() {
        if (seg_mode_ != 2) {
            // The part seen so far as a view is copied across first, which keeps the characters in
            // order. Once in the arena, the segment stays there until it ends.
            seg_at_ = d_.arena.size();
            if (seg_mode_ == 1) d_.arena.append(seg_view_);
            seg_mode_ = 2;
        }
        return d_.arena;
    }
    void plain_run(const char *s, size_t n) {
        // An empty run must not start a view, nor force an existing view to be copied into the
        // arena.
        if (!n) return;
        // A second run cannot extend the view, since markup lay between them. With "a", a comment,
        // then "b", "a" is first a view; "b" then moves it to the arena, and the text is "ab".
        if (seg_mode_ == 0) {
            seg_view_ = {s, n};
            seg_mode_ = 1;
        } else {
            to_arena().append(s, n);
        }
    }

    // Decodes one reference, appends the result to out and leaves p_ after the semicolon. It knows
    // the five predefined names and numeric references; other entity names fail.
    bool reference(std::string &out) {
        // at '&'
        const char *s = p_ + 1;
        // The semicolon must be among the thirteen bytes after '&', so at most twelve characters
        // stand between them. This keeps a stray '&' from causing a long search, and refuses
        // numbers padded with many zeros.
        const char *semi = (const char *)std::memchr(s, ';', std::min<size_t>((size_t)(end_ - s), 13));
        if (!semi) return false;
        std::string_view ref(s, (size_t)(semi - s));
        p_ = semi + 1;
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
                // Testing cp before the multiplication prevents overflow: the largest value that
                // passes, 0x10FFFF, grows to at most 0x10FFFFF, which fits in 32 bits. The next
                // digit, or xml_char after the last, then refuses it.
                if (v < 0 || cp > 0x10FFFF) return false;
                cp = cp * 16 + (uint32_t)v;
            }
        } else {
            for (char c : ref.substr(1)) {
                if (c < '0' || c > '9' || cp > 0x10FFFF) return false;
                // The digits 8364 build up as 8, 83, 836, 8364, which is 0x20AC.
                cp = cp * 10 + (uint32_t)(c - '0');
            }
        }
        if (!xml_char(cp)) return false;
        // A source of pure ASCII can still decode to other characters through references; the flag
        // records that this has happened.
        if (cp >= 0x80) d_.refs_beyond_ascii = true;
        put_utf8(out, cp);
        return true;
    }

    // Character data up to the next '<'.
    bool char_data() {
        while (p_ < end_) {
            const char *s = p_;
            p_ = text_stops.first(p_, end_);
            plain_run(s, (size_t)(p_ - s));
            if (p_ >= end_ || *p_ == '<') break;
            char c = *p_;
            // Each of the three cases below breaks the plain run, so the segment moves to the
            // arena, even for a ']' that is kept as it is.
            std::string &a = to_arena();
            if (c == '&') {
                if (!reference(a)) return false;
            } else if (c == '\r') {
                // A carriage return, alone or followed by a line feed, becomes one line feed.
                a += '\n';
                ++p_;
                if (p_ < end_ && *p_ == '\n') ++p_;
            } else {  // ']'
                // The sequence "]]>" may not appear in character data; a ']' in any other place is
                // ordinary text.
                if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
                a += ']';
                ++p_;
            }
        }
        return true;
    }

    // The content joins the segment already open, so text before, inside and after the section
    // ends up as one string. References are not decoded here; only line ends are changed.
    bool cdata() {
        p_ += 9;
        const char *e = find("]]>");
        if (!e) return false;
        const char *q = p_;
        while (q < e) {
            const char *s = q;
            q = cr.first(q, e);
            plain_run(s, (size_t)(q - s));
            if (q < e) {
                to_arena() += '\n';
                ++q;
                if (q < e && *q == '\n') ++q;
            }
        }
        p_ = e + 3;
        return true;
    }

    // An attribute value, normalised (no document type: every value is CDATA), decoded.
    bool attr_value(const RawAttr &r, std::string &out) {
        // Output is appended, so a caller wanting just this value clears out first or remembers
        // its size. A raw tab or line end becomes one space, a CR LF pair also one, while the same
        // characters given by reference are kept.
        const char *q = r.value, *e = r.value + r.size;
        while (q < e) {
            const char *s = q;
            q = value_stops.first(q, e);
            out.append(s, (size_t)(q - s));
            if (q >= e) break;
            char c = *q;
            if (c == '&') {
                // reference() works at p_, which already stands after the attribute, or after the
                // tag. The cursor is lent to it and then put back.
                const char *save = p_;
                p_ = q;
                bool ok = reference(out);
                q = p_;
                p_ = save;
                // reference() looks ahead to the end of the text, not of the value, hence the test
                // that it stopped within the value.
                if (!ok || q > e) return false;
            } else {
                out += ' ';
                if (c == '\r' && q + 1 < e && q[1] == '\n') ++q;
                ++q;
            }
        }
        return true;
    }

    // The number of a namespace (1 + its index into Document::uris).
    uint32_t intern_uri(std::string_view uri) {
        // Equal URIs share one number whatever prefixes they were bound to, so names can later be
        // compared by number instead of by text.
        size_t h = hash_of(uri);
        size_t i = uri_at_.find(h, [&](size_t i) { return d_.uris[i] == uri; });
        if (i == NONE) {
            i = d_.uris.size();
            d_.uris.emplace_back(uri);
            uri_at_.add(h, i);
        }
        // Counting from one leaves 0 free to mean no namespace.
        return (uint32_t)i + 1;
    }

    // The index of a prefix declared before into prefixes_, or NONE.
    size_t prefix_id(std::string_view prefix, size_t h) const {
        return prefix_at_.find(h, [&](size_t i) { return prefixes_[i] == prefix; });
    }

    // Each prefix has a chain through scope_. If a is bound at place 0 and again, deeper, at place
    // 1, the second entry has shadowed = 0 and innermost_ becomes 1; unbinding restores 0. Looking
    // a prefix up thus needs no walk through the scope.
    void bind(std::string_view prefix, uint32_t ns) {
        size_t h = hash_of(prefix), id = prefix_id(prefix, h);
        if (id == NONE) {
            id = prefixes_.size();
            prefixes_.push_back(prefix);
            innermost_.push_back(NONE);
            prefix_at_.add(h, id);
        }
        // The old innermost_ entry must be saved here before the next line overwrites it.
        scope_.push_back({ns, (uint32_t)id, innermost_[id]});
        innermost_[id] = scope_.size() - 1;
    }

    // Drops the bindings made since `mark`, bringing back those they hid.
    void unbind_to(size_t mark) {
        // Goes from the newest binding backwards, so a prefix bound several times ends at the
        // binding that was in force at the mark.
        for (; scope_.size() > mark; scope_.pop_back()) innermost_[scope_.back().prefix_id] = scope_.back().shadowed;
    }

    bool lookup(std::string_view prefix, uint32_t &ns) const {
        if (!prefixes_.empty()) {
            size_t id = prefix_id(prefix, hash_of(prefix));
            // A prefix stays in prefixes_ after its element has closed; then innermost_ is NONE
            // and it counts as undeclared.
            if (id != NONE && innermost_[id] != NONE) {
                ns = scope_[innermost_[id]].ns;
                return true;
            }
        }
        // Without a default declaration an unprefixed name is in no namespace, whereas an unknown
        // prefix is an error.
        if (prefix.empty()) {
            ns = 0;
            return true;
        }
        return false;
    }

    // Reads the tag in stages that depend on one another: collect the raw attributes, apply the
    // declarations, resolve the element's name, resolve the attributes, then link the node into
    // the tree.
    bool start_tag() {
        // The text or tail before this tag must be stored first: attribute values decoded below go
        // to the same arena, and would otherwise become part of it. Before the root there is no
        // segment.
        if (!open_.empty()) end_data();
        ++p_;  // '<'
        std::string_view qname;
        if (!name(qname)) return false;
        raw_.clear();
        bool empty = false;
        while (true) {
            bool ws = skip_space();
            if (p_ >= end_) return false;
            if (*p_ == '>') {
                ++p_;
                break;
            }
            if (*p_ == '/') {
                if (p_ + 1 >= end_ || p_[1] != '>') return false;
                p_ += 2;
                empty = true;
                break;
            }
            // An attribute must be set off by space from the name or value before it; the closing
            // marks above need none.
            if (!ws) return false;
            std::string_view an;
            if (!name(an)) return false;
            skip_space();
            if (p_ >= end_ || *p_ != '=') return false;
            ++p_;
            skip_space();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
            char q = *p_++;
            const char *v = p_;
            const ByteSet &stops = q == '"' ? dq_value_stops : sq_value_stops;
            const char *hit = stops.first(p_, end_);
            bool plain = true;
            // Goes on to the closing quote, so the value's extent is known even when it holds
            // references or line ends. Decoding waits for attr_value().
            while (hit < end_ && *hit != q) {
                if (*hit == '<') return false;
                plain = false;
                hit = stops.first(hit + 1, end_);
            }
            if (hit >= end_) return false;
            p_ = hit + 1;
            raw_.push_back({an, v, (size_t)(hit - v), plain});
        }
        // A name given twice (any fault in a tag leaves the whole text to ElementTree).
        if (has_repeats(repeats_, raw_.size(), [&](size_t i) { return hash_of(raw_[i].name); },
                        [&](size_t i, size_t j) { return raw_[i].name == raw_[j].name; }))
            return false;
        // Namespace declarations of this element.
        marks_.push_back(scope_.size());
        // Declarations come first in a pass of their own, because they also hold for the element's
        // own name and for attributes written before them.
        for (const RawAttr &r : raw_) {
            std::string_view prefix;
            if (r.name == "xmlns") {
                prefix = {};
            } else if (r.name.size() > 6 && r.name.substr(0, 6) == "xmlns:") {
                prefix = r.name.substr(6);
                if (prefix.find(':') != std::string_view::npos || prefix == "xml" || prefix == "xmlns") return false;
            } else {
                continue;
            }
            scratch_.clear();
            if (!attr_value(r, scratch_)) return false;
            if (scratch_ == XML_NS || scratch_ == XMLNS_NS) return false;
            // The host's parser may refuse a namespace holding its separator "}".
            if (scratch_.find('}') != std::string::npos) return false;
            // A default namespace can be switched off with an empty value, which binds number 0; a
            // prefix cannot.
            if (!prefix.empty() && scratch_.empty()) return false;
            bind(prefix, scratch_.empty() ? 0u : intern_uri(scratch_));
        }
        std::string_view prefix, local;
        if (!split(qname, prefix, local) || prefix == "xml" || prefix == "xmlns") return false;
        Node node;
        // The name as written is kept for end_tag(), which compares it with the closing one.
        node.raw = qname;
        node.tag.local = local;
        // An unprefixed element takes the default namespace if one is in force.
        if (!lookup(prefix, node.tag.ns)) return false;
        // The attributes of one element lie side by side in Document::attrs, so a start and a
        // count describe them.
        node.attrs = (uint32_t)d_.attrs.size();
        for (const RawAttr &r : raw_) {
            if (r.name == "xmlns" || (r.name.size() > 6 && r.name.substr(0, 6) == "xmlns:")) continue;
            std::string_view ap, al;
            if (!split(r.name, ap, al) || ap == "xmlns") return false;
            Attr a;
            a.name.local = al;
            // The xml prefix works without a declaration. An attribute with no prefix is not
            // looked up at all, since the default namespace does not apply to attributes.
            if (ap == "xml") {
                a.name.ns = intern_uri(XML_NS);
            } else if (!ap.empty()) {
                if (!lookup(ap, a.name.ns) || a.name.ns == 0) return false;
            }
            if (r.plain) {
                a.value = {r.value, r.size};
            } else {
                // The offset is noted before decoding, and the view made afterwards from what was
                // appended.
                size_t at = d_.arena.size();
                if (!attr_value(r, d_.arena)) return false;
                a.value = {d_.arena.data() + at, d_.arena.size() - at};
            }
            d_.attrs.push_back(a);
        }
        node.n_attrs = (uint32_t)(d_.attrs.size() - node.attrs);
        // Two names of one namespace and local part, written with different prefixes.
        const Attr *own = d_.attrs.data() + node.attrs;
        // Catches p:x beside q:x when both prefixes are bound to the same URI; the earlier check
        // saw two different names there.
        if (has_repeats(repeats_, node.n_attrs, [&](size_t i) { return hash_of(own[i].name.ns, own[i].name.local); },
                        [&](size_t i, size_t j) {
                            return own[i].name.ns == own[j].name.ns && own[i].name.local == own[j].name.local;
                        }))
            return false;
        int32_t idx = (int32_t)d_.nodes.size();
        if (!open_.empty()) {
            // This reference is finished with before push_back below, which may move the nodes.
            Node &parent = d_.nodes[open_.back()];
            if (parent.last_child >= 0)
                d_.nodes[parent.last_child].next = idx;
            else
                parent.first_child = idx;
            // Keeping the last child lets a new one be appended without walking its siblings.
            parent.last_child = idx;
        }
        d_.nodes.push_back(node);
        if (empty) {
            // An empty element closes at once: its declarations end here, and what follows is its
            // tail. The root has no tail, as only space and markup may follow it.
            unbind_to(marks_.back());
            marks_.pop_back();
            if (!open_.empty()) begin_segment(idx, true);
        } else {
            open_.push_back(idx);
            // Tested after the push, so 200 open elements are accepted and the 201st is refused.
            if (open_.size() > MAX_DEPTH) return false;
            begin_segment(idx, false);
        }
        return true;
    }

    // Needs an open element, which the loop in element_tree() ensures.
    bool end_tag() {
        p_ += 2;
        std::string_view qname;
        if (!name(qname)) return false;
        skip_space();
        if (p_ >= end_ || *p_ != '>') return false;
        ++p_;
        // The names must match as written, prefix included; two prefixes for the same namespace do
        // not close each other.
        if (d_.nodes[open_.back()].raw != qname) return false;
        // Stores what is pending, the element's own text or the tail of its last child, before a
        // new segment replaces it.
        end_data();
        int32_t idx = open_.back();
        open_.pop_back();
        unbind_to(marks_.back());
        marks_.pop_back();
        if (!open_.empty()) begin_segment(idx, true);
        return true;
    }

    // Runs from the root's start tag until open_ is empty. If the root is an empty element the
    // loop does not run at all.
    bool element_tree() {
        if (!start_tag()) return false;
        while (!open_.empty()) {
            if (p_ >= end_) return false;
            if (*p_ != '<') {
                if (!char_data()) return false;
                continue;
            }
            if (starts("</")) {
                if (!end_tag()) return false;
            } else if (starts("<!--")) {
                // Comments and instructions leave the segment open, so the text on either side of
                // them becomes one string.
                if (!comment()) return false;
            } else if (starts("<![CDATA[")) {
                if (!cdata()) return false;
            } else if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!")) {
                // Reached after the comment and CDATA tests, so other declarations inside an
                // element are refused here.
                return false;
            } else {
                if (!start_tag()) return false;
            }
        }
        return true;
    }
};


}  // namespace

// Gives the position of the first match at or after from, counted from the start of s, or npos.
// The needle must have at least two bytes.
size_t find(std::string_view s, std::string_view needle, size_t from) {
    size_t n = needle.size();
    // The first test keeps the subtraction in the second from wrapping round.
    if (from > s.size() || s.size() - from < n) return std::string_view::npos;
    const char *base = s.data(), *p = base + from, *last = base + s.size() - n;  // last start
#if defined(__SSE2__)
    __m128i a = _mm_set1_epi8(needle[0]), b = _mm_set1_epi8(needle[1]);
    // The second load reads up to p[16]. As p + 16 is at most last, and a needle of two or more
    // bytes fits there, both loads and the comparison stay inside s.
    while (last - p >= 16) {
        __m128i x0 = _mm_loadu_si128((const __m128i *)p), x1 = _mm_loadu_si128((const __m128i *)(p + 1));
        unsigned mask = (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x0, a), _mm_cmpeq_epi8(x1, b)));
        // A set bit marks a place where the first two bytes agree; memcmp settles the rest. Bits
        // are taken from the lowest up, so the earliest match is returned.
        while (mask) {
            const char *at = p + __builtin_ctz(mask);
            if (std::memcmp(at, needle.data(), n) == 0) return (size_t)(at - base);
            mask &= mask - 1;
        }
        p += 16;
    }
#endif
    for (; p <= last; ++p)
        if (p[0] == needle[0] && std::memcmp(p, needle.data(), n) == 0) return (size_t)(p - base);
    return std::string_view::npos;
}

// Makes room for n items with at least half the slots free, so adding them does not grow the
// table. The size is a power of two: 8 items get 16 slots, 9 get 32.
void HashIndex::clear(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{0, EMPTY});
    size_ = 0;
}

// Steps on from the slot the hash names until one is free, wrapping at the end. It relies on a
// free slot being there, which clear() and add() provide, and on a power-of-two size for the mask.
void HashIndex::place(size_t hash, size_t item) {
    size_t mask = slots_.size() - 1, at = hash & mask;
    while (slots_[at].item != EMPTY) at = (at + 1) & mask;
    slots_[at] = {(uint32_t)hash, (uint32_t)item};
}

void HashIndex::add(size_t hash, size_t item) {
    // Keeps at least half of the table empty. An index that was not cleared first has no slots and
    // gets 16 here; with 16, the ninth item doubles it.
    if (2 * (size_ + 1) > slots_.size()) {
        std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()), Slot{0, EMPTY});
        old.swap(slots_);
        // Slots keep the low 32 bits of the hash, which is enough to place items again while the
        // table has no more than 2^32 slots.
        for (const Slot &s : old)
            if (s.item != EMPTY) place(s.hash, s.item);
    }
    place(hash, item);
    ++size_;
}

// A plain scan of the element's own attributes in document order; the first match is returned, and
// null if there is none.
const Attr *Document::find(const Node &n, std::string_view local) const {
    for (uint32_t i = n.attrs; i < n.attrs + n.n_attrs; ++i)
        if (attrs[i].name.is(local)) return &attrs[i];
    return nullptr;
}

// Empties doc and fills it again. On false it may be partly filled and should not be used. On true
// its views point into text and into doc.arena, so text must stay alive and unchanged.
bool parse(std::string_view text, Document &doc) {
    doc.nodes.clear();
    doc.attrs.clear();
    doc.uris.clear();
    doc.arena.clear();
    doc.refs_beyond_ascii = false;
    // Writer::bound() needs this to work out how large the output can become.
    doc.source_size = text.size();
    // Nodes and attributes are numbered in 32 bits: longer texts go to ElementTree.
    if (text.size() > (size_t)INT32_MAX) return false;
    Parser p(text, doc);
    return p.run();
}

namespace {
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

// Looks up, for each namespace of the document, the prefix registered with ElementTree. It calls
// into Python, so the interpreter lock must be held, and it can throw.
Writer::Writer(const Document &doc) : d_(doc) {
    size_t n = doc.uris.size();
    registered_.assign(n, {});
    has_registered_.assign(n, false);
    prefix_.assign(n, -1);
    // Documents without namespaces skip the import and the lookup.
    if (!n) return;
    nb::object map = get_optional_attr(nb::module_::import_("xml.etree.ElementTree"), "_namespace_map");
    for (size_t i = 0; i < n; ++i) {
        // Without a usable map the namespaces are left unregistered, and assign() makes up
        // prefixes for them.
        if (!map.is_valid() || !PyDict_Check(map.ptr())) break;
        nb::object key = check(PyUnicode_DecodeUTF8(doc.uris[i].data(), (Py_ssize_t)doc.uris[i].size(), nullptr));
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v) {
            // A null result means either a missing key, which is normal, or an error, which has to
            // be passed on.
            if (PyErr_Occurred()) raise_current();
            continue;
        }
        Py_ssize_t len;
        const char *s = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &len) : nullptr;
        if (!s) raise(PyExc_TypeError, "namespace prefixes must be text");
        registered_[i].assign(s, (size_t)len);
        has_registered_[i] = true;
        ascii_ = ascii_ && is_ascii(registered_[i]);
    }
    for (const std::string &u : doc.uris) fixed_bytes_ += u.size();
    for (const std::string &r : registered_) {
        fixed_bytes_ += r.size();
        // One more than the prefix for the colon after it.
        longest_prefix_ = std::max(longest_prefix_, r.size() + 1);
    }
}

// The set of `name` on `node`, or -1.
int32_t Writer::find_set(int32_t node, std::string_view name) const {
    size_t i = set_at_.find(hash_of((uint32_t)node, name),
                            [&](size_t i) { return sets_[i].node == node && sets_[i].name == name; });
    return i == NONE ? -1 : (int32_t)i;
}

// Records an attribute to be written on the node without altering the Document. Setting the same
// name on the same node again replaces the value and keeps its place in the order.
void Writer::set(int32_t node, std::string name, std::string value) {
    ascii_ = ascii_ && is_ascii(name) && is_ascii(value);
    // Made at the first edit; while it is empty, attrs_of() knows there are none.
    if (chains_.empty()) chains_.resize(d_.nodes.size());
    if (int32_t i = find_set(node, name); i >= 0) {
        edit_bytes_ = edit_bytes_ - sets_[i].value.size() + value.size();
        sets_[i].value = std::move(value);
        return;
    }
    Chain &c = chains_[node];
    int32_t at = (int32_t)sets_.size();
    // The sizes are added before the strings are moved from on the next line.
    edit_bytes_ += name.size() + value.size();
    sets_.push_back({node, std::move(name), std::move(value), c.count++, -1});
    if (c.last >= 0)
        sets_[c.last].next = at;
    else
        c.first = at;
    c.last = at;
    // The name is read back from sets_, as the parameter has been moved from.
    set_at_.add(hash_of((uint32_t)node, sets_[at].name), (size_t)at);
}

// Asks for a g element with this one attribute around the contents of node 0. The value is escaped
// when written but the name is not, so it must be a valid attribute name. A second call replaces
// the first.
void Writer::wrap(std::string name, std::string value) {
    ascii_ = ascii_ && is_ascii(name) && is_ascii(value);
    wrap_ = true;
    wrap_name_ = std::move(name);
    wrap_value_ = std::move(value);
}

// Every byte read is written at most twice (a name) or escaped into at most six; every
// name written gains at most the longest prefix, every element and attribute a few marks.
size_t Writer::bound() const {
    size_t extra = fixed_bytes_ + edit_bytes_ + wrap_name_.size() + wrap_value_.size();
    size_t parts = d_.nodes.size() + d_.attrs.size() + d_.uris.size() + sets_.size() + 2;
    // An element's name appears in both its start and end tag, so it counts twice; attributes and
    // declarations count once.
    size_t names = 2 * d_.nodes.size() + d_.attrs.size() + d_.uris.size();
    // The factor six is the length of the longest escape, the one for the double quote.
    return 6 * (d_.source_size + extra) + 64 * parts + longest_prefix_ * names + 1024;
}

// The prefix of a namespace as ElementTree gives it: the registered one, else "ns" and
// the number of namespaces declared so far; the xml prefix is never declared.
void Writer::assign(const Name &n) {
    if (n.ns == 0 || prefix_[n.ns - 1] >= 0) return;
    size_t i = n.ns - 1;
    // The count includes registered prefixes: if the first namespace has the registered prefix
    // svg, a second without one becomes ns1, not ns0.
    std::string prefix = has_registered_[i] ? registered_[i] : "ns" + std::to_string(decl_ns_.size());
    // prefix_ stays at -1 here, which is how qname() knows to use the registered prefix.
    if (prefix == "xml") return;
    prefix_[i] = (int)decl_ns_.size();
    decl_prefix_.push_back(std::move(prefix));
    decl_ns_.push_back(n.ns);
}

// Visits the element before its attributes and those before its children, so made-up prefixes are
// numbered in document order. It recurses once per level, which MAX_DEPTH limits for documents
// accepted by parse().
void Writer::collect(int32_t node) {
    const Node &n = d_.nodes[node];
    assign(n.tag);
    for (uint32_t i = n.attrs; i < n.attrs + n.n_attrs; ++i) assign(d_.attrs[i].name);
    d_.for_children(node, [&](int32_t c) { collect(c); });
}

// Copies without looking at the space left: the buffer given to write() must hold bound() bytes.
void Writer::put(std::string_view s) {
    std::memcpy(o_, s.data(), s.size());
    o_ += s.size();
}

// Copies stretches without special characters whole and escapes the rest. Quotes and line ends
// stay as they are in text, unlike in value().
void Writer::text(std::string_view s) {
    const char *p = s.data(), *e = p + s.size();
    while (p < e) {
        const char *r = p;
        p = text_escapes.first(p, e);
        put({r, (size_t)(p - r)});
        if (p >= e) break;
        switch (*p++) {
            case '&': put("&amp;"); break;
            case '<': put("&lt;"); break;
            default: put("&gt;"); break;
        }
    }
}

void Writer::value(std::string_view s) {
    const char *p = s.data(), *e = p + s.size();
    while (p < e) {
        const char *r = p;
        p = attr_escapes.first(p, e);
        put({r, (size_t)(p - r)});
        if (p >= e) break;
        switch (*p++) {
            case '&': put("&amp;"); break;
            case '<': put("&lt;"); break;
            case '>': put("&gt;"); break;
            case '"': put("&quot;"); break;
            case '\r': put("&#13;"); break;
            case '\n': put("&#10;"); break;
            default: put("&#09;"); break;
        }
    }
}

void Writer::qname(const Name &n) {
    if (n.ns) {
        size_t i = n.ns - 1;
        // A namespace numbered above 0 with no assigned prefix is the xml one that assign() passed
        // over. An empty prefix is the default namespace and is written without a colon.
        const std::string &prefix = prefix_[i] >= 0 ? decl_prefix_[prefix_[i]] : registered_[i];  // "xml"
        if (!prefix.empty()) {
            put(prefix);
            put(':');
        }
    }
    put(n.local);
}

void Writer::attr(const Name &n, std::string_view v) {
    put(' ');
    qname(n);
    put("=\"");
    value(v);
    put('"');
}

// The document's attributes come first in their own order, with edited values put in place; newly
// set names follow in the order they were first set.
void Writer::attrs_of(int32_t node) {
    const Node &n = d_.nodes[node];
    const Attr *a = d_.attrs.data() + n.attrs, *end = a + n.n_attrs;
    const Chain *c = chains_.empty() ? nullptr : &chains_[node];
    if (!c || !c->count) {
        for (; a < end; ++a) attr(a->name, a->value);
        return;
    }
    // One mark per edit on this node, indexed by rank, so that an edit used to replace a value is
    // not written again as a new attribute.
    taken_.assign(c->count, 0);
    for (; a < end; ++a) {
        std::string_view v = a->value;
        // Names given to set() have no namespace, so x does not replace an attribute written p:x.
        if (a->name.ns == 0)
            if (int32_t i = find_set(node, a->name.local); i >= 0) {
                v = sets_[i].value;
                taken_[sets_[i].rank] = 1;
            }
        attr(a->name, v);
    }
    for (int32_t i = c->first; i >= 0; i = sets_[i].next)
        if (!taken_[sets_[i].rank]) attr(Name{0, sets_[i].name}, sets_[i].value);
}

// Only the element write() starts from carries the declarations. They cover the whole subtree,
// because collect() gathered them beforehand.
void Writer::element(int32_t node, bool top) {
    const Node &n = d_.nodes[node];
    put('<');
    qname(n.tag);
    if (top) {
        std::vector<size_t> order(decl_ns_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Stable, as the host sorts: equal prefixes (two namespaces given one by hand) keep their order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return decl_prefix_[a] < decl_prefix_[b]; });
        // Declarations are written by prefix rather than by first use, so ns1 comes before svg
        // even if svg was assigned first.
        for (size_t i : order) {
            put(" xmlns");
            if (!decl_prefix_[i].empty()) {
                put(':');
                put(decl_prefix_[i]);
            }
            put("=\"");
            value(d_.uris[decl_ns_[i] - 1]);
            put('"');
        }
    }
    attrs_of(node);
    // Nodes are numbered as their start tags are read, so node 0 is the root. Its text stays in
    // front of the g element, and its children go inside.
    bool wrap_here = wrap_ && node == 0;
    if (!n.text.empty() || n.first_child >= 0 || wrap_here) {
        put('>');
        text(n.text);
        if (wrap_here) {
            put("<g ");
            put(wrap_name_);
            put("=\"");
            value(wrap_value_);
            // With no children to enclose, the g element closes itself, and no end tag is written
            // for it below.
            put(n.first_child < 0 ? "\" />" : "\">");
        }
        d_.for_children(node, [&](int32_t c) { element(c, false); });
        if (wrap_here && n.first_child >= 0) put("</g>");
        put("</");
        qname(n.tag);
        put('>');
    } else {
        put(" />");
    }
    // This holds for the top element too, so writing a subtree includes the text that followed it
    // in the document.
    text(n.tail);
}

// Writes to out and returns the position after the last byte; no terminating zero is added. It may
// be called repeatedly, as each call assigns prefixes afresh.
char *Writer::write(int32_t node, char *out) {
    // Must run before decl_ns_ is cleared, since that list says which entries to reset.
    for (uint32_t ns : decl_ns_) prefix_[ns - 1] = -1;  // what the last write assigned
    decl_prefix_.clear();
    decl_ns_.clear();
    // Has to come before element(), because the first tag already lists every declaration.
    collect(node);
    o_ = out;
    element(node, true);
    return o_;
}

std::string Writer::write(int32_t node) {
    // Allocates the upper limit once, writes into it, then cuts the string to the length used.
    std::string out(bound(), '\0');
    out.resize((size_t)(write(node, out.data()) - out.data()));
    return out;
}

}  // namespace quorvel::xmltree
