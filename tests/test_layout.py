"""Layout containers: outputs, fields and defaults, representations."""

import dataclasses
from dataclasses import dataclass
import typing
from typing import Any, Dict, List, Literal, Optional

import pytest

from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.cheer_card import CheerCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.fab import FABCard
from quorvel.fields.containers.glide_sheet import GlideSheetCard
from quorvel.fields.containers.glide_tray import GlideTrayCard
from quorvel.fields.containers.remark_panel import RemarkPanelCard
from quorvel.fields.containers.reveal_card import RevealCard
from quorvel.fields.containers.split_pane import SplitPaneCard

from cards import Leaf, ordered


class Probe(Card):
    """A child whose generate() changes a setting of its container, to show what was read before."""

    def __init__(self, target=None, attr=None, value="late"):
        self.target, self.attr, self.value = target, attr, value

    def generate(self):
        if self.target is not None:
            setattr(self.target, self.attr, self.value)
        return {"card": "Probe"}


LEAF_OUT = {"card": "Leaf", "data": {"name": "x", "cleared": 0}}

# name -> (build from one held card, expected default output given the held card's output)
DEFAULTS = {
    "box": (
        lambda c: BoxCard(c),
        lambda o: {"card": "BoxCard", "content": o, "data": {"name": None, "url": None, "sx": {}}},
    ),
    "remark_panel": (
        lambda c: RemarkPanelCard(c),
        lambda o: {"card": "RemarkPanelCard", "content": o, "data": {"name": None, "sx": {}}},
    ),
    "glide_tray": (
        lambda c: GlideTrayCard(c),
        lambda o: {
            "card": "GlideTrayCard",
            "content": o,
            "data": {
                "name": None,
                "padding": 0,
                "closedIconUrl": None,
                "openedIconUrl": None,
                "defaultSide": "left",
                "defaultAnchor": {"start": "50%"},
                "sx": {},
            },
        },
    ),
    "glide_sheet": (
        lambda c: GlideSheetCard(c, "Open"),
        lambda o: {
            "card": "GlideSheetCard",
            "content": o,
            "data": {
                "name": None,
                "buttonTitle": "Open",
                "buttonIconUrl": None,
                "buttonIconPosition": "start",
                "slidingType": "left",
                "slidingSize": 30,
                "sx": {},
                "sxMap": {"panel": {}, "panelContainer": {}, "button": {}},
            },
        },
    ),
    "fab": (
        lambda c: FABCard([c, c]),
        lambda o: {
            "card": "FABCard",
            "content": [o, o],
            "data": {
                "name": None,
                "position": "bottom-left",
                "positionPadding": 16,
                "iconUrl": None,
                "sxMap": {"button": {}, "content": {}, "container": {}},
            },
        },
    ),
    "drawer": (
        lambda c: DrawerCard("d", c),
        lambda o: {
            "card": "DrawerCard",
            "content": o,
            "data": {
                "name": "d",
                "title": None,
                "icon": None,
                "iconPosition": "start",
                "anchor": "left",
                "size": "md",
                "sx": {},
            },
        },
    ),
    "reveal_card": (
        lambda c: RevealCard(c, "T"),
        lambda o: {"card": "RevealCard", "data": {"name": None, "sx": {}, "title": "T", "description": ""}, "content": o},
    ),
    "split_pane": (
        lambda c: SplitPaneCard("s", c, c),
        lambda o: {"card": "SplitPaneCard", "data": {"name": "s", "upperContent": o, "bottomContent": o, "sx": {}}},
    ),
    "cheer_card": (
        lambda c: CheerCard("hooray"),
        lambda o: {"card": "CheerCard", "data": {"name": "hooray", "message": None, "sx": {}}},
    ),
}


# ---------------------------------------------------------------------------
# Outputs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", list(DEFAULTS))
def test_default_output_key_by_key(kind):
    build, expected = DEFAULTS[kind]
    out = build(Leaf(name="x")).generate()
    assert ordered(out) == ordered(expected(LEAF_OUT))


