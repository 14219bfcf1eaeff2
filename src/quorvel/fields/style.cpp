// Style records: the CSSProperties inline-style record and the QorStyle registry of
// named styles per card type.
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

// The 36 style properties, in the order they are declared and written out.
struct Property {
    const char *name;
    // Annotation source text, handed on as it stands; the raw literals let the quotes of the
    // Literal values go unescaped.
    const char *annotation;
};

// Row order is declaration order, because the module loops over this table to add the fields.
// Since each field defaults to None, a row can go anywhere without breaking the dataclass rule
// that fields without a default come first.
const Property PROPERTIES[] = {
    {"display", R"(Optional[Literal["none", "block", "inline", "inline-block", "flex", "grid"]])"},
    {"position", R"(Optional[Literal["static", "relative", "absolute", "fixed", "sticky"]])"},
    {"top", "Optional[str]"},
    {"right", "Optional[str]"},
    {"bottom", "Optional[str]"},
    {"left", "Optional[str]"},
    {"width", "Optional[str]"},
    {"height", "Optional[str]"},
    {"maxWidth", "Optional[str]"},
    {"maxHeight", "Optional[str]"},
    {"minWidth", "Optional[str]"},
    {"minHeight", "Optional[str]"},
    {"margin", "Optional[str]"},
    {"padding", "Optional[str]"},
    {"flexDirection", R"(Optional[Literal["row", "row-reverse", "column", "column-reverse"]])"},
    {"flexWrap", R"(Optional[Literal["nowrap", "wrap", "wrap-reverse"]])"},
    {"justifyContent",
     R"(Optional[Literal["flex-start", "flex-end", "center", "space-between", "space-around", "space-evenly"]])"},
    {"alignItems", R"(Optional[Literal["stretch", "center", "flex-start", "flex-end", "baseline"]])"},
    {"alignSelf", R"(Optional[Literal["auto", "stretch", "center", "flex-start", "flex-end", "baseline"]])"},
    {"gap", "Optional[str]"},
    {"rowGap", "Optional[str]"},
    {"columnGap", "Optional[str]"},
    {"overflow", R"(Optional[Literal["visible", "hidden", "scroll", "auto"]])"},
    {"overflowX", R"(Optional[Literal["visible", "hidden", "scroll", "auto"]])"},
    {"overflowY", R"(Optional[Literal["visible", "hidden", "scroll", "auto"]])"},
    {"backgroundColor", "Optional[str]"},
    {"color", "Optional[str]"},
    {"fontSize", "Optional[str]"},
    {"fontWeight", R"(Optional[Union[int, Literal["normal", "bold", "lighter", "bolder"]]])"},
    {"lineHeight", "Optional[str]"},
    {"textAlign", R"(Optional[Literal["left", "right", "center", "justify"]])"},
    {"border", "Optional[str]"},
    {"borderRadius", "Optional[str]"},
    {"boxShadow", "Optional[str]"},
    {"cursor", R"(Optional[Literal["auto", "default", "pointer", "move", "text", "wait", "help"]])"},
    {"zIndex", "Optional[int]"},
};

const char *const CSS_DOC = R"(
    Inline CSS properties of a card element, under their camelCase CSS names.

    Every property is optional and None by default; the record is always written out
    with all of its keys, a property that is not set as null. The allowed values named
    by the annotations are a guide for authors and are not checked.
    )";

const char *const COMPONENT_DOC = R"(
    One named style slot of a card type: `name` is the slot's name within the card
    type, `cardName` the card type's name. Both are set by `QorStyle.register`.
    )";

const char *const STYLE_DOC = R"(
    A theme: style dictionaries filed by card type name and style slot name.
    )";

// The module's globals (a handle: the module lives as long as the process).
nb::handle G;

// QorStyle(styles): file each style under its slot's card type and slot name.
nb::object style_init(const Call &c) {
    // With dict as the factory, the first style of a card type creates its inner dictionary. The
    // theme stays a defaultdict afterwards, so reading an absent card type with [] adds an empty
    // entry.
    nb::object theme = G["defaultdict"](nb::handle((PyObject *)&PyDict_Type));
    // Slots must have been through register first: an unregistered one has no cardName, and
    // reading it raises. A slot with cardName "Text" and name "title" files its style under
    // theme["Text"]["title"]; a second slot with the same two names replaces that style.
    for_each_item(c[1], [&](nb::handle slot, nb::handle style) {
        nb::object card_name = nb::getattr(slot, "cardName");
        nb::object entry = theme[card_name];
        entry[nb::getattr(slot, "name")] = style;
    });
    // Set only after the loop, so a slot that fails leaves the instance without a half-filled
    // theme.
    nb::setattr(c[0], "theme", theme);
    return nb::none();
}

