"""Button cards: dialog opener, form sender, jump link, fetch trigger and copy trigger."""

import asyncio
import dataclasses
import json
import typing
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.buttons.copy_trigger import CopyTriggerCard
from quorvel.fields.buttons.dialog_opener import DialogOpenerCard
from quorvel.fields.buttons.fetch_trigger import FetchTriggerCard
from quorvel.fields.buttons.form_sender import FormSenderCard
from quorvel.fields.buttons.jump_link import JumpLinkCard
from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.style import CSSProperties
from quorvel.hookwire import SocketIOEvent

from cards import NO_FLAG

EMPTY_STYLE = dict.fromkeys([f.name for f in dataclasses.fields(CSSProperties)])

BUTTONS = [DialogOpenerCard, FormSenderCard, JumpLinkCard, FetchTriggerCard, CopyTriggerCard]


@dataclass
class Note(Card):
    """A small card to nest."""

    name: Optional[str] = None
    text: str = ""


def make(cls, **kw):
    """A card of the class with only its required fields."""
    if issubclass(cls, DialogOpenerCard):
        return cls(name="open-modal", fields=Note(text="hi"), **kw)
    if issubclass(cls, FormSenderCard):
        return cls(name="save", **kw)
    return cls(name="b", title="Button", **kw)


# ---------------------------------------------------------------------------
# Fields and defaults
# ---------------------------------------------------------------------------

FIELDS = {
    DialogOpenerCard: [
        ("name", dataclasses.MISSING), ("fields", dataclasses.MISSING), ("title", None), ("icon_url", None),
        ("icon_position", "start"), ("sx", {}), ("sxMap", {"button": CSSProperties(), "modal": CSSProperties()}),
        ("use_socketio_support", False), ("use_centrifuge_support", False), ("use_mitt_support", False),
        ("centrifuge_channel", None),
    ],
    FormSenderCard: [
        ("name", dataclasses.MISSING), ("title", None), ("icon_url", None), ("icon_position", "start"),
        ("marker", None), ("sx", {}),
    ],
    JumpLinkCard: [
        ("name", dataclasses.MISSING), ("title", dataclasses.MISSING), ("url", None), ("icon_url", None),
        ("icon_position", "start"), ("sx", CSSProperties()),
    ],
    CopyTriggerCard: [
        ("name", dataclasses.MISSING), ("title", dataclasses.MISSING), ("value", None), ("icon_url", None),
        ("icon_position", "start"), ("sx", CSSProperties()),
    ],
    FetchTriggerCard: [
        ("name", dataclasses.MISSING), ("title", dataclasses.MISSING), ("icon_url", None),
        ("icon_position", "start"), ("sx", {}), ("pathname", None), ("deps_names", []), ("kwargs", {}),
    ],
}


@pytest.mark.parametrize("cls", BUTTONS)
def test_fields_and_defaults_in_declaration_order(cls):
    expected = FIELDS[cls]
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == [name for name, _ in expected]
    for f, (_, default) in zip(fields, expected):
        if f.default_factory is not dataclasses.MISSING:
            assert f.default_factory() == default
        else:
            assert f.default == default
    typing.get_type_hints(cls)  # every annotation resolves


@pytest.mark.parametrize("cls", BUTTONS)
def test_default_factories_not_shared(cls):
    a, b = make(cls), make(cls)
    mutable = [f.name for f in dataclasses.fields(cls) if f.default_factory is not dataclasses.MISSING]
    assert mutable
    for name in mutable:
        assert getattr(a, name) is not getattr(b, name)
    if cls is DialogOpenerCard:
        assert a.sxMap["button"] is not b.sxMap["button"] and a.sxMap["button"] is not a.sxMap["modal"]
        assert type(a.sx) is dict and type(a.sxMap["modal"]) is CSSProperties
        assert list(a.sxMap) == ["button", "modal"]


def test_changing_one_card_leaves_the_other():
    a, b = make(FetchTriggerCard), make(FetchTriggerCard)
    a.deps_names.append("data_table")
    a.kwargs["force"] = True
    a.sx["color"] = "red"
    assert (b.deps_names, b.kwargs, b.sx) == ([], {}, {})
    f, g = make(FormSenderCard), make(FormSenderCard)
    f.sx["color"] = "red"
    assert g.sx == {}


