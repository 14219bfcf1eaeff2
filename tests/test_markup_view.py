"""The markup card and its shortcut constructors phtml, ptext and plink."""

import dataclasses
import inspect
import subprocess
import sys
import typing
from dataclasses import dataclass

import pytest

from quorvel.fields.card import Card, InputCard
from quorvel.fields.common.markup_view import MarkupViewCard, phtml, plink, ptext
from quorvel.fields.containers.box import BoxCard
from quorvel.hookwire import SocketIOEvent

NO_FLAG = "Required socketio support (enable it by use_centrifuge_support, use_socketio_support, use_mitt_support) !"


class Text(str):
    """A text subtype: refused where exactly text is asked for."""


def live(**kw):
    return MarkupViewCard("news", "<p>old</p>", use_socketio_support=True, **kw)


# ---------------------------------------------------------------------------
# Record and output
# ---------------------------------------------------------------------------


def test_fields_in_declaration_order():
    fields = dataclasses.fields(MarkupViewCard)
    assert [(f.name, f.default) for f in fields] == [
        ("name", dataclasses.MISSING), ("html", dataclasses.MISSING), ("use_socketio_support", False),
        ("use_centrifuge_support", False), ("use_mitt_support", False), ("centrifuge_channel", None),
    ]
    hints = typing.get_type_hints(MarkupViewCard)
    assert hints["name"] is str and hints["html"] is str and hints["centrifuge_channel"] == typing.Optional[str]
    with pytest.raises(TypeError):
        MarkupViewCard("only-name")


def test_output_keys_in_order_and_values_unconverted():
    html = Text("<b>hi</b>")
    channel = ["not", "converted"]
    card = MarkupViewCard("n", html, use_mitt_support=1, centrifuge_channel=channel)
    out = card.generate()
    assert list(out) == ["card", "data"] and out["card"] == "MarkupViewCard"
    assert list(out["data"].items()) == [
        ("name", "n"), ("html", html), ("useSocketioSupport", False), ("useCentrifugeSupport", False),
        ("useMittSupport", 1), ("centrifugeChannel", channel),
    ]
    assert out["data"]["html"] is html and out["data"]["centrifugeChannel"] is channel
    assert card.generate() is not out and card.generate()["data"] is not out["data"]


def test_html_goes_out_unchanged():
    markup = '<script>alert("x")</script><img src=x onerror="y"><p>&amp; <unknown-tag/></p>'
    assert phtml(markup).generate()["data"]["html"] == markup


def test_subtypes_keep_the_fixed_output():
    @dataclass
    class Extended(MarkupViewCard):
        extra: int = 5

    class Plain(MarkupViewCard):
        pass

    for card in (Extended("e", "<i>x</i>"), Plain("p", "<i>x</i>")):
        out = card.generate()
        assert out["card"] == "MarkupViewCard"
        assert "extra" not in out["data"] and len(out["data"]) == 6


def test_base_operations():
    card = MarkupViewCard("m", "<p>a</p>")
    assert card.children() == [card]
    assert card.clear() is None and card.html == "<p>a</p>"
    assert not isinstance(card, InputCard)
    assert repr(card) == (
        "MarkupViewCard(name='m', html='<p>a</p>', use_socketio_support=False, use_centrifuge_support=False, "
        "use_mitt_support=False, centrifuge_channel=None)"
    )
    assert card == MarkupViewCard("m", "<p>a</p>") and card != MarkupViewCard("m", "<p>b</p>")
    assert MarkupViewCard.__hash__ is None


def test_filling_replaces_the_markup_on_a_copy():
    page = BoxCard(BoxCard(MarkupViewCard("m", "<p>old</p>")), name="page")
    out = page.fill({"m": {"html": "<p>new</p>"}, "other": {}})
    assert out["content"]["content"]["data"]["html"] == "<p>new</p>"
    assert page.get_child_by_name("m").html == "<p>old</p>"
    page.fill({"m": {"html": "<p>in place</p>"}}, inplace=True)
    assert page.get_child_by_name("m").html == "<p>in place</p>"


# ---------------------------------------------------------------------------
# Documentation
# ---------------------------------------------------------------------------

FIRST_PARAGRAPH = [
    "Represents a UI card displaying arbitrary HTML content in the frontend.",
    "This card is consumed by frontend components to render embedded HTML within a styled card,",
    "and supports optional real-time updating via various event systems. All fields are utilized",
    "by the frontend to control the visual content and behavior of the card.",
    "ONLY SUPPORTS STATIC CONTENT.",
    "SUPPORTED TAGS: <p>,<div>,<span>,<h1>,<h2>,<h3>,<h4>,<h5>,<h6>,<ul>,<ol>,<li>,<a>,<b>,<i>,<strong>,<em>",
]


