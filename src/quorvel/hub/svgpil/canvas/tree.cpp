// Edits of the element tree of a canvas text: the attributes of the root, the group rule,
// stroke widths and the texts of the root's children. Each is made by the native round
// trip (quorvel/xmltree.hpp) where it gives what ElementTree gives, and by ElementTree
// itself otherwise.
#include "canvas.hpp"

#include <quorvel/xmltree.hpp>

#include <cstring>
#include <memory>

namespace quorvel::canvas_module {

namespace xt = quorvel::xmltree;
using namespace nb::literals;

nb::object et_parse(nb::handle text) { return global("ET").attr("fromstring")(text); }

// With encoding "unicode", tostring gives a str rather than bytes, so the result can be compared
// with and returned in place of the native writer's text.
nb::object et_write(nb::handle element) { return global("ET").attr("tostring")(element, "encoding"_a = "unicode"); }

namespace {

// A document with every kind of part, on which the native writer must give what
// ElementTree gives before it is used.
const char *const PROBE =
    "<svg a=\"1\" b='x\"y' c=\"&#9;&#10;&#13;&lt;&gt;&amp;\r\n z\">\r\n<g xmlns:q=\"urn:q\" q:k=\"v\">"
    "<q:i/><r xml:lang=\"en\">t&amp;&lt;&gt;\"'&#13;</r></g>tail<![CDATA[<c>]]><!--x--><e/>"
    "<n xmlns=\"urn:d\" xmlns:h=\"http://www.w3.org/1999/xhtml\"><m h:z=\"1\"/><h:p/></n> </svg>";

// Shared by every edit here through native_ready: it leaves -1 at the first check and is then 0 or
// 1 for the life of the process.
int native_state = -1;  // unknown, off, on

// Whether the native writer gives ElementTree's text on this host (checked once, on the
// whole probe and on each of its children).
bool native_ready() {
    if (native_state >= 0) return native_state == 1;
    // Off is recorded before the work starts, so a probe that does not parse, or an exception out
    // of ElementTree, leaves the native way off instead of having it tried again on the next call.
    native_state = 0;
    nb::str probe(PROBE);
    xt::Document doc;
    if (!xt::parse(utf8(probe), doc)) return false;
    xt::Writer w(doc);
    nb::object root = et_parse(probe);
    bool same = text_from(w.write(0)).equal(et_write(root));
    size_t i = 0;
    std::vector<int32_t> kids;
    doc.for_children(0, [&](int32_t c) { kids.push_back(c); });
    // A child written alone carries its tail and needs its own namespace declarations, so it can
    // differ where the whole agrees. ElementTree drops the comment and gives three children (g, e,
    // n); the index has to end at kids.size(), or the two sides saw different children.
    for (nb::handle child : root) same = same && i < kids.size() && text_from(w.write(kids[i++])).equal(et_write(child));
    native_state = same && i == kids.size() ? 1 : 0;
    return native_state == 1;
}

std::string utf8_copy(nb::handle s) { return std::string(utf8(s)); }

// The children of an element, as a new list.
nb::list children_of(nb::handle element) { return nb::steal<nb::list>(check(PySequence_List(element.ptr())).release()); }

}  // namespace

// Written straight into a text of its size where it is ASCII, else into working memory of
// that size and decoded.
nb::object written(xt::Writer &w, const xt::Document &doc, nb::handle source, int32_t node) {
    // The size is counted first because the result is allocated once, at exactly that length, and
    // then filled in place; the count and the write must therefore agree to the byte.
    size_t size = w.size(node);
    if (size > (size_t)PY_SSIZE_T_MAX) raise(PyExc_OverflowError, "text too long");
    Py_ssize_t n = (Py_ssize_t)size;
    // An ASCII source is not enough: a reference such as &#233; is ASCII in the source but stands
    // for a character beyond it, and an edit may bring in others. Only when all three hold is one
    // byte one character, as a string made with maximum 127 requires.
    if (PyUnicode_IS_ASCII(source.ptr()) && !doc.refs_beyond_ascii && w.ascii_edits()) {
        nb::object s = check(PyUnicode_New(n, 127));
        char *start = (char *)PyUnicode_1BYTE_DATA(s.ptr());
        // The string already has length n, so a shorter write would hand out characters that were
        // never set.
        if (w.write(node, start) - start != n) raise(PyExc_SystemError, "the XML writer wrote another size than it counted");
        return s;
    }
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (w.write(node, buf.get()) - buf.get() != n) raise(PyExc_SystemError, "the XML writer wrote another size than it counted");
    return check(PyUnicode_DecodeUTF8(buf.get(), n, nullptr));
}

// False means "let ElementTree do it", not an error: callers with a fallback parse the text again
// there, so malformed input raises ElementTree's own exception. Subclasses of str are refused too.
bool native_parse(nb::handle text, xt::Document &doc) {
    if (!native_ready() || !PyUnicode_CheckExact(text.ptr())) return false;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    // A str holding a lone surrogate has no UTF-8 form. The pending exception must be cleared,
    // since the caller goes on with other Python calls.
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return xt::parse({s, (size_t)n}, doc);
}

// Gives one entry per name, in the order asked; an attribute that is absent is an invalid object,
// which is distinct from one present but empty.
std::vector<nb::object> svg_root_attributes(nb::handle text, std::initializer_list<const char *> names) {
    std::vector<nb::object> out;
    xt::Document doc;
    if (native_parse(text, doc)) {
        for (const char *n : names) {
            const xt::Attr *a = doc.find(doc.nodes[0], n);
            out.push_back(a ? text_from(doc.str(a->value)) : nb::object());
        }
        return out;
    }
    nb::object attrib = et_parse(text).attr("attrib");
    for (const char *n : names) {
        PyObject *v = PyDict_Check(attrib.ptr()) ? PyDict_GetItemString(attrib.ptr(), n) : nullptr;
        out.push_back(v ? nb::borrow(v) : nb::object());
    }
    return out;
}

nb::object svg_root_edit(nb::handle text, std::initializer_list<std::pair<const char *, nb::object>> attrs) {
    bool texts = true;
    // The native writer takes UTF-8 bytes, so one value that is not exactly a str, or cannot be
    // encoded, sends the whole edit to ElementTree.
    for (auto &[k, v] : attrs) texts = texts && PyUnicode_CheckExact(v.ptr()) && has_utf8(v);
    xt::Document doc;
    if (texts && native_parse(text, doc)) {
        xt::Writer w(doc);
        for (auto &[k, v] : attrs) w.set(0, k, utf8_copy(v));
        return written(w, doc, text, 0);
    }
    nb::object root = et_parse(text);
    for (auto &[k, v] : attrs) call_method(root, "set", nb::str(k), v);
    return et_write(root);
}

// The group rule: when the root's single child is a g, the attribute is set on it; otherwise all
// the children go into a new g that carries it. A transform is put before the old one, so
// "scale(2)" on "translate(1,0)" gives "scale(2) translate(1,0)" and the old move still acts on
// points first. Any other attribute replaces the old value.
nb::object svg_group_edit(nb::handle text, const char *name, nb::handle value) {
    nb::str key(name);
    bool is_transform = std::strcmp(name, "transform") == 0;
    xt::Document doc;
    if (PyUnicode_CheckExact(value.ptr()) && has_utf8(value) && native_parse(text, doc)) {
        xt::Writer w(doc);
        int32_t only = -1, count = 0;
        doc.for_children(0, [&](int32_t c) {
            // Holds the last child seen, so it names the single child only once count is known to
            // be 1.
            only = c;
            ++count;
        });
        if (count == 1 && doc.nodes[only].tag.is("g")) {
            nb::object v = nb::borrow(value);
            if (is_transform) {
                const xt::Attr *old = doc.find(doc.nodes[only], "transform");
                // With no old transform the join ends in a space, which the strip takes off:
                // "scale(2) " becomes "scale(2)".
                nb::object before = old ? text_from(doc.str(old->value)) : nb::str("");
                v = call_method(join_texts({value, nb::str(" "), before}), "strip");
            }
            w.set(only, name, utf8_copy(v));
        } else {
            w.wrap(0, "g", {{name, utf8_copy(value)}});
        }
        return written(w, doc, text, 0);
    }
    nb::object root = et_parse(text);
    nb::list kids = children_of(root);
    if (kids.size() == 1) {
        nb::object only = kids[0];
        // ElementTree spells a namespaced tag as {uri}g, so a g under a default xmlns is not equal
        // to "g" and gets wrapped like any other child.
        if (only.attr("tag").equal(nb::str("g"))) {
            nb::object v = nb::borrow(value);
            if (is_transform) v = call_method(join_texts({value, nb::str(" "), call_method(only, "get", key, nb::str(""))}), "strip");
            call_method(only, "set", key, v);
            return et_write(root);
        }
    }
    nb::dict attrib;
    attrib[key] = value;
    nb::object g = global("ET").attr("Element")("g", attrib);
    // This goes over the copy made by children_of, because removing from the root while iterating
    // over it would skip children. Tails move with their elements, and a root without children
    // still gets an empty g.
    for (nb::handle k : kids) {
        call_method(g, "append", k);
        call_method(root, "remove", k);
    }
    call_method(root, "append", g);
    return et_write(root);
}

// Multiplies the outermost stroke widths by k, the root's included, and does not go below an
// element that has one. With k = 2, a g of width 3 becomes 6 while a path of width 1 inside it
// stays 1.
nb::object svg_expand_stroke(nb::handle text, double k) {
    xt::Document doc;
    if (native_parse(text, doc)) {
        xt::Writer w(doc);
        bool plain = true;
        std::vector<int32_t> todo{0};
        while (plain && !todo.empty()) {
            int32_t n = todo.back();
            todo.pop_back();
            if (const xt::Attr *a = doc.find(doc.nodes[n], "stroke-width")) {
                double v;
                // One width that plain_number does not take ends the native attempt. The edits
                // made so far live only in the writer, so ElementTree starts again from the
                // untouched text.
                plain = plain_number(doc.str(a->value), v);
                if (plain) w.set(n, "stroke-width", float_repr(v * k));
                continue;
            }
            std::vector<int32_t> kids;
            doc.for_children(n, [&](int32_t c) { kids.push_back(c); });
            // Pushed last to first, so that the first child is popped first and the walk keeps
            // document order.
            todo.insert(todo.end(), kids.rbegin(), kids.rend());
        }
        if (plain) return written(w, doc, text, 0);
    }
    nb::object root = et_parse(text);
    nb::str key("stroke-width");
    std::vector<nb::object> todo{root};
    while (!todo.empty()) {
        nb::object e = std::move(todo.back());
        todo.pop_back();
        nb::object attrib = e.attr("attrib");
        int has = PySequence_Contains(attrib.ptr(), key.ptr());
        if (has < 0) raise_current();
        if (has) {
            double v = text_to_double(attrib[key]) * k;
            call_method(e, "set", key, float_text(v));
            continue;
        }
        nb::list kids = children_of(e);
        // Reversed as above; in document order, the first width that cannot be converted is the
        // one whose error is raised.
        for (size_t i = kids.size(); i-- > 0;) todo.push_back(kids[i]);
    }
    return et_write(root);
}

// An invalid result means the text was not parsed natively and the caller must find another way;
// an empty list means a root without children. The wrapping is asked for once, and only when there
// is a child to wrap.
nb::object svg_child_texts(nb::handle text, const std::function<Wrapping()> &wrapping) {
    xt::Document doc;
    if (!native_parse(text, doc)) return nb::object();
    xt::Writer w(doc);
    nb::list out;
    std::vector<int32_t> kids;
    doc.for_children(0, [&](int32_t c) { kids.push_back(c); });
    if (kids.empty()) return out;
    Wrapping wrap;
    if (wrapping) wrap = wrapping();
    // A wrapping whose first part is not set leaves the children's texts bare.
    if (!wrap.before.is_valid()) {
        for (int32_t c : kids) out.append(written(w, doc, text, c));
        return out;
    }
    bool ascii = PyUnicode_IS_ASCII(text.ptr()) && !doc.refs_beyond_ascii && w.ascii_edits() &&
                 PyUnicode_IS_ASCII(wrap.before.ptr()) && PyUnicode_IS_ASCII(wrap.after.ptr());
    if (!ascii) {
        for (int32_t c : kids) out.append(join_texts({wrap.before, written(w, doc, text, c), wrap.after}));
        return out;
    }
    // Each written straight between the two.
    size_t n1 = (size_t)PyUnicode_GET_LENGTH(wrap.before.ptr()), n2 = (size_t)PyUnicode_GET_LENGTH(wrap.after.ptr());
    for (int32_t c : kids) {
        size_t total;
        // The sum n1 + n2 cannot wrap by itself, each being at most PY_SSIZE_T_MAX; adding the
        // child's size can, hence the checked addition.
        if (__builtin_add_overflow(w.size(c), n1 + n2, &total) || total > (size_t)PY_SSIZE_T_MAX)
            raise(PyExc_OverflowError, "text too long");
        nb::object s = check(PyUnicode_New((Py_ssize_t)total, 127));
        char *start = (char *)PyUnicode_1BYTE_DATA(s.ptr());
        std::memcpy(start, PyUnicode_1BYTE_DATA(wrap.before.ptr()), n1);
        // The writer returns the end of what it wrote, which is where the closing part starts.
        // With parts of 5 and 6 around a child of 20, the child starts at 5, the closing part at
        // 25, and the total is 31.
        char *o = w.write(c, start + n1);
        std::memcpy(o, PyUnicode_1BYTE_DATA(wrap.after.ptr()), n2);
        if ((size_t)(o + n2 - start) != total) raise(PyExc_SystemError, "the XML writer wrote another size than it counted");
        out.append(s);
    }
    return out;
}

}  // namespace quorvel::canvas_module