@pytest.mark.parametrize(
    "cls, missing",
    [
        (DialogOpenerCard, {"name": "x"}),
        (DialogOpenerCard, {"fields": Note()}),
        (FormSenderCard, {}),
        (JumpLinkCard, {"name": "x"}),
        (CopyTriggerCard, {"title": "x"}),
        (FetchTriggerCard, {"name": "x"}),
    ],
)
def test_required_fields(cls, missing):
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls(**missing)


def test_positional_construction():
    card = JumpLinkCard("go", "Go", "/home", None, "end")
    assert (card.url, card.icon_position) == ("/home", "end")
    card = FetchTriggerCard("r", "Refresh", None, "start", {}, "/api", ["t"], {"k": 1})
    assert (card.pathname, card.deps_names, card.kwargs) == ("/api", ["t"], {"k": 1})


def test_types_not_enforced():
    card = JumpLinkCard(name=1, title=None, icon_position="middle", sx={"color": "red"})
    assert (card.name, card.title, card.icon_position, card.sx) == (1, None, "middle", {"color": "red"})


# ---------------------------------------------------------------------------
# Construction rules (__post_init__)
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kw, title, marker",
    [
        ({}, "save", "save"),
        ({"title": "", "marker": ""}, "", ""),
        ({"title": "Save it"}, "Save it", "save"),
        ({"marker": 0}, "save", 0),
    ],
)
def test_form_sender_title_and_marker_from_name(kw, title, marker):
    card = FormSenderCard(name="save", **kw)
    assert (card.title, card.marker) == (title, marker)


def test_form_sender_name_none():
    card = FormSenderCard(name=None)
    assert card.title is None and card.marker is None


@pytest.mark.parametrize("kw, title", [({}, "open-modal"), ({"title": ""}, ""), ({"title": "Open"}, "Open")])
def test_dialog_opener_title_from_name(kw, title):
    assert make(DialogOpenerCard, **kw).title == title


@pytest.mark.parametrize("cls", [JumpLinkCard, CopyTriggerCard, FetchTriggerCard])
def test_no_title_fill(cls):
    assert not hasattr(cls, "__post_init__") or cls.__post_init__ is Card.__dict__.get("__post_init__")


def test_replaced_keeps_filled_values():
    card = FormSenderCard(name="save")
    other = card.replaced(name="send")
    assert (other.name, other.title, other.marker) == ("send", "save", "save")
    opener = make(DialogOpenerCard).replaced(name="other")
    assert opener.title == "open-modal"


# ---------------------------------------------------------------------------
# Outputs
# ---------------------------------------------------------------------------

def test_dialog_opener_output():
    nested = Note(text="hi")
    card = DialogOpenerCard(name="open-modal", fields=nested)
    out = card.generate()
    assert list(out) == ["card", "content", "data"]
    assert out["card"] == "DialogOpenerCard"
    assert out["content"] == nested.generate() == {"card": "Note", "data": {"name": None, "text": "hi"}}
    assert list(out["data"].items()) == [
        ("name", "open-modal"),
        ("title", "open-modal"),
        ("iconUrl", None),
        ("iconPosition", "start"),
        ("sx", {}),
        ("sxMap", {"button": EMPTY_STYLE, "modal": EMPTY_STYLE}),
        ("useSocketioSupport", False),
        ("useCentrifugeSupport", False),
        ("useMittSupport", False),
        ("centrifugeChannel", None),
    ]
    sx_map = out["data"]["sxMap"]
    assert list(sx_map) == ["button", "modal"]
    assert all(list(style) == list(EMPTY_STYLE) for style in sx_map.values())


def test_dialog_opener_output_is_json_ready():
    card = make(DialogOpenerCard, sx=CSSProperties(color="#fff"),
                sxMap={"button": CSSProperties(padding="4px"), "modal": {"width": "50%"}})
    out = card.generate()
    assert json.loads(json.dumps(out)) == out
    assert out["data"]["sx"] == {**EMPTY_STYLE, "color": "#fff"}
    assert out["data"]["sxMap"] == {"button": {**EMPTY_STYLE, "padding": "4px"}, "modal": {"width": "50%"}}
    # The page export of a default dialog opener.
    json.dumps({"page": make(DialogOpenerCard).generate()}, indent=2, ensure_ascii=False)
    # A new output every call, the card untouched.
    assert card.generate() == out and card.generate() is not out
    assert type(card.sxMap["button"]) is CSSProperties