def test_documentation_text():
    doc = MarkupViewCard.__doc__
    assert doc.startswith("\n") and doc.endswith("\n    ")
    lines = doc.split("\n")
    assert lines[1:8] == ["    " + line for line in FIRST_PARAGRAPH] + [""]
    headings = [line for line in lines if line.startswith("    ") and not line.startswith("     ") and line.endswith(":")]
    assert headings == ["    Attributes:", "    Usage:", "    Example:"]
    assert "Fields" not in doc
    attributes = lines[lines.index("    Attributes:") + 1:lines.index("    Usage:")]
    entries = [line for line in attributes if line.startswith(" " * 8) and not line.startswith(" " * 9)]
    assert [e.split()[0] for e in entries] == [f.name for f in dataclasses.fields(MarkupViewCard)]
    for entry in entries[2:]:
        assert "default" in entry
    descriptions = [line for line in attributes if line.strip() and line not in entries]
    assert descriptions and all(line.startswith(" " * 12) for line in descriptions)
    example = doc[doc.index("    Example:"):]
    assert example.count("MarkupViewCard(") == 2 and "centrifuge_channel=" in example


# ---------------------------------------------------------------------------
# Events
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "build, wire, payload",
    [
        (lambda c: c.create_update_event({"any": "value"}), "qorupdate_news", {"value": {"any": "value"}}),
        (lambda c: c.create_update_event(None), "qorupdate_news", {"value": None}),
        (lambda c: c.create_initialize_ai_event("key-1"), "qorinitializeAI_news", {"token": "key-1"}),
        (lambda c: c.create_initialize_ai_event(ephemeral_key="k"), "qorinitializeAI_news", {"token": "k"}),
        (lambda c: c.create_generate_using_ai_event("a poem"), "qorgenerateUsingAI_news",
         {"token": None, "prompt": "a poem"}),
        (lambda c: c.create_generate_using_ai_event("p", "k"), "qorgenerateUsingAI_news", {"token": "k", "prompt": "p"}),
        (lambda c: c.create_generate_using_ai_event(ephemeral_key="k", prompt="p"), "qorgenerateUsingAI_news",
         {"token": "k", "prompt": "p"}),
    ],
)
def test_events(build, wire, payload):
    event = build(live())
    assert isinstance(event, SocketIOEvent)
    assert event.event == wire
    assert list(event.data.items()) == list(payload.items())


def test_update_event_leaves_the_card_alone():
    card = live()
    card.create_update_event("<p>new</p>")
    assert card.generate()["data"]["html"] == "<p>old</p>"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c: c.create_initialize_ai_event(None), "ephemeral_key"),
        (lambda c: c.create_initialize_ai_event(Text("k")), "ephemeral_key"),
        (lambda c: c.create_initialize_ai_event(b"k"), "ephemeral_key"),
        (lambda c: c.create_generate_using_ai_event(None), "prompt"),
        (lambda c: c.create_generate_using_ai_event(3, 4), "prompt"),
        (lambda c: c.create_generate_using_ai_event("p", 4), "ephemeral_key"),
        (lambda c: c.create_generate_using_ai_event("p", Text("k")), "ephemeral_key"),
    ],
)
def test_text_arguments_are_exactly_text(call, name):
    with pytest.raises(TypeError) as err:
        # Refused before the card's realtime settings are looked at.
        call(MarkupViewCard("n", "h"))
    assert str(err.value).startswith(f"Argument '{name}' has incorrect type (expected str, got ")


