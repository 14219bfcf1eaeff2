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
}

// The set of `name` on `node`, or -1.
int32_t Writer::find_set(int32_t node, std::string_view name) const {
    size_t i = set_at_.find(hash_of((uint32_t)node, name),
                            [&](size_t i) { return sets_[i].node == node && sets_[i].name == name; });
    return i == HashIndex::NONE ? -1 : (int32_t)i;
}

void Writer::set(int32_t node, std::string name, std::string value) {
    ascii_ = ascii_ && is_ascii(name) && is_ascii(value);
    if (chains_.empty()) chains_.resize(d_.nodes.size());
    if (int32_t i = find_set(node, name); i >= 0) {
        edit_bytes_ = edit_bytes_ - sets_[i].value.size() + value.size();
        sets_[i].value = std::move(value);
        return;
    }
    Chain &c = chains_[node];
    int32_t at = (int32_t)sets_.size();
    edit_bytes_ += name.size() + value.size();
    sets_.push_back({node, std::move(name), std::move(value), c.count++, -1});
    if (c.last >= 0)
        sets_[c.last].next = at;
    else
        c.first = at;
    c.last = at;
    set_at_.add(hash_of((uint32_t)node, sets_[at].name), (size_t)at);
}

void Writer::wrap(int32_t node, std::string tag, Attrs attrs) {
    size_t bytes = tag.size();
    ascii_ = ascii_ && is_ascii(tag);
    for (const auto &[name, value] : attrs) {
        bytes += name.size() + value.size();
        ascii_ = ascii_ && is_ascii(name) && is_ascii(value);
    }
    wrap_ = {node, std::move(tag), std::move(attrs), bytes};
}

// Every byte read is written at most twice (a name) or escaped into at most six; every
// name written gains at most the longest prefix, every element and attribute a few marks.
size_t Writer::bound() const {
    size_t extra = fixed_bytes_ + edit_bytes_ + wrap_.bytes;
    size_t parts = d_.nodes.size() + d_.attrs.size() + d_.uris.size() + sets_.size() + wrap_.attrs.size() + 2;
    size_t names = 2 * d_.nodes.size() + d_.attrs.size() + d_.uris.size();
    return 6 * (d_.source_size + extra) + 64 * parts + longest_prefix_ * names + 1024;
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

void Writer::attrs_of(int32_t node) {
    const Node &n = d_.nodes[node];
    const Attr *a = d_.attrs.data() + n.attrs, *end = a + n.n_attrs;
    const Chain *c = chains_.empty() ? nullptr : &chains_[node];
    if (!c || !c->count) {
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
            for (const auto &[name, value] : wrap_.attrs) attr(Name{0, name}, value);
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
