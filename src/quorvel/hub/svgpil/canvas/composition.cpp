// Canvas composition: paste, join_unsafe, split_unsafe and the static methods concat and
// blend. Every result is a copy of the receiving canvas whose body is then replaced, so it
// keeps the receiver's opening tag; the canvases reach each other through their members,
// held as drafts (canvas.hpp) between the steps.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

#include <cstring>

namespace quorvel::canvas_module {

nb::object with_body(nb::handle self, nb::handle body) {
    nb::object out = call_method(self, "copy");
    call_method(out, "set_svg_body_content", body);
    return out;
}

namespace {

// The body of a draft's text, to be put into another text: written from the tree straight
// into place, or a slice of the text.
struct Body {
    const Draft *draft = nullptr;
    nb::object tag;         // the opening tag of the text, for a body from the tree
    size_t size = 0;        // of a body from the tree
    nb::object text;        // else the text, and the body's place in it
    Py_ssize_t b = 0, e = 0;

    // False where the text has a declaration to drop (its body is then no slice of it).
    bool take(const Draft &d, bool from_tree) {
        draft = &d;
        if (from_tree && d.body_from_tree(tag, size)) return true;
        tag = nb::object();
        text = d.text();
        return body_range(text, b, e);
    }
    bool tree() const { return tag.is_valid() && !text.is_valid(); }
    size_t length() const { return tree() ? size : (size_t)(e - b); }
    char *write(char *o) const {
        if (tree()) return draft->write_body(o);
        std::memcpy(o, (const char *)PyUnicode_1BYTE_DATA(text.ptr()) + b, (size_t)(e - b));
        return o + (e - b);
    }
};

// The copy's opening tag, the two bodies and the closing tag, put together once; invalid
// where a text has a declaration to drop.
nb::object joined_bodies(const Draft &self, const Draft &other) {
    Body one, two;
    if (!one.take(self, true) || !two.take(other, true)) return nb::object();
    nb::object tag = one.tree() ? one.tag : opening_tag_for_body(clean_svg_text(one.text));
    if (!tag.is_valid()) raise(PyExc_ValueError, "Invalid SVG content: Missing <svg> tag");
    bool ascii = PyUnicode_IS_ASCII(tag.ptr()) && (one.tree() || PyUnicode_IS_ASCII(one.text.ptr())) &&
                 (two.tree() || PyUnicode_IS_ASCII(two.text.ptr()));
    nb::str line("\n"), close("</svg>");
    if (!ascii) {
        if (!one.take(self, false) || !two.take(other, false)) return nb::object();
        return join_slices({tag, {one.text, one.b, one.e}, line, {two.text, two.b, two.e}, close});
    }
    size_t n = (size_t)PyUnicode_GET_LENGTH(tag.ptr()), total;
    if (__builtin_add_overflow(n, one.length(), &total) || __builtin_add_overflow(total, two.length() + 7, &total) ||
        total > (size_t)PY_SSIZE_T_MAX)
        raise(PyExc_OverflowError, "text too long");
    nb::object out = check(PyUnicode_New((Py_ssize_t)total, 127));
    char *start = (char *)PyUnicode_1BYTE_DATA(out.ptr()), *o = start;
    std::memcpy(o, PyUnicode_1BYTE_DATA(tag.ptr()), n);
    o = one.write(o + n);
    *o++ = '\n';
    o = two.write(o);
    std::memcpy(o, "</svg>", 6);
    if ((size_t)(o + 6 - start) != total) raise(PyExc_SystemError, "the XML writer wrote another size than it counted");
    return out;
}

}  // namespace

Draft paste_of(const Draft &self, const Draft &other, nb::handle anchor_in) {
    nb::object anchor = nb::borrow(anchor_in);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(self.viewbox().ptr(), 0, 2));
    Draft home = other.retranslate();
    nb::object ax = anchor[nb::int_(0)], ay = anchor[nb::int_(1)];
    Draft moved = home.translate(ax, ay);
    if (!self.held() && !moved.held() && own_member((PyTypeObject *)Cls.ptr(), "__init__") &&
        own_member((PyTypeObject *)Cls.ptr(), "set_svg_body_content")) {
        nb::object joined = joined_bodies(self, moved);
        if (joined.is_valid()) return Draft::of(canvas_holding(joined));
    }
    nb::object body = self.get_svg_body_content() + nb::str("\n");
    return self.with_body(body + moved.get_svg_body_content());
}

