// Drafts: a canvas held between the steps of an operation (see canvas.hpp). A canvas of
// the module's own members is read once; its edits become changes of one writer over that
// tree while writing and reading again gives the same tree, and the text is written when
// a step needs it. Everything else takes the steps one by one, as the methods do.
#include "canvas.hpp"

#include <quorvel/xmltree.hpp>

#include <cstring>

namespace quorvel::canvas_module {

namespace xt = quorvel::xmltree;

namespace {

// The members that an operation may reach on a canvas, as the class was made (kept with
// a reference each: they live as long as the process).
const char *const MEMBERS[] = {
    "__init__",      "get_svg_body_content", "set_svg_body_content", "viewbox",         "size",
    "copy",          "to_etree",             "apply_transform",      "imstyle",         "imresize",
    "view",          "scale",                "rescale",              "set_size",        "translate",
    "retranslate",   "crop",                 "crop_by_bounding_box", "rotate",          "flip_horizontal",
    "flip_vertical", "get_svg_bounds",       "get_svg_center",       "get_extreme_points",
    "get_bounding_points", "get_bounding_box", "with_opacity",       "paste",           "join_unsafe",
    "pad",           "split_unsafe",         "expand_stroke",        "apply_fn_to_paths",
};
constexpr size_t N_MEMBERS = sizeof(MEMBERS) / sizeof(MEMBERS[0]);
PyObject *kept[N_MEMBERS];  // the class's own, in the order of MEMBERS
PyObject *kept_names[N_MEMBERS];

PyObject *kept_member(const char *name) {
    for (size_t i = 0; i < N_MEMBERS; ++i)
        if (std::strcmp(MEMBERS[i], name) == 0) return kept[i];
    return nullptr;
}

// Whether `obj` is a canvas whose steps are the module's own: an instance of the class
// (or of a derived class that changes none of its members) whose text is exactly text.
bool plain(nb::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (!PyObject_TypeCheck(obj.ptr(), (PyTypeObject *)Cls.ptr()) || !kept[0]) return false;
    for (size_t i = 0; i < N_MEMBERS; ++i)
        if (type_lookup(t, kept_names[i]) != kept[i]) return false;
    if (type_lookup(t, intern("svg_content").ptr())) return false;
    // A canvas without its text is held as an object: its steps fail where its methods do.
    nb::object text = get_optional_attr(obj, "svg_content");
    return text.is_valid() && PyUnicode_CheckExact(text.ptr());
}

// Whether the document holds `needle` in a text, a tail or an attribute value.
bool mentions(const xt::Document &doc, std::string_view source, std::string_view needle) {
    constexpr size_t NO = std::string_view::npos;
    if (xt::find(source, needle) == NO && xt::find(doc.arena, needle) == NO) return false;
    for (const xt::Node &n : doc.nodes)
        if (xt::find(n.text, needle) != NO || xt::find(n.tail, needle) != NO) return true;
    for (const xt::Attr &a : doc.attrs)
        if (xt::find(a.value, needle) != NO) return true;
    return false;
}

// Whether a value may be kept as a change of a tree: text with a UTF-8 form in which the
// constructor's clean-up finds nothing once it is written.
bool fits(nb::handle v, std::string_view &s) {
    return PyUnicode_CheckExact(v.ptr()) && utf8_of(v, s) && xt::find(s, "xmlns=") == std::string_view::npos;
}

}  // namespace

void keep_own_members() {
    PyObject *dict = ((PyTypeObject *)Cls.ptr())->tp_dict;
    for (size_t i = 0; i < N_MEMBERS; ++i) {
        kept_names[i] = intern(MEMBERS[i]).release().ptr();
        kept[i] = PyDict_GetItemString(dict, MEMBERS[i]);
        if (!kept[i]) raise(PyExc_RuntimeError, "VectorCanvas has no member %s", MEMBERS[i]);
        Py_INCREF(kept[i]);
    }
}

bool own_member(PyTypeObject *type, const char *name) {
    PyObject *mine = kept[0] ? kept_member(name) : nullptr;
    if (!mine) mine = PyDict_GetItemString(((PyTypeObject *)Cls.ptr())->tp_dict, name);
    return mine && type_lookup(type, intern(name).ptr()) == mine;
}

bool own_method(nb::handle self, const char *name) { return own_member(Py_TYPE(self.ptr()), name); }

struct Source {
    nb::object text;
    xt::Document doc;
    int state = -1;  // not read yet; 0: left to ElementTree; 1: read
    int steady_state = -1;
    std::unique_ptr<xt::Writer> base;  // no changes yet

