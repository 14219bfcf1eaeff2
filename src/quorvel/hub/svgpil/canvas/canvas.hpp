// What the sources of the VectorCanvas module share: its globals, its class, and what each
// source gives the others and the registration in VectorCanvas.cpp.
//
// A canvas is a value: one SVG text. Every edit parses the text, changes the tree and
// writes it back, as the host's ElementTree would; quorvel/xmltree.hpp does that in one
// native pass where its result is the same, and hands anything else to ElementTree. An
// operation of several steps holds its canvases as a Draft between them: read once, the
// steps' changes kept as a writer's, written once at the end.
#pragma once
#include <quorvel/core.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::xmltree {
struct Document;
class Writer;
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
// Where that body lies in the text [b, e), in characters, for a text without declarations
// to drop (the body is then a slice of it); false for any other.
bool body_range(nb::handle text, Py_ssize_t &b, Py_ssize_t &e);
// ''.join of slices of texts, made in one piece where all are ASCII.
struct Slice {
    nb::handle text;
    Py_ssize_t b, e;
    Slice(nb::handle t) : text(t), b(0), e(PyUnicode_GET_LENGTH(t.ptr())) {}
    Slice(nb::handle t, Py_ssize_t b_, Py_ssize_t e_) : text(t), b(b_), e(e_) {}
};
nb::object join_slices(std::initializer_list<Slice> parts);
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
// What the writer gives for `node` of the document read from `source`, as text.
nb::object written(xmltree::Writer &w, const xmltree::Document &doc, nb::handle source, int32_t node);
// The values of attributes of the root (invalid where the root lacks one).
std::vector<nb::object> svg_root_attributes(nb::handle text, std::initializer_list<const char *> names);
// The text with attributes of the root set.
nb::object svg_root_edit(nb::handle text, std::initializer_list<std::pair<const char *, nb::object>> attrs);
// The text with an attribute set on the one outer group (the group rule).
nb::object svg_group_edit(nb::handle text, const char *name, nb::handle value);
// The text with every outermost "stroke-width" multiplied by k.
nb::object svg_expand_stroke(nb::handle text, double k);
// The texts of the root's child elements, each as ElementTree writes it alone (with its
// tail), or an invalid object when the native route does not apply. Where `wrapping` is
// given, it is called once the text is read and has children, and each child is written
// between the two texts it gives (as ''.join((before, child, after)) would give it).
struct Wrapping {
    nb::object before, after;
};
nb::object svg_child_texts(nb::handle text, const std::function<Wrapping()> &wrapping = {});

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

// The key points of a document read natively as an N x 2 array, or an invalid object where
// the native walk does not apply (the path library is loaded first, as every walk does).
nb::object points_of(const xmltree::Document &doc);
// get_bounding_box of key points given as such an array.
nb::object box_of_points(nb::handle points);

// The module function get_extreme_points and the bounds methods built on key points.
nb::object get_extreme_points_fn(const Call &c);
nb::object get_extreme_points(const Call &c);
nb::object get_bounding_points(const Call &c);
nb::object get_bounding_box(const Call &c);

// ---------------------------------------------------------------------------
// A canvas held between the steps of an operation (draft.cpp)
// ---------------------------------------------------------------------------

// A canvas text read once, shared by the drafts made from it.
struct Source;

// A canvas as an operation holds it between its steps: what the canvas that a step
// returns would give, for the next step. A canvas whose class has all the module's own
// members is held as its text, read once when a step needs its tree; its edits are then
// changes of a writer, and the text is written when a step needs it (its body, the
// result), once. Where writing the tree and reading the text again might not give the
// same tree, or the constructor's clean-up would change the text written, each edit
// writes the text and makes the canvas as a method would. Any other object (a derived
// class with a member of its own) is held as it is, and each step calls its method.
class Draft {
public:
    static Draft of(nb::handle canvas);
    // The canvas this stands for: the object held, or one made from the text written.
    nb::object canvas() const;
    // Its text, svg_content.
    nb::object text() const;