nb::object paste(const Call &c) { return paste_of(Draft::of(c[0]), Draft::of(c[1]), c[2]).canvas(); }

nb::object join_unsafe(const Call &c) {
    nb::handle self = c[0];
    nb::object body = call_method(self, "get_svg_body_content") + nb::str("\n");
    nb::list bodies;
    for (nb::handle im : c[1]) bodies.append(call_method(im, "get_svg_body_content"));
    nb::object rest = check(PyUnicode_Join(nb::str("\n").ptr(), bodies.ptr()));
    return with_body(self, body + rest);
}

nb::object split_unsafe(const Call &c) {
    nb::handle self = c[0];
    if (own_method(self, "to_etree")) {
        nb::object content = content_of(self);
        // A copy of a canvas of the module's own members gets the opening tag of its text
        // after the constructor's clean-up: found once, not once per child, and each child
        // written straight between it and the closing tag.
        bool holding = PyUnicode_CheckExact(content.ptr()) && own_method(self, "copy") &&
                       own_member((PyTypeObject *)Cls.ptr(), "__init__") &&
                       own_member((PyTypeObject *)Cls.ptr(), "set_svg_body_content");
        std::function<Wrapping()> wrapping;
        if (holding)
            wrapping = [&] {
                nb::object tag = opening_tag_for_body(clean_svg_text(content));
                if (!tag.is_valid()) raise(PyExc_ValueError, "Invalid SVG content: Missing <svg> tag");
                return Wrapping{tag, nb::str("</svg>")};
            };
        nb::object texts = svg_child_texts(content, wrapping);
        if (texts.is_valid()) {
            nb::list out;
            for (nb::handle t : texts) out.append(holding ? canvas_holding(t) : with_body(self, t));
            return out;
        }
    }
    nb::object root = call_method(self, "to_etree");
    nb::list out;
    for (nb::handle child : check(PySequence_List(root.ptr()))) out.append(with_body(self, et_write(child)));
    return out;
}

nb::object concat(const Call &c) {
    Draft im1 = Draft::of(c[0]).retranslate();
    Draft im2 = Draft::of(c[1]).retranslate();
    nb::handle direction = c[2];
    bool rescale_on = c[3].ptr() == Py_True;
    // The first two items of each size, unpacked: w1, h1 = im1.size[:2]; w2, h2 = im2.size[:2].
    auto first_two = [](const Draft &im) { return unpack(check(PySequence_GetSlice(im.size().ptr(), 0, 2)), 2); };
    auto s1 = first_two(im1), s2 = first_two(im2);
    bool horizontal = direction.equal(nb::str("horizontal"));
    if (!horizontal && !direction.equal(nb::str("vertical"))) raise(PyExc_NotImplementedError, "No such direction");
    // The second canvas follows the first along the direction's axis (0: x, 1: y); across it,
    // it is rescaled to the first's extent when asked.
    int along = horizontal ? 0 : 1;
    nb::object a1 = s1[along], c1 = s1[1 - along], a2 = s2[along], c2 = s2[1 - along];
    if (rescale_on) {
        im2 = im2.rescale(c1 / c2);
        a2 = im2.size()[nb::int_(along)];
    }
    nb::object extent = a1 + a2;
    nb::int_ zero(0);
    Draft joined = horizontal ? im1.view(zero, zero, extent, c1) : im1.view(zero, zero, c1, extent);
    return joined.paste(im2, horizontal ? nb::make_tuple(a1, zero) : nb::make_tuple(zero, a1)).canvas();
}

nb::object blend(const Call &c) {
    double alpha = as_double(c[2]);
    Draft a = Draft::of(c[0]).with_opacity(nb::float_(alpha));
    Draft b = Draft::of(c[1]).with_opacity(nb::float_(1.0 - alpha));
    return a.paste(b, nb::none()).canvas();
}

}  // namespace quorvel::canvas_module
