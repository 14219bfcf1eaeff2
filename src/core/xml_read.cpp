// The XML reader: text read into a Document as the host's ElementTree reads it; see
// quorvel/xmltree.hpp.
#include "quorvel/xmltree.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quorvel::xmltree {

namespace {

const std::string_view XMLNS_NS = "http://www.w3.org/2000/xmlns/";
// Deeper documents go to ElementTree, whose writer recurses once per level.
constexpr size_t MAX_DEPTH = 200;
constexpr size_t NONE = HashIndex::NONE;

// A namespace declaration in force.
struct Binding {
    uint32_t ns;         // 0: none (an undeclared default)
    uint32_t prefix_id;  // into Parser::prefixes_ (the empty prefix: the default namespace)
    size_t shadowed;     // the binding of the same prefix that this one hides, or NONE
};

struct RawAttr {
    std::string_view name;
    const char *value;
    size_t size;
    bool plain;  // nothing to decode or normalise
    bool clean;  // nothing the writer escapes either
};

// Where a plain run of text, of an attribute value (by its quote) or of CDATA ends, or
// holds a byte that the writer escapes.
const ByteSet text_stops{'<', '&', '\r', ']', '>'};
const ByteSet dq_value_stops{'"', '<', '&', '\t', '\n', '\r', '>'};
const ByteSet sq_value_stops{'\'', '<', '&', '\t', '\n', '\r', '>', '"'};
const ByteSet value_stops{'&', '\t', '\n', '\r'};
const ByteSet cr{'\r'};

// One reader per thread: its working memory stays for the next text.
class Parser {
public:
    bool run(std::string_view text, Document &d) {
        p_ = text.data();
        end_ = text.data() + text.size();
        d_ = &d;
        open_.clear();
        scope_.clear();
        prefixes_.clear();
        innermost_.clear();
        prefix_at_.clear();
        uri_at_.clear();
        marks_.clear();
        seg_node_ = -1;
        seg_mode_ = 0;
        in_arena_.clear();
        size_t opens, equals;
        if (!xml_text(text, opens, equals)) return false;
        // Every element starts with a '<' and every attribute has its '=': the nodes and
        // attributes never move.
        d.nodes.reserve(opens);
        d.attrs.reserve(equals);
        bool read = misc(true) && element_tree() && misc(false);
        // The arena has stopped growing: the views into it are made.
        for (const InArena &x : in_arena_) {
            if (x.which == VALUE ? x.item >= d.attrs.size() : x.item >= d.nodes.size()) continue;
            Span &s = x.which == VALUE  ? d.attrs[x.item].value
                      : x.which == TAIL ? d.nodes[x.item].tail
                                        : d.nodes[x.item].text;
            s.at = d.arena.data() + x.at;
        }
        return read;
    }

    // The bytes of working memory it holds.
    size_t held() const {
        return open_.capacity() * sizeof(Open) + scope_.capacity() * sizeof(Binding) +
               prefixes_.capacity() * sizeof(std::string_view) + innermost_.capacity() * sizeof(size_t) +
               marks_.capacity() * sizeof(size_t) + raw_.capacity() * sizeof(RawAttr) + scratch_.capacity() +
               in_arena_.capacity() * sizeof(InArena) +
               prefix_at_.held() + uri_at_.held() + repeats_.held();
    }

private:
    const char *p_ = nullptr, *end_ = nullptr;
    Document *d_ = nullptr;
    // The elements open, outermost first: each with its last child so far and its name as
    // written (which its end tag must repeat).
    struct Open {
        int32_t node;
        int32_t last_child;
        std::string_view raw;
    };
    std::vector<Open> open_;
    std::vector<Binding> scope_;  // the namespace bindings in force, outermost first
    std::vector<std::string_view> prefixes_;  // every prefix declared so far, once
    std::vector<size_t> innermost_;           // per prefix: its binding in scope_, or NONE
    HashIndex prefix_at_;                     // prefixes_ by text
    HashIndex uri_at_;                        // Document::uris by text
    std::vector<size_t> marks_;  // per open element: the size of scope_ before its declarations
    std::vector<RawAttr> raw_;
    HashIndex repeats_;
    std::string scratch_;
    // Where character data goes: the text (false) or the tail (true) of `seg_node_`;
    // a view into the text while it is one plain run, else the arena from seg_at_ on.
    int32_t seg_node_ = -1;
    bool seg_tail_ = false;
    int seg_mode_ = 0;  // 0 empty, 1 view, 2 arena
    // The spans decoded into the arena, which grows while reading: a node's text or tail,
    // or an attribute's value, and where it starts there.
    enum Which : uint8_t { TEXT, TAIL, VALUE };
    struct InArena {
        uint32_t item;
        Which which;
        size_t at;
    };
    std::vector<InArena> in_arena_;
    bool seg_clean_ = true;  // a view holding nothing the writer escapes
    std::string_view seg_view_;
    size_t seg_at_ = 0;

