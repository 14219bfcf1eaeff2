// Key points of a drawing and the bounds made of them: get_extreme_points walks an element
// tree as the path library and NumPy compute it; the canvas's own walk gives the same
// points natively where their result cannot differ (transforms that only move or only
// scale, paths of lines and Bézier curves, finite numbers) and goes the library's way
// for anything else.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>
#include <quorvel/xmltree.hpp>

#include <cstring>

namespace quorvel::canvas_module {

namespace xt = quorvel::xmltree;
using namespace nb::literals;

namespace {

// Comparing the end of the tag lets a namespaced name such as "{ns}rect" count as "rect". A tag
// that is not a str, as ElementTree gives comments, matches nothing.
bool ends_with(nb::handle tag, const char *suffix) {
    if (!PyUnicode_Check(tag.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(tag.ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) raise_current();
    return r == 1;
}

// The library's walk: the points of each rectangle, circle and path below `element`,
// mapped through `parent` and the transforms on the way, appended to `out`.
void extreme_points(nb::handle element, nb::handle parent, nb::handle out) {
    // The function calls itself for each level of the tree, so the guard bounds the depth of
    // nesting.
    RecursionGuard guard(" while walking an SVG element tree");
    nb::str empty("");
    nb::object t = call_method(element, "get", nb::str("transform"), empty);
    nb::object m = nb::borrow(parent);
    // The parent's matrix stands on the left, so a point goes through the element's own transform
    // first and then through those around it.
    if (truthy(t)) m = global("np").attr("dot")(parent, global("parse_transform")(t));
    nb::object tag = element.attr("tag");
    nb::int_ zero(0);
    std::vector<std::pair<nb::object, nb::object>> pts;
    // A missing attribute counts as 0. The value goes through Python's float conversion, so text
    // such as "10px" raises instead of being read in part.
    auto f = [&](const char *k) { return nb::float_(call_method(element, "get", nb::str(k), zero)); };
    if (ends_with(tag, "rect")) {
        nb::object x = f("x"), y = f("y"), w = f("width"), h = f("height");
        pts = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}};
    } else if (ends_with(tag, "circle")) {
        nb::object cx = f("cx"), cy = f("cy"), r = f("r");
        // The circle is represented by its points at the left, right, top and bottom: centre (10,
        // 10) with radius 5 gives (5, 10), (15, 10), (10, 5) and (10, 15).
        pts = {{cx - r, cy}, {cx + r, cy}, {cx, cy - r}, {cx, cy + r}};
    } else if (ends_with(tag, "path")) {
        nb::object d = call_method(element, "get", nb::str("d"), empty);
        nb::object path = nb::module_::import_("svgpathtools").attr("parse_path")(d);
        nb::int_ start(0), end(1);
        auto point = [&](nb::handle seg, nb::handle at) {
            nb::object p = call_method(seg, "point", at);
            pts.push_back({nb::float_(as_double(p.attr("real"))), nb::float_(as_double(p.attr("imag")))});
        };
        for (nb::handle seg : path) point(seg, start);
        nb::object last = path[nb::int_(-1)];
        point(last, end);
    } else {
        // Only elements that are none of the three shapes are descended into. They add no points
        // themselves, and children of a shape are not visited.
        for (nb::handle child : element) extreme_points(child, m, out);
        return;
    }
    for (auto &[x, y] : pts) nb::borrow<nb::list>(out).append(apply_point(x, y, m));
}

// The native walk.
bool shape_number(const xt::Document &doc, const xt::Node &n, const char *name, double &v) {
    const xt::Attr *a = doc.find(n, name);
    // A missing attribute is a success with the value 0, as in the library's walk; false is kept
    // for text that has to go the library's way.
    if (!a) return v = 0.0, true;
    return plain_number(a->value, v) && finite_value(v);
}

bool has_suffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// False from any depth means that the native answer is dropped for the whole document. `out` may
// then be partly filled, so the caller must not use it.
bool walk_points(const xt::Document &doc, int32_t node, const Affine &parent, std::vector<Pt> &out) {
    const xt::Node &n = doc.nodes[node];
    Affine m = parent;
    // An empty transform counts as none, matching the truth test in the library's walk.
    if (const xt::Attr *t = doc.find(n, "transform"); t && !t->value.empty()) {
        Affine local;
        if (!plain_transform(t->value, local) || !compose(parent, local, m)) return false;
    }
    std::string_view tag = n.tag.local();
    std::vector<Pt> pts;
    // The suffixes are tested in the same order as in extreme_points; the two walks have to stay
    // in step when a shape is added or changed.
    if (has_suffix(tag, "rect")) {
        double x, y, w, h;
        if (!shape_number(doc, n, "x", x) || !shape_number(doc, n, "y", y) || !shape_number(doc, n, "width", w) ||
            !shape_number(doc, n, "height", h))
            return false;
        pts = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}};
    } else if (has_suffix(tag, "circle")) {
        double cx, cy, r;
        if (!shape_number(doc, n, "cx", cx) || !shape_number(doc, n, "cy", cy) || !shape_number(doc, n, "r", r))
            return false;
        pts = {{cx - r, cy}, {cx + r, cy}, {cx, cy - r}, {cx, cy + r}};
    } else if (has_suffix(tag, "path")) {
        const xt::Attr *d = doc.find(n, "d");
        // Without path data there is nothing to compute natively, so the library's walk decides
        // what such an element gives.
        if (!d || !path_points(d->value, pts)) return false;
    } else {
        bool ok = true;
        // for_children has no early exit here; once `ok` is false the remaining children are
        // passed over without being walked.
        doc.for_children(node, [&](int32_t c) { ok = ok && walk_points(doc, c, m, out); });
        return ok;
    }
    for (const Pt &p : pts) {
        Pt q;
        // Attributes were finite when read, but sums such as x + w can overflow, so each point is
        // checked again before it is mapped.
        if (!finite_value(p.x) || !finite_value(p.y) || !map_point(m, p.x, p.y, q.x, q.y)) return false;
        out.push_back(q);
    }
    return true;
}

