// FormSenderCard: the submit button of a form; it submits its marker under its name.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// Passed to the record through doc(). Its words on title and marker describe what fill_from does
// with them below.
static const char *const FORM_SENDER_DOC = R"(
    Represents a UI card displaying a submit button, as configured for frontend rendering.
    The frontend consumes the fields of this dataclass to control the appearance, labels, iconography,
    and behavior of a submit button card within UI forms.

    Attributes:
        name (str):
            Required. The unique identifier of the button, used as the `name` attribute in HTML.
            It must not be "submit": the frontend raises an error for that name. It shapes how
            the button is identified and what the submitted data holds.
        title (Optional[str]):
            The text displayed on the button. Defaults to `name`.
        icon_url (Optional[str]):
            URL of an icon image shown on the button. No icon is shown when it is omitted.
        icon_position (str):
            Must be "start" (icon before the text) or "end" (icon after the text).
            Defaults to "start".
        marker (Optional[str]):
            The value submitted to the server when the button is used. Defaults to `name`;
            it distinguishes which button was pressed in forms with several actions.
        sx (CSSProperties):
            Inline style dictionary with further CSS properties for the button's container,
            for overrides such as colours and spacing. Defaults to an empty dictionary.

    Example:
        save_button = FormSenderCard(
            name="save",
            title="Save",
            icon_url="https://example.com/icons/save.svg",
            icon_position="start",
            marker="save_draft",
            sx={"backgroundColor": "#1976d2", "color": "#ffffff"},
        )
    )";

// The submitted marker as text: a text unchanged, anything else through str(). The value
// may be of any type, so the parameter carries no annotation.
static nb::object parse(const Call &c) {
    // Index 0 is self and index 1 is data, in the order of the parameter list given to method()
    // below.
    nb::handle v = c[1];
    // The exact check lets only a plain str pass as it is; a str subclass also goes through str().
    // So 5 becomes "5" and None becomes "None". PyObject_Str returns null when a __str__ method
    // raises, hence the check() around it.
    return PyUnicode_CheckExact(v.ptr()) ? nb::borrow(v) : check(PyObject_Str(v.ptr()));
}

QUORVEL_MODULE(form_sender, m) {
    // The base is InputCard and not Card, because the lookup for submitted values in the card
    // module accepts InputCard instances only.
    nb::object InputCard = m.import("quorvel.fields.card", "InputCard");
    m.import("quorvel.fields.style", "CSSProperties");
    // With name "save" and neither title nor marker, fill_from sets both to "save". The parse
    // added here takes the place of the InputCard one, which returns the value unchanged; the
    // inherited aparse calls parse on the card, so the asynchronous path gives text as well.
    Record(m, "FormSenderCard")
        .bases({InputCard})
        .doc(FORM_SENDER_DOC)
        .add(field("name", "str"))
        .add(field_none("title", "Optional[str]"))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field("icon_position", "str", nb::str("start")))
        .add(field_none("marker", "Optional[str]"))
        .add(field_factory("sx", "CSSProperties", (PyObject *)&PyDict_Type))
        .method(fill_from("name", {"title", "marker"}))
        .method({"parse", {Param("self"), Param("data")}, parse, "str", "The submitted value as text."})
        .build();
}