    bool starts(const char *s) const {
        size_t n = std::strlen(s);
        return (size_t)(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }

    bool skip_space() {
        const char *s = p_;
        while (p_ < end_ && is_space(*p_)) ++p_;
        return p_ != s;
    }

    // White space, comments and processing instructions before the root element (with
    // one document type declaration) or after it.
    bool misc(bool before_root) {
        bool doctype_seen = false;
        while (true) {
            skip_space();
            if (p_ >= end_) return !before_root;  // before: no element
            if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!--")) {
                if (!comment()) return false;
            } else if (before_root && starts("<!DOCTYPE")) {
                if (doctype_seen || !doctype()) return false;
                doctype_seen = true;
            } else {
                return before_root && *p_ == '<';  // the root element's start tag
            }
        }
    }

    bool name(std::string_view &out) {
        bool colon;
        return name(out, colon);
    }
    // `colon`: whether the name has one (a prefix).
    bool name(std::string_view &out, bool &colon) {
        const char *s = p_;
        if (p_ >= end_ || !name_start(*p_)) return false;
        ++p_;
        colon = false;
        for (; p_ < end_ && name_char(*p_); ++p_) colon = colon || *p_ == ':';
        if (p_ < end_ && (unsigned char)*p_ >= 0x80) return false;  // names outside ASCII
        // With namespaces, the part after a colon starts as a name does.
        if (colon)
            for (const char *c = s; (c = (const char *)std::memchr(c, ':', (size_t)(p_ - c))); ++c)
                if (c + 1 == p_ || !name_start(c[1])) return false;
        out = {s, (size_t)(p_ - s)};
        return true;
    }