@pytest.mark.parametrize("kind", [k for k in DEFAULTS if k != "cheer_card"])
def test_own_output_places_settings_and_builds_anew(kind):
    build, _ = DEFAULTS[kind]
    card = build(Leaf(name="x"))
    first, second = card.generate(), card.generate()
    assert first == second and first is not second
    data = first["data"]
    style_field = {"fab": "sx_map", "glide_sheet": "sxMap", "glide_tray": "default_anchor"}.get(kind, "sx")
    style_key = {"fab": "sxMap", "glide_sheet": "sxMap", "glide_tray": "defaultAnchor"}.get(kind, "sx")
    # The card's own dictionary, not a copy: changing the output changes the card.
    assert data[style_key] is getattr(card, style_field)
    data[style_key]["changed"] = True
    assert getattr(card, style_field)["changed"] is True
    assert first["data"] is not second["data"]


def test_cheer_card_base_output_copies_settings():
    card = CheerCard("c", "Done!", {"color": "green"})
    out = card.generate()
    assert ordered(out) == ordered({"card": "CheerCard", "data": {"name": "c", "message": "Done!", "sx": {"color": "green"}}})
    assert out["data"]["sx"] is not card.sx


def test_fab_content_is_one_output_per_card_of_any_iterable():
    assert FABCard([]).generate()["content"] == []
    cards = (Leaf(name="a"), Leaf(name="b"))
    out = FABCard(iter(cards)).generate()
    assert [o["data"]["name"] for o in out["content"]] == ["a", "b"]
    assert out["data"]["positionPadding"] == 16
    assert FABCard([], position_padding="2rem").generate()["data"]["positionPadding"] == "2rem"


@pytest.mark.parametrize(
    "card, key, value",
    [
        (lambda c: GlideTrayCard(c, default_side="middle"), "defaultSide", "middle"),
        (lambda c: GlideSheetCard(c, "t", sliding_size="40vw"), "slidingSize", "40vw"),
        (lambda c: FABCard([c], position="centre"), "position", "centre"),
        (lambda c: DrawerCard("d", c, size="xl", anchor="middle", iconPosition="above"), "size", "xl"),
        (lambda c: BoxCard(c, sx=None), "sx", None),
    ],
)
def test_values_outside_declared_sets_are_sent_unchanged(card, key, value):
    assert card(Leaf()).generate()["data"][key] == value


def test_box_and_remark_panel_write_given_settings():
    out = BoxCard(Leaf(name="x"), name="b", url="/next", sx={"p": 1}).generate()
    assert ordered(out["data"]) == ordered({"name": "b", "url": "/next", "sx": {"p": 1}})
    out = RemarkPanelCard(Leaf(name="x"), "r", {"p": 2}).generate()
    assert ordered(out["data"]) == ordered({"name": "r", "sx": {"p": 2}})


@pytest.mark.parametrize(
    "build, read_after_child",
    [
        # The held card is generated before the settings are read ...
        (lambda p: BoxCard(p, name="early"), True),
        (lambda p: RemarkPanelCard(p, name="early"), True),
        (lambda p: GlideTrayCard(p, name="early"), True),
        (lambda p: GlideSheetCard(p, "t", name="early"), True),
        (lambda p: FABCard([p], name="early"), True),
        (lambda p: DrawerCard("early", p), True),
        # ... except in the reveal card, which reads its settings first.
        (lambda p: RevealCard(p, "t", name="early"), False),
    ],
)
def test_evaluation_order(build, read_after_child):
    probe = Probe()
    card = build(probe)
    probe.target, probe.attr = card, "name"
    assert card.generate()["data"]["name"] == ("late" if read_after_child else "early")


