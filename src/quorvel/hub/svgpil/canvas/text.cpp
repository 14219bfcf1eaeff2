// The text rules of canvas documents: the regular expressions they name, written out over
// the UTF-8 form of a text. A value that is not text, or a text without a UTF-8 form, goes
// through the regular expressions themselves, which give their own results and errors.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>
#include <quorvel/xmltree.hpp>

#include <cstring>

namespace quorvel::canvas_module {

using namespace nb::literals;

// The view points into the UTF-8 form that Python caches inside the str, so it is valid only while
// that str is alive. A text without such a form raises here; utf8_of reports it instead.
std::string_view utf8(nb::handle s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) raise_current();
    return {p, (size_t)n};
}

bool utf8_of(nb::handle s, std::string_view &out) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // Only a failed encoding, as with a lone surrogate, means "no UTF-8 form". Other errors,
        // such as running out of memory, are passed on.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_current();
        PyErr_Clear();
        return false;
    }
    out = {p, (size_t)n};
    return true;
}

bool has_utf8(nb::handle s) {
    std::string_view unused;
    return utf8_of(s, unused);
}

// Decodes strictly, so a slice handed in must not cut through a multi-byte character.
nb::object text_from(std::string_view s) { return check(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), nullptr)); }

// Python's join raises a TypeError for a part that is not a str, so numbers must be turned into
// text before they get here.
nb::str join_texts(std::initializer_list<nb::handle> parts) {
    nb::list l;
    for (auto p : parts) l.append(p);
    return nb::steal<nb::str>(check(PyUnicode_Join(nb::str("").ptr(), l.ptr())).release());
}