    bool pi() {
        p_ += 2;
        std::string_view target;
        if (!name(target) || target.find(':') != std::string_view::npos) return false;
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return false;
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

    const char *find(const char *s) const {
        size_t at = xmltree::find(std::string_view(p_, (size_t)(end_ - p_)), s);
        return at == std::string_view::npos ? nullptr : p_ + at;
    }

    bool comment() {
        p_ += 4;
        const char *e = find("--");
        if (!e || e + 2 >= end_ || e[2] != '>') return false;
        p_ = e + 3;
        return true;
    }

    bool quoted(std::string_view &out, bool pubid) {
        if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
        char q = *p_++;
        const char *s = p_;
        while (p_ < end_ && *p_ != q) {
            if (pubid) {
                char c = *p_;
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                          c == '\r' || c == '\n' || std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
                if (!ok || c == '\0') return false;
            }
            ++p_;
        }
        if (p_ >= end_) return false;
        out = {s, (size_t)(p_ - s)};
        ++p_;
        return true;
    }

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

    void begin_segment(int32_t node, bool tail) {
        seg_node_ = node;
        seg_tail_ = tail;
        seg_mode_ = 0;
        seg_clean_ = true;
    }
    void end_data() {
        if (seg_node_ < 0) return;
        Node &n = d_->nodes[seg_node_];
        Span &s = seg_tail_ ? n.tail : n.text;
        if (seg_mode_ == 1) s = Span(seg_view_, seg_clean_);
        else s = {};
        if (seg_mode_ == 2) {
            s.n = (uint32_t)(d_->arena.size() - seg_at_);
            in_arena_.push_back({(uint32_t)seg_node_, seg_tail_ ? TAIL : TEXT, seg_at_});
        }
        seg_mode_ = 0;
    }
    // The arena, holding the segment so far, to append decoded text to.
    std::string &to_arena() {
        if (seg_mode_ != 2) {
            seg_at_ = d_->arena.size();
            if (seg_mode_ == 1) d_->arena.append(seg_view_);
            seg_mode_ = 2;
        }
        return d_->arena;
    }
    void plain_run(const char *s, size_t n) {
        if (!n) return;
        if (seg_mode_ == 0) {
            seg_view_ = {s, n};
            seg_mode_ = 1;
        } else {
            to_arena().append(s, n);
        }
    }

    // Character data up to the next '<'.
    bool char_data() {
        while (p_ < end_) {
            const char *s = p_;
            // A '>', and a ']' that ends no "]]>", need no decoding: the run goes on.
            for (;;) {
                p_ = text_stops.first(p_, end_);
                if (p_ >= end_) break;
                if (*p_ == '>') {
                    seg_clean_ = false;
                } else if (*p_ == ']') {
                    if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
                } else {
                    break;
                }
                ++p_;
            }
            plain_run(s, (size_t)(p_ - s));
            if (p_ >= end_ || *p_ == '<') break;
            char c = *p_;
            std::string &a = to_arena();
            if (c == '&') {
                if (!reference(p_, end_, a, d_->refs_beyond_ascii)) return false;
                if (a.back() == '\r') d_->cr_in_text = true;
            } else {  // '\r'
                a += '\n';
                p_ = past_line_end(p_, end_);
            }
        }
        return true;
    }

    bool cdata() {
        p_ += 9;
        seg_clean_ = false;  // it may hold any of & < >
        const char *e = find("]]>");
        if (!e) return false;
        for (const char *q = p_; q < e;) {
            const char *s = q;
            q = cr.first(q, e);
            plain_run(s, (size_t)(q - s));
            if (q < e) {
                to_arena() += '\n';
                q = past_line_end(q, e);
            }
        }
        p_ = e + 3;
        return true;
    }

    // An attribute value, normalised (no document type: every value is CDATA), decoded.
    bool attr_value(const RawAttr &r, std::string &out) {
        const char *q = r.value, *e = r.value + r.size;
        while (q < e) {
            const char *s = q;
            q = value_stops.first(q, e);
            out.append(s, (size_t)(q - s));
            if (q >= e) break;
            if (*q == '&') {
                if (!reference(q, e, out, d_->refs_beyond_ascii)) return false;
            } else {
                out += ' ';
                q = *q == '\r' ? past_line_end(q, e) : q + 1;
            }
        }
        return true;
    }

    // The number of a namespace (1 + its index into Document::uris).
    uint32_t intern_uri(std::string_view uri) {
        size_t h = hash_of(uri);
        size_t i = uri_at_.find(h, [&](size_t i) { return d_->uris[i] == uri; });
        if (i == NONE) {
            i = d_->uris.size();
            d_->uris.emplace_back(uri);
            uri_at_.add(h, i);
        }
        return (uint32_t)i + 1;
    }

    // The index of a prefix declared before into prefixes_, or NONE.
    size_t prefix_id(std::string_view prefix, size_t h) const {
        return prefix_at_.find(h, [&](size_t i) { return prefixes_[i] == prefix; });
    }

    void bind(std::string_view prefix, uint32_t ns) {
        size_t h = hash_of(prefix), id = prefix_id(prefix, h);
        if (id == NONE) {
            id = prefixes_.size();
            prefixes_.push_back(prefix);
            innermost_.push_back(NONE);
            prefix_at_.add(h, id);
        }
        scope_.push_back({ns, (uint32_t)id, innermost_[id]});
        innermost_[id] = scope_.size() - 1;
    }

    bool lookup(std::string_view prefix, uint32_t &ns) const {
        if (!prefixes_.empty()) {
            size_t id = prefix_id(prefix, hash_of(prefix));
            if (id != NONE && innermost_[id] != NONE) {
                ns = scope_[innermost_[id]].ns;
                return true;
            }
        }
        if (prefix.empty()) {
            ns = 0;
            return true;
        }
        return false;
    }

    // The element `idx` ends: its declarations go out of scope (bringing back those they
    // hid), and what follows is its tail.
    void close(int32_t idx) {
        for (size_t mark = marks_.back(); scope_.size() > mark; scope_.pop_back())
            innermost_[scope_.back().prefix_id] = scope_.back().shadowed;
        marks_.pop_back();
        if (!open_.empty()) begin_segment(idx, true);
    }

    bool start_tag() {
        if (!open_.empty()) end_data();
        ++p_;  // '<'
        std::string_view qname;
        bool prefixed;
        if (!name(qname, prefixed)) return false;
        raw_.clear();
        bool empty = false;
        bool qualified = false, declaring = false;  // an attribute name with a prefix; a declaration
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
            if (!ws) return false;
            std::string_view an, unused;
            bool colon;
            if (!name(an, colon)) return false;
            qualified = qualified || colon;
            declaring = declaring || (an[0] == 'x' && declares(an, unused));
            skip_space();
            if (p_ >= end_ || *p_ != '=') return false;
            ++p_;
            skip_space();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
            char q = *p_++;
            const char *v = p_;
            const ByteSet &stops = q == '"' ? dq_value_stops : sq_value_stops;
            const char *hit = stops.first(p_, end_);
            bool plain = true, clean = true;
            while (hit < end_ && *hit != q) {
                if (*hit == '<') return false;
                if (*hit == '>' || *hit == '"')
                    clean = false;
                else
                    plain = false;
                hit = stops.first(hit + 1, end_);
            }
            if (hit >= end_) return false;
            p_ = hit + 1;
            raw_.push_back({an, v, (size_t)(hit - v), plain, clean});
        }
        // A name given twice (any fault in a tag leaves the whole text to ElementTree).
        if (has_repeats(repeats_, raw_.size(), [&](size_t i) { return hash_of(raw_[i].name); },
                        [&](size_t i, size_t j) { return raw_[i].name == raw_[j].name; }))
            return false;
        // Namespace declarations of this element.
        marks_.push_back(scope_.size());
        for (size_t i = 0; declaring && i < raw_.size(); ++i) {
            const RawAttr &r = raw_[i];
            std::string_view prefix;
            if (!declares(r.name, prefix)) continue;
            if (prefix.find(':') != std::string_view::npos || prefix == "xml" || prefix == "xmlns") return false;
            scratch_.clear();
            if (!attr_value(r, scratch_)) return false;
            if (scratch_ == XML_NS || scratch_ == XMLNS_NS) return false;
            // The host's parser may refuse a namespace holding its separator "}".
            if (scratch_.find('}') != std::string::npos) return false;
            if (!prefix.empty() && scratch_.empty()) return false;
            bind(prefix, scratch_.empty() ? 0u : intern_uri(scratch_));
        }
        std::string_view prefix, local = qname;
        if (prefixed && (!split(qname, prefix, local) || prefix == "xml" || prefix == "xmlns")) return false;
        Node node;
        node.tag = Name(0, local);
        if (!lookup(prefix, node.tag.ns)) return false;
        Document &d = *d_;
        node.attrs = (uint32_t)d.attrs.size();
        for (const RawAttr &r : raw_) {
            std::string_view ap, al = r.name;
            if (declaring && declares(r.name, ap)) continue;
            if (qualified && (!split(r.name, ap, al) || ap == "xmlns")) return false;
            Attr a;
            a.name = Name(0, al);
            if (ap == "xml") {
                a.name.ns = intern_uri(XML_NS);
            } else if (!ap.empty()) {
                if (!lookup(ap, a.name.ns) || a.name.ns == 0) return false;
            }
            if (r.plain) {
                a.value = Span(std::string_view(r.value, r.size), r.clean);
            } else {
                size_t at = d.arena.size();
                if (!attr_value(r, d.arena)) return false;
                a.value.n = (uint32_t)(d.arena.size() - at);
                in_arena_.push_back({(uint32_t)d.attrs.size(), VALUE, at});
            }
            d.attrs.push_back(a);
        }
        node.n_attrs = (uint32_t)(d.attrs.size() - node.attrs);
        // Two names of one namespace and local part, written with different prefixes (none
        // where no name has a prefix: the names were found distinct above).
        const Attr *own = d.attrs.data() + node.attrs;
        auto key = [&](size_t i) { return hash_of(own[i].name.ns, own[i].name.local()); };
        if (qualified && has_repeats(repeats_, node.n_attrs, key, [&](size_t i, size_t j) {
                return own[i].name.ns == own[j].name.ns && own[i].name.local() == own[j].name.local();
            }))
            return false;
        int32_t idx = (int32_t)d.nodes.size();
        if (!open_.empty()) {
            Open &parent = open_.back();
            if (parent.last_child >= 0)
                d.nodes[parent.last_child].next = idx;
            else
                d.nodes[parent.node].first_child = idx;
            parent.last_child = idx;
        }
        d.nodes.push_back(node);
        if (empty) {
            close(idx);
        } else {
            open_.push_back({idx, -1, qname});
            if (open_.size() > MAX_DEPTH) return false;
            begin_segment(idx, false);
        }
        return true;
    }