    // Members of the canvas: the object's own where the draft holds an object, the
    // module's otherwise.
    nb::object viewbox() const;
    nb::object size() const;
    nb::object get_svg_bounds() const;
    nb::object get_svg_center() const;
    nb::object get_bounding_box() const;
    nb::object get_svg_body_content() const;
    Draft apply_transform(nb::handle transform) const;
    Draft with_opacity(nb::handle opacity) const;
    Draft translate(nb::handle x, nb::handle y) const;
    Draft retranslate() const;
    Draft view(nb::handle x, nb::handle y, nb::handle width, nb::handle height) const;
    Draft scale(nb::handle kw, nb::handle kh, nb::handle anchor) const;
    Draft rescale(nb::handle k) const;
    Draft paste(const Draft &other, nb::handle anchor) const;
    // copy(), then set_svg_body_content(body) on the copy.
    Draft with_body(nb::handle body) const;
    // Where the draft's text is still to be written from its tree, as ASCII, and the root
    // is an svg element with content: that text's opening tag and the size of its body
    // (what get_svg_body_content gives), without writing it; false otherwise. Then
    // write_body writes that body to memory (room for its size), and returns its end.
    bool body_from_tree(nb::object &tag, size_t &size) const;
    char *write_body(char *out) const;

    // The steps that the module's members take on the document: its root's attributes
    // (as text, or invalid where missing), the root's attributes set, an attribute of the
    // one outer group set (the group rule).
    std::vector<nb::object> root_attributes(std::initializer_list<const char *> names) const;
    Draft edit_root(std::initializer_list<std::pair<const char *, nb::object>> attrs) const;
    Draft edit_group(const char *name, nb::handle value) const;

private:
    nb::object obj_;                            // the canvas object, where there is one
    std::shared_ptr<Source> src_;               // the text (of a canvas of the module's own members)
    std::shared_ptr<xmltree::Writer> edits_;    // changes of its tree not written yet
    mutable nb::object written_, made_;         // the text written, the canvas made of it
public:
    // Whether this holds an object whose steps are its methods (else a canvas of the
    // module's own members).
    bool held() const { return !src_; }

private:
    bool attribute(int32_t node, const char *name, std::string_view &value) const;
    xmltree::Writer &writer(Draft &out) const;  // the changes of `out`, a copy of this
};

// Whether the receiver's class (or the class) uses this module's own member of that name.
bool own_method(nb::handle self, const char *name);
bool own_member(PyTypeObject *type, const char *name);
// The members of the class as made here, kept for own_method and drafts (at the end of
// the module's initialisation).
void keep_own_members();

// ---------------------------------------------------------------------------
// The document and its output (document.cpp)
// ---------------------------------------------------------------------------

// The view box of a canvas from its root's "viewBox", "width" and "height" (invalid where
// missing), as the viewbox property gives it.
nb::object viewbox_of(const std::vector<nb::object> &root);
// The opening tag that set_svg_body_content keeps from a text (an empty-element tag
// opened), or invalid where it finds none.
nb::object opening_tag_for_body(nb::handle text);
// set_svg_body_content of the module on a canvas.
void set_body(nb::handle canvas, nb::handle body);
// A canvas of the class holding this text, as its constructor and an assignment of its
// text leave one.
nb::object canvas_holding(nb::handle text);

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
// Canvas operations (operations.cpp): each written once over drafts; the methods hand
// their receiver in as a draft
// ---------------------------------------------------------------------------

nb::object bounds_of(const Draft &self);
nb::object center_of(const Draft &self);
Draft translate_of(const Draft &self, nb::handle x, nb::handle y);
Draft retranslate_of(const Draft &self);
Draft view_of(const Draft &self, nb::handle x, nb::handle y, nb::handle width, nb::handle height);
Draft scale_of(const Draft &self, nb::handle kw, nb::handle kh, nb::handle anchor);
Draft rescale_of(const Draft &self, nb::handle k);
Draft paste_of(const Draft &self, const Draft &other, nb::handle anchor);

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
