// Canvas composition: paste, join_unsafe, split_unsafe and the static methods concat and
// blend. Every result is a copy of the receiving canvas whose body is then replaced, so it
// keeps the receiver's opening tag; the canvases reach each other through their methods.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

namespace quorvel::canvas_module {

nb::object with_body(nb::handle self, nb::handle body) {
    nb::object out = call_method(self, "copy");
    call_method(out, "set_svg_body_content", body);
    return out;
}

nb::object paste(const Call &c) {
    nb::handle self = c[0], other = c[1];
    nb::object anchor = nb::borrow(c[2]);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(self.attr("viewbox").ptr(), 0, 2));
    nb::object home = call_method(other, "retranslate");
    nb::object ax = anchor[nb::int_(0)], ay = anchor[nb::int_(1)];
    nb::object moved = call_method(home, "translate", ax, ay);
    nb::object body = call_method(self, "get_svg_body_content") + nb::str("\n");
    return with_body(self, body + call_method(moved, "get_svg_body_content"));
}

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
        nb::object texts = svg_child_texts(content_of(self));
        if (texts.is_valid()) {
            nb::list out;
            for (nb::handle t : texts) out.append(with_body(self, t));
            return out;
        }
    }
    nb::object root = call_method(self, "to_etree");
    nb::list out;
    for (nb::handle child : check(PySequence_List(root.ptr()))) out.append(with_body(self, et_write(child)));
    return out;
}

nb::object concat(const Call &c) {
    nb::object im1 = call_method(c[0], "retranslate");
    nb::object im2 = call_method(c[1], "retranslate");
    nb::handle direction = c[2];
    bool rescale_on = c[3].ptr() == Py_True;
    // The first two items of each size, unpacked: w1, h1 = im1.size[:2]; w2, h2 = im2.size[:2].
    auto first_two = [](nb::handle im) {
        return unpack(check(PySequence_GetSlice(im.attr("size").ptr(), 0, 2)), 2);
    };
    auto s1 = first_two(im1), s2 = first_two(im2);
    nb::object w1 = s1[0], h1 = s1[1], w2 = s2[0], h2 = s2[1];
    nb::int_ zero(0);
    if (direction.equal(nb::str("horizontal"))) {
        if (rescale_on) {
            im2 = call_method(im2, "rescale", h1 / h2);
            w2 = im2.attr("size")[nb::int_(0)];
        }
        nb::object width = w1 + w2;
        nb::object wide = call_method(im1, "view", zero, zero, width, h1);
        return call_method(wide, "paste", im2, nb::make_tuple(w1, zero));
    }
    if (direction.equal(nb::str("vertical"))) {
        if (rescale_on) {
            im2 = call_method(im2, "rescale", w1 / w2);
            h2 = im2.attr("size")[nb::int_(1)];
        }
        nb::object height = h1 + h2;
        nb::object tall = call_method(im1, "view", zero, zero, w1, height);
        return call_method(tall, "paste", im2, nb::make_tuple(zero, h1));
    }
    raise(PyExc_NotImplementedError, "No such direction");
}

nb::object blend(const Call &c) {
    double alpha = as_double(c[2]);
    nb::object a = call_method(c[0], "with_opacity", nb::float_(alpha));
    nb::object b = call_method(c[1], "with_opacity", nb::float_(1.0 - alpha));
    return call_method(a, "paste", b);
}

}  // namespace quorvel::canvas_module