def test_split_pane_evaluates_in_key_order():
    upper, bottom = Probe(), Probe()
    card = SplitPaneCard("early", upper, bottom)
    upper.target, upper.attr = card, "name"  # name was read before: no effect
    bottom.target, bottom.attr, bottom.value = card, "sx", {"late": True}  # sx is read after
    out = card.generate()
    assert out["data"]["name"] == "early"
    assert out["data"]["sx"] == {"late": True}
    assert "content" not in out


def test_fixed_type_names_and_record_subclasses():
    class PlainBox(BoxCard):
        pass

    @dataclass
    class LoudCheer(CheerCard):
        volume: int = 11

    class QuietCheer(CheerCard):
        pass

    assert PlainBox(Leaf()).generate()["card"] == "BoxCard"
    assert QuietCheer("q").generate()["card"] == "CheerCard"
    out = LoudCheer("l").generate()
    assert out["card"] == "LoudCheer"
    assert list(out["data"]) == ["name", "message", "sx", "volume"]


# ---------------------------------------------------------------------------
# Fields and defaults
# ---------------------------------------------------------------------------

FIELDS = [
    (BoxCard, ["child", "name", "url", "sx"]),
    (RemarkPanelCard, ["child", "name", "sx"]),
    (GlideTrayCard, ["fields", "default_side", "default_anchor", "padding", "closed_icon_url", "opened_icon_url", "sx", "name"]),
    (
        GlideSheetCard,
        ["fields", "button_title", "button_icon_url", "button_icon_position", "sliding_type", "sliding_size", "sx", "sxMap", "name"],
    ),
    (FABCard, ["fields", "position", "position_padding", "icon_url", "sx_map", "name"]),
    (DrawerCard, ["name", "child", "title", "icon", "iconPosition", "anchor", "size", "sx"]),
    (RevealCard, ["child", "title", "description", "name", "sx"]),
    (SplitPaneCard, ["name", "upperContent", "bottomContent", "sx"]),
    (CheerCard, ["name", "message", "sx"]),
]


@pytest.mark.parametrize("cls, names", FIELDS, ids=[c.__name__ for c, _ in FIELDS])
def test_fields_in_declaration_order(cls, names):
    assert [f.name for f in dataclasses.fields(cls)] == names
    assert issubclass(cls, Card) and not issubclass(cls, InputCard)
    assert cls.__module__ == "quorvel.fields.containers." + {
        "BoxCard": "box",
        "RemarkPanelCard": "remark_panel",
        "GlideTrayCard": "glide_tray",
        "GlideSheetCard": "glide_sheet",
        "FABCard": "fab",
        "DrawerCard": "drawer",
        "RevealCard": "reveal_card",
        "SplitPaneCard": "split_pane",
        "CheerCard": "cheer_card",
    }[cls.__name__]


SIDES = Literal["left", "right", "top", "bottom"]
START_END = Literal["start", "end"]
DECLARED = [
    (BoxCard, [Card, Optional[str], Optional[str], Optional[dict]]),
    (RemarkPanelCard, [Card, Optional[str], Optional[dict]]),
    (
        GlideTrayCard,
        [Card, SIDES, Dict[START_END, Any], Optional[str | int], Optional[str], Optional[str], Dict[str, Any], Optional[str]],
    ),
    (
        GlideSheetCard,
        [
            Card, str, Optional[str], Optional[START_END], SIDES, int, Dict[str, str],
            Dict[Literal["panel", "panelContainer", "button"], Dict[str, Any]], Optional[str],
        ],
    ),
    (
        FABCard,
        [
            List[Card], Literal["top-left", "top-right", "bottom-left", "bottom-right"], int | str, Optional[str],
            Dict[Literal["button", "content", "container"], Any], Optional[str],
        ],
    ),
    (DrawerCard, [str, Card, Optional[str], Optional[str], START_END, SIDES, Literal["sm", "md", "lg"], dict]),
    (RevealCard, [Card, str, str, Optional[str], Optional[dict]]),
    (SplitPaneCard, [str, Card, Card, dict]),
    (CheerCard, [str, str, dict]),
]