def test_dialog_opener_content_before_data():
    class Mutating(Card):
        def generate(self):
            opener.title = "changed"
            return {"card": "Mutating"}

    opener = DialogOpenerCard(name="x", fields=Mutating())
    out = opener.generate()
    assert out["content"] == {"card": "Mutating"} and out["data"]["title"] == "changed"


def test_dialog_opener_generate_errors():
    with pytest.raises(AttributeError):
        DialogOpenerCard(name="x", fields=None).generate()

    class Failing(Card):
        def generate(self):
            raise KeyError("nested")

    with pytest.raises(KeyError, match="nested"):
        DialogOpenerCard(name="x", fields=Failing()).generate()


@pytest.mark.parametrize(
    "card, data",
    [
        (
            FormSenderCard(name="save"),
            [("name", "save"), ("title", "save"), ("iconUrl", None), ("iconPosition", "start"),
             ("marker", "save"), ("sx", {})],
        ),
        (
            JumpLinkCard(name="go", title="Go"),
            [("name", "go"), ("title", "Go"), ("url", None), ("iconUrl", None), ("iconPosition", "start"),
             ("sx", EMPTY_STYLE)],
        ),
        (
            CopyTriggerCard(name="cp", title="Copy", value="abc"),
            [("name", "cp"), ("title", "Copy"), ("value", "abc"), ("iconUrl", None), ("iconPosition", "start"),
             ("sx", EMPTY_STYLE)],
        ),
        (
            FetchTriggerCard(name="r", title="Refresh"),
            [("name", "r"), ("title", "Refresh"), ("iconUrl", None), ("iconPosition", "start"), ("sx", {}),
             ("pathname", None), ("depsNames", []), ("kwargs", {})],
        ),
    ],
    ids=["form_sender", "jump_link", "copy_trigger", "fetch_trigger"],
)
def test_base_outputs(card, data):
    out = card.generate()
    assert list(out) == ["card", "data"]
    assert out["card"] == type(card).__name__
    assert list(out["data"].items()) == data
    if "sx" in out["data"]:
        assert out["data"]["sx"] is not card.sx
    assert json.loads(json.dumps(out)) == out


def test_style_record_in_base_output():
    out = FormSenderCard(name="save", sx=CSSProperties(color="#fff")).generate()["data"]["sx"]
    assert list(out) == list(EMPTY_STYLE) and out == {**EMPTY_STYLE, "color": "#fff"}
    sx = {"backgroundColor": "#000", "inner": CSSProperties(zIndex=2)}
    out = JumpLinkCard(name="a", title="b", sx=sx).generate()["data"]["sx"]
    assert out == {"backgroundColor": "#000", "inner": {**EMPTY_STYLE, "zIndex": 2}} and out is not sx


def test_fetch_trigger_kwargs_keep_their_keys():
    deps = ["data_table"]
    card = FetchTriggerCard(name="refresh_table", title="Refresh Data", deps_names=deps,
                            kwargs={"force_reload": True, "page_size": [1, 2]})
    data = card.generate()["data"]
    assert data["kwargs"] == {"force_reload": True, "page_size": [1, 2]} and data["kwargs"] is not card.kwargs
    assert data["depsNames"] == deps and data["depsNames"] is not deps


@pytest.mark.parametrize("cls", [FormSenderCard, JumpLinkCard, CopyTriggerCard, FetchTriggerCard])
def test_subclasses_report_card_type(cls):
    class Plain(cls):
        pass

    @dataclass
    class Declared(cls):
        extra: int = 0

    assert make(Plain).generate()["card"] == cls.__name__
    out = make(Declared).generate()
    assert out["card"] == "Declared" and list(out["data"])[-1] == "extra"


def test_dialog_opener_subclasses_keep_fixed_name():
    class Plain(DialogOpenerCard):
        pass

    @dataclass
    class Declared(DialogOpenerCard):
        extra: int = 0

    assert make(Plain).generate()["card"] == "DialogOpenerCard"
    assert make(Declared).generate()["card"] == "DialogOpenerCard"