    // The document, or null where ElementTree reads the text.
    const xt::Document *read() {
        if (state < 0) state = native_parse(text, doc) ? 1 : 0;
        return state > 0 ? &doc : nullptr;
    }
    // Whether edits may stay changes of the tree: the text written reads back as the same
    // tree, and the constructor's clean-up leaves it as it is.
    bool steady() {
        if (steady_state < 0) {
            steady_state = 0;
            if (read()) {
                base = std::make_unique<xt::Writer>(doc);
                steady_state = base->reads_back() && !mentions(doc, utf8(text), "xmlns=") ? 1 : 0;
            }
        }
        return steady_state == 1;
    }
};

namespace {

// The source of a text: the one read last when it was the same text (a canvas given
// twice, as in concat(c, c)), else a new one.
thread_local std::weak_ptr<Source> last_source;

std::shared_ptr<Source> source_of(nb::handle text) {
    if (auto last = last_source.lock(); last && last->text.ptr() == text.ptr()) return last;
    auto s = std::make_shared<Source>();
    s->text = nb::borrow(text);
    last_source = s;
    return s;
}

}  // namespace

Draft Draft::of(nb::handle canvas) {
    Draft d;
    d.obj_ = nb::borrow(canvas);
    if (plain(canvas)) d.src_ = source_of(content_of(canvas));
    return d;
}

nb::object Draft::canvas() const {
    if (!edits_) return obj_;
    // The text written from a steady source holds no XML declaration (a '<' is written
    // only to open a tag) and no default namespace (neither the tree nor the changes
    // mention one, and prefixes are never empty): the constructor's clean-up would find
    // nothing in it.
    if (!made_.is_valid())
        made_ = own_member((PyTypeObject *)Cls.ptr(), "__init__") ? canvas_holding(text()) : new_canvas(text());
    return made_;
}

nb::object Draft::text() const {
    if (held()) return content_of(obj_);
    if (!edits_) return src_->text;
    if (!written_.is_valid()) written_ = written(*edits_, src_->doc, src_->text, 0);
    return written_;
}

xt::Writer &Draft::writer(Draft &out) const {
    out.edits_ = std::make_shared<xt::Writer>(edits_ ? *edits_ : *src_->base);
    out.obj_ = out.written_ = out.made_ = nb::object();
    return *out.edits_;
}

// The value of an attribute without namespace as the draft's text would give it.
bool Draft::attribute(int32_t node, const char *name, std::string_view &value) const {
    if (edits_) return edits_->get(node, name, value);
    const xt::Attr *a = src_->doc.find(src_->doc.nodes[node], name);
    if (a) value = a->value;
    return a != nullptr;
}

std::vector<nb::object> Draft::root_attributes(std::initializer_list<const char *> names) const {
    if (held() || !src_->read()) return svg_root_attributes(text(), names);
    std::vector<nb::object> out;
    for (const char *n : names) {
        std::string_view v;
        out.push_back(attribute(0, n, v) ? text_from(v) : nb::object());
    }
    return out;
}

Draft Draft::edit_root(std::initializer_list<std::pair<const char *, nb::object>> attrs) const {
    bool keep = !held() && src_->steady();
    std::string_view s;
    for (auto &[k, v] : attrs) keep = keep && fits(v, s);
    if (!keep) return of(new_canvas(svg_root_edit(text(), attrs)));
    Draft out = *this;
    xt::Writer &w = writer(out);
    for (auto &[k, v] : attrs) w.set(0, k, std::string(utf8(v)));
    return out;
}

Draft Draft::edit_group(const char *name, nb::handle value) const {
    std::string_view s;
    auto by_text = [&] { return of(new_canvas(svg_group_edit(text(), name, value))); };
    if (held() || !src_->steady() || !fits(value, s)) return by_text();
    const xt::Document &doc = src_->doc;
    // The root's child elements: the group already wrapped around them, or the document's.
    int32_t only = edits_ ? edits_->wrapper(0) : -1, count = only >= 0 ? 1 : 0;
    bool group = only >= 0;
    if (!group) {
        doc.for_children(0, [&](int32_t c) {
            only = c;
            ++count;
        });
        group = count == 1 && doc.nodes[only].tag.is("g");
    }
    Draft out = *this;
    if (!group) {
        writer(out).wrap(0, "g", {{name, std::string(s)}});
        return out;
    }
    nb::object v = nb::borrow(value);
    if (std::strcmp(name, "transform") == 0) {
        std::string_view before;
        nb::object old = attribute(only, "transform", before) ? text_from(before) : nb::str("");
        v = call_method(join_texts({value, nb::str(" "), old}), "strip");
        if (!fits(v, s)) return by_text();
    }
    writer(out).set(only, name, std::string(s));
    return out;
}

// The text written is the root's start tag, its content and "</svg>" (the root has no
// tail): the opening tag of the text is the start tag (the first '>' ends it, as a '>' in
// a value is written as a reference), and its body the content.
bool Draft::body_from_tree(nb::object &tag, size_t &size) const {
    if (held() || !edits_ || written_.is_valid()) return false;
    const xt::Document &doc = src_->doc;
    xt::Writer &w = *edits_;
    if (!PyUnicode_IS_ASCII(src_->text.ptr()) || doc.refs_beyond_ascii || !w.ascii_edits()) return false;
    if (!doc.nodes[0].tag.is("svg") || !w.has_content(0)) return false;
    size_t n = w.size(0, xt::Writer::Part::Start);
    if (n > (size_t)PY_SSIZE_T_MAX) return false;
    tag = check(PyUnicode_New((Py_ssize_t)n, 127));
    char *start = (char *)PyUnicode_1BYTE_DATA(tag.ptr());
    if ((size_t)(w.write(0, start, xt::Writer::Part::Start) - start) != n)
        raise(PyExc_SystemError, "the XML writer wrote another size than it counted");
    size = w.size(0, xt::Writer::Part::Content);
    return true;
}

char *Draft::write_body(char *out) const { return edits_->write(0, out, xt::Writer::Part::Content); }

// The members, each the object's own method where the draft holds an object.

nb::object Draft::viewbox() const {
    if (held()) return obj_.attr("viewbox");
    return viewbox_of(root_attributes({"viewBox", "width", "height"}));
}

nb::object Draft::size() const {
    if (held()) return obj_.attr("size");
    nb::object tail = check(PySequence_GetSlice(viewbox().ptr(), 2, PY_SSIZE_T_MAX));
    return check(PySequence_List(tail.ptr()));
}

nb::object Draft::get_svg_bounds() const {
    return held() ? call_method(obj_, "get_svg_bounds") : bounds_of(*this);
}

nb::object Draft::get_svg_center() const {
    return held() ? call_method(obj_, "get_svg_center") : center_of(*this);
}

nb::object Draft::get_bounding_box() const {
    if (!held() && !edits_ && src_->read()) {
        nb::object points = points_of(src_->doc);
        if (points.is_valid()) return box_of_points(points);
    }
    return call_method(canvas(), "get_bounding_box");
}

nb::object Draft::get_svg_body_content() const {
    return held() ? call_method(obj_, "get_svg_body_content") : svg_body_of(text());
}

Draft Draft::apply_transform(nb::handle transform) const {
    return held() ? of(call_method(obj_, "apply_transform", transform)) : edit_group("transform", transform);
}

Draft Draft::with_opacity(nb::handle opacity) const {
    return held() ? of(call_method(obj_, "with_opacity", opacity)) : edit_group("opacity", text_of(opacity));
}

Draft Draft::translate(nb::handle x, nb::handle y) const {
    return held() ? of(call_method(obj_, "translate", x, y)) : translate_of(*this, x, y);
}

Draft Draft::retranslate() const { return held() ? of(call_method(obj_, "retranslate")) : retranslate_of(*this); }

Draft Draft::view(nb::handle x, nb::handle y, nb::handle width, nb::handle height) const {
    return held() ? of(call_method(obj_, "view", x, y, width, height)) : view_of(*this, x, y, width, height);
}

Draft Draft::scale(nb::handle kw, nb::handle kh, nb::handle anchor) const {
    return held() ? of(call_method(obj_, "scale", kw, kh, anchor)) : scale_of(*this, kw, kh, anchor);
}

Draft Draft::rescale(nb::handle k) const { return held() ? of(call_method(obj_, "rescale", k)) : rescale_of(*this, k); }

Draft Draft::paste(const Draft &other, nb::handle anchor) const {
    if (held()) return of(call_method(obj_, "paste", other.canvas(), anchor));
    return paste_of(*this, other, anchor);
}

Draft Draft::with_body(nb::handle body) const {
    if (held()) {
        nb::object out = call_method(obj_, "copy");
        call_method(out, "set_svg_body_content", body);
        return of(out);
    }
    nb::object out = new_canvas(text());
    set_body(out, body);
    return of(out);
}

}  // namespace quorvel::canvas_module
