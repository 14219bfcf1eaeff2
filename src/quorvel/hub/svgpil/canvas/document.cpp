// The document: construction and its clean-up of the text, the body, copies, the view box
// and size, the module functions open and new, and the ways a canvas leaves the toolkit
// (a raster image, a data URI, a file or stream).
#include "canvas.hpp"

#include <quorvel/data_url.hpp>

namespace quorvel::canvas_module {

using namespace nb::literals;

nb::handle G;
nb::handle Cls;

nb::object init(const Call &c) {
    c[0].attr("svg_content") = clean_svg_text(c[1]);
    return nb::none();
}

nb::object get_svg_body_content(const Call &c) {
    nb::object text = content_of(c[0]);
    if (!PyUnicode_Check(text.ptr())) return global("re").attr("sub")("<\\?xml[^>]+\\?>", "", text);
    return svg_body_of(text);
}

nb::object opening_tag_for_body(nb::handle text) {
    nb::object tag = svg_opening_tag(text);
    if (!tag.is_valid()) return tag;
    // A root written as an empty-element tag is opened, so that the body goes inside it.
    Py_ssize_t closed = PyUnicode_Tailmatch(tag.ptr(), nb::str("/>").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (closed < 0) raise_current();
    if (closed)
        tag = join_texts({check(PyUnicode_Substring(tag.ptr(), 0, PyUnicode_GetLength(tag.ptr()) - 2)), nb::str(">")});
    return tag;
}

void set_body(nb::handle canvas, nb::handle body_in) {
    nb::object tag = opening_tag_for_body(content_of(canvas));
    if (!tag.is_valid()) raise(PyExc_ValueError, "Invalid SVG content: Missing <svg> tag");
    nb::object body = check(PyObject_Format(body_in.ptr(), nullptr));
    canvas.attr("svg_content") = join_texts({tag, body, nb::str("</svg>")});
}

nb::object canvas_holding(nb::handle text) {
    PyTypeObject *type = (PyTypeObject *)Cls.ptr();
    nb::object out = nb::steal(type->tp_new(type, nb::tuple().ptr(), nullptr));
    if (!out.is_valid()) raise_current();
    out.attr("svg_content") = text;
    return out;
}

nb::object set_svg_body_content(const Call &c) {
    set_body(c[0], c[1]);
    return nb::none();
}

nb::object copy(const Call &c) { return new_canvas(text_of(content_of(c[0]))); }
nb::object copy_hook(const Call &c) { return call_method(c[0], "copy"); }
nb::object repr_svg(const Call &c) { return content_of(c[0]); }
nb::object to_etree(const Call &c) { return et_parse(content_of(c[0])); }

namespace {

// The numbers of a "viewBox" text: split at commas when it has one, else at blanks.
nb::object viewbox_numbers(nb::handle vb) {
    int comma = PySequence_Contains(vb.ptr(), nb::str(",").ptr());
    if (comma < 0) raise_current();
    nb::object items = comma ? call_method(vb, "split", nb::str(",")) : call_method(vb, "split");
    nb::list out;
    for (nb::handle x : items) out.append(nb::float_(text_to_double(x)));
    return out;
}

// Whether `fp` is a path as the host's open() takes one: text, bytes or an os.PathLike
// object (its type has __fspath__); open() turns it into a file name by the file system
// encoding.
bool is_path(nb::handle fp) {
    if (PyUnicode_Check(fp.ptr()) || PyBytes_Check(fp.ptr())) return true;
    PyObject *fspath = type_lookup(Py_TYPE(fp.ptr()), intern("__fspath__").ptr());
    return fspath && fspath != Py_None;
}

}  // namespace

nb::object viewbox(const Call &c) {
    return viewbox_of(svg_root_attributes(content_of(c[0]), {"viewBox", "width", "height"}));
}

nb::object viewbox_of(const std::vector<nb::object> &root) {
    nb::object vb = root[0];
    if (vb.is_valid() && PyUnicode_GetLength(vb.ptr()) > 0) return viewbox_numbers(vb);
    nb::list out;
    out.append(nb::int_(0));
    out.append(nb::int_(0));
    for (int i = 1; i <= 2; ++i) out.append(root[i].is_valid() ? nb::float_(text_to_double(root[i])) : nb::float_(100.0));
    return out;
}

nb::object size(const Call &c) {
    nb::object vb = c[0].attr("viewbox");
    nb::object tail = check(PySequence_GetSlice(vb.ptr(), 2, PY_SSIZE_T_MAX));
    return check(PySequence_List(tail.ptr()));
}

nb::object to_pil(const Call &c) {
    nb::object cairosvg = nb::module_::import_("cairosvg");
    nb::object png = cairosvg.attr("svg2png")(content_of(c[0]), "scale"_a = c[1]);
    nb::object stream = global("io").attr("BytesIO")(png);
    return global("Image").attr("open")(stream);
}

nb::object to_base64(const Call &c) {
    nb::object text = content_of(c[0]);
    nb::object with_ns = svg_with_namespace(text, SVG_NS);
    nb::object doc = join_texts({nb::str("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), with_ns});
    nb::object data = check(PyUnicode_AsUTF8String(doc.ptr()));
    return data_url("data:image/svg+xml;base64,", data);
}

nb::object save(const Call &c) {
    nb::handle self = c[0], fp = c[1], format = c[2], kwargs = c[3];
    if (!format.equal(nb::str("SVG"))) {
        nb::object image = call_method(self, "to_pil");
        image.attr("save")(fp, "format"_a = format, **kwargs);
        return nb::none();
    }
    nb::object text = content_of(self);
    if (is_path(fp)) {
        nb::object f = global("io").attr("open")(fp, "w");
        closing(f, [&] { call_method(f, "write", text); });
        return nb::none();
    }
    nb::object write = get_optional_attr(fp, "write");
    if (!write.is_valid())
        raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, or an object with a write method, not %.200s",
              Py_TYPE(fp.ptr())->tp_name);
    write(text);
    return nb::none();
}

nb::object open_fn(const Call &c) {
    nb::object f = global("io").attr("open")(c[0]);
    nb::object text = closing(f, [&] { return call_method(f, "read"); });
    return new_canvas(text);
}

nb::object new_fn(const Call &c) {
    nb::object w = text_of(c[0][nb::int_(0)]), h = text_of(c[0][nb::int_(1)]);
    nb::object text = join_texts({nb::str("\n<svg width=\""), w, nb::str("\" height=\""), h, nb::str("\" viewBox=\"0 0 "),
                                  w, nb::str(" "), h, nb::str("\" fill=\"none\" xmlns=\""), nb::str(SVG_NS),
                                  nb::str("\">\n</svg>\n")});
    return new_canvas(text);
}

}  // namespace quorvel::canvas_module