@pytest.mark.parametrize("cls", BUTTONS)
def test_dataclass_subclass_works_as_any_dataclass(cls):
    @dataclass
    class Sub(cls):
        extra: int = 7
        tags: list = dataclasses.field(default_factory=list)

    a, b = make(Sub), make(Sub)
    assert [f.name for f in dataclasses.fields(Sub)][-2:] == ["extra", "tags"]
    assert a == b and a.tags is not b.tags
    assert dataclasses.replace(a, extra=1).extra == 1
    assert dataclasses.asdict(a)["extra"] == 7
    assert repr(a).startswith("test_dataclass_subclass_works_as_any_dataclass.<locals>.Sub(name=")
    if cls in (DialogOpenerCard, FormSenderCard):
        assert a.title == a.name  # the inherited __post_init__ still runs


def test_equality_and_text_form():
    assert FormSenderCard(name="a") == FormSenderCard(name="a")
    assert FormSenderCard(name="a") != FormSenderCard(name="a", marker="b")
    assert repr(FormSenderCard(name="a")) == (
        "FormSenderCard(name='a', title='a', icon_url=None, icon_position='start', marker='a', sx={})"
    )
    with pytest.raises(TypeError):
        hash(FormSenderCard(name="a"))


# ---------------------------------------------------------------------------
# Parsing, lookup and clearing
# ---------------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize(
    "value, parsed",
    [(5, "5"), (None, "None"), ([1, "a"], "[1, 'a']"), (2.5, "2.5"), (Text("t"), "t"), ({"k": 1}, "{'k': 1}")],
)
def test_form_sender_parse(value, parsed):
    card = FormSenderCard(name="save")
    out = card.parse(value)
    assert out == parsed and type(out) is str
    assert asyncio.run(card.aparse(value)) == parsed


def test_form_sender_parse_same_text_and_failures():
    text = "clicked"
    assert FormSenderCard(name="s").parse(text) is text

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        FormSenderCard(name="s").parse(Unprintable())


def test_form_sender_parse_routing():
    tree = BoxCard(child=FormSenderCard(name="save"), name="form")
    assert isinstance(tree.child, InputCard)
    assert tree.parse_all({"save": 1, "other": 2}) == {"save": "1"}
    assert asyncio.run(tree.aparse_all({"save": None})) == {"save": "None"}
    assert tree.get_child_by_name("save") is tree.child


def test_dialog_opener_hides_its_nested_card():
    inner = FormSenderCard(name="inner")
    opener = DialogOpenerCard(name="open", fields=inner)
    assert opener.children() == [opener]
    assert opener.parse_all({"inner": 1}) == {}
    assert opener.get_child_by_name("open") is opener and opener.get_child_by_name("inner") is None
    assert not isinstance(opener, InputCard)


def test_input_inside_a_dialog_opener_is_not_routed():
    inner = FormSenderCard(name="inner")
    tree = BoxCard(child=DialogOpenerCard(name="open", fields=inner), name="page")
    assert tree.children() == [tree, tree.child]
    assert tree.parse_all({"inner": 1, "open": 2}) == {}
    assert asyncio.run(tree.aparse_all({"inner": 1})) == {}
    assert tree.get_child_by_name("inner") is None and tree.get_child_by_name("open") is tree.child


def test_form_sender_parse_takes_any_value():
    import inspect

    param = inspect.signature(FormSenderCard.parse).parameters["data"]
    assert param.annotation is inspect.Parameter.empty
    assert FormSenderCard(name="s").parse(data=7) == "7"


@pytest.mark.parametrize("cls", [JumpLinkCard, CopyTriggerCard, FetchTriggerCard])
def test_other_buttons_not_parsed(cls):
    card = make(cls)
    assert card.parse_all({"b": 1}) == {} and card.get_child_by_name("b") is card


def test_jump_link_clear():
    card = JumpLinkCard(name="go", title="Go", url="/home", icon_url="i.svg", sx={"c": 1})
    assert card.clear() is None
    assert card == JumpLinkCard(name="go", title="Go", url=None, icon_url="i.svg", sx={"c": 1})
    assert JumpLinkCard.clear.__doc__ == "Reset the card's URL to None."