@pytest.mark.parametrize("cls, declared", DECLARED, ids=[c.__name__ for c, _ in DECLARED])
def test_declared_field_types(cls, declared):
    hints = typing.get_type_hints(cls)
    assert [hints[f.name] for f in dataclasses.fields(cls)] == declared


@pytest.mark.parametrize(
    "build, required",
    [
        (lambda: BoxCard(), "child"),
        (lambda: RemarkPanelCard(), "child"),
        (lambda: GlideTrayCard(), "fields"),
        (lambda: GlideSheetCard(Leaf()), "button_title"),
        (lambda: FABCard(), "fields"),
        (lambda: DrawerCard("d"), "child"),
        (lambda: RevealCard(Leaf()), "title"),
        (lambda: SplitPaneCard("s", Leaf()), "bottomContent"),
        (lambda: CheerCard(), "name"),
    ],
)
def test_required_fields(build, required):
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{required}'"):
        build()


def test_too_many_positional_values():
    with pytest.raises(TypeError, match="takes from 2 to 4 positional arguments but 5 were given"):
        RemarkPanelCard(Leaf(), "n", {}, "extra")


# name -> (two cards built without the dictionary settings, paths to each default dictionary)
FRESH = [
    ("box", lambda: BoxCard(Leaf()), [("sx",)]),
    ("remark_panel", lambda: RemarkPanelCard(Leaf()), [("sx",)]),
    ("glide_tray", lambda: GlideTrayCard(Leaf()), [("default_anchor",), ("sx",)]),
    (
        "glide_sheet",
        lambda: GlideSheetCard(Leaf(), "t"),
        [("sx",), ("sxMap",), ("sxMap", "panel"), ("sxMap", "panelContainer"), ("sxMap", "button")],
    ),
    ("fab", lambda: FABCard([]), [("sx_map",), ("sx_map", "button"), ("sx_map", "content"), ("sx_map", "container")]),
    ("drawer", lambda: DrawerCard("d", Leaf()), [("sx",)]),
    ("reveal_card", lambda: RevealCard(Leaf(), "t"), [("sx",)]),
    ("split_pane", lambda: SplitPaneCard("s", Leaf(), Leaf()), [("sx",)]),
    ("cheer_card", lambda: CheerCard("c"), [("sx",)]),
]


def _at(card, path):
    value = getattr(card, path[0])
    for key in path[1:]:
        value = value[key]
    return value


@pytest.mark.parametrize("kind, build, paths", FRESH, ids=[k for k, _, _ in FRESH])
def test_default_dictionaries_are_not_shared(kind, build, paths):
    one, two = build(), build()
    for path in paths:
        a, b = _at(one, path), _at(two, path)
        assert a == b and a is not b, path
    # Changing the innermost dictionaries of one card leaves the other as built.
    before = build()
    for path in paths:
        _at(one, path)["changed"] = 1
    for path in paths:
        assert "changed" not in _at(two, path)
    assert two == before


def test_glide_sheet_and_fab_inner_style_maps_in_key_order():
    assert list(GlideSheetCard(Leaf(), "t").sxMap) == ["panel", "panelContainer", "button"]
    assert list(FABCard([]).sx_map) == ["button", "content", "container"]
    assert GlideTrayCard(Leaf()).default_anchor == {"start": "50%"}


def test_equality_and_no_hash():
    assert BoxCard(Leaf(name="x")) == BoxCard(Leaf(name="x"))
    assert BoxCard(Leaf(name="x")) != BoxCard(Leaf(name="y"))
    assert DrawerCard("d", Leaf()) != RevealCard(Leaf(), "d")
    with pytest.raises(TypeError, match="unhashable"):
        hash(CheerCard("c"))