def test_events_need_a_realtime_flag():
    card = MarkupViewCard("n", "h")
    for call in (lambda: card.create_update_event(1), lambda: card.create_initialize_ai_event("k"),
                 lambda: card.create_generate_using_ai_event("p")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == NO_FLAG
    events = card.get_supported_events()
    assert events == ["update", "generateUsingAI", "initializeAI"]
    events.append("x")
    assert card.get_supported_events() == ["update", "generateUsingAI", "initializeAI"]
    for flag in ("use_centrifuge_support", "use_mitt_support"):
        assert MarkupViewCard("n", "h", **{flag: True}).create_update_event(1).event == "qorupdate_n"


def test_missing_name_is_refused():
    card = live()
    del card.name
    with pytest.raises(RuntimeError, match=r"^Card don't have socketio support \(missing name\) !$"):
        card.create_update_event(1)


def test_events_go_through_create_event():
    seen = []

    @dataclass
    class Recording(MarkupViewCard):
        def create_event(self, event_name, data=None):
            seen.append((event_name, data))
            return "made"

    card = Recording("n", "h")
    assert card.create_update_event(1) == "made"
    assert card.create_initialize_ai_event("k") == "made"
    assert card.create_generate_using_ai_event("p") == "made"
    assert seen == [("update", {"value": 1}), ("initializeAI", {"token": "k"}),
                    ("generateUsingAI", {"token": None, "prompt": "p"})]


def test_event_builder_signatures():
    assert str(inspect.signature(MarkupViewCard.create_generate_using_ai_event)) == (
        "(self, prompt: 'str', ephemeral_key: 'Optional[str]' = None) -> 'SocketIOEvent'"
    )
    names = [n for n in vars(MarkupViewCard) if n in {
        "generate", "create_update_event", "create_initialize_ai_event", "create_generate_using_ai_event",
        "get_supported_events"}]
    assert names == ["generate", "create_update_event", "create_initialize_ai_event",
                     "create_generate_using_ai_event", "get_supported_events"]


# ---------------------------------------------------------------------------
# Shortcut constructors
# ---------------------------------------------------------------------------


def test_phtml():
    card = phtml("<p>x</p>")
    assert isinstance(card, MarkupViewCard) and card.name == "" and card.html == "<p>x</p>"
    assert list(card.generate()["data"].values()) == ["", "<p>x</p>", False, False, False, None]
    assert phtml("c", "n") == MarkupViewCard("n", "c") == phtml(name="n", content="c")
    odd = phtml(5, name=None)  # nothing is tested
    assert odd.html == 5 and odd.name is None


@pytest.mark.parametrize(
    "name, markup_name, box_name",
    [("", "", "_box"), ("intro", "intro", "intro_box"), (None, None, None), (7, 7, "7_box")],
)
def test_ptext_names(name, markup_name, box_name):
    box = ptext("hello", name=name)
    assert type(box) is BoxCard
    assert box.name == box_name and box.sx is None and box.url is None
    assert type(box.child) is MarkupViewCard and box.child.name == markup_name and box.child.html == "hello"


def test_ptext_defaults_and_styles():
    box = ptext("hello")
    assert box.name == "_box" and box.child.name == ""
    style = {"color": "red"}
    assert ptext("x", style).sx is style
    assert ptext("x", sx={}).generate()["data"] == {"name": "_box", "url": None, "sx": {}}


def test_ptext_passes_keywords_to_the_markup_card():
    box = ptext("hi", name="t", use_socketio_support=True, centrifuge_channel="c")
    assert box.child.use_socketio_support is True and box.child.centrifuge_channel == "c"
    assert box.child.create_update_event("x").event == "qorupdate_t"
    assert not hasattr(box, "use_socketio_support")
    with pytest.raises(RuntimeError):
        box.create_event("update")


@pytest.mark.parametrize("kw", [{"unknown": 1}, {"html": "<p>twice</p>"}])
def test_ptext_refuses_keywords_the_card_does_not_take(kw):
    with pytest.raises(TypeError):
        ptext("hi", **kw)


def test_plink():
    target = phtml("go")
    style = {"cursor": "pointer"}
    box = plink(target, "/next", style)
    assert type(box) is BoxCard and box.child is target and box.url == "/next" and box.sx is style
    assert box.name is None
    assert plink(target, url="https://example.org").sx is None
    assert plink(target, "/n").generate()["data"] == {"name": None, "url": "/n", "sx": None}


@pytest.mark.parametrize("url", [None, Text("/x"), 5])
def test_plink_url_is_exactly_text(url):
    with pytest.raises(TypeError, match=r"^Argument 'url' has incorrect type \(expected str, got "):
        plink(phtml("x"), url)


def test_box_module_is_imported_only_by_the_constructors():
    code = "\n".join([
        "import sys",
        "import quorvel.fields.common.markup_view as mv",
        "box = 'quorvel.fields.containers.box'",
        "assert box not in sys.modules, 'loaded with the module'",
        "assert not hasattr(mv, 'BoxCard')",
        "try:",
        "    mv.plink(mv.phtml('x'), None)",
        "except TypeError:",
        "    pass",
        "assert box not in sys.modules, 'loaded before the url was checked'",
        "assert type(mv.ptext('x')).__name__ == 'BoxCard'",
        "assert box in sys.modules",
        "print('ok')",
    ])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


def test_constructors_signatures():
    assert str(inspect.signature(phtml)) == "(content: 'str', name: 'str' = '') -> 'MarkupViewCard'"
    assert str(inspect.signature(ptext)) == (
        "(content: 'str', sx: 'Optional[dict]' = None, name: 'str' = '', **kwargs: 'Any') -> 'Card'"
    )
    assert str(inspect.signature(plink)) == "(fields: 'Card', url: 'str', sx: 'Optional[dict]' = None) -> 'Card'"
    for fn in (phtml, ptext, plink):
        typing.get_type_hints(fn)
        assert fn.__module__ == "quorvel.fields.common.markup_view"


def test_is_a_card():
    assert issubclass(MarkupViewCard, Card)
    assert MarkupViewCard.__module__ == "quorvel.fields.common.markup_view"