def test_fill_and_clear_through_a_container():
    box = BoxCard(child=JumpLinkCard(name="go", title="Go"), name="box")
    filled = box.fill({"go": {"url": "/next"}}, inplace=True, generate=False)
    assert filled is box and box.child.url == "/next"
    box.clear()
    assert box.child.url is None
    for card in (CopyTriggerCard(name="c", title="C", value="v"),
                 FetchTriggerCard(name="f", title="F", pathname="/p", deps_names=["d"], kwargs={"k": 1}),
                 FormSenderCard(name="s", marker="m")):
        before = dataclasses.replace(card)
        BoxCard(child=card, name="x").clear()
        assert card == before


# ---------------------------------------------------------------------------
# Events
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("flag", ["use_socketio_support", "use_centrifuge_support", "use_mitt_support"])
@pytest.mark.parametrize("visible, payload", [(True, True), (1, True), ("yes", True), (0, False), (None, False),
                                              ([], False)])
def test_modal_visibility_event(flag, visible, payload):
    card = make(DialogOpenerCard, **{flag: True})
    ev = card.create_set_modal_visibility_event(visible)
    assert isinstance(ev, SocketIOEvent)
    assert ev.event == "qorsetModalVisibility_open-modal"
    assert ev.data == {"visible": payload} and type(ev.data["visible"]) is bool


def test_modal_visibility_event_by_keyword_and_override():
    class Recording(DialogOpenerCard):
        def create_event(self, event_name, data=None):
            return ("sent", event_name, data)

    card = make(Recording)
    assert card.create_set_modal_visibility_event(visible=False) == ("sent", "setModalVisibility", {"visible": False})


def test_modal_visibility_event_refusals():
    card = make(DialogOpenerCard)
    with pytest.raises(RuntimeError) as info:
        card.create_set_modal_visibility_event(True)
    assert str(info.value) == NO_FLAG
    card.use_mitt_support = True
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'visible'"):
        card.create_set_modal_visibility_event()

    class NoTruth:
        def __bool__(self):
            raise ValueError("undecidable")

    with pytest.raises(ValueError, match="undecidable"):
        card.create_set_modal_visibility_event(NoTruth())


def test_modal_visibility_event_signature():
    import inspect

    sig = inspect.signature(DialogOpenerCard.create_set_modal_visibility_event)
    assert list(sig.parameters) == ["self", "visible"]
    assert typing.get_type_hints(DialogOpenerCard.create_set_modal_visibility_event) == {
        "visible": bool, "return": SocketIOEvent}


@pytest.mark.parametrize("cls", BUTTONS)
def test_no_announced_events(cls):
    assert make(cls).get_supported_events() == []


@pytest.mark.parametrize("cls", [FormSenderCard, JumpLinkCard, CopyTriggerCard, FetchTriggerCard])
def test_buttons_without_realtime_flags(cls):
    with pytest.raises(RuntimeError) as info:
        make(cls).create_event("anything")
    assert str(info.value) == NO_FLAG


def test_event_name_none():
    card = DialogOpenerCard(name=None, fields=Note(), use_socketio_support=True)
    assert card.create_set_modal_visibility_event(True).event == "qorsetModalVisibility_None"


# ---------------------------------------------------------------------------
# Documentation texts
# ---------------------------------------------------------------------------

def paragraph(*lines):
    return "\n".join("    " + line for line in lines)


DIALOG_OPENER_HEAD = "\n".join([
    paragraph(
        "Represents a UI card component that displays a customizable button which,",
        "when triggered, opens a modal dialog showing additional content. This class",
        "encapsulates backend card configuration and supports various front-end integration",
        "scenarios, including real-time event frameworks.",
    ),
    "",
    paragraph(
        "The frontend consumes instances of this class to render a `DialogOpenerCard`,",
        "using the provided field values to determine button appearance, modal content,",
        "and interactive behaviors.",
    ),
    "",
    paragraph(
        "Dependencies",
        "------------",
        "- `dataclasses`: For automatic class member definition.",
        "- `typing`: For improved type hinting (e.g., `Optional`, `Dict`, `Literal`).",
        "- Base Class: Inherits from `Card`, which should define core card attributes and behaviors.",
    ),
])