// Hands out the stored mapping itself, not a copy: a change made by the caller changes the theme.
nb::object style_to_dict(const Call &c) { return nb::getattr(c[0], "theme"); }

// The (attribute name, slot) pairs of a style holder, in name order; an attribute whose
// reading fails is left out.
nb::object get_style_components(const Call &c) {
    nb::handle holder = c[0];
    nb::handle component = G["QorStyleComponent"];
    // dir() also lists inherited names, so slots defined on a base class of the holder are found
    // too.
    nb::object names = check(PyObject_Dir(holder.ptr()));
    // Strings sort by code point, so "Title" comes before "body".
    check(PyList_Sort(names.ptr()));
    nb::list out;
    for (nb::handle name : names) {
        PyObject *v = PyObject_GetAttr(holder.ptr(), name.ptr());
        if (!v) {
            // Only Exception and its subclasses are skipped; KeyboardInterrupt and SystemExit lie
            // outside it and still propagate. The error must be cleared before the loop goes on to
            // further Python calls.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
            PyErr_Clear();
            continue;
        }
        // Takes over the new reference from the attribute read, so that each later way out of this
        // iteration releases it.
        nb::object value = nb::steal(v);
        // Functions and methods are never slots: the instance test below excludes them.
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
            PyUnicode_ReadChar(name.ptr(), 0) == '_')
            continue;
        // The test can itself run Python code and fail, hence the third result, -1, besides 0 and
        // 1.
        int is_slot = PyObject_IsInstance(value.ptr(), component.ptr());
        if (is_slot < 0) raise_current();
        if (is_slot) out.append(nb::make_tuple(name, value));
    }
    return out;
}

// Name the slots of a style holder after the attributes that hold them.
nb::object register_holder(const Call &c) {
    nb::handle cls = c[0], holder = c[1];
    // Called through cls, so a subclass that overrides get_style_components decides which slots
    // get named.
    nb::object pairs = call_method(cls, "get_style_components", holder);
    for_each(pairs, [&](nb::handle pair) {
        nb::object name = pair[0], slot = pair[1];
        // Read inside the loop, so a holder without slots needs no cardName. A slot held under two
        // attributes keeps the later name in sort order: with "body" and "title" it ends up as
        // "title".
        nb::setattr(slot, "cardName", nb::getattr(holder, "cardName"));
        nb::setattr(slot, "name", name);
    });
    return nb::none();
}

}  // namespace

// The records are used in a fixed order: a holder's slots are named by register, and only then can
// they serve as keys of the dictionary given to QorStyle.
QUORVEL_MODULE(style, m) {
    G = m.globals();
    // G is a bare handle that owns nothing, so this extra reference is what it relies on when
    // methods look names up later.
    G.inc_ref();
    nb::object DataClassJsonMixin = m.import("dataclasses_json", "DataClassJsonMixin");
    // The result is not kept here; style_init finds defaultdict by name in the module's globals.
    m.import("collections", "defaultdict");

    Record css(m, "CSSProperties");
    css.bases({DataClassJsonMixin}).doc(CSS_DOC);
    for (const Property &p : PROPERTIES) css.add(field_none(p.name, p.annotation));
    css.build();

    // Annotations alone create no attributes, so a new slot has neither name nor cardName until
    // register sets them. As a plain class it also avoids the generated equality that would make a
    // dataclass unhashable, and slots have to work as dictionary keys.
    Record(m, "QorStyleComponent")
        .dataclass(false)
        .doc(COMPONENT_DOC)
        .annotate("name", "str")
        .annotate("cardName", "str")
        .build();

    Record(m, "QorStyle")
        .dataclass(false)
        .doc(STYLE_DOC)
        .annotate("theme", "Dict[str, Dict[str, dict]]")
        .method({"__init__",
                 {Param("self"), Param("styles", "Dict[QorStyleComponent, dict]", Check::Dict)},
                 style_init,
                 "None"})
        .method({"to_dict", {Param("self")}, style_to_dict, "Dict[str, Dict[str, dict]]",
                 "The theme: card type name, then slot name, then style."})
        .classmethod({"register", {Param("cls"), Param("field", "Any")}, register_holder, "None",
                      "Name the style slots of a holder after its attributes and its cardName."})
        .staticmethod({"get_style_components", {Param("field", "Any")}, get_style_components,
                       "List[Tuple[str, QorStyleComponent]]",
                       "The public attributes of a holder that hold style slots, in name order."})
        .build();
}
