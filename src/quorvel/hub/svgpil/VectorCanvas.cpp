// SVG documents edited like raster images: the VectorCanvas document type, its output,
// transform lists and point geometry, bounds, group transforms, scaling, rotation and
// flips, views, element walks, composition and the drawing helper.
#include "canvas/canvas.hpp"

#include <quorvel/data_url.hpp>
#include <quorvel/unpack.hpp>
#include <quorvel/xmltree.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace quorvel;
using namespace quorvel::canvas_module;
namespace xt = quorvel::xmltree;

namespace quorvel::canvas_module {

nb::handle G;
nb::handle Cls;

bool own_method(nb::handle self, const char *name) {
    PyObject *mine = PyDict_GetItemString(((PyTypeObject *)Cls.ptr())->tp_dict, name);
    return mine && type_lookup(Py_TYPE(self.ptr()), intern(name).ptr()) == mine;
}

}  // namespace quorvel::canvas_module

namespace {

const char *const MISSING_SVG_TAG = "Invalid SVG content: Missing <svg> tag";

// obj.name(*args) through the method protocol, so that a derived class's override wins.
template <class... A>
nb::object callm(nb::handle obj, const char *name, A... args) {
    nb::str n = intern(name);
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(n.ptr(), argv, 1 + sizeof...(A), nullptr));
}