namespace {

nb::object re_call(const char *fn, const char *pattern, nb::handle text) {
    return global("re").attr(fn)(pattern, text);
}

size_t find_in(std::string_view s, std::string_view needle, size_t from = 0) {
    return xmltree::find(s, needle, from);
}

// Whether the character that ends right before byte `end` is whitespace as \s sees it.
bool space_before(std::string_view s, size_t end, size_t &start) {
    // The pattern needs a character in front, so a match cannot begin at the very start of the
    // text.
    if (end == 0) return false;
    unsigned char c = (unsigned char)s[end - 1];
    if (c < 0x80) {
        start = end - 1;
        return Py_UNICODE_ISSPACE(c);
    }
    // Steps back over continuation bytes to the lead byte; a UTF-8 character has at most four
    // bytes.
    size_t b = end - 1;
    while (b > 0 && ((unsigned char)s[b] & 0xC0) == 0x80 && end - b < 4) --b;
    unsigned char lead = (unsigned char)s[b];
    // The lead byte gives the top bits and each later byte six more. For the no-break space, C2
    // A0, that is (2 << 6) | 0x20 = 0xA0, which counts as whitespace just as it does for \s.
    Py_UCS4 cp = lead >= 0xF0 ? lead & 0x07 : lead >= 0xE0 ? lead & 0x0F : lead & 0x1F;
    for (size_t i = b + 1; i < end; ++i) cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
    start = b;
    return Py_UNICODE_ISSPACE(cp);
}

// First match of <\?xml[^>]+>\n? at or after `from`.
bool find_declaration(std::string_view s, size_t &b, size_t &e) {
    size_t p = 0;
    while ((p = find_in(s, "<?xml", p)) != std::string_view::npos) {
        size_t q = p + 5;
        // The pattern wants at least one character between "<?xml" and ">", so "<?xml>" is passed
        // over and the search goes on.
        if (q < s.size() && s[q] != '>') {
            size_t g = s.find('>', q + 1);
            // With no ">" in the rest of the text, no later "<?xml" can match either.
            if (g == std::string_view::npos) return false;
            b = p;
            e = g + 1;
            if (e < s.size() && s[e] == '\n') ++e;
            return true;
        }
        ++p;
    }
    return false;
}

// First match of \sxmlns="[^"]+".
bool find_default_namespace(std::string_view s, size_t &b, size_t &e) {
    size_t p = 0;
    while ((p = find_in(s, "xmlns=\"", p)) != std::string_view::npos) {
        size_t q = p + 7, start;
        // An empty value or a missing space in front is no match. A prefixed declaration such as
        // xmlns:a="..." is never found, because the search text has "=" right after xmlns.
        if (q < s.size() && s[q] != '"' && space_before(s, p, start)) {
            size_t g = s.find('"', q + 1);
            if (g == std::string_view::npos) return false;
            // The whitespace character belongs to the match, so removing the range from <svg
            // xmlns="u" width="1"> leaves <svg width="1"> with a single space.
            b = start;
            e = g + 1;
            return true;
        }
        ++p;
    }
    return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Drops the first XML declaration and then the first default namespace. When neither is present
// the very same object is returned, so no copy is made.
nb::object clean_svg_text(nb::handle v) {
    std::string_view s;
    // A subclass of str also goes through the regular expressions, so the native way only ever
    // returns a plain str unchanged.
    if (!PyUnicode_CheckExact(v.ptr()) || !utf8_of(v, s)) {
        nb::object sub = global("re").attr("sub");
        nb::object s1 = sub("<\\?xml[^>]+>\\n?", "", v, "count"_a = 1);
        return sub("\\sxmlns=\"[^\"]+\"", "", s1, "count"_a = 1);
    }
    std::string buf;
    size_t b, e;
    bool changed = false;
    if (find_declaration(s, b, e)) {
        buf.reserve(s.size());
        buf.append(s.substr(0, b)).append(s.substr(e));
        // From here on `s` looks into `buf`, not into the Python text. `buf` must therefore stay
        // unchanged and in scope until the result is made.
        s = buf;
        changed = true;
    }
    if (find_default_namespace(s, b, e)) {
        std::string out;
        out.reserve(s.size());
        out.append(s.substr(0, b)).append(s.substr(e));
        return text_from(out);
    }
    return changed ? text_from(s) : nb::borrow(v);
}

// Gives what lies between the opening <svg> tag and the last "</svg>", after dropping declarations
// and outer whitespace. Nested drawings survive: "<svg>A<svg>B</svg></svg>" gives "A<svg>B</svg>".
nb::object svg_body_of(nb::handle text) {
    std::string_view s;
    if (!utf8_of(text, s)) {
        nb::object sub = global("re").attr("sub");
        nb::object t = call_method(sub("<\\?xml[^>]+\\?>", "", text), "strip");
        t = sub("^<svg[^>]*>", "", t);
        Py_ssize_t last = PyUnicode_Find(t.ptr(), nb::str("</svg>").ptr(), 0, PY_SSIZE_T_MAX, -1);
        // PyUnicode_Find gives -2 for an error and -1 for no match; only the first is raised.
        if (last == -2) raise_current();
        return last < 0 ? t : check(PyUnicode_Substring(t.ptr(), 0, last));
    }
    // In an ASCII text, byte offsets are also character offsets, so positions found in the bytes
    // can cut the Python string directly.
    if (PyUnicode_IS_ASCII(text.ptr()) && find_in(s, "<?xml") == std::string_view::npos) {
        // No declaration to drop: the body is one slice of the text.
        size_t b = 0, e = s.size();
        while (b < e && Py_UNICODE_ISSPACE((unsigned char)s[b])) ++b;
        while (e > b && Py_UNICODE_ISSPACE((unsigned char)s[e - 1])) --e;
        if (s.substr(b, 4) == "<svg") {
            size_t g = s.find('>', b + 4);
            if (g != std::string_view::npos && g < e) b = g + 1;
        }
        size_t last = std::string_view(s.data() + b, e - b).rfind("</svg>");
        if (last != std::string_view::npos) e = b + last;
        return check(PyUnicode_Substring(text.ptr(), (Py_ssize_t)b, (Py_ssize_t)e));
    }
    std::string kept;
    size_t from = 0, p;
    while ((p = find_in(s, "<?xml", from)) != std::string_view::npos) {
        size_t g = s.find('>', p + 5);
        if (g == std::string_view::npos) break;
        // The shortest match is "<?xml", one more character and "?>", which puts ">" at p + 7 or
        // later. "<?xml?>" has it at p + 6 and is kept.
        if (g >= p + 7 && s[g - 1] == '?') {
            kept.append(s.substr(from, p - from));
            from = g + 1;
        } else {
            // Keeps the "<" that failed to match and looks again from the next byte, as the
            // regular expression would.
            kept.append(s.substr(from, p + 1 - from));
            from = p + 1;
        }
    }
    kept.append(s.substr(from));
    nb::object stripped = call_method(text_from(kept), "strip");
    // `t` is a view into `stripped`, which has to stay alive until the body has been copied out.
    std::string_view t = utf8(stripped);
    size_t start = 0;
    if (t.substr(0, 4) == "<svg") {
        size_t g = t.find('>', 4);
        if (g != std::string_view::npos) start = g + 1;
    }
    std::string_view body = t.substr(start);
    size_t last = body.rfind("</svg>");
    if (last != std::string_view::npos) body = body.substr(0, last);
    return text_from(body);
}

// Finds the same body as svg_body_of, but as character offsets into the text, so that the caller
// need not build a string. False means that the body may not be one slice, since a declaration may
// have to be cut out, or that the text is not a plain str.
bool body_range(nb::handle text, Py_ssize_t &b, Py_ssize_t &e) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_IS_ASCII(t)) {
        // The ASCII case searches the raw bytes; a wider text goes through Python's own search.
        if (find_in({(const char *)PyUnicode_1BYTE_DATA(t), (size_t)n}, "<?xml") != std::string_view::npos) return false;
    } else {
        Py_ssize_t decl = PyUnicode_Find(t, nb::str("<?xml").ptr(), 0, n, 1);
        if (decl == -2) raise_current();
        if (decl >= 0) return false;
    }
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    b = 0;
    e = n;
    while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    const char *svg = "<svg";
    bool opens = e - b >= 4;
    // The length test comes first, so no character is read past the trimmed end.
    for (int k = 0; opens && k < 4; ++k) opens = PyUnicode_READ(kind, data, b + k) == (Py_UCS4)svg[k];
    if (opens) {
        // An opening tag without ">" is left in the body, and `b` does not move.
        Py_ssize_t g = PyUnicode_FindChar(t, '>', b + 4, e, 1);
        if (g == -2) raise_current();
        if (g >= 0) b = g + 1;
    }
    // Searching backwards between `b` and `e` finds the last closing tag and never one that lies
    // before the body.
    Py_ssize_t last = PyUnicode_Find(t, nb::str("</svg>").ptr(), b, e, -1);
    if (last == -2) raise_current();
    if (last >= 0) e = last;
    return true;
}

