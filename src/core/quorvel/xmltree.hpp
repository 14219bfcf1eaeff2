// XML documents read and written again exactly as the host's ElementTree does
// (xml.etree.ElementTree.fromstring, then tostring(element, encoding="unicode")), in
// one native pass each way.
//
// The reader takes a well-defined part of XML: elements, attributes, namespaces, text,
// character and the five predefined entity references, CDATA sections, comments,
// processing instructions and a document type declaration without an internal subset,
// with names in ASCII. For anything else, malformed text included, `parse` says no,
// and the caller hands the text to ElementTree itself, which gives the host's own
// result or error (ParseError type, text and position). Entities are never expanded
// here beyond the predefined ones, and nothing is fetched.
#pragma once

#include <quorvel/core.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::xmltree {

// A name: its namespace (0: none, else 1 + index into Document::uris) and local part.
struct Name {
    uint32_t ns = 0;
    std::string_view local;
    bool is(std::string_view plain) const { return ns == 0 && local == plain; }
};

// Decoded text: a view into the text read (where it needs no decoding) or into
// Document::arena (which is sized once and never moves).
using Span = std::string_view;

struct Attr {
    Name name;
    Span value;
};

struct Node {
    Name tag;
    std::string_view raw;  // the name as written (prefix included)
    uint32_t attrs = 0, n_attrs = 0;
    Span text, tail;
    int32_t first_child = -1, last_child = -1, next = -1;
};

struct Document {
    std::vector<Node> nodes;  // nodes[0] is the root element; children in document order
    std::vector<Attr> attrs;
    std::vector<std::string> uris;
    std::string arena;
    size_t source_size = 0;  // bytes of the text read
    bool refs_beyond_ascii = false;  // a character reference gave a character beyond ASCII

    std::string_view str(Span s) const { return s; }
    // The value of an attribute without namespace, or null.
    const Attr *find(const Node &n, std::string_view local) const;
    template <class F>
    void for_children(int32_t node, F fn) const {
        for (int32_t c = nodes[node].first_child; c >= 0; c = nodes[c].next) fn(c);
    }
};

// A hash index of items kept elsewhere (numbered 0, 1, ... below 2^32 - 1): open
// addressing over (hash, item) pairs of 32 bits each, so that a look-up reads one place
// of a small table and the items whose hash is equal.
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

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct Slot {
        uint32_t hash, item;
    };
    std::vector<Slot> slots_;  // a power of two of them, at most half in use
    size_t size_ = 0;
    void place(size_t hash, size_t item);
};

// Read `text` (UTF-8; the names in it stay views into it) as ElementTree would. False
// when the text lies outside what is read here (the caller uses ElementTree).
bool parse(std::string_view text, Document &doc);

// Writes elements as ElementTree's writer does, with optional changes:
//  - `set(node, name, value)`: give an attribute without namespace this (decoded) value,
//    in its place when present, after the others (in the order first set) when not; a
//    second set of the same name changes the value only, as Element.set does;
//  - `wrap(name, value)`: write the root's child elements inside one new element "g"
//    whose only attribute is name=value, after the root's own text.
// The prefixes of namespaces follow the host's registered names (ElementTree's
// namespace map, read when the writer is made) and its numbering ns0, ns1, ...
class Writer {
public:
    explicit Writer(const Document &doc);
    void set(int32_t node, std::string name, std::string value);
    void wrap(std::string name, std::string value);
    // No more bytes than this are written for any element of the document.
    size_t bound() const;
    // Whether everything written is ASCII when the text read was.
    bool ascii_edits() const { return ascii_; }
    // Write one element with its descendants and its tail to `out` (room for bound()
    // bytes); returns the end of what was written.
    char *write(int32_t node, char *out);
    std::string write(int32_t node);

private:
    struct Set {
        int32_t node;
        std::string name, value;
        uint32_t rank;  // among the sets of its node, in the order made
        int32_t next;   // the node's next set, or -1
    };
    const Document &d_;
    std::vector<Set> sets_;
    HashIndex set_at_;  // the sets by node and name
    struct Chain {
        int32_t first = -1, last = -1;  // into sets_
        uint32_t count = 0;
    };
    std::vector<Chain> chains_;  // per node (made with the first set): its sets
    std::vector<char> taken_;    // per set of the element being written: an attribute took it
    size_t edit_bytes_ = 0;  // names and values of the sets and the wrapping group
    size_t fixed_bytes_ = 0, longest_prefix_ = 24;  // what bound() adds for the namespaces
    bool wrap_ = false, ascii_ = true;
    std::string wrap_name_, wrap_value_;
    std::vector<std::string> registered_;  // per namespace: the host's prefix, or empty
    std::vector<bool> has_registered_;
    std::vector<int> prefix_;               // per namespace: index into decl_prefix_, -1 unassigned
    std::vector<std::string> decl_prefix_;  // in order of assignment
    std::vector<uint32_t> decl_ns_;
    char *o_ = nullptr;

    void assign(const Name &n);
    void collect(int32_t node);
    void put(std::string_view s);
    void put(char c) { *o_++ = c; }
    void qname(const Name &n);
    void element(int32_t node, bool top);
    int32_t find_set(int32_t node, std::string_view name) const;
    void attrs_of(int32_t node);
    void attr(const Name &n, std::string_view value);
    void text(std::string_view s);
    void value(std::string_view s);
};

// s.find(needle, from) for needles of two bytes or more, sixteen places at a time
// where the processor can.
size_t find(std::string_view s, std::string_view needle, size_t from = 0);

}  // namespace quorvel::xmltree