// The key points of a canvas text as an N x 2 array, or an invalid object where the
// native walk does not apply.
nb::object svg_points_array(nb::handle text) {
    nb::module_::import_("svgpathtools");  // every call needs the library, as the library's walk does
    xt::Document doc;
    if (!native_parse(text, doc)) return nb::object();
    return points_of(doc);
}

nb::object svg_extreme_points(nb::handle text) {
    nb::object arr = svg_points_array(text);
    if (!arr.is_valid()) return arr;
    nb::list out;
    // Each row becomes a tuple, so the caller gets a list of pairs instead of an array.
    for (nb::handle row : arr) out.append(check(PySequence_Tuple(row.ptr())));
    return out;
}

// The shortcut applies only when get_extreme_points is the canvas's stock method. Where it has
// been replaced, or the native walk declines, the method is called and its list turned into an
// array.
nb::object points_array(nb::handle self) {
    if (own_method(self, "get_extreme_points")) {
        nb::object fast = svg_points_array(content_of(self));
        if (fast.is_valid()) return fast;
    }
    return global("np").attr("array")(call_method(self, "get_extreme_points"));
}

// Axis 0 runs over the points, so the result has two values, one for the x column and one for the
// y column.
std::vector<nb::object> along_axis0(const char *fn, nb::handle p) {
    return unpack(global("np").attr(fn)(p, "axis"_a = 0), 2);
}

}  // namespace

// Gives an invalid object, not an empty array, when the library's walk is needed. Callers have to
// test is_valid() before using the result.
nb::object points_of(const xt::Document &doc) {
    nb::module_::import_("svgpathtools");
    if (!paths_ready()) return nb::object();
    std::vector<Pt> pts;
    if (!walk_points(doc, 0, Affine(), pts)) return nb::object();
    nb::object np = global("np");
    // A drawing without shapes gives the same array as NumPy makes from an empty list, which has
    // shape (0,) and not (0, 2).
    if (pts.empty()) return np.attr("array")(nb::list());
    // NumPy makes a read-only array over bytes but a writable one over a bytearray. The array also
    // holds on to the bytearray, so the data outlives this function.
    nb::object bytes = check(PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t)(pts.size() * 2 * sizeof(double))));
    // Copies the points as raw memory, which requires Pt to be exactly two doubles, x then y.
    std::memcpy(PyByteArray_AS_STRING(bytes.ptr()), pts.data(), pts.size() * 2 * sizeof(double));
    nb::object flat = np.attr("frombuffer")(bytes, "dtype"_a = np.attr("float64"));
    return call_method(flat, "reshape", nb::int_(pts.size()), nb::int_(2));
}

nb::object get_extreme_points_fn(const Call &c) {
    nb::module_::import_("svgpathtools");
    nb::list out;
    extreme_points(c[0], c[1], out);
    return out;
}

nb::object get_extreme_points(const Call &c) {
    nb::object fast = svg_extreme_points(content_of(c[0]));
    if (fast.is_valid()) return fast;
    nb::object root = et_parse(content_of(c[0]));
    // The function is looked up by its module name, so a replacement set there is the one that
    // runs. The identity matrix leaves the root's coordinates as they are.
    return global("get_extreme_points")(root, global("np").attr("identity")(nb::int_(3)));
}

// Returns whole points, not single coordinates. For (0, 5), (3, 1), (7, 4) the row indices are [0,
// 1] for the minima and [2, 0] for the maxima, giving left (0, 5), top (3, 1), right (7, 4) and
// bottom (0, 5). On a tie NumPy picks the first row. Top is the smallest y, since y grows
// downwards in SVG.
nb::object get_bounding_points(const Call &c) {
    nb::object p = points_array(c[0]);
    auto lt = along_axis0("argmin", p), rb = along_axis0("argmax", p);
    nb::object left = p[lt[0]], top = p[lt[1]], right = p[rb[0]], bottom = p[rb[1]];
    return nb::make_tuple(left, top, right, bottom);
}

nb::object get_bounding_box(const Call &c) { return box_of_points(points_array(c[0])); }

// Gives x, y, width and height: the points (0, 5), (3, 1), (7, 4) make [0, 1, 7, 4]. Without
// points NumPy raises an error, as an empty array has no minimum.
nb::object box_of_points(nb::handle p) {
    auto lt = along_axis0("min", p), rb = along_axis0("max", p);
    nb::list out;
    out.append(lt[0]);
    out.append(lt[1]);
    out.append(rb[0] - lt[0]);
    out.append(rb[1] - lt[1]);
    return out;
}

}  // namespace quorvel::canvas_module