# ---------------------------------------------------------------------------
# Representations and documentation
# ---------------------------------------------------------------------------


def test_box_and_remark_panel_reprs_show_the_child_only():
    x = Leaf(name="x")
    assert repr(BoxCard(RemarkPanelCard(x, name="r"), name="b", url="/u")) == f"Box(RemarkPanel({x!r}))"
    assert repr(RemarkPanelCard(BoxCard(x))) == f"RemarkPanel(Box({x!r}))"
    assert repr(BoxCard("text")) == "Box('text')"


@pytest.mark.parametrize(
    "card, text",
    [
        (
            lambda: GlideTrayCard(CheerCard("c")),
            "GlideTrayCard(fields=CheerCard(name='c', message=None, sx={}), default_side='left', "
            "default_anchor={'start': '50%'}, padding=0, closed_icon_url=None, opened_icon_url=None, sx={}, name=None)",
        ),
        (
            lambda: GlideSheetCard(CheerCard("c"), "t"),
            "GlideSheetCard(fields=CheerCard(name='c', message=None, sx={}), button_title='t', button_icon_url=None, "
            "button_icon_position='start', sliding_type='left', sliding_size=30, sx={}, "
            "sxMap={'panel': {}, 'panelContainer': {}, 'button': {}}, name=None)",
        ),
        (
            lambda: FABCard([]),
            "FABCard(fields=[], position='bottom-left', position_padding=16, icon_url=None, "
            "sx_map={'button': {}, 'content': {}, 'container': {}}, name=None)",
        ),
        (
            lambda: DrawerCard("d", CheerCard("c")),
            "DrawerCard(name='d', child=CheerCard(name='c', message=None, sx={}), title=None, icon=None, "
            "iconPosition='start', anchor='left', size='md', sx={})",
        ),
        (
            lambda: RevealCard(CheerCard("c"), "t"),
            "RevealCard(child=CheerCard(name='c', message=None, sx={}), title='t', description='', name=None, sx={})",
        ),
        (
            lambda: SplitPaneCard("s", CheerCard("a"), CheerCard("b")),
            "SplitPaneCard(name='s', upperContent=CheerCard(name='a', message=None, sx={}), "
            "bottomContent=CheerCard(name='b', message=None, sx={}), sx={})",
        ),
    ],
)
def test_record_reprs(card, text):
    assert repr(card()) == text


BOX_DESCRIPTION = (
    "Represents a UI card displaying a wrapper around another card component, allowing for custom styling and "
    "optional navigation.\n"
    '    The frontend consumes these fields to render a container (the "BoxCard") with user-specified appearance '
    "(`sx`), an optional\n"
    "    display name, and navigation behavior based on the provided URL."
)


def test_box_documentation_text():
    doc = BoxCard.__doc__
    assert doc.startswith("\n    Represents")
    assert doc.split("Fields", 1)[0].strip() == BOX_DESCRIPTION
    lines = doc.split("\n")
    assert "    Fields:" in lines and "    Usage:" in lines
    assert lines.index("    Fields:") < lines.index("    Usage:")
    entries = [line.strip().split(" ", 1)[0] for line in lines if line.startswith(" " * 8) and not line.startswith(" " * 9)]
    fields_part = entries[: len(entries) - 2]  # the last lines are the usage paragraph
    assert [e for e in fields_part if e in ("child", "name", "url", "sx")] == ["child", "name", "url", "sx"]
    assert "        sx (Optional[dict], default empty dict):" in lines
    for line in lines:
        if line.strip():
            assert len(line) - len(line.lstrip()) in (4, 8, 12), line


@pytest.mark.parametrize("cls", [c for c, _ in FIELDS if c is not BoxCard], ids=lambda c: c.__name__)
def test_other_cards_have_generated_documentation(cls):
    import inspect

    assert cls.__doc__ == cls.__name__ + str(inspect.signature(cls)).replace(" -> None", "")
