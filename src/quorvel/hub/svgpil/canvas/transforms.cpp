// Transform lists and the geometry of points: parse_transform and apply_transform as NumPy
// computes them, and the native affine maps that the key points use where their result is
// exactly NumPy's.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

#include <cmath>

namespace quorvel::canvas_module {

namespace {

nb::object matrix_of(nb::handle np, std::initializer_list<std::initializer_list<nb::handle>> rows) {
    nb::list m;
    for (auto &r : rows) {
        nb::list row;
        for (auto v : r) row.append(v);
        m.append(row);
    }
    return np.attr("array")(m);
}

}  // namespace

nb::object parse_transform(const Call &c) {
    nb::handle text = c[0];
    nb::object np = global("np");
    nb::object m = np.attr("identity")(nb::int_(3));
    nb::object dot = np.attr("dot");
    nb::int_ zero(0), one(1);
    for (const TransformCommand &cmd : transform_commands(text)) {
        // The values first, before the name is looked at.
        nb::object args = check(PyUnicode_Replace(cmd.args.ptr(), nb::str(",").ptr(), nb::str(" ").ptr(), -1));
        nb::list values;
        for (nb::handle x : call_method(args, "split")) values.append(nb::float_(text_to_double(x)));
        size_t n = values.size();
        auto value = [&](size_t i) -> nb::object {
            if (i >= n) raise(PyExc_IndexError, "list index out of range");
            return values[i];
        };
        // Compared as text: a name is any text the host's search gave.
        auto is = [&](const char *word) { return PyUnicode_CompareWithASCIIString(cmd.name.ptr(), word) == 0; };
        nb::object t;
        if (is("translate")) {
            nb::object tx = value(0), ty = n > 1 ? nb::object(values[1]) : zero;
            t = matrix_of(np, {{one, zero, tx}, {zero, one, ty}, {zero, zero, one}});
        } else if (is("scale")) {
            nb::object sx = value(0), sy = n > 1 ? nb::object(values[1]) : sx;
            t = matrix_of(np, {{sx, zero, zero}, {zero, sy, zero}, {zero, zero, one}});
        } else if (is("rotate")) {
            nb::object r = np.attr("radians")(value(0));
            nb::object co = np.attr("cos")(r), si = np.attr("sin")(r);
            if (n == 3) {
                nb::object cx = values[1], cy = values[2];
                nb::object e = cx - cx * co + cy * si;
                nb::object f = cy - cx * si - cy * co;
                t = matrix_of(np, {{co, -si, e}, {si, co, f}, {zero, zero, one}});
            } else {
                t = matrix_of(np, {{co, -si, zero}, {si, co, zero}, {zero, zero, one}});
            }
        } else if (is("matrix")) {
            std::vector<nb::object> v = unpack(values, 6);
            t = matrix_of(np, {{v[0], v[2], v[4]}, {v[1], v[3], v[5]}, {zero, zero, one}});
        } else {
            raise(PyExc_ValueError, "Unsupported transform command: %U", cmd.name.ptr());
        }
        m = dot(m, t);
    }
    return m;
}

nb::object apply_point(nb::handle x, nb::handle y, nb::handle matrix) {
    nb::object np = global("np");
    nb::list v;
    v.append(x);
    v.append(y);
    v.append(nb::int_(1));
    nb::object r = np.attr("dot")(matrix, np.attr("array")(v));
    nb::object rx = r[nb::int_(0)], ry = r[nb::int_(1)];
    return nb::make_tuple(rx, ry);
}

nb::object apply_transform_fn(const Call &c) { return apply_point(c[0], c[1], c[2]); }

// ---------------------------------------------------------------------------
// Native affine maps: those that only move or only scale, where a product and a sum are
// each rounded once, in any order, so that the result is exactly NumPy's.
// ---------------------------------------------------------------------------

// parent . local, where exact.
bool compose(const Affine &parent, const Affine &local, Affine &out) {
    if (local.kind == Affine::Identity) return out = parent, true;
    if (parent.kind == Affine::Identity) return out = local, true;
    if (parent.kind != local.kind) return false;
    out = parent;
    if (local.kind == Affine::Move) {
        out.a += local.a;
        out.b += local.b;
        return true;
    }
    out.a *= local.a;
    out.b *= local.b;
    return std::isnormal(out.a) && std::isnormal(out.b);
}

// A transform list as parse_transform reads it, when it only moves or only scales.
bool plain_transform(std::string_view t, Affine &out) {
    out = Affine();
    auto blank = [](unsigned char c) { return c == ',' || c == ' ' || (c >= '\t' && c <= '\r'); };
    return scan_transform(t, [&](std::string_view name, std::string_view args) {
        double v[2];
        size_t count = 0;
        for (size_t q = 0; q < args.size();) {
            unsigned char c = (unsigned char)args[q];
            if (c >= 0x80 || (c >= 0x1c && c <= 0x1f)) return false;  // other blanks: the host's split
            if (blank(c)) {
                ++q;
                continue;
            }
            size_t e = q;
            while (e < args.size() && !blank((unsigned char)args[e]) && (unsigned char)args[e] < 0x80 &&
                   !((unsigned char)args[e] >= 0x1c && (unsigned char)args[e] <= 0x1f))
                ++e;
            double x;
            if (!plain_number(args.substr(q, e - q), x) || !finite_value(x) || negative_zero(x)) return false;
            if (count < 2) v[count] = x;
            ++count;
            q = e;
        }
        if (count == 0) return false;
        Affine m;
        if (name == "translate") {
            m = {Affine::Move, v[0], count > 1 ? v[1] : 0.0};
        } else if (name == "scale") {
            m = {Affine::Scale, v[0], count > 1 ? v[1] : v[0]};
            if (m.a == 0 || m.b == 0) return false;
        } else {
            return false;
        }
        Affine before = out;
        return compose(before, m, out);
    });
}

// What NumPy's dot of the matrix and (x, y, 1) gives; false where it could differ.
bool map_point(const Affine &m, double x, double y, double &ox, double &oy) {
    switch (m.kind) {
        case Affine::Identity: ox = x, oy = y; break;
        case Affine::Move: ox = x + m.a, oy = y + m.b; break;
        case Affine::Scale:
            ox = m.a * x, oy = m.b * y;
            if ((x != 0 && !std::isnormal(ox)) || (y != 0 && !std::isnormal(oy))) return false;
            break;
    }
    if (!std::isfinite(ox) || !std::isfinite(oy)) return false;
    // A zero sum of the three products, one of them 0.0 or the offset, is +0.0.
    if (ox == 0) ox = 0.0;
    if (oy == 0) oy = 0.0;
    return true;
}

}  // namespace quorvel::canvas_module