// Joins pieces of several texts without a string for each piece. Every slice has to lie within its
// text with b <= e, because the ASCII way copies bytes without checking the range.
nb::object join_slices(std::initializer_list<Slice> parts) {
    bool ascii = true;
    Py_ssize_t n = 0;
    for (const Slice &p : parts) {
        ascii = ascii && PyUnicode_IS_ASCII(p.text.ptr());
        if (__builtin_add_overflow(n, p.e - p.b, &n)) raise(PyExc_OverflowError, "text too long");
    }
    if (!ascii) {
        // Texts with other characters can store them in different widths, so Python's join picks
        // the width for the result.
        nb::list l;
        for (const Slice &p : parts) l.append(check(PyUnicode_Substring(p.text.ptr(), p.b, p.e)));
        return check(PyUnicode_Join(nb::str("").ptr(), l.ptr()));
    }
    // A new ASCII string may be written to only until it is shared, so it is filled completely
    // here. `n` must be the exact sum of the slice lengths.
    nb::object out = check(PyUnicode_New(n, 127));
    char *o = (char *)PyUnicode_1BYTE_DATA(out.ptr());
    for (const Slice &p : parts) {
        std::memcpy(o, (const char *)PyUnicode_1BYTE_DATA(p.text.ptr()) + p.b, (size_t)(p.e - p.b));
        o += p.e - p.b;
    }
    return out;
}

