// The XML writer: elements written as the host's ElementTree writes them, with changes;
// see quorvel/xmltree.hpp.
#include "quorvel/xmltree.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::xmltree {

namespace {
// What the writer escapes in text and in attribute values.
const ByteSet text_escapes{'&', '<', '>'};
const ByteSet attr_escapes{'&', '<', '>', '"', '\r', '\n', '\t'};
}  // namespace

Writer::Writer(const Document &doc) : d_(doc) {
    size_t n = doc.uris.size();
    registered_.assign(n, {});
    has_registered_.assign(n, false);
    prefix_.assign(n, -1);
    if (!n) return;
    nb::object map = get_optional_attr(nb::module_::import_("xml.etree.ElementTree"), "_namespace_map");
    for (size_t i = 0; i < n; ++i) {
        if (!map.is_valid() || !PyDict_Check(map.ptr())) break;
        nb::object key = check(PyUnicode_DecodeUTF8(doc.uris[i].data(), (Py_ssize_t)doc.uris[i].size(), nullptr));
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v) {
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
    check_prefixes();
}

// Whether the registered prefixes of the document's namespaces read back as written:
// distinct names of XML, none empty (a default namespace would take in the elements and
// attributes written without one), none "xmlns", "xml" only for its own namespace, and
// none that the numbering ns0, ns1, ... could give too.
void Writer::check_prefixes() {
    std::vector<std::string_view> seen;
    for (size_t i = 0; i < registered_.size(); ++i) {
        if (!has_registered_[i]) continue;
        std::string_view p = registered_[i];
        bool ok = !p.empty() && name_start(p[0]) && p != "xmlns";
        for (char c : p) ok = ok && name_char(c) && c != ':';
        if (p == "xml") ok = d_.uris[i] == XML_NS;
        if (p.size() > 2 && p.substr(0, 2) == "ns" &&
            p.find_first_not_of("0123456789", 2) == std::string_view::npos)
            ok = false;
        if (!ok) {
            prefixes_read_back_ = false;
            return;
        }
        seen.push_back(p);
    }
    std::sort(seen.begin(), seen.end());
    prefixes_read_back_ = std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

// The set of `name` on `node`, or -1.
int32_t Writer::find_set(int32_t node, std::string_view name) const {
    size_t i = set_at_.find(hash_of((uint32_t)node, name),
                            [&](size_t i) { return sets_[i].node == node && sets_[i].name == name; });
    return i == HashIndex::NONE ? -1 : (int32_t)i;
}

// The chain of sets of `node`, or null.
const Writer::Chain *Writer::chain_of(int32_t node) const {
    auto at = std::lower_bound(chains_.begin(), chains_.end(), node,
                               [](const Chain &c, int32_t n) { return c.node < n; });
    return at != chains_.end() && at->node == node ? &*at : nullptr;
}

void Writer::set(int32_t node, std::string name, std::string value) {
    ascii_ = ascii_ && is_ascii(name) && is_ascii(value);
    if (int32_t i = find_set(node, name); i >= 0) {
        sets_[i].value = std::move(value);
        return;
    }
    // Nodes are mostly given in their order: the chain is then the last one.
    auto at = chains_.end();
    if (chains_.empty() || chains_.back().node < node)
        at = chains_.insert(at, Chain{node});
    else {
        at = std::lower_bound(chains_.begin(), chains_.end(), node,
                              [](const Chain &c, int32_t n) { return c.node < n; });
        if (at == chains_.end() || at->node != node) at = chains_.insert(at, Chain{node});
    }
    Chain &c = *at;
    int32_t i = (int32_t)sets_.size();
    sets_.push_back({node, std::move(name), std::move(value), c.count++, -1});
    if (c.last >= 0)
        sets_[c.last].next = i;
    else
        c.first = i;
    c.last = i;
    set_at_.add(hash_of((uint32_t)node, sets_[i].name), (size_t)i);
}

bool Writer::get(int32_t node, std::string_view name, std::string_view &value) const {
    if (int32_t i = find_set(node, name); i >= 0) {
        value = sets_[i].value;
        return true;
    }
    if (node < 0 || (size_t)node >= d_.nodes.size()) return false;
    const Attr *a = d_.find(d_.nodes[node], name);
    if (a) value = a->value;
    return a != nullptr;
}

int32_t Writer::wrap(int32_t node, std::string tag, const Attrs &attrs) {
    ascii_ = ascii_ && is_ascii(tag);
    // A new number each time: the sets of a wrapper replaced stay behind unwritten.
    int32_t id = wrap_.id < 0 ? (int32_t)d_.nodes.size() : wrap_.id + 1;
    wrap_ = {node, id, std::move(tag)};
    for (const auto &[name, value] : attrs) set(id, name, value);
    return id;
}

// The prefix of a namespace as ElementTree gives it: the registered one, else "ns" and
// the number of namespaces declared so far; the xml prefix is never declared.
void Writer::assign(const Name &n) {
    if (n.ns == 0 || prefix_[n.ns - 1] >= 0) return;
    size_t i = n.ns - 1;
    std::string prefix = has_registered_[i] ? registered_[i] : "ns" + std::to_string(decl_ns_.size());
    if (prefix == "xml") return;
    prefix_[i] = (int)decl_ns_.size();
    decl_prefix_.push_back(std::move(prefix));
    decl_ns_.push_back(n.ns);
}

void Writer::collect(int32_t node) {
    const Node &n = d_.nodes[node];
    assign(n.tag);
    for (uint32_t i = n.attrs; i < n.attrs + n.n_attrs; ++i) assign(d_.attrs[i].name);
    d_.for_children(node, [&](int32_t c) { collect(c); });
}

namespace {

// Text with the bytes of `escapes` written as references (text_escapes or attr_escapes).
template <class Out>
void escaped(Out &o, std::string_view s, const ByteSet &escapes);

// A span the reader found plain is written as it is.
template <class Out>
void escaped(Out &o, Span s, const ByteSet &escapes) {
    if (s.plain)
        o.put(std::string_view(s));
    else
        escaped(o, std::string_view(s), escapes);
}

template <class Out>
void escaped(Out &o, std::string_view s, const ByteSet &escapes) {
    const char *p = s.data(), *e = p + s.size();
    while (p < e) {
        const char *r = p;
        p = escapes.first(p, e);
        o.put({r, (size_t)(p - r)});
        if (p >= e) break;
        switch (*p++) {
            case '&': o.put("&amp;"); break;
            case '<': o.put("&lt;"); break;
            case '>': o.put("&gt;"); break;
            case '"': o.put("&quot;"); break;
            case '\r': o.put("&#13;"); break;
            case '\n': o.put("&#10;"); break;
            default: o.put("&#09;"); break;
        }
    }
}

}  // namespace

// ="value", escaped as attribute values are.
template <class Out>
void Writer::quoted(Out &o, Span v) {
    o.put("=\"");
    escaped(o, v, attr_escapes);
    o.put('"');
}

template <class Out>
void Writer::qname(Out &o, const Name &n) {
    if (n.ns) {
        size_t i = n.ns - 1;
        const std::string &prefix = prefix_[i] >= 0 ? decl_prefix_[prefix_[i]] : registered_[i];  // "xml"
        if (!prefix.empty()) {
            o.put(prefix);
            o.put(':');
        }
    }
    o.put(n.local());
}

template <class Out>
void Writer::attr(Out &o, const Name &n, Span v) {
    o.put(' ');
    qname(o, n);
    quoted(o, v);
}

// The chain of `node`, an element being written: elements are written in the order of
// their numbers (a wrapper, numbered past them, is looked up).
const Writer::Chain *Writer::next_chain(int32_t node) {
    if ((size_t)node >= d_.nodes.size()) return chain_of(node);
    while (cursor_ < chains_.size() && chains_[cursor_].node < node) ++cursor_;
    return cursor_ < chains_.size() && chains_[cursor_].node == node ? &chains_[cursor_] : nullptr;
}

template <class Out>
void Writer::attrs_of(Out &o, int32_t node) {
    bool in_doc = (size_t)node < d_.nodes.size();
    const Attr *a = nullptr, *end = nullptr;
    if (in_doc) {
        const Node &n = d_.nodes[node];
        a = d_.attrs.data() + n.attrs;
        end = a + n.n_attrs;
    }
    const Chain *c = chains_.empty() ? nullptr : next_chain(node);
    if (!c) {
        for (; a < end; ++a) attr(o, a->name, a->value);
        return;
    }
    taken_.assign(c->count, 0);
    for (; a < end; ++a) {
        Span v = a->value;
        if (a->name.ns == 0)
            if (int32_t i = find_set(node, a->name.local()); i >= 0) {
                v = Span(sets_[i].value);
                taken_[sets_[i].rank] = 1;
            }
        attr(o, a->name, v);
    }
    for (int32_t i = c->first; i >= 0; i = sets_[i].next)
        if (!taken_[sets_[i].rank]) attr(o, Name{0, sets_[i].name}, Span(sets_[i].value));
}

bool Writer::has_content(int32_t node) const {
    const Node &n = d_.nodes[node];
    return !n.text.empty() || n.first_child >= 0 || node == wrap_.node;
}

template <class Out>
void Writer::element(Out &o, int32_t node, bool top, Part part) {
    const Node &n = d_.nodes[node];
    bool wrap_here = node == wrap_.node;
    bool full = has_content(node);
    if (part != Part::Content) {
        o.put('<');
        qname(o, n.tag);
        if (top) {
            std::vector<size_t> order(decl_ns_.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            // Stable, as the host sorts: equal prefixes (two namespaces given one by hand) keep their order.
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return decl_prefix_[a] < decl_prefix_[b]; });
            for (size_t i : order) {
                o.put(" xmlns");
                if (!decl_prefix_[i].empty()) {
                    o.put(':');
                    o.put(decl_prefix_[i]);
                }
                quoted(o, Span(d_.uris[decl_ns_[i] - 1]));
            }
        }
        attrs_of(o, node);
        if (!full) {
            o.put(" />");
            if (part == Part::Whole) escaped(o, n.tail, text_escapes);
            return;
        }
        o.put('>');
        if (part == Part::Start) return;
    } else if (!full) {
        return;
    }
    escaped(o, n.text, text_escapes);
    if (wrap_here) {
        o.put('<');
        o.put(wrap_.tag);
        attrs_of(o, wrap_.id);
        o.put(n.first_child < 0 ? " />" : ">");
    }
    d_.for_children(node, [&](int32_t c) { element(o, c, false, Part::Whole); });
    if (wrap_here && n.first_child >= 0) {
        o.put("</");
        o.put(wrap_.tag);
        o.put('>');
    }
    if (part == Part::Content) return;
    o.put("</");
    qname(o, n.tag);
    o.put('>');
    escaped(o, n.tail, text_escapes);
}

namespace {

// Where the writer's bytes go: copied to memory, or only counted.
struct Copy {
    char *at;
    void put(std::string_view s) {
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    }
    void put(char c) { *at++ = c; }
};

struct Count {
    size_t bytes = 0;
    void put(std::string_view s) { bytes += s.size(); }
    void put(char) { ++bytes; }
};

}  // namespace

// The prefixes depend on the element written alone (changes add no namespaces): they are
// assigned again only for another element than the last one.
void Writer::prepare(int32_t node) {
    if (node != prepared_) {
        for (uint32_t ns : decl_ns_) prefix_[ns - 1] = -1;  // what the last write assigned
        decl_prefix_.clear();
        decl_ns_.clear();
        collect(node);
        prepared_ = node;
    }
    cursor_ = (size_t)(std::lower_bound(chains_.begin(), chains_.end(), node,
                                        [](const Chain &c, int32_t n) { return c.node < n; }) -
                       chains_.begin());
}

size_t Writer::size(int32_t node, Part part) {
    prepare(node);
    Count count;
    element(count, node, true, part);
    return count.bytes;
}

char *Writer::write(int32_t node, char *out, Part part) {
    prepare(node);
    Copy copy{out};
    element(copy, node, true, part);
    return copy.at;
}

std::string Writer::write(int32_t node) {
    std::string out(size(node), '\0');
    out.resize((size_t)(write(node, out.data()) - out.data()));
    return out;
}

}  // namespace quorvel::xmltree
