// What the sources of the VectorCanvas module share: its globals, its class, and what each
// source gives the others and the registration in VectorCanvas.cpp.
//
// A canvas is a value: one SVG text. Every edit parses the text, changes the tree and
// writes it back, as the host's ElementTree would; quorvel/xmltree.hpp does that in one
// native pass where its result is the same, and hands anything else to ElementTree.
#pragma once
#include <quorvel/core.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::xmltree {
struct Document;
}

namespace quorvel::canvas_module {

inline constexpr const char *SVG_NS = "http://www.w3.org/2000/svg";

// The module's globals and the VectorCanvas class as made here (handles: both live as long
// as the process). Results are plain canvases, whatever the receiver's class.
extern nb::handle G;
extern nb::handle Cls;
inline nb::object global(const char *name) { return G[name]; }
inline nb::object new_canvas(nb::handle text) { return Cls(text); }
inline nb::object content_of(nb::handle self) { return self.attr("svg_content"); }

// ---------------------------------------------------------------------------
// Texts (text.cpp): the regular expressions of the document rules, written out
// ---------------------------------------------------------------------------

// The UTF-8 form of a text that has one (made here from UTF-8, or checked with utf8_of).
std::string_view utf8(nb::handle s);
// The UTF-8 form of a text, or false for a text that has none (one holding a lone
// surrogate) and for anything that is not text: the caller then uses the host's own
// operations, which take any text and give their own errors for the rest.
bool utf8_of(nb::handle s, std::string_view &out);
bool has_utf8(nb::handle s);
nb::object text_from(std::string_view s);
// ''.join(parts): texts put together as an f-string of them is.
nb::str join_texts(std::initializer_list<nb::handle> parts);

// The constructor's clean-up: the first XML declaration (with one line feed after it) and
// the first default namespace attribute go.
nb::object clean_svg_text(nb::handle v);
// get_svg_body_content of a text.
nb::object svg_body_of(nb::handle text);
// Group 1 of \s*(<svg[^>]*>) matched at the start, or an invalid object.
nb::object svg_opening_tag(nb::handle text);
// The text with the namespace put first into the first svg tag, unless some svg tag
// already carries a default namespace (the search <svg[^>]+xmlns=).
nb::object svg_with_namespace(nb::handle text, const char *ns);

// Calls fn(name, args) for every match of ([a-zA-Z]+)\(([^)]+)\), left to right, while it
// returns true; returns whether it always did.
bool scan_transform(std::string_view s, const std::function<bool(std::string_view, std::string_view)> &fn);
// The commands of a transform list: every match of ([a-zA-Z]+)\(([^)]+)\).
struct TransformCommand {
    nb::object name, args;
};
std::vector<TransformCommand> transform_commands(nb::handle text);

// ---------------------------------------------------------------------------
// Numbers (numbers.cpp)
// ---------------------------------------------------------------------------

// float(v) of a number (the host's type error for anything else, texts included).
double as_double(nb::handle v);
// float(text) as the host converts a text (its value error for anything else).
double text_to_double(nb::handle s);
// float(text) for the plain forms of a number (ASCII digits, point, exponent, blanks
// around); false for anything else, which the host's conversion then judges.
bool plain_number(std::string_view s, double &out);
// repr() of a float, and str() of one as a text object.
std::string float_repr(double v);
nb::object float_text(double v);
bool negative_zero(double v);
bool finite_value(double v);

// ---------------------------------------------------------------------------
// Edits of the element tree (tree.cpp)
// ---------------------------------------------------------------------------

// ElementTree's fromstring and tostring(encoding="unicode"): the reference route.
nb::object et_parse(nb::handle text);
nb::object et_write(nb::handle element);
// The text parsed natively, where the native writer gives ElementTree's text on this host.
bool native_parse(nb::handle text, xmltree::Document &doc);
// The values of attributes of the root (invalid where the root lacks one).
std::vector<nb::object> svg_root_attributes(nb::handle text, std::initializer_list<const char *> names);
// The text with attributes of the root set.
nb::object svg_root_edit(nb::handle text, std::initializer_list<std::pair<const char *, nb::object>> attrs);
// The text with an attribute set on the one outer group (the group rule).
nb::object svg_group_edit(nb::handle text, const char *name, nb::handle value);
// The text with every outermost "stroke-width" multiplied by k.
nb::object svg_expand_stroke(nb::handle text, double k);
// The texts of the root's child elements, each as ElementTree writes it alone (with its
// tail), or an invalid object when the native route does not apply.
nb::object svg_child_texts(nb::handle text);

// ---------------------------------------------------------------------------
// Transform lists and point geometry (transforms.cpp)
// ---------------------------------------------------------------------------

// The module functions parse_transform (a transform list as one 3 x 3 NumPy matrix) and
// apply_transform (a point mapped through such a matrix).
nb::object parse_transform(const Call &c);
nb::object apply_transform_fn(const Call &c);
// (x, y) mapped through the matrix, as NumPy's dot of it and (x, y, 1) gives it.
nb::object apply_point(nb::handle x, nb::handle y, nb::handle matrix);

// An affine map that only moves or only scales, natively.
struct Affine {
    enum Kind { Identity, Move, Scale } kind = Identity;
    double a = 0, b = 0;  // the offsets of a move, the factors of a scale
};
// parent . local, where exact.
bool compose(const Affine &parent, const Affine &local, Affine &out);
// A transform list as parse_transform reads it, when it only moves or only scales.
bool plain_transform(std::string_view t, Affine &out);
// What NumPy's dot of the matrix and (x, y, 1) gives; false where it could differ.
bool map_point(const Affine &m, double x, double y, double &ox, double &oy);

// ---------------------------------------------------------------------------
// Path data (paths.cpp) and key points (points.cpp)
// ---------------------------------------------------------------------------

struct Pt {
    double x = 0, y = 0;
};
// The key points of path data (segment starts, then the end of the last one), as
// svgpathtools' parse_path and point(0) / point(1) give them; false where the library's
// own way must be taken.
bool path_points(std::string_view d, std::vector<Pt> &out);
// Whether the native path points agree with the path library here (checked once).
bool paths_ready();

// The module function get_extreme_points and the bounds methods built on key points.
nb::object get_extreme_points_fn(const Call &c);
nb::object get_extreme_points(const Call &c);
nb::object get_bounding_points(const Call &c);
nb::object get_bounding_box(const Call &c);

// ---------------------------------------------------------------------------
// The document and its output (document.cpp)
// ---------------------------------------------------------------------------

// Whether the receiver's class uses this module's own method of that name.
bool own_method(nb::handle self, const char *name);

nb::object init(const Call &c);
nb::object get_svg_body_content(const Call &c);
nb::object set_svg_body_content(const Call &c);
nb::object copy(const Call &c);
nb::object copy_hook(const Call &c);  // __copy__ and __deepcopy__
nb::object repr_svg(const Call &c);
nb::object to_etree(const Call &c);
nb::object viewbox(const Call &c);
nb::object size(const Call &c);
nb::object to_pil(const Call &c);
nb::object to_base64(const Call &c);
nb::object save(const Call &c);
nb::object open_fn(const Call &c);
nb::object new_fn(const Call &c);

// ---------------------------------------------------------------------------
// Canvas operations (operations.cpp)
// ---------------------------------------------------------------------------

nb::object get_svg_bounds(const Call &c);
nb::object get_svg_center(const Call &c);
nb::object apply_transform(const Call &c);
nb::object with_opacity(const Call &c);
nb::object translate(const Call &c);
nb::object retranslate(const Call &c);
nb::object view(const Call &c);
nb::object crop(const Call &c);
nb::object crop_by_bounding_box(const Call &c);
nb::object imresize(const Call &c);
nb::object imstyle(const Call &c);
nb::object pad(const Call &c);
nb::object scale(const Call &c);
nb::object rescale(const Call &c);
nb::object set_size(const Call &c);
nb::object rotate(const Call &c);
nb::object flip_horizontal(const Call &c);
nb::object flip_vertical(const Call &c);

// ---------------------------------------------------------------------------
// Composition (composition.cpp)
// ---------------------------------------------------------------------------

// A copy of the canvas with its body replaced (a result of the composing operations).
nb::object with_body(nb::handle self, nb::handle body);
nb::object paste(const Call &c);
nb::object join_unsafe(const Call &c);
nb::object split_unsafe(const Call &c);
nb::object concat(const Call &c);
nb::object blend(const Call &c);

// ---------------------------------------------------------------------------
// Walks and the edits built on them (walks.cpp)
// ---------------------------------------------------------------------------

nb::object iterate_xml_recursive(const Call &c);
nb::object apply_xml_recursive(const Call &c);
nb::object iter_recursive(const Call &c);
nb::object expand_stroke(const Call &c);
nb::object apply_fn_to_paths(const Call &c);

// ---------------------------------------------------------------------------
// Drawing (drawing.cpp)
// ---------------------------------------------------------------------------

nb::object from_polygons(const Call &c);
nb::object draw_init(const Call &c);
nb::object draw_line(const Call &c);
nb::object draw_rectangle(const Call &c);
nb::object draw_ellipse(const Call &c);
nb::object draw_circle(const Call &c);
nb::object draw_polygon(const Call &c);
nb::object draw_flush(const Call &c);

}  // namespace quorvel::canvas_module