    bool end_tag() {
        p_ += 2;
        std::string_view qname;
        if (!name(qname)) return false;
        skip_space();
        if (p_ >= end_ || *p_ != '>') return false;
        ++p_;
        if (open_.back().raw != qname) return false;
        end_data();
        int32_t idx = open_.back().node;
        open_.pop_back();
        close(idx);
        return true;
    }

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
                if (!comment()) return false;
            } else if (starts("<![CDATA[")) {
                if (!cdata()) return false;
            } else if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!")) {
                return false;
            } else {
                if (!start_tag()) return false;
            }
        }
        return true;
    }
};

// Each thread's reader, on the heap: a reader at a fixed thread-local place would have
// that place worked out again on each use of its members.
thread_local std::unique_ptr<Parser> reader;

}  // namespace

bool parse(std::string_view text, Document &doc) {
    doc.reset();
    doc.refs_beyond_ascii = false;
    doc.cr_in_text = false;
    doc.source_size = text.size();
    // Nodes and attributes are numbered in 32 bits: longer texts go to ElementTree.
    if (text.size() > (size_t)INT32_MAX) return false;
    if (!reader) reader = std::make_unique<Parser>();
    bool read = reader->run(text, doc);
    if (reader->held() > KEPT_BYTES) reader.reset();
    return read;
}

}  // namespace quorvel::xmltree
