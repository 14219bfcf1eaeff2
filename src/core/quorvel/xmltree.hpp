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
#include <quorvel/xml_scan.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::xmltree {

// A name: its namespace (0: none, else 1 + index into Document::uris) and local part
// (held in 16 bytes: names read are shorter than 2^31 bytes).
struct Name {
    const char *at = nullptr;
    uint32_t n = 0;
    uint32_t ns = 0;
    Name() = default;
    Name(uint32_t ns_, std::string_view local_) : at(local_.data()), n((uint32_t)local_.size()), ns(ns_) {}
    std::string_view local() const { return {at, n}; }
    bool is(std::string_view plain) const { return ns == 0 && local() == plain; }
};

// Decoded text: a view into the text read (where it needs no decoding) or into
// Document::arena (made once the reading is done). `plain` where the reader saw
// that it holds nothing the writer escapes there (in a text or tail: & < >; in a value:
// those, quotes, tabs and line ends), so that it is written as it is.
struct Span {
    const char *at = nullptr;
    uint32_t n = 0;  // texts read are shorter than 2^31 bytes
    bool plain = false;
    Span() = default;
    Span(std::string_view s, bool is_plain = false) : at(s.data()), n((uint32_t)s.size()), plain(is_plain) {}
    operator std::string_view() const { return {at, n}; }
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
};

struct Attr {
    Name name;
    Span value;
};

struct Node {
    Name tag;
    uint32_t attrs = 0, n_attrs = 0;
    Span text, tail;
    int32_t first_child = -1, next = -1;
};

// Of the storage of the last document dropped, and of the reader's own working memory,
// a thread keeps this much at most for its next read.
inline constexpr size_t KEPT_BYTES = (size_t)1 << 20;

// A document read. It takes over the storage of the last document this thread dropped
// (when that held 1 MiB or less), so that reading one document after another reuses
// memory already in place.
struct Document {
    Document();
    ~Document();
    Document(const Document &) = delete;  // views point into the arena
    Document &operator=(const Document &) = delete;

    std::vector<Node> nodes;  // nodes[0] is the root element; children in document order
    std::vector<Attr> attrs;
    std::vector<std::string> uris;
    std::string arena;
    size_t source_size = 0;  // bytes of the text read
    bool refs_beyond_ascii = false;  // a character reference gave a character beyond ASCII
    bool cr_in_text = false;  // a character reference gave a carriage return in a text or tail

    // Empties it, keeping its storage.
    void reset();
    std::string_view str(Span s) const { return s; }
    // The value of an attribute without namespace, or null.
    const Attr *find(const Node &n, std::string_view local) const;
    template <class F>
    void for_children(int32_t node, F fn) const {
        for (int32_t c = nodes[node].first_child; c >= 0; c = nodes[c].next) fn(c);
    }
};

// Read `text` (UTF-8; the names in it stay views into it) as ElementTree would. False
// when the text lies outside what is read here (the caller uses ElementTree).
bool parse(std::string_view text, Document &doc);

// Writes elements as ElementTree's writer does, with optional changes:
//  - `set(node, name, value)`: give an attribute without namespace this (decoded) value,
//    in its place when present, after the others (in the order first set) when not; a
//    second set of the same name changes the value only, as Element.set does;
//  - `wrap(node, tag, attrs)`: write the child elements of `node` inside one new element
//    `tag` that has these attributes (names without namespace and distinct, decoded
//    values, in this order), after the node's own text: what moving the children into a
//    new child element appended to `node` gives. Without child elements the new one is
//    written empty. One node is wrapped at a time: a second wrap replaces the first. It
//    gives the number of the new element, which `set` and `get` take like any other.
//  - `get(node, name)`: the value an attribute without namespace is written with.
// Several writers may work on one document, each with its own changes; a copy of a writer
// goes on from the changes made so far. The prefixes of namespaces follow the host's
// registered names (ElementTree's namespace map, read when the writer is made) and its
// numbering ns0, ns1, ...
class Writer {
public:
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    explicit Writer(const Document &doc);
    void set(int32_t node, std::string name, std::string value);
    int32_t wrap(int32_t node, std::string tag, const Attrs &attrs);
    // The number of the element wrapped around the children of `node`, or -1.
    int32_t wrapper(int32_t node) const { return node == wrap_.node ? wrap_.id : -1; }
    // The value, or false when the element has no such attribute; the view holds until
    // the next change.
    bool get(int32_t node, std::string_view name, std::string_view &value) const;
    // What of an element is written: all of it (with its tail), its start tag alone, or
    // its content alone (text, wrapper and children, without its tags and tail).
    enum class Part { Whole, Start, Content };
    // Whether the element has content, written between a start and an end tag (else it is
    // written as one empty-element tag, and its content is empty).
    bool has_content(int32_t node) const;
    // The number of bytes write(node, out, part) writes (found by going through the
    // element as writing does, without writing).
    size_t size(int32_t node, Part part = Part::Whole);
    // Whether everything written is ASCII when the text read was.
    bool ascii_edits() const { return ascii_; }
    // Whether reading what is written gives back the same elements, attributes and texts.
    // Not when a text holds a carriage return (read back as a line feed), nor when the
    // host's registered prefixes could write two namespaces alike, declare a default
    // namespace or take a reserved or malformed prefix. The changes are the caller's:
    // names set or wrapped must be names of XML.
    bool reads_back() const { return prefixes_read_back_ && !d_.cr_in_text; }
    // Write one element with its descendants and its tail (or the part of it) to `out`
    // (room for size(node, part) bytes); returns the end of what was written.
    char *write(int32_t node, char *out, Part part = Part::Whole);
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
    // The sets of each node that has any, in the order of the nodes (which is the order
    // elements are written in); while writing, `cursor_` walks along.
    struct Chain {
        int32_t node;
        int32_t first = -1, last = -1;  // into sets_
        uint32_t count = 0;
    };
    std::vector<Chain> chains_;
    size_t cursor_ = 0;
    std::vector<char> taken_;  // per set of the element being written: an attribute took it
    bool ascii_ = true;
    bool prefixes_read_back_ = true;
    struct Wrap {
        int32_t node = -1;  // none
        int32_t id = -1;    // the new element's number: past the document's nodes
        std::string tag;
    } wrap_;
    std::vector<std::string> registered_;  // per namespace: the host's prefix, or empty
    std::vector<bool> has_registered_;
    std::vector<int> prefix_;               // per namespace: index into decl_prefix_, -1 unassigned
    std::vector<std::string> decl_prefix_;  // in order of assignment
    std::vector<uint32_t> decl_ns_;
    int32_t prepared_ = -1;  // the element the prefixes were assigned for

    void check_prefixes();
    void assign(const Name &n);
    void collect(int32_t node);
    void prepare(int32_t node);  // the prefixes and the cursor of a write of `node`
    int32_t find_set(int32_t node, std::string_view name) const;
    const Chain *chain_of(int32_t node) const;
    const Chain *next_chain(int32_t node);
    // Written to a sink: memory (write) or a count of bytes (size).
    template <class Out>
    void element(Out &o, int32_t node, bool top, Part part);
    template <class Out>
    void attrs_of(Out &o, int32_t node);
    template <class Out>
    void attr(Out &o, const Name &n, Span value);
    template <class Out>
    void quoted(Out &o, Span value);
    template <class Out>
    void qname(Out &o, const Name &n);
};

}  // namespace quorvel::xmltree