template <class... A>
nb::object call(nb::handle fn, A... args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object attr(nb::handle obj, const char *name) { return check(PyObject_GetAttrString(obj.ptr(), name)); }

nb::object item(nb::handle obj, Py_ssize_t i) {
    nb::object k = check(PyLong_FromSsize_t(i));
    return check(PyObject_GetItem(obj.ptr(), k.ptr()));
}

nb::object num(PyObject *r) { return check(r); }
nb::object add(nb::handle a, nb::handle b) { return num(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return num(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return num(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return num(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object neg(nb::handle a) { return num(PyNumber_Negative(a.ptr())); }
nb::object absolute(nb::handle a) { return num(PyNumber_Absolute(a.ptr())); }
nb::object integer(long v) { return check(PyLong_FromLong(v)); }
nb::object real(double v) { return check(PyFloat_FromDouble(v)); }

nb::str S(const char *s) { return nb::str(s); }

// ---------------------------------------------------------------------------
// The document
// ---------------------------------------------------------------------------

nb::object init(const Call &c) {
    check(PyObject_SetAttrString(c[0].ptr(), "svg_content", clean_svg_text(c[1]).ptr()));
    return nb::none();
}

nb::object get_svg_body_content(const Call &c) {
    nb::object text = content_of(c[0]);
    if (!PyUnicode_Check(text.ptr())) return call(attr(global("re"), "sub"), S("<\\?xml[^>]+\\?>"), S(""), text);
    return svg_body_of(text);
}

nb::object set_svg_body_content(const Call &c) {
    nb::object text = content_of(c[0]);
    nb::object tag = svg_opening_tag(text);
    if (!tag.is_valid()) raise(PyExc_ValueError, "%s", MISSING_SVG_TAG);
    // A root written as an empty-element tag is opened, so that the body goes inside it.
    Py_ssize_t closed = PyUnicode_Tailmatch(tag.ptr(), S("/>").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (closed < 0) raise_current();
    if (closed)
        tag = join_texts({check(PyUnicode_Substring(tag.ptr(), 0, PyUnicode_GetLength(tag.ptr()) - 2)), S(">")});
    nb::object body = check(PyObject_Format(c[1].ptr(), nullptr));
    check(PyObject_SetAttrString(c[0].ptr(), "svg_content", join_texts({tag, body, S("</svg>")}).ptr()));
    return nb::none();
}

nb::object copy(const Call &c) { return new_canvas(text_of(content_of(c[0]))); }
nb::object copy_hook(const Call &c) { return callm(c[0], "copy"); }
nb::object repr_svg(const Call &c) { return content_of(c[0]); }
nb::object to_etree(const Call &c) { return et_parse(content_of(c[0])); }

// The numbers of a "viewBox" text: split at commas when it has one, else at blanks.
nb::object viewbox_numbers(nb::handle vb) {
    int comma = PySequence_Contains(vb.ptr(), S(",").ptr());
    if (comma < 0) raise_current();
    nb::object items = comma ? callm(vb, "split", S(",")) : callm(vb, "split");
    nb::list out;
    for (nb::handle x : items) out.append(real(text_to_double(x)));
    return out;
}

nb::object viewbox(const Call &c) {
    std::vector<nb::object> root = svg_root_attributes(content_of(c[0]), {"viewBox", "width", "height"});
    nb::object vb = root[0];
    if (vb.is_valid() && PyUnicode_GetLength(vb.ptr()) > 0) return viewbox_numbers(vb);
    nb::list out;
    out.append(integer(0));
    out.append(integer(0));
    for (int i = 1; i <= 2; ++i) out.append(root[i].is_valid() ? real(text_to_double(root[i])) : real(100.0));
    return out;
}

nb::object size(const Call &c) {
    nb::object vb = attr(c[0], "viewbox");
    nb::object tail = check(PySequence_GetSlice(vb.ptr(), 2, PY_SSIZE_T_MAX));
    return check(PySequence_List(tail.ptr()));
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

nb::object to_pil(const Call &c) {
    nb::object cairosvg = nb::module_::import_("cairosvg");
    nb::dict kw;
    kw["scale"] = c[1];
    nb::object png = attr(cairosvg, "svg2png")(content_of(c[0]), **kw);
    nb::object stream = attr(global("io"), "BytesIO")(png);
    return attr(global("Image"), "open")(stream);
}

nb::object to_base64(const Call &c) {
    nb::object text = content_of(c[0]);
    nb::object with_ns = svg_with_namespace(text, SVG_NS);
    nb::object doc = join_texts({S("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), with_ns});
    nb::object data = check(PyUnicode_AsUTF8String(doc.ptr()));
    return data_url("data:image/svg+xml;base64,", data);
}

// Whether `fp` is a path as the host's open() takes one: text, bytes or an os.PathLike
// object (its type has __fspath__); open() turns it into a file name by the file system
// encoding.
bool is_path(nb::handle fp) {
    if (PyUnicode_Check(fp.ptr()) || PyBytes_Check(fp.ptr())) return true;
    PyObject *fspath = type_lookup(Py_TYPE(fp.ptr()), intern("__fspath__").ptr());
    return fspath && fspath != Py_None;
}

nb::object save(const Call &c) {
    nb::handle self = c[0], fp = c[1], format = c[2], kwargs = c[3];
    int is_svg = PyObject_RichCompareBool(format.ptr(), S("SVG").ptr(), Py_EQ);
    if (is_svg < 0) raise_current();
    if (!is_svg) {
        nb::object image = callm(self, "to_pil");
        nb::dict kw;
        kw["format"] = format;
        check(PyDict_Update(kw.ptr(), kwargs.ptr()));
        nb::object args = nb::make_tuple(fp);
        check(PyObject_Call(attr(image, "save").ptr(), args.ptr(), kw.ptr()));
        return nb::none();
    }
    nb::object text = content_of(self);
    if (is_path(fp)) {
        nb::object f = call(attr(global("io"), "open"), fp, S("w"));
        try {
            callm(f, "write", text);
        } catch (...) {
            callm(f, "close");
            throw;
        }
        callm(f, "close");
        return nb::none();
    }
    nb::object write = get_optional_attr(fp, "write");
    if (!write.is_valid())
        raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, or an object with a write method, not %.200s",
              Py_TYPE(fp.ptr())->tp_name);
    call(write, text);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Bounds
// ---------------------------------------------------------------------------

nb::object get_svg_bounds(const Call &c) {
    auto v = unpack(attr(c[0], "viewbox"), 4);
    nb::object two = integer(2);
    // Left to right, as written (a call's arguments have no order of their own).
    nb::object cx = add(v[0], div(v[2], two));
    nb::object cy = add(v[1], div(v[3], two));
    return nb::make_tuple(cx, cy, v[2], v[3]);
}

nb::object get_svg_center(const Call &c) {
    nb::object b = callm(c[0], "get_svg_bounds");
    return nb::make_tuple(item(b, 0), item(b, 1));
}

// ---------------------------------------------------------------------------
// Group transforms, views and strokes: each one round trip of the whole document
// ---------------------------------------------------------------------------

nb::object apply_transform(const Call &c) {
    return new_canvas(svg_group_edit(content_of(c[0]), "transform", c[1]));
}

nb::object with_opacity(const Call &c) {
    return new_canvas(svg_group_edit(content_of(c[0]), "opacity", text_of(c[1])));
}

nb::object translate(const Call &c) {
    double x = as_double(c[1]), y = as_double(c[2]);
    return callm(c[0], "apply_transform", join_texts({S("translate("), float_text(x), S(","), float_text(y), S(")")}));
}

nb::object retranslate(const Call &c) {
    nb::handle self = c[0];
    auto v = unpack(attr(self, "viewbox"), 4);
    nb::object moved = callm(self, "translate", neg(v[0]), neg(v[1]));
    auto again = unpack(attr(self, "viewbox"), 4);  // w and h read again
    return callm(moved, "view", integer(0), integer(0), again[2], again[3]);
}

nb::object view(const Call &c) {
    nb::str sp(" ");
    nb::object box = join_texts({text_of(c[1]), sp, text_of(c[2]), sp, text_of(c[3]), sp, text_of(c[4])});
    return new_canvas(svg_root_edit(content_of(c[0]), {{"viewBox", box}}));
}

nb::object crop(const Call &c) { return callm(c[0], "view", c[1], c[2], c[3], c[4]); }

nb::object crop_by_bounding_box(const Call &c) {
    nb::object box = callm(c[0], "get_bounding_box");
    nb::object args = check(PySequence_Tuple(box.ptr()));
    return check(PyObject_Call(attr(c[0], "view").ptr(), args.ptr(), nullptr));
}

nb::object imresize(const Call &c) {
    nb::object w = text_of(c[1]), h = text_of(c[2]);
    return new_canvas(svg_root_edit(content_of(c[0]), {{"width", w}, {"height", h}}));
}

nb::object imstyle(const Call &c) { return new_canvas(svg_root_edit(content_of(c[0]), {{"style", nb::borrow(c[1])}})); }

nb::object pad(const Call &c) {
    auto v = unpack(attr(c[0], "viewbox"), 4);
    nb::handle p = c[1];
    nb::object l = item(p, 0), t = item(p, 1), r = item(p, 2), b = item(p, 3);
    nb::object x = sub(v[0], l), y = sub(v[1], t), w = add(add(v[2], l), r), h = add(add(v[3], t), b);
    return callm(c[0], "view", x, y, w, h);
}

// ---------------------------------------------------------------------------
// Scaling, rotation and flips
// ---------------------------------------------------------------------------

nb::object scale(const Call &c) {
    nb::handle self = c[0];
    double kw = as_double(c[1]);
    double kh = kw;
    if (!c[2].is_none()) {
        if (!PyNumber_Check(c[2].ptr()) || PyUnicode_Check(c[2].ptr())) raise_arg_type("kh", "float", c[2]);
        kh = as_double(c[2]);
    }
    nb::object anchor = nb::borrow(c[3]);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(attr(self, "viewbox").ptr(), 0, 2));
    nb::object a0 = item(anchor, 0), a1 = item(anchor, 1);
    nb::object text = join_texts({S("translate("), text_of(a0), S(","), text_of(a1), S(") scale("), float_text(kw), S(","),
                           float_text(kh), S(") translate("), text_of(neg(a0)), S(","), text_of(neg(a1)), S(")")});
    return callm(self, "apply_transform", text);
}

nb::object rescale(const Call &c) {
    nb::handle self = c[0], k = c[1];
    auto v = unpack(attr(self, "viewbox"), 4);
    nb::object x = v[0], y = v[1], w = v[2], h = v[3];
    nb::list anchor;
    anchor.append(x);
    anchor.append(y);
    nb::object scaled = callm(self, "scale", k, nb::none(), anchor);
    nb::object kw = mul(k, w), kh = mul(k, h);
    return callm(scaled, "view", x, y, kw, kh);
}

nb::object set_size(const Call &c) {
    nb::object vb = attr(c[0], "viewbox");
    nb::object kw = div(c[1], item(vb, 2));
    nb::object kh = div(c[2], item(vb, 3));
    return callm(c[0], "scale", kw, kh);
}

nb::object rotate(const Call &c) {
    nb::handle self = c[0], angle = c[1];
    auto b = unpack(callm(self, "get_svg_bounds"), 4);
    nb::object anchor = nb::borrow(c[2]);
    if (anchor.is_none()) anchor = nb::make_tuple(b[0], b[1]);
    nb::object target = nb::borrow(self);
    if (truthy(c[3])) {
        nb::object r = call(attr(global("math"), "radians"), angle);
        nb::object co = call(attr(global("math"), "cos"), r), si = call(attr(global("math"), "sin"), r);
        nb::object w = b[2], h = b[3], two = integer(2);
        nb::object wc = absolute(mul(w, co));
        nb::object new_w = add(wc, absolute(mul(h, si)));
        nb::object pad_x = div(sub(new_w, w), two);
        nb::object ws = absolute(mul(w, si));
        nb::object new_h = add(ws, absolute(mul(h, co)));
        nb::object pad_y = div(sub(new_h, h), two);
        auto v = unpack(attr(self, "viewbox"), 4);
        nb::object x = sub(v[0], pad_x), y = sub(v[1], pad_y);
        nb::object vw = add(v[2], mul(two, pad_x)), vh = add(v[3], mul(two, pad_y));
        target = callm(self, "view", x, y, vw, vh);
    }
    nb::str sp(" ");
    nb::object text =
        join_texts({S("rotate("), text_of(angle), sp, text_of(item(anchor, 0)), sp, text_of(item(anchor, 1)), S(")")});
    return callm(target, "apply_transform", text);
}

nb::object flip_horizontal(const Call &c) {
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = item(callm(c[0], "get_svg_center"), 0);
    nb::object text =
        join_texts({S("translate("), text_of(a), S(",0) scale(-1,1) translate("), text_of(neg(a)), S(",0)")});
    return callm(c[0], "apply_transform", text);
}

nb::object flip_vertical(const Call &c) {
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = item(callm(c[0], "get_svg_center"), 1);
    nb::object text =
        join_texts({S("translate(0,"), text_of(a), S(") scale(1,-1) translate(0,"), text_of(neg(a)), S(")")});
    return callm(c[0], "apply_transform", text);
}

// ---------------------------------------------------------------------------
// Composition
// ---------------------------------------------------------------------------

nb::object with_body(nb::handle self, nb::handle body) {
    nb::object out = callm(self, "copy");
    callm(out, "set_svg_body_content", body);
    return out;
}

nb::object paste(const Call &c) {
    nb::handle self = c[0], other = c[1];
    nb::object anchor = nb::borrow(c[2]);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(attr(self, "viewbox").ptr(), 0, 2));
    nb::object home = callm(other, "retranslate");
    nb::object ax = item(anchor, 0), ay = item(anchor, 1);
    nb::object moved = callm(home, "translate", ax, ay);
    nb::object body = add(callm(self, "get_svg_body_content"), S("\n"));
    return with_body(self, add(body, callm(moved, "get_svg_body_content")));
}

nb::object join_unsafe(const Call &c) {
    nb::handle self = c[0];
    nb::object body = add(callm(self, "get_svg_body_content"), S("\n"));
    nb::list bodies;
    for (nb::handle im : c[1]) bodies.append(callm(im, "get_svg_body_content"));
    nb::object rest = check(PyUnicode_Join(S("\n").ptr(), bodies.ptr()));
    return with_body(self, add(body, rest));
}

nb::object split_unsafe(const Call &c) {
    nb::handle self = c[0];
    if (own_method(self, "to_etree")) {
        nb::object texts = svg_child_texts(content_of(self));
        if (texts.is_valid()) {
            nb::list out;
            for (nb::handle t : texts) out.append(with_body(self, t));
            return out;
        }
    }
    nb::object root = callm(self, "to_etree");
    nb::list out;
    for (nb::handle child : check(PySequence_List(root.ptr()))) out.append(with_body(self, et_write(child)));
    return out;
}

// iter_recursive: each split canvas, then (pre-order) one canvas for each element below
// the one it holds, each made like a split canvas of the receiver. Between steps the walk
// keeps, in `stack` (one of the generator's roots), an iterator over the canvases still to
// be handed out for each level entered.
nb::object below(nb::handle self, nb::handle split) {
    // Canvases for the child elements of the one element that `split` holds.
    nb::object root = callm(split, "to_etree");
    nb::list out;
    for (nb::handle element : root)
        for (nb::handle child : element) out.append(with_body(self, et_write(child)));
    return out;
}

nb::object next_canvas(nb::handle canvas, nb::handle stack) {
    nb::list levels = nb::borrow<nb::list>(stack);
    while (size_t n = levels.size()) {
        PyObject *next = PyIter_Next(levels[n - 1].ptr());
        if (!next) {
            if (PyErr_Occurred()) raise_current();
            check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
            continue;
        }
        nb::object found = nb::steal(next);
        levels.append(nb::iter(below(canvas, found)));
        return found;
    }
    return nb::object();
}

Gen canvas_walk(nb::handle canvas, nb::handle stack) {
    nb::borrow<nb::list>(stack).append(nb::iter(callm(canvas, "split_unsafe")));
    for (nb::object item; (item = next_canvas(canvas, stack)).is_valid();) co_yield std::move(item);
}

nb::object iter_recursive(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], nb::list());
    return make_generator(canvas_walk(roots[0], roots[1]), "iter_recursive", "VectorCanvas.iter_recursive", roots);
}

nb::object concat(const Call &c) {
    nb::object im1 = callm(c[0], "retranslate");
    nb::object im2 = callm(c[1], "retranslate");
    nb::handle direction = c[2];
    bool rescale_on = c[3].ptr() == Py_True;
    // The first two items of each size, unpacked: w1, h1 = im1.size[:2]; w2, h2 = im2.size[:2].
    auto first_two = [](nb::handle im) { return unpack(check(PySequence_GetSlice(attr(im, "size").ptr(), 0, 2)), 2); };
    auto s1 = first_two(im1), s2 = first_two(im2);
    nb::object w1 = s1[0], h1 = s1[1], w2 = s2[0], h2 = s2[1];
    auto is = [&](const char *word) {
        int r = PyObject_RichCompareBool(direction.ptr(), S(word).ptr(), Py_EQ);
        if (r < 0) raise_current();
        return r == 1;
    };
    nb::object zero = integer(0);
    if (is("horizontal")) {
        if (rescale_on) {
            im2 = callm(im2, "rescale", div(h1, h2));
            w2 = item(attr(im2, "size"), 0);
        }
        nb::object wide = callm(im1, "view", zero, zero, add(w1, w2), h1);
        return callm(wide, "paste", im2, nb::make_tuple(w1, zero));
    }
    if (is("vertical")) {
        if (rescale_on) {
            im2 = callm(im2, "rescale", div(w1, w2));
            h2 = item(attr(im2, "size"), 1);
        }
        nb::object tall = callm(im1, "view", zero, zero, w1, add(h1, h2));
        return callm(tall, "paste", im2, nb::make_tuple(zero, h1));
    }
    raise(PyExc_NotImplementedError, "No such direction");
}

nb::object blend(const Call &c) {
    double alpha = as_double(c[2]);
    nb::object a = callm(c[0], "with_opacity", real(alpha));
    nb::object b = callm(c[1], "with_opacity", real(1.0 - alpha));
    return callm(a, "paste", b);
}

// ---------------------------------------------------------------------------
// Element walks, strokes and paths
// ---------------------------------------------------------------------------

// iterate_xml_recursive / apply_xml_recursive: pre-order walks, lazy, as generators.
// Between steps the walk keeps its state in `stack` (one of the generator's roots): for
// each level entered, (iterator over its elements, their depth); on top, for the element
// handed out last, (element, depth, descend) until its children are entered.

// The item for `element` (fn's result, or the element itself); it is remembered for its
// children.
nb::object visit(nb::handle fn, nb::handle stack, nb::handle element, nb::handle depth) {
    nb::object result, descend;
    if (fn.is_valid()) {
        std::vector<nb::object> pair = unpack(fn(element, depth), 2);
        result = std::move(pair[0]);
        descend = std::move(pair[1]);
    } else {
        result = nb::borrow(element);
        descend = nb::borrow(Py_True);
    }
    nb::borrow<nb::list>(stack).append(nb::make_tuple(element, depth, descend));
    return result;
}

nb::object next_element(nb::handle fn, nb::handle stack) {
    nb::list levels = nb::borrow<nb::list>(stack);
    while (size_t n = levels.size()) {
        nb::tuple top = nb::borrow<nb::tuple>(levels[n - 1]);
        if (top.size() == 3) {
            // The children of the element handed out last, entered as the walk goes on.
            check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
            if (truthy(top[2])) {
                nb::object children = nb::iter(top[0]);
                if (PyObject *first = PyIter_Next(children.ptr())) {
                    nb::object held = nb::steal(first);
                    nb::object depth = top[1] + nb::int_(1);
                    levels.append(nb::make_tuple(children, depth));
                    return visit(fn, stack, held, depth);
                }
                if (PyErr_Occurred()) raise_current();
            }
            continue;
        }
        if (PyObject *next = PyIter_Next(top[0].ptr())) {
            nb::object held = nb::steal(next);
            return visit(fn, stack, held, top[1]);
        }
        if (PyErr_Occurred()) raise_current();
        check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
    }
    return nb::object();
}

Gen element_walk(nb::handle element, nb::handle depth, nb::handle stack, nb::handle fn) {
    co_yield visit(fn, stack, element, depth);
    for (nb::object item; (item = next_element(fn, stack)).is_valid();) co_yield std::move(item);
}

nb::object xml_walk(nb::handle element, nb::handle fn, nb::handle depth) {
    const char *name = fn.is_valid() ? "apply_xml_recursive" : "iterate_xml_recursive";
    nb::tuple roots = fn.is_valid() ? nb::make_tuple(element, depth, nb::list(), fn)
                                    : nb::make_tuple(element, depth, nb::list());
    return make_generator(element_walk(roots[0], roots[1], roots[2], fn.is_valid() ? nb::handle(roots[3]) : nb::handle()),
                          name, name, roots);
}

nb::object iterate_xml_recursive(const Call &c) { return xml_walk(c[0], nb::handle(), c[1]); }
nb::object apply_xml_recursive(const Call &c) { return xml_walk(c[0], c[1], c[2]); }

nb::object expand_stroke(const Call &c) {
    double k = as_double(c[1]);
    return new_canvas(svg_expand_stroke(content_of(c[0]), k));
}

nb::object apply_fn_to_paths(const Call &c) {
    nb::object parse_path = attr(nb::module_::import_("svgpathtools"), "parse_path");
    nb::object root = et_parse(content_of(c[0]));
    nb::object walk = xml_walk(root, nb::handle(), integer(0));
    nb::object path_tag = S("path");
    for (nb::handle element : walk) {
        int is_path = PyObject_RichCompareBool(attr(element, "tag").ptr(), path_tag.ptr(), Py_EQ);
        if (is_path < 0) raise_current();
        if (!is_path) continue;
        nb::object d = check(PyObject_GetItem(attr(element, "attrib").ptr(), S("d").ptr()));
        nb::object changed = call(c[1], call(parse_path, d));
        callm(element, "set", S("d"), callm(changed, "d"));
    }
    return new_canvas(et_write(root));
}

// ---------------------------------------------------------------------------
// Module functions that make canvases
// ---------------------------------------------------------------------------

nb::object open_fn(const Call &c) {
    nb::object f = call(attr(global("io"), "open"), c[0]);
    nb::object text;
    try {
        text = callm(f, "read");
    } catch (...) {
        callm(f, "close");
        throw;
    }
    callm(f, "close");
    return new_canvas(text);
}

nb::object new_fn(const Call &c) {
    nb::object w = text_of(item(c[0], 0)), h = text_of(item(c[0], 1));
    nb::object text = join_texts({S("\n<svg width=\""), w, S("\" height=\""), h, S("\" viewBox=\"0 0 "), w, S(" "), h,
                           S("\" fill=\"none\" xmlns=\""), S(SVG_NS), S("\">\n</svg>\n")});
    return new_canvas(text);
}

nb::object drawsvg(const char *name) { return attr(nb::module_::import_("drawsvg"), name); }

nb::object kwcall(nb::handle fn, nb::handle args, std::initializer_list<std::pair<const char *, nb::handle>> kws,
                  nb::handle more = nb::handle()) {
    nb::dict kw;
    for (auto &[k, v] : kws) kw[k] = v;
    if (more.is_valid()) check(PyDict_Update(kw.ptr(), more.ptr()));
    nb::object t = check(PySequence_Tuple(args.ptr()));
    return check(PyObject_Call(fn.ptr(), t.ptr(), kw.ptr()));
}

nb::object from_polygons(const Call &c) {
    nb::handle poly = c[0], size_ = c[1];
    if (!PyTuple_CheckExact(size_.ptr())) raise_arg_type("size", "tuple", size_);
    nb::object Drawing = drawsvg("Drawing"), Path = drawsvg("Path");
    nb::object path = kwcall(Path, nb::tuple(), {{"stroke", c[2]}, {"fill", c[3]}}, c[4]);
    nb::object evens = check(PySlice_New(nullptr, nullptr, integer(2).ptr()));
    nb::object odds = check(PySlice_New(integer(1).ptr(), nullptr, integer(2).ptr()));
    nb::object polygons = attr(poly, "polygons");
    for (nb::handle p : polygons) {
        path = callm(path, "M", item(p, 0), item(p, 1));
        nb::object xs = check(PyObject_GetItem(p.ptr(), evens.ptr()));
        nb::object ys = check(PyObject_GetItem(p.ptr(), odds.ptr()));
        nb::object xi = check(PyObject_GetIter(xs.ptr())), yi = check(PyObject_GetIter(ys.ptr()));
        while (true) {
            nb::object x = nb::steal(PyIter_Next(xi.ptr()));
            if (!x.is_valid()) break;
            nb::object y = nb::steal(PyIter_Next(yi.ptr()));
            if (!y.is_valid()) break;
            path = callm(path, "L", x, y);
        }
        if (PyErr_Occurred()) raise_current();
        path = callm(path, "Z");
    }
    nb::object d = check(PyObject_Call(Drawing.ptr(), check(PySequence_Tuple(size_.ptr())).ptr(), nullptr));
    callm(d, "append", path);
    return new_canvas(callm(d, "as_svg"));
}

// ---------------------------------------------------------------------------
// The drawing helper
// ---------------------------------------------------------------------------

nb::object draw_init(const Call &c) {
    nb::object Drawing = drawsvg("Drawing");
    check(PyObject_SetAttrString(c[0].ptr(), "im", c[1].ptr()));
    nb::object sz = check(PySequence_Tuple(attr(c[1], "size").ptr()));
    nb::object d = check(PyObject_Call(Drawing.ptr(), sz.ptr(), nullptr));
    check(PyObject_SetAttrString(c[0].ptr(), "draw", d.ptr()));
    return nb::none();
}

nb::object add_shape(nb::handle self, nb::handle shape) {
    callm(attr(self, "draw"), "append", shape);
    callm(self, "flush");
    return nb::none();
}

nb::object draw_line(const Call &c) {
    nb::object Lines = drawsvg("Lines");
    nb::object flat = nb::list();
    for (nb::handle p : c[1]) flat = add(flat, p);
    nb::object shape = kwcall(Lines, flat, {{"close", c[5]}, {"fill", c[2]}, {"stroke", c[3]}, {"stroke_width", c[4]}});
    return add_shape(c[0], shape);
}

nb::object draw_rectangle(const Call &c) {
    nb::object Rectangle = drawsvg("Rectangle");
    nb::object x0 = item(c[1], 0), y0 = item(c[1], 1), x1 = item(c[1], 2), y1 = item(c[1], 3);
    nb::object w = sub(x1, x0), h = sub(y1, y0);
    nb::object args = nb::make_tuple(x0, y0, w, h);
    nb::object shape =
        kwcall(Rectangle, args, {{"stroke", c[3]}, {"fill", c[2]}, {"outline", c[4]}, {"stroke_width", c[5]}});
    return add_shape(c[0], shape);
}

nb::object draw_round(const Call &c, const char *kind) {
    nb::object shape = kwcall(drawsvg(kind), c[1], {{"fill", c[2]}, {"stroke", c[3]}, {"stroke_width", c[4]}});
    return add_shape(c[0], shape);
}

nb::object draw_ellipse(const Call &c) { return draw_round(c, "Ellipse"); }
nb::object draw_circle(const Call &c) { return draw_round(c, "Circle"); }

nb::object draw_polygon(const Call &c) {
    nb::object shape =
        kwcall(drawsvg("Lines"), c[1], {{"close", nb::handle(Py_True)}, {"stroke", c[3]}, {"fill", c[2]}, {"outline", c[4]}});
    return add_shape(c[0], shape);
}

nb::object draw_flush(const Call &c) {
    nb::handle self = c[0];
    nb::object im = attr(self, "im");
    nb::object text = attr(im, "svg_content");
    Py_ssize_t at = PyUnicode_Find(text.ptr(), S("</svg>").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) raise_current();
    if (at < 0) raise(PyExc_ValueError, "Invalid SVG content: Missing </svg> tag");
    nb::object draw = attr(self, "draw");
    nb::object markup = callm(draw, "as_svg");
    nb::object empty = S("");
    for (const char *key : {"_drop_declaration", "_drop_svg_open", "_drop_svg_close"})
        markup = callm(global(key), "sub", empty, markup);
    nb::object before = check(PyUnicode_Substring(text.ptr(), 0, at));
    nb::object after = check(PyUnicode_Substring(text.ptr(), at, PY_SSIZE_T_MAX));
    check(PyObject_SetAttrString(im.ptr(), "svg_content", join_texts({before, markup, after}).ptr()));
    callm(draw, "clear");
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(VectorCanvas, m) {
    G = m.globals();
    m.import_module("base64");
    m.import_module("io");
    m.import_module("re");
    m.import_module("math");
    m.set("ET", nb::module_::import_("xml.etree.ElementTree"));
    m.set("np", nb::module_::import_("numpy"));
    m.set("Image", nb::module_::import_("PIL.Image"));
    m.set("DirectionType", m.eval("Literal['horizontal', 'vertical']"));
    nb::object re_compile = attr(global("re"), "compile");
    m.set("_drop_declaration", call(re_compile, S("<.xml.*>")));
    m.set("_drop_svg_open", call(re_compile, S("<svg[^>]*>")));
    m.set("_drop_svg_close", call(re_compile, S("</svg.*>")));

    nb::object zero = integer(0), none = nb::none();
    m.function({"iterate_xml_recursive",
                {Param("element", "ET.Element"), Param("depth", "int").def(zero)},
                iterate_xml_recursive,
                nullptr,
                "Recursively iterate through all child elements of an XML node."});
    m.function({"apply_xml_recursive",
                {Param("element", "ET.Element"), Param("fn", "Callable[[ET.Element, int], Tuple[Any, bool]]"),
                 Param("depth", "int").def(zero)},
                apply_xml_recursive});
    m.function({"parse_transform",
                {Param("transform", "str", Check::Str)},
                parse_transform,
                "np.ndarray",
                "Parses an SVG transform string into a transformation matrix."});
    m.function({"get_extreme_points", {Param("element"), Param("parent_matrix")}, get_extreme_points_fn});
    m.function({"apply_transform", {Param("x"), Param("y"), Param("matrix")}, apply_transform_fn});

    auto self = [] { return Param("self"); };
    Record canvas(m, "VectorCanvas");
    canvas.dataclass(false)
        .method({"__init__", {self(), Param("svg_content", "str")}, init})
        .method({"get_svg_body_content", {self()}, get_svg_body_content, "str"})
        .method({"set_svg_body_content", {self(), Param("svg_body_content", "str")}, set_svg_body_content, "None"})
        .method({"to_pil", {self(), Param("scale").def(integer(1))}, to_pil, "Image.Image"})
        .property({"viewbox", {self()}, viewbox, "list"})
        .property({"size", {self()}, size, "list"})
        .method({"to_base64", {self()}, to_base64, "str"})
        .method({"save", {self(), Param("fp"), Param("format").def("SVG"), Param("kwargs").var_keyword()}, save, "None"})
        .method({"__copy__", {self()}, copy_hook, "VectorCanvas"})
        .method({"__deepcopy__", {self(), Param("memo")}, copy_hook, "VectorCanvas"})
        .method({"_repr_svg_", {self()}, repr_svg, "str"})
        .method({"copy", {self()}, copy, "VectorCanvas"})
        .method({"to_etree", {self()}, to_etree, "ET.Element"})
        .method({"apply_fn_to_paths", {self(), Param("fn")}, apply_fn_to_paths, "VectorCanvas"})
        .method({"apply_transform",
                 {self(), Param("transform", "str", Check::Str)},
                 apply_transform,
                 "VectorCanvas",
                 "Apply a transformation matrix to the root SVG element."})
        .method({"imstyle", {self(), Param("style", "str")}, imstyle, "VectorCanvas"})
        .method({"imresize",
                 {self(), Param("width"), Param("height")},
                 imresize,
                 "VectorCanvas",
                 "Resize the SVG by setting width and height attributes."})
        .method({"view", {self(), Param("x"), Param("y"), Param("width"), Param("height")}, view, "VectorCanvas"})
        .method({"scale",
                 {self(), Param("kw", "float"), Param("kh", "Optional[float]").def_none(), Param("anchor").def_none()},
                 scale,
                 "VectorCanvas"})
        .method({"rescale", {self(), Param("k", "float")}, rescale, "VectorCanvas"})
        .method({"set_size", {self(), Param("width"), Param("height")}, set_size, "VectorCanvas"})
        .method({"translate",
                 {self(), Param("x", "float").def(real(0.0)), Param("y", "float").def(real(0.0))},
                 translate,
                 "VectorCanvas"})
        .method({"retranslate", {self()}, retranslate, "VectorCanvas"})
        .method({"crop",
                 {self(), Param("x"), Param("y"), Param("width"), Param("height")},
                 crop,
                 "VectorCanvas",
                 "Crop an SVG by setting a viewBox."})
        .method({"crop_by_bounding_box", {self()}, crop_by_bounding_box, "VectorCanvas"})
        .method({"rotate",
                 {self(), Param("angle"), Param("anchor").def_none(), Param("expand").def(true)},
                 rotate,
                 "VectorCanvas",
                 "Rotate the SVG by applying a transform attribute with optional expansion."})
        .method({"flip_horizontal", {self(), Param("anchor").def_none()}, flip_horizontal, "VectorCanvas",
                 "Flip the SVG horizontally."})
        .method({"flip_vertical", {self(), Param("anchor").def_none()}, flip_vertical, "VectorCanvas",
                 "Flip the SVG vertically."})
        .method({"get_svg_bounds",
                 {self()},
                 get_svg_bounds,
                 "Tuple[float, float, float, float]",
                 "Calculate the bounds of the SVG viewBox or width/height."})
        .method({"get_svg_center", {self()}, get_svg_center, "Tuple[float, float]"})
        .method({"get_extreme_points", {self()}, get_extreme_points, "list"})
        .method({"get_bounding_points", {self()}, get_bounding_points, "tuple"})
        .method({"get_bounding_box", {self()}, get_bounding_box, "list"})
        .method({"with_opacity", {self(), Param("opacity")}, with_opacity, "VectorCanvas"})
        .method({"paste", {self(), Param("other", "VectorCanvas"), Param("anchor").def_none()}, paste, "VectorCanvas"})
        .method({"join_unsafe", {self(), Param("ims", "VectorCanvas").var_positional()}, join_unsafe, "VectorCanvas"})
        .method({"pad", {self(), Param("paddings")}, pad, "VectorCanvas"})
        .method({"split_unsafe", {self()}, split_unsafe, "list"})
        .staticmethod({"concat",
                       {Param("im1", "VectorCanvas"), Param("im2", "VectorCanvas"),
                        Param("direction", "DirectionType").def("horizontal"),
                        Param("rescale", "bool", Check::Bool).def(true)},
                       concat,
                       "VectorCanvas"})
        .staticmethod({"blend",
                       {Param("im1", "VectorCanvas"), Param("im2", "VectorCanvas"),
                        Param("alpha", "float").def(real(0.5))},
                       blend,
                       "VectorCanvas"})
        .method({"iter_recursive", {self()}, iter_recursive})
        .method({"expand_stroke", {self(), Param("k", "float").def(real(1.0))}, expand_stroke, "VectorCanvas"});
    Cls = canvas.build().release();

    m.function({"open", {Param("path")}, open_fn, "VectorCanvas"});
    m.function({"new", {Param("size")}, new_fn, "VectorCanvas"});
    m.function({"from_polygons",
                {Param("poly", "Polygons"), Param("size", "tuple"), Param("stroke").def_none(),
                 Param("fill").def_none(), Param("kwargs").var_keyword()},
                from_polygons,
                "VectorCanvas"});

    Record(m, "VectorCanvasDraw")
        .dataclass(false)
        .method({"__init__", {self(), Param("im", "VectorCanvas")}, draw_init})
        .method({"line",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("width").def(zero), Param("closed", "bool", Check::Bool).def(false)},
                 draw_line})
        .method({"rectangle",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("outline").def_none(), Param("width").def(integer(1))},
                 draw_rectangle})
        .method({"ellipse",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("stroke_width").def_none()},
                 draw_ellipse})
        .method({"circle",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("stroke_width").def_none()},
                 draw_circle})
        .method({"polygon",
                 {self(), Param("xy"), Param("fill").def_none(), Param("stroke").def_none(),
                  Param("outline").def_none()},
                 draw_polygon})
        .method({"flush", {self()}, draw_flush})
        .build();
    (void)none;
}