JUMP_LINK_HEAD = "\n".join([
    paragraph(
        "Represents a UI card displaying a button that redirects the user to a specified URL",
        'when clicked. This dataclass defines the backend data model for a "Jump Link Card",',
        "whose properties are consumed by the frontend for rendering and behavior.",
    ),
    "",
    paragraph(
        "The card is typically used in web dashboards or portals, allowing users to navigate",
        "to external links or internal application routes. Field values control button text,",
        "link target, optional icon display, and custom styles.",
    ),
    "",
    paragraph(
        "Dependencies:",
        "    - dataclasses: Provides the `@dataclass` decorator and the `field` function.",
        "    - typing: Uses `Literal` and `Optional` for precise type annotations.",
        "    - Card: Inherits from a base card interface or class, from the same backend codebase.",
    ),
])

FETCH_TRIGGER_HEAD = "\n".join([
    paragraph("Backend data model for an interactive button card that triggers AJAX actions in a frontend application."),
    "",
    paragraph(
        "This dataclass defines the structure and configuration for an AJAX-enabled button card. It is designed",
        "to provide metadata and behavioral options that the frontend will consume to render a dynamic button UI",
        "and support AJAX-based actions. The class inherits from the base `Card` class.",
    ),
    "",
    paragraph("Frontend components rely on the fields of this dataclass to render the card and configure its AJAX "
              "behavior."),
    "",
    paragraph(
        "Dependencies:",
        "    - `dataclasses`: Provides the dataclass functionality.",
        "    - `typing`: Supplies type annotations for better code clarity and editor support.",
        "    - Base class `Card`: Assumed to provide core card properties and behaviors.",
    ),
])

FORM_SENDER_FIRST = paragraph(
    "Represents a UI card displaying a submit button, as configured for frontend rendering.",
    "The frontend consumes the fields of this dataclass to control the appearance, labels, iconography,",
    "and behavior of a submit button card within UI forms.",
)

COPY_TRIGGER_FIRST = paragraph(
    "Represents a UI card displaying a button that copies a value to the clipboard,",
    "typically rendered in the frontend as an interactive 'Copy' card. The frontend",
    "consumes these fields to control the card's appearance, content, and clipboard",
    "functionality.",
)


@pytest.mark.parametrize(
    "cls, head, heading",
    [
        (DialogOpenerCard, DIALOG_OPENER_HEAD, "    Fields\n    ------\n"),
        (JumpLinkCard, JUMP_LINK_HEAD, "    Fields:\n"),
        (FetchTriggerCard, FETCH_TRIGGER_HEAD, "    Fields:\n"),
    ],
)
def test_documented_head_before_fields(cls, head, heading):
    doc = cls.__doc__
    assert doc.startswith("\n" + head + "\n\n" + heading)
    # What the card catalogue keeps as the description.
    assert doc.split("Fields")[0].strip() == head.strip()


@pytest.mark.parametrize(
    "cls, first, sections",
    [
        (FormSenderCard, FORM_SENDER_FIRST, ["    Attributes:\n", "    Example:\n"]),
        (CopyTriggerCard, COPY_TRIGGER_FIRST, ["    Attributes:\n", "    Example:\n"]),
    ],
)
def test_documented_first_paragraph_without_fields_heading(cls, first, sections):
    doc = cls.__doc__
    assert doc.startswith("\n" + first + "\n\n")
    assert "Fields" not in doc
    positions = [doc.index(s) for s in sections]
    assert positions == sorted(positions)


@pytest.mark.parametrize("cls", BUTTONS)
def test_documentation_layout(cls):
    doc = cls.__doc__
    lines = doc.split("\n")
    assert lines[0] == ""
    assert all(line.startswith("    ") for line in lines[1:] if line)
    # Every field is documented, in declaration order.
    names = [f.name for f in dataclasses.fields(cls)]
    positions = [doc.index(f"\n        {name} ") for name in names] if cls is not DialogOpenerCard else \
        [doc.index(f"\n    {name} :") for name in names]
    assert positions == sorted(positions)
    section = "Methods" if cls in (DialogOpenerCard, JumpLinkCard) else "Example"
    assert section in doc