// Returns the tag from "<svg" to its first ">", with leading whitespace left out. An invalid
// object, not None, says that the text does not begin with such a tag, as when a declaration comes
// first.
nb::object svg_opening_tag(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !has_utf8(text)) {
        nb::object m = re_call("match", "\\s*(<svg[^>]*>)", text);
        return m.is_none() ? nb::object() : call_method(m, "group", nb::int_(1));
    }
    Py_ssize_t n = PyUnicode_GetLength(text.ptr()), i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(text.ptr(), i))) ++i;
    // The index is compared with the length before each character is read, so a text shorter than
    // the tag is handled by the same loop.
    const char *svg = "<svg";
    for (int k = 0; k < 4; ++k)
        if (i + k >= n || PyUnicode_ReadChar(text.ptr(), i + k) != (Py_UCS4)svg[k]) return nb::object();
    Py_ssize_t g = PyUnicode_FindChar(text.ptr(), '>', i + 4, n, 1);
    if (g == -2) raise_current();
    if (g < 0) return nb::object();
    return check(PyUnicode_Substring(text.ptr(), i, g + 1));
}

// Adds the namespace to the first "<svg" unless some svg tag in the text already has "xmlns=". For
// example, <svg width="1"> becomes <svg xmlns="..." width="1">, and a text without "<svg" comes
// back as it is.
nb::object svg_with_namespace(nb::handle text, const char *ns) {
    std::string with = std::string("<svg xmlns=\"") + ns + "\"";
    std::string_view s;
    if (!utf8_of(text, s)) {
        if (!re_call("search", "<svg[^>]+xmlns=", text).is_none()) return nb::borrow(text);
        return call_method(text, "replace", nb::str("<svg"), nb::str(with.c_str()), nb::int_(1));
    }
    size_t p, from = 0;
    while ((p = find_in(s, "<svg", from)) != std::string_view::npos) {
        size_t q = s.find('>', p + 4);
        // A tag that is never closed is searched to the end of the text, as [^>]+ would do.
        if (q == std::string_view::npos) q = s.size();
        // Starting at p + 5 demands at least one character after "<svg", and the view is cut at
        // `q`, so an "xmlns=" in a later tag does not count for this one.
        if (q > p + 5 && std::string_view(s.data(), q).find("xmlns=", p + 5) != std::string_view::npos)
            return nb::borrow(text);
        // Any other "<svg" before that ">" sees less of the same tag: go on after it.
        from = q + 1;
    }
    size_t first = s.find("<svg");
    if (first == std::string_view::npos) return nb::borrow(text);
    std::string out;
    out.reserve(s.size() + 64);
    out.append(s.substr(0, first)).append(with).append(s.substr(first + 4));
    return text_from(out);
}

// Calls `fn` with name and arguments for each "name(args)" in order: "translate(10,20) scale(2)"
// gives ("translate", "10,20") and then ("scale", "2"). False comes back only when `fn` itself
// returns false; text that fits no command is skipped without notice.
bool scan_transform(std::string_view s, const std::function<bool(std::string_view, std::string_view)> &fn) {
    size_t i = 0, n = s.size();
    while (i < n) {
        if (!ascii_letter(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && ascii_letter(s[j])) ++j;
        if (j < n && s[j] == '(') {
            size_t k = s.find(')', j + 1);
            // Without a ")" in the rest of the text, nothing further can match.
            if (k == std::string_view::npos) break;
            // The arguments need at least one character, so "name()" is not reported.
            if (k >= j + 2) {
                if (!fn(s.substr(i, j - i), s.substr(j + 1, k - j - 1))) return false;
                i = k + 1;
                continue;
            }
        }
        // Goes on after the whole run of letters; a later start inside the run would meet the same
        // character after it and fail too.
        i = j;
    }
    return true;
}

std::vector<TransformCommand> transform_commands(nb::handle text) {
    std::vector<TransformCommand> out;
    std::string_view s;
    if (!utf8_of(text, s)) {
        // findall gives a pair for each match because the pattern has two groups. A value that is
        // not text raises its error here.
        for (nb::handle m : re_call("findall", "([a-zA-Z]+)\\(([^)]+)\\)", text)) {
            auto pair = unpack(m, 2);
            out.push_back({pair[0], pair[1]});
        }
        return out;
    }
    scan_transform(s, [&](std::string_view name, std::string_view args) {
        // The views handed to the callback point into the text, so they are copied into Python
        // strings that can outlive the scan.
        out.push_back({text_from(name), text_from(args)});
        return true;
    });
    return out;
}

}  // namespace quorvel::canvas_module
