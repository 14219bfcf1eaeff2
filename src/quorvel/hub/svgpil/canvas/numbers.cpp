// Numbers of canvas documents: the host's float conversions, the plain number forms read
// natively where the host would read the same, and the text forms the host writes.
#include "canvas.hpp"

#include <charconv>
#include <cmath>

namespace quorvel::canvas_module {

// -1.0 is both a valid result and the error mark, so the pending exception decides.
double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d;
}

double text_to_double(nb::handle s) {
    nb::object f = check(PyFloat_FromString(s.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// False means only that the text is not of the plain form, not that it is no number: "inf" and
// "1_000" are refused here, though Python's float() takes them. Use `out` only after true.
bool plain_number(std::string_view s, double &out) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return false;
    size_t i = 0, n = s.size();
    bool plus = s[0] == '+';
    if (s[0] == '+' || s[0] == '-') ++i;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." does not.
    if (!digits) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++e;
        if (!e) return false;
    }
    if (i != n) return false;
    // from_chars takes a leading minus but no plus. A value out of range, such as "1e999", also
    // ends in false.
    if (plus) s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Gives the shortest text that reads back as the same double, with ".0" added to whole values: 3
// becomes "3.0".
std::string float_repr(double v) {
    char *t = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!t) raise_current();
    std::string s(t);
    PyMem_Free(t);
    return s;
}

nb::object float_text(double v) { return text_of(nb::float_(v)); }

bool negative_zero(double v) { return v == 0 && std::signbit(v); }
// Stricter than isfinite: magnitudes from 1e300 up are refused too.
bool finite_value(double v) { return std::isfinite(v) && std::fabs(v) < 1e300; }

}  // namespace quorvel::canvas_module
