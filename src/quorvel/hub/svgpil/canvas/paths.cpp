// Path data: the key points of an SVG path (the start of each segment, then the end of the
// last one) read natively, as the path library's parse_path and point(0) / point(1) give
// them, for paths of lines and Bézier curves; anything else is left to the library.
#include "canvas.hpp"

#include <charconv>
#include <cstring>

namespace quorvel::canvas_module {

namespace {

// The path library's numbers: [-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)? found left to right.
bool path_number_at(std::string_view s, size_t i, size_t &end) {
    // On success `end` is one past the number; on failure it is left unset, so the caller may read
    // it only after true.
    size_t j = i, n = s.size();
    auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    size_t k = j;
    while (digit(k)) ++k;
    size_t m;
    // A dot counts only with a digit after it. "5." gives 5 and leaves the dot to be skipped, ".5"
    // is a number without leading digits, and "1.5.5" splits into 1.5 and .5.
    if (k < n && s[k] == '.' && digit(k + 1)) {
        m = k + 1;
        while (digit(m)) ++m;
    } else if (k > j) {
        m = k;
    } else {
        return false;
    }
    // An exponent is taken only when it has a digit, with or without a sign before it. In "1e" the
    // number ends after 1.
    if (m < n && (s[m] == 'e' || s[m] == 'E')) {
        size_t e = m + 1;
        if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
        if (digit(e)) {
            while (digit(e)) ++e;
            m = e;
        }
    }
    end = m;
    return true;
}

// strchr also finds the terminating zero of its string, so a zero byte in the data would pass for
// a command without the second test.
bool path_command(char c) { return std::strchr("MmZzLlHhVvCcSsQqTt", c) != nullptr && c != '\0'; }

}  // namespace

// The key points of path data (segment starts, then the end of the last one), as
// svgpathtools' parse_path and point(0) / point(1) give them.
bool path_points(std::string_view d, std::vector<Pt> &out) {
    // Splits the data into tokens first, then runs the commands over them with a current point.
    // False means that the library has to read this path; it is not a verdict that the path is
    // bad.
    struct Token {
        char command;  // 0 for a number
        double value;
    };
    std::vector<Token> tokens;
    for (size_t i = 0; i < d.size();) {
        char c = d[i];
        if (c == 'A' || c == 'a') return false;  // arcs: the library's way
        if (path_command(c)) {
            tokens.push_back({c, 0});
            ++i;
            continue;
        }
        size_t end;
        if (path_number_at(d, i, end)) {
            std::string_view t = d.substr(i, end - i);
            // std::from_chars does not accept a leading plus sign, though the number pattern does.
            if (t[0] == '+') t.remove_prefix(1);
            double v;
            auto r = std::from_chars(t.data(), t.data() + t.size(), v);
            // A number out of double's range, such as 1e999, sends the whole path to the library.
            if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !finite_value(v)) return false;
            tokens.push_back({0, v});
            i = end;
        } else {
            // Whatever is neither a command nor the start of a number, such as a space or a comma,
            // is stepped over one byte at a time.
            ++i;
        }
    }
    enum Kind { Line, Quad, Cubic };
    // A line uses neither control point, a quadratic curve only c1, a cubic curve both. The
    // reflections for S and T depend on that placing.
    struct Seg {
        Kind kind;
        Pt s, c1, c2, e;
    };
    std::vector<Seg> segs;
    Pt cur, start;
    bool have_start = false;
    char command = 0, last_command = 0;
    bool absolute = true;
    size_t i = 0;
    // Fails without consuming anything when the tokens are used up or the next one is a command,
    // so a command that is short of arguments ends the native reading.
    auto number = [&](double &v) {
        if (i >= tokens.size() || tokens[i].command) return false;
        v = tokens[i++].value;
        return true;
    };
    auto pair = [&](Pt &p) { return number(p.x) && number(p.y); };
    auto fine = [](const Pt &p) { return finite_value(p.x) && finite_value(p.y); };
    // Each round reads one command's worth of arguments. Numbers without a new letter repeat the
    // command in force, so "L 1 2 3 4" draws two lines.
    while (i < tokens.size()) {
        if (tokens[i].command) {
            last_command = command;
            char c = tokens[i++].command;
            absolute = c >= 'A' && c <= 'Z';
            // Clearing bit 0x20 turns an ASCII lower case letter into its upper case one; whether
            // it was relative is already kept in `absolute`.
            command = (char)(c & ~0x20);
        } else {
            // No command is in force at the start of the data or after a Z, so a number there is
            // refused.
            if (!command) return false;
            last_command = command;
        }
        Pt p, c1, c2;
        // Relative points count from the start of the segment. Control points and end must
        // therefore all be converted before segment() moves `cur`.
        auto rel = [&](Pt q) { return absolute ? q : Pt{q.x + cur.x, q.y + cur.y}; };
        auto segment = [&](Kind k, Pt ctl1, Pt ctl2, Pt end) {
            segs.push_back({k, cur, ctl1, ctl2, end});
            cur = end;
        };
        // The reflection of the previous segment's last control point, after a curve of its kind.
        auto reflected = [&](bool after_same, const Pt &prev) {
            // With the current point at (5, 5) and the previous control point at (4, 3), the
            // reflection is (6, 7). After any other command the control point is the current point
            // itself.
            return after_same ? Pt{cur.x + cur.x - prev.x, cur.y + cur.y - prev.y} : cur;
        };
        switch (command) {
            case 'M':
                if (!pair(p)) return false;
                cur = rel(p);
                start = cur;
                have_start = true;
                // Further pairs after a move are lines. `absolute` is not changed, so those after
                // "m" stay relative.
                command = 'L';
                break;
            case 'Z':
                if (!have_start) return false;
                // Closing adds a line only when the current point is not already exactly the
                // start; otherwise the path gains no extra key point.
                if (!(cur.x == start.x && cur.y == start.y)) segs.push_back({Line, cur, {}, {}, start});
                cur = start;
                command = 0;
                break;
            case 'L':
                if (!pair(p)) return false;
                segment(Line, {}, {}, rel(p));
                break;
            case 'H':
                if (!number(p.x)) return false;
                segment(Line, {}, {}, {absolute ? p.x : p.x + cur.x, cur.y});
                break;
            case 'V':
                if (!number(p.y)) return false;
                segment(Line, {}, {}, {cur.x, absolute ? p.y : p.y + cur.y});
                break;
            case 'C':
                if (!pair(c1) || !pair(c2) || !pair(p)) return false;
                c1 = rel(c1), c2 = rel(c2);
                segment(Cubic, c1, c2, rel(p));
                break;
            case 'S':
                // The arguments are evaluated whether or not the last command was a curve, so an
                // empty list needs its own answer before back() is reached.
                c1 = reflected(last_command == 'C' || last_command == 'S', segs.empty() ? cur : segs.back().c2);
                if (!pair(c2) || !pair(p)) return false;
                c2 = rel(c2);
                segment(Cubic, c1, c2, rel(p));
                break;
            case 'Q':
                if (!pair(c1) || !pair(p)) return false;
                c1 = rel(c1);
                segment(Quad, c1, {}, rel(p));
                break;
            case 'T':
                // A quadratic segment keeps its control point in c1, so the reflection reads c1
                // here where S reads c2.
                c1 = reflected(last_command == 'Q' || last_command == 'T', segs.empty() ? cur : segs.back().c1);
                if (!pair(p)) return false;
                segment(Quad, c1, {}, rel(p));
                break;
            default:
                return false;
        }
        // Finite numbers can still add up to infinity, as a relative step of 1e308 from 1e308
        // does.
        if (!fine(cur) || !fine(c1) || !fine(c2)) return false;
    }
    // Data with moves alone has no segment, and so no last one whose end could be taken.
    if (segs.empty()) return false;
    // The starts are appended before the end point is checked, so after a false result `out` may
    // hold points and has to be thrown away.
    for (const Seg &g : segs) out.push_back(g.s);
    const Seg &l = segs.back();
    Pt e;
    // Computes the end as a polynomial at 1, since rounding can make it differ from the written
    // number. For a line with s = 1e16 and e_ = 1, e_ - s rounds to -1e16 and the result is 0, not
    // 1.
    auto axis = [&](double s, double c1_, double c2_, double e_) {
        switch (l.kind) {
            case Line: return s + (e_ - s);
            case Quad: return e_;
            default: {
                // In exact arithmetic this sum reduces to e_. The grouping decides the rounding,
                // so simplifying or reordering it would break the exact match that paths_ready
                // asks for.
                double inner = ((-s) + 3 * (c1_ - c2_)) + e_;
                double mid = (3 * (s + c2_) - 6 * c1_) + inner;
                double outer = 3 * (c1_ - s) + mid;
                return s + outer;
            }
        }
    };
    e.x = axis(l.s.x, l.c1.x, l.c2.x, l.e.x);
    e.y = axis(l.s.y, l.c1.y, l.c2.y, l.e.y);
    if (!fine(e)) return false;
    out.push_back(e);
    return true;
}

