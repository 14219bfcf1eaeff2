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
    for (const std::string &u : doc.uris) fixed_bytes_ += u.size();
    for (const std::string &r : registered_) {
        fixed_bytes_ += r.size();
        longest_prefix_ = std::max(longest_prefix_, r.size() + 1);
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
        if (p == "xml") ok = d_.uris[i] == "http://www.w3.org/XML/1998/namespace";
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
        edit_bytes_ = edit_bytes_ - sets_[i].value.size() + value.size();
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
    edit_bytes_ += name.size() + value.size();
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
    edit_bytes_ += tag.size();
    // A new number each time: the sets of a wrapper replaced stay behind unwritten.
    int32_t id = wrap_.id < 0 ? (int32_t)d_.nodes.size() : wrap_.id + 1;
    wrap_ = {node, id, std::move(tag)};
    for (const auto &[name, value] : attrs) set(id, name, value);
    return id;
}

// Every byte read is written at most twice (a name) or escaped into at most six; every
// name written gains at most the longest prefix, every element and attribute a few marks.
size_t Writer::bound() const {
    size_t extra = fixed_bytes_ + edit_bytes_;
    size_t parts = d_.nodes.size() + d_.attrs.size() + d_.uris.size() + sets_.size() + 3;
    size_t names = 2 * d_.nodes.size() + d_.attrs.size() + d_.uris.size() + sets_.size() + 2;
    return 6 * (d_.source_size + extra) + 64 * parts + longest_prefix_ * names + 1024;
}

size_t Writer::bound(int32_t node) const {
    if (node == 0) return bound();
    size_t bytes = fixed_bytes_ + edit_bytes_, parts = d_.uris.size() + sets_.size() + 3;
    size_t names = d_.uris.size() + sets_.size() + 2;
    std::vector<int32_t> todo{node};
    for (bool top = true; !todo.empty(); top = false) {
        const Node &n = d_.nodes[todo.back()];
        todo.pop_back();
        bytes += 2 * n.raw.size() + n.text.size() + (top ? n.tail.size() : 0);
        for (uint32_t i = n.attrs; i < n.attrs + n.n_attrs; ++i) bytes += d_.attrs[i].name.local.size() + d_.attrs[i].value.size();
        parts += 1 + n.n_attrs;
        names += 2 + n.n_attrs;
        for (int32_t c = n.first_child; c >= 0; c = d_.nodes[c].next) {
            bytes += d_.nodes[c].tail.size();
            todo.push_back(c);
        }
    }
    return 6 * bytes + 64 * parts + longest_prefix_ * names + 1024;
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

void Writer::put(std::string_view s) {
    std::memcpy(o_, s.data(), s.size());
    o_ += s.size();
}

// Text with the bytes of `escapes` written as references (text_escapes or attr_escapes).
void Writer::escaped(std::string_view s, const ByteSet &escapes) {
    const char *p = s.data(), *e = p + s.size();
    while (p < e) {
        const char *r = p;
        p = escapes.first(p, e);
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

// ="value", escaped as attribute values are.
void Writer::quoted(std::string_view v) {
    put("=\"");
    escaped(v, attr_escapes);
    put('"');
}

void Writer::qname(const Name &n) {
    if (n.ns) {
        size_t i = n.ns - 1;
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
    quoted(v);
}

// The chain of `node`, an element being written: elements are written in the order of
// their numbers (a wrapper, numbered past them, is looked up).
const Writer::Chain *Writer::next_chain(int32_t node) {
    if ((size_t)node >= d_.nodes.size()) return chain_of(node);
    while (cursor_ < chains_.size() && chains_[cursor_].node < node) ++cursor_;
    return cursor_ < chains_.size() && chains_[cursor_].node == node ? &chains_[cursor_] : nullptr;
}

void Writer::attrs_of(int32_t node) {
    bool in_doc = (size_t)node < d_.nodes.size();
    const Attr *a = nullptr, *end = nullptr;
    if (in_doc) {
        const Node &n = d_.nodes[node];
        a = d_.attrs.data() + n.attrs;
        end = a + n.n_attrs;
    }
    const Chain *c = chains_.empty() ? nullptr : next_chain(node);
    if (!c) {
        for (; a < end; ++a) attr(a->name, a->value);
        return;
    }
    taken_.assign(c->count, 0);
    for (; a < end; ++a) {
        std::string_view v = a->value;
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
        for (size_t i : order) {
            put(" xmlns");
            if (!decl_prefix_[i].empty()) {
                put(':');
                put(decl_prefix_[i]);
            }
            quoted(d_.uris[decl_ns_[i] - 1]);
        }
    }
    attrs_of(node);
    bool wrap_here = node == wrap_.node;
    if (!n.text.empty() || n.first_child >= 0 || wrap_here) {
        put('>');
        escaped(n.text, text_escapes);
        if (wrap_here) {
            put('<');
            put(wrap_.tag);
            attrs_of(wrap_.id);
            put(n.first_child < 0 ? " />" : ">");
        }
        d_.for_children(node, [&](int32_t c) { element(c, false); });
        if (wrap_here && n.first_child >= 0) {
            put("</");
            put(wrap_.tag);
            put('>');
        }
        put("</");
        qname(n.tag);
        put('>');
    } else {
        put(" />");
    }
    escaped(n.tail, text_escapes);
}

char *Writer::write(int32_t node, char *out) {
    for (uint32_t ns : decl_ns_) prefix_[ns - 1] = -1;  // what the last write assigned
    decl_prefix_.clear();
    decl_ns_.clear();
    collect(node);
    cursor_ = (size_t)(std::lower_bound(chains_.begin(), chains_.end(), node,
                                        [](const Chain &c, int32_t n) { return c.node < n; }) -
                       chains_.begin());
    o_ = out;
    element(node, true);
    return o_;
}

std::string Writer::write(int32_t node) {
    std::string out(bound(), '\0');
    out.resize((size_t)(write(node, out.data()) - out.data()));
    return out;
}

}  // namespace quorvel::xmltree
