// FetchTriggerCard: a button that makes the frontend send an AJAX request.
#include <quorvel/core.hpp>

using namespace quorvel;

// The text goes to the record through doc(). Its field list gives the types and defaults set by
// the add calls below, so the two have to be changed together.
static const char *const FETCH_TRIGGER_DOC = R"(
    Backend data model for an interactive button card that triggers AJAX actions in a frontend application.

    This dataclass defines the structure and configuration for an AJAX-enabled button card. It is designed
    to provide metadata and behavioral options that the frontend will consume to render a dynamic button UI
    and support AJAX-based actions. The class inherits from the base `Card` class.

    Frontend components rely on the fields of this dataclass to render the card and configure its AJAX behavior.

    Dependencies:
        - `dataclasses`: Provides the dataclass functionality.
        - `typing`: Supplies type annotations for better code clarity and editor support.
        - Base class `Card`: Assumed to provide core card properties and behaviors.

    Fields:
        name (str):
            Unique identifier of the button. The frontend uses it as the button's ID and as the
            key of the button in its own logic. Required.
        title (str):
            Display text of the button, its label. Required.
        icon_url (Optional[str], default None):
            URL of an icon image shown beside the label; no icon when None.
        icon_position (Literal["start", "end"], default "start"):
            Whether the icon stands before ("start") or after ("end") the title.
        sx (CSSProperties, default empty dict):
            Optional style dictionary: inline CSS properties that customise the button, as key
            and value pairs that the frontend's styling understands.
        pathname (Optional[str], default None):
            The path or route that the activated button triggers; the frontend's AJAX logic
            takes it as an endpoint or action identifier.
        deps_names (List[str], default empty list):
            Names of the resources that the action depends on: context for the request, or
            related components and parameters to update after the action.
        kwargs (Dict[str, Any], default empty dict):
            Arbitrary keyword arguments that the frontend passes as parameters in the request
            payload or as configuration.

    Example:
        refresh_button = FetchTriggerCard(
            name="refresh_table",
            title="Refresh Data",
            icon_url="https://example.com/icons/refresh.svg",
            icon_position="start",
            sx={"backgroundColor": "#1976d2", "fontWeight": "bold"},
            pathname="/api/data/refresh",
            deps_names=["data_table"],
            kwargs={"force": True},
        )
    )";

QUORVEL_MODULE(fetch_trigger, m) {
    // Card is kept because bases() needs the class object. The CSSProperties class is imported
    // without a variable, as sx names it in its annotation text and takes its default from the
    // dict type.
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.fields.style", "CSSProperties");
    // The fields without a default come first, as Python dataclasses require. The list and the two
    // dictionaries are given by their types, which act as factories: calling list or dict makes a
    // new empty object, so appending to deps_names of one card does not change another. pathname,
    // deps_names and kwargs also appear by name in NOT_AGENTIC_FIELDS of the card module, so a
    // rename here has to be carried over there. The record adds no methods and takes its behaviour
    // from Card.
    Record(m, "FetchTriggerCard")
        .bases({Card})
        .doc(FETCH_TRIGGER_DOC)
        .add(field("name", "str"))
        .add(field("title", "str"))
        .add(field_none("icon_url", "Optional[str]"))
        .add(field("icon_position", R"(Literal["start", "end"])", nb::str("start")))
        .add(field_factory("sx", "CSSProperties", (PyObject *)&PyDict_Type))
        .add(field_none("pathname", "Optional[str]"))
        .add(field_factory("deps_names", "List[str]", (PyObject *)&PyList_Type))
        .add(field_factory("kwargs", "Dict[str, Any]", (PyObject *)&PyDict_Type))
        .build();
}
