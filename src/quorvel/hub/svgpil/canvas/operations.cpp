// Canvas operations: the bounds of the view, group transforms and opacity, translation,
// views, crops, sizes, styles, padding, scaling, rotation and flips. Each is written once
// over drafts (canvas.hpp): a step reaches the canvas's own method where the canvas is of
// a class with members of its own, and the module's on the draft otherwise, so that an
// operation of several steps reads its canvas once and writes its result once.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

namespace quorvel::canvas_module {

namespace {

std::vector<nb::object> view_box_of(const Draft &self) { return unpack(self.viewbox(), 4); }

}  // namespace

// The result is centre x, centre y, width and height, not two corners. A view box of 10 20 100 50
// gives 10 + 100 / 2 = 60 and 20 + 50 / 2 = 45, so (60, 45, 100, 50). rotate relies on this order
// when it takes its default anchor from the first two values.
nb::object bounds_of(const Draft &self) {
    auto v = view_box_of(self);
    nb::int_ two(2);
    // Left to right, as written (a call's arguments have no order of their own).
    nb::object cx = v[0] + v[2] / two;
    nb::object cy = v[1] + v[3] / two;
    return nb::make_tuple(cx, cy, v[2], v[3]);
}

nb::object center_of(const Draft &self) {
    nb::object b = self.get_svg_bounds();
    nb::object x = b[nb::int_(0)], y = b[nb::int_(1)];
    return nb::make_tuple(x, y);
}

// Both offsets become C++ doubles first, so an integer and a float of equal value give the same
// transform text.
Draft translate_of(const Draft &self, nb::handle x_in, nb::handle y_in) {
    double x = as_double(x_in), y = as_double(y_in);
    nb::object text = join_texts({nb::str("translate("), float_text(x), nb::str(","), float_text(y), nb::str(")")});
    return self.apply_transform(text);
}

// Moves the drawing so that the view starts at the origin. With a view box of 10 20 100 50 the
// content gets translate(-10,-20) and the view becomes 0 0 100 50, so the same part of the drawing
// stays visible.
Draft retranslate_of(const Draft &self) {
    auto v = view_box_of(self);
    nb::object x = -v[0];
    nb::object y = -v[1];
    Draft moved = self.translate(x, y);
    // w and h read again where a held object's view box is its own property to ask
    auto again = self.held() ? view_box_of(self) : v;
    nb::int_ zero(0);
    return moved.view(zero, zero, again[2], again[3]);
}

// The four values go into viewBox as text in the order x, y, width, height. No arithmetic is done
// on them here, and only the root's attribute changes, so the content keeps its coordinates.
Draft view_of(const Draft &self, nb::handle x, nb::handle y, nb::handle width, nb::handle height) {
    nb::str sp(" ");
    nb::object box = join_texts({text_of(x), sp, text_of(y), sp, text_of(width), sp, text_of(height)});
    return self.edit_root({{"viewBox", box}});
}

// Scales the content about an anchor point and leaves the view box alone. Without kh both axes use
// kw; without an anchor the fixed point is the top left corner of the view, not its centre.
Draft scale_of(const Draft &self, nb::handle kw_in, nb::handle kh_in, nb::handle anchor_in) {
    double kw = as_double(kw_in);
    double kh = kw;
    if (!kh_in.is_none()) {
        // A str is refused here by name, before as_double is asked to convert it, so the error
        // speaks of kh.
        if (!PyNumber_Check(kh_in.ptr()) || PyUnicode_Check(kh_in.ptr())) raise_arg_type("kh", "float", kh_in);
        kh = as_double(kh_in);
    }
    nb::object anchor = nb::borrow(anchor_in);
    if (anchor.is_none()) anchor = check(PySequence_GetSlice(self.viewbox().ptr(), 0, 2));
    nb::object a0 = anchor[nb::int_(0)], a1 = anchor[nb::int_(1)];
    // SVG applies a transform list from right to left: the anchor is moved to the origin, the
    // scale is applied, and the anchor is moved back. With a0 = 10 and kw = 2, x = 15 goes to 5,
    // then 10, then 20, while x = 10 stays at 10.
    nb::object text = join_texts({nb::str("translate("), text_of(a0), nb::str(","), text_of(a1), nb::str(") scale("),
                                  float_text(kw), nb::str(","), float_text(kh), nb::str(") translate("), text_of(-a0),
                                  nb::str(","), text_of(-a1), nb::str(")")});
    return self.apply_transform(text);
}

// Scales content and view together. For k = 2 and a view box of 10 20 100 50, the content grows
// about (10, 20) and the view becomes 10 20 200 100, so the visible part of the drawing is the
// same. The anchor must be the view's own corner for this to hold, so it is passed explicitly.
Draft rescale_of(const Draft &self, nb::handle k) {
    auto v = view_box_of(self);
    nb::object x = v[0], y = v[1], w = v[2], h = v[3];
    nb::list anchor;
    anchor.append(x);
    anchor.append(y);
    Draft scaled = self.scale(k, nb::none(), anchor);
    nb::object kw = k * w, kh = k * h;
    return scaled.view(x, y, kw, kh);
}

nb::object get_svg_bounds(const Call &c) { return bounds_of(Draft::of(c[0])); }

nb::object get_svg_center(const Call &c) { return center_of(Draft::of(c[0])); }

nb::object apply_transform(const Call &c) { return Draft::of(c[0]).edit_group("transform", c[1]).canvas(); }

nb::object with_opacity(const Call &c) { return Draft::of(c[0]).edit_group("opacity", text_of(c[1])).canvas(); }

nb::object translate(const Call &c) { return translate_of(Draft::of(c[0]), c[1], c[2]).canvas(); }

nb::object retranslate(const Call &c) { return retranslate_of(Draft::of(c[0])).canvas(); }

nb::object view(const Call &c) { return view_of(Draft::of(c[0]), c[1], c[2], c[3], c[4]).canvas(); }

nb::object crop(const Call &c) { return Draft::of(c[0]).view(c[1], c[2], c[3], c[4]).canvas(); }

// The box comes as x, y, width, height, which is the argument order of view, so its values are
// passed on without change.
nb::object crop_by_bounding_box(const Call &c) {
    Draft self = Draft::of(c[0]);
    nb::object box = self.get_bounding_box();
    nb::object args = check(PySequence_Tuple(box.ptr()));
    // With a count other than four there is no fixed argument list to fill, so the values are
    // spread into a Python call and the canvas's view answers for them.
    if (PyTuple_GET_SIZE(args.ptr()) != 4) return c[0].attr("view")(*args);
    return self.view(args[0], args[1], args[2], args[3]).canvas();
}

// Sets the displayed size only. The view box is not touched, so the same region is drawn at
// another size. Both texts are made before the canvas is read.
nb::object imresize(const Call &c) {
    nb::object w = text_of(c[1]), h = text_of(c[2]);
    return Draft::of(c[0]).edit_root({{"width", w}, {"height", h}}).canvas();
}

nb::object imstyle(const Call &c) { return Draft::of(c[0]).edit_root({{"style", nb::borrow(c[1])}}).canvas(); }

// The padding is read as left, top, right, bottom. A view box of 0 0 100 50 padded by (1, 2, 3, 4)
// becomes -1 -2 104 56: the origin moves back by left and top, and each size grows by both of its
// sides. The content does not move.
nb::object pad(const Call &c) {
    Draft self = Draft::of(c[0]);
    auto v = view_box_of(self);
    nb::handle p = c[1];
    nb::object l = p[nb::int_(0)], t = p[nb::int_(1)], r = p[nb::int_(2)], b = p[nb::int_(3)];
    nb::object x = v[0] - l, y = v[1] - t, w = v[2] + l + r, h = v[3] + t + b;
    return self.view(x, y, w, h).canvas();
}

nb::object scale(const Call &c) { return scale_of(Draft::of(c[0]), c[1], c[2], c[3]).canvas(); }

nb::object rescale(const Call &c) { return rescale_of(Draft::of(c[0]), c[1]).canvas(); }

// Turns a wanted width and height into scale factors against the view box. For 200 by 50 on a view
// box of 100 by 100, kw is 2 and kh is 0.5, so the proportions can change. The view box is not
// rewritten here.
nb::object set_size(const Call &c) {
    Draft self = Draft::of(c[0]);
    nb::object vb = self.viewbox();
    nb::object kw = c[1] / vb[nb::int_(2)];
    nb::object kh = c[2] / vb[nb::int_(3)];
    return self.scale(kw, kh, nb::none()).canvas();
}

nb::object rotate(const Call &c) {
    Draft self = Draft::of(c[0]);
    nb::handle angle = c[1];
    auto b = unpack(self.get_svg_bounds(), 4);
    nb::object anchor = nb::borrow(c[2]);
    // The first two bounds are the centre of the view, so a rotation without an anchor turns about
    // the middle.
    if (anchor.is_none()) anchor = nb::make_tuple(b[0], b[1]);
    // Without the expand flag the target stays the canvas itself, and only the transform is added.
    Draft target = self;
    if (truthy(c[3])) {
        auto abs = [](nb::handle v) { return check(PyNumber_Absolute(v.ptr())); };
        nb::object math = global("math");
        nb::object r = math.attr("radians")(angle);
        nb::object co = math.attr("cos")(r), si = math.attr("sin")(r);
        nb::object w = b[2], h = b[3];
        nb::int_ two(2);
        // A w by h rectangle turned by r needs a width of |w cos r| + |h sin r| and a height of |w
        // sin r| + |h cos r|. For 100 by 50 at 90 degrees that is about 50 by 100. The first term
        // has its own statement because C++ does not fix the order in which the operands of + are
        // evaluated.
        nb::object wc = abs(w * co);
        nb::object new_w = wc + abs(h * si);
        nb::object pad_x = (new_w - w) / two;
        nb::object ws = abs(w * si);
        nb::object new_h = ws + abs(h * co);
        nb::object pad_y = (new_h - h) / two;
        auto v = view_box_of(self);
        // Half of the change goes on each side, so the centre of the view stays put. The padding
        // can be negative: in the 90 degree case pad_x is about -25 and pad_y about 25, so 0 0 100
        // 50 becomes about 25 -25 50 100.
        nb::object x = v[0] - pad_x, y = v[1] - pad_y;
        nb::object vw = v[2] + two * pad_x, vh = v[3] + two * pad_y;
        target = self.view(x, y, vw, vh);
    }
    nb::str sp(" ");
    // SVG's rotate takes degrees, so the angle is written as given; the radians above serve only
    // the new view size.
    nb::object text = join_texts({nb::str("rotate("), text_of(angle), sp, text_of(anchor[nb::int_(0)]), sp,
                                  text_of(anchor[nb::int_(1)]), nb::str(")")});
    return target.apply_transform(text).canvas();
}

// Mirrors x about the line x = a, sending x to 2a - x. With a = 50, x = 20 moves to -30, flips to
// 30 and comes back at 80. The default line runs through the centre of the view, so the content
// stays within it.
nb::object flip_horizontal(const Call &c) {
    Draft self = Draft::of(c[0]);
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = self.get_svg_center()[nb::int_(0)];
    nb::object text =
        join_texts({nb::str("translate("), text_of(a), nb::str(",0) scale(-1,1) translate("), text_of(-a), nb::str(",0)")});
    return self.apply_transform(text).canvas();
}

// The same mirror on the other axis, sending y to 2a - y: with a = 25, y = 10 ends at 40.
nb::object flip_vertical(const Call &c) {
    Draft self = Draft::of(c[0]);
    nb::object a = nb::borrow(c[1]);
    if (a.is_none()) a = self.get_svg_center()[nb::int_(1)];
    nb::object text =
        join_texts({nb::str("translate(0,"), text_of(a), nb::str(") scale(1,-1) translate(0,"), text_of(-a), nb::str(")")});
    return self.apply_transform(text).canvas();
}

}  // namespace quorvel::canvas_module