namespace {
int path_state = -1;  // unknown, off, on
}  // namespace

// Decides once per process whether the native reader may be used, by comparing it with the
// installed library on sample paths.
bool paths_ready() {
    if (path_state >= 0) return path_state == 1;
    // Set to off before the trial, so a mismatch, or an exception from the import or the library,
    // leaves the native reader off for later calls.
    path_state = 0;
    static const char *const probes[] = {
        "M 10 20 L 30.5 40 h 5 v -7 H 1 V 2 Z",
        "m1,2 l3-4 .5.5 1e1-2E-1 c 1 2 3 4 5 6 s 7 8 9 10 S 1 1 2 2 q 3 3 4 4 t 5 5 T 6 6 z m 0.1 0.2 3 3",
        "M0.1 0.2C0.3 0.7 1.1 1.9 2.3 0.1Q 7 8 9.7 3.3",
        "M 5 5 L 5 5 z M 1 1 Q 2 2 3 3 C 4 4 5 5 6 6 S 7 7 8 8",
        // End points that the library computes and that are not the numbers written.
        "M0.1 0.3C0.7 1.3 2.9 0.11 3.3 7.77",
        "M8.18 1L-4.8 2",
    };
    nb::object parse_path = nb::module_::import_("svgpathtools").attr("parse_path");
    nb::int_ zero(0), one(1);
    for (const char *d : probes) {
        std::vector<Pt> mine;
        if (!path_points(d, mine)) return false;
        nb::object path = parse_path(d);
        std::vector<Pt> theirs;
        for (nb::handle seg : path) {
            nb::object p = call_method(seg, "point", zero);
            theirs.push_back({as_double(p.attr("real")), as_double(p.attr("imag"))});
        }
        // Starts alone would miss the computed end point, so the last segment is also asked for
        // its point at 1, giving the same list as path_points.
        nb::object p = call_method(path[nb::int_(-1)], "point", one);
        theirs.push_back({as_double(p.attr("real")), as_double(p.attr("imag"))});
        if (mine.size() != theirs.size()) return false;
        // The comparison is exact, without a tolerance, because the native points are meant to
        // replace the library's bit for bit.
        for (size_t i = 0; i < mine.size(); ++i)
            if (mine[i].x != theirs[i].x || mine[i].y != theirs[i].y) return false;
    }
    // Reached only after every probe has matched.
    path_state = 1;
    return true;
}

}  // namespace quorvel::canvas_module
