// Canvas operations: the bounds of the view, group transforms and opacity, translation,
// views, crops, sizes, styles, padding, scaling, rotation and flips. Each returns a new
// canvas, made by one round trip of the whole document or by the canvas's own methods.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

namespace quorvel::canvas_module {

namespace {

std::vector<nb::object> view_box_of(nb::handle self) { return unpack(self.attr("viewbox"), 4); }

}  // namespace

nb::object get_svg_bounds(const Call &c) {
    auto v = view_box_of(c[0]);
    nb::int_ two(2);
    // Left to right, as written (a call's arguments have no order of their own).
    nb::object cx = v[0] + v[2] / two;
    nb::object cy = v[1] + v[3] / two;
    return nb::make_tuple(cx, cy, v[2], v[3]);
}

nb::object get_svg_center(const Call &c) {
    nb::object b = call_method(c[0], "get_svg_bounds");
    nb::object x = b[nb::int_(0)], y = b[nb::int_(1)];
    return nb::make_tuple(x, y);
}

nb::object apply_transform(const Call &c) { return new_canvas(svg_group_edit(content_of(c[0]), "transform", c[1])); }

nb::object with_opacity(const Call &c) {
    return new_canvas(svg_group_edit(content_of(c[0]), "opacity", text_of(c[1])));
}

nb::object translate(const Call &c) {
    double x = as_double(c[1]), y = as_double(c[2]);
    nb::object text = join_texts({nb::str("translate("), float_text(x), nb::str(","), float_text(y), nb::str(")")});
    return call_method(c[0], "apply_transform", text);
}

nb::object retranslate(const Call &c) {
    nb::handle self = c[0];
    auto v = view_box_of(self);
    nb::object x = -v[0];
    nb::object y = -v[1];
    nb::object moved = call_method(self, "translate", x, y);
    auto again = view_box_of(self);  // w and h read again
    nb::int_ zero(0);
    return call_method(moved, "view", zero, zero, again[2], again[3]);
}

nb::object view(const Call &c) {
    nb::str sp(" ");
    nb::object box = join_texts({text_of(c[1]), sp, text_of(c[2]), sp, text_of(c[3]), sp, text_of(c[4])});
    return new_canvas(svg_root_edit(content_of(c[0]), {{"viewBox", box}}));
}

nb::object crop(const Call &c) { return call_method(c[0], "view", c[1], c[2], c[3], c[4]); }

nb::object crop_by_bounding_box(const Call &c) {
    nb::object box = call_method(c[0], "get_bounding_box");
    nb::object args = check(PySequence_Tuple(box.ptr()));
    return c[0].attr("view")(*args);
}

nb::object imresize(const Call &c) {
    nb::object w = text_of(c[1]), h = text_of(c[2]);
    return new_canvas(svg_root_edit(content_of(c[0]), {{"width", w}, {"height", h}}));
}

nb::object imstyle(const Call &c) { return new_canvas(svg_root_edit(content_of(c[0]), {{"style", nb::borrow(c[1])}})); }

nb::object pad(const Call &c) {
    auto v = view_box_of(c[0]);
    nb::handle p = c[1];
    nb::object l = p[nb::int_(0)], t = p[nb::int_(1)], r = p[nb::int_(2)], b = p[nb::int_(3)];
    nb::object x = v[0] - l, y = v[1] - t, w = v[2] + l + r, h = v[3] + t + b;
    return call_method(c[0], "view", x, y, w, h);
}

nb::object scale(const Call &c) {
    nb::handle self = c[0];
    double kw = as_double(c[1]);
    double kh = kw;
    if (!c[2].is_none()) {
        if (!PyNumber_Check(c[2].ptr()) || PyUnicode_Check(c[2].ptr())) raise_arg_type("kh", "float", c[2]);
        kh = as_double(c[2]);
    }
    nb::object anchor = nb::borrow(c[3]);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(self.attr("viewbox").ptr(), 0, 2));
    nb::object a0 = anchor[nb::int_(0)], a1 = anchor[nb::int_(1)];
    nb::object text = join_texts({nb::str("translate("), text_of(a0), nb::str(","), text_of(a1), nb::str(") scale("),
                                  float_text(kw), nb::str(","), float_text(kh), nb::str(") translate("), text_of(-a0),
                                  nb::str(","), text_of(-a1), nb::str(")")});
    return call_method(self, "apply_transform", text);
}

nb::object rescale(const Call &c) {
    nb::handle self = c[0], k = c[1];
    auto v = view_box_of(self);
    nb::object x = v[0], y = v[1], w = v[2], h = v[3];
    nb::list anchor;
    anchor.append(x);
    anchor.append(y);
    nb::object scaled = call_method(self, "scale", k, nb::none(), anchor);
    nb::object kw = k * w, kh = k * h;
    return call_method(scaled, "view", x, y, kw, kh);
}

nb::object set_size(const Call &c) {
    nb::object vb = c[0].attr("viewbox");
    nb::object kw = c[1] / vb[nb::int_(2)];
    nb::object kh = c[2] / vb[nb::int_(3)];
    return call_method(c[0], "scale", kw, kh);
}

nb::object rotate(const Call &c) {
    nb::handle self = c[0], angle = c[1];
    auto b = unpack(call_method(self, "get_svg_bounds"), 4);
    nb::object anchor = nb::borrow(c[2]);
    if (anchor.is_none()) anchor = nb::make_tuple(b[0], b[1]);
    nb::object target = nb::borrow(self);
    if (truthy(c[3])) {
        auto abs = [](nb::handle v) { return check(PyNumber_Absolute(v.ptr())); };
        nb::object math = global("math");
        nb::object r = math.attr("radians")(angle);
        nb::object co = math.attr("cos")(r), si = math.attr("sin")(r);
        nb::object w = b[2], h = b[3];
        nb::int_ two(2);
        nb::object wc = abs(w * co);
        nb::object new_w = wc + abs(h * si);
        nb::object pad_x = (new_w - w) / two;
        nb::object ws = abs(w * si);
        nb::object new_h = ws + abs(h * co);
        nb::object pad_y = (new_h - h) / two;
        auto v = view_box_of(self);
        nb::object x = v[0] - pad_x, y = v[1] - pad_y;
        nb::object vw = v[2] + two * pad_x, vh = v[3] + two * pad_y;
        target = call_method(self, "view", x, y, vw, vh);
    }
    nb::str sp(" ");
    nb::object text = join_texts({nb::str("rotate("), text_of(angle), sp, text_of(anchor[nb::int_(0)]), sp,
                                  text_of(anchor[nb::int_(1)]), nb::str(")")});
    return call_method(target, "apply_transform", text);
}

nb::object flip_horizontal(const Call &c) {
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = call_method(c[0], "get_svg_center")[nb::int_(0)];
    nb::object text =
        join_texts({nb::str("translate("), text_of(a), nb::str(",0) scale(-1,1) translate("), text_of(-a), nb::str(",0)")});
    return call_method(c[0], "apply_transform", text);
}

nb::object flip_vertical(const Call &c) {
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = call_method(c[0], "get_svg_center")[nb::int_(1)];
    nb::object text =
        join_texts({nb::str("translate(0,"), text_of(a), nb::str(") scale(1,-1) translate(0,"), text_of(-a), nb::str(")")});
    return call_method(c[0], "apply_transform", text);
}

}  // namespace quorvel::canvas_module
