"""Layout containers: outputs, defaults, lookup reach, clearing, representations."""

import asyncio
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

from cards import Entry, ordered


@dataclass
class Leaf(Card):
    """A card with the base output and base children(); counts clear() calls."""

    name: Optional[str] = None
    cleared: int = 0

    def clear(self):
        self.cleared += 1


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
# children(), lookup by name, parse routing and clear()
# ---------------------------------------------------------------------------


# (build around one held card given a name, expected children() as "self"/"held" markers)
CHILDREN = [
    ("box unnamed", lambda c: BoxCard(c), ["held"]),
    ("box empty name", lambda c: BoxCard(c, name=""), ["self", "held"]),
    ("box named", lambda c: BoxCard(c, name="b"), ["self", "held"]),
    ("remark unnamed", lambda c: RemarkPanelCard(c), ["held"]),
    ("remark empty name", lambda c: RemarkPanelCard(c, name=""), ["self", "held"]),
    ("tray unnamed", lambda c: GlideTrayCard(c), ["held"]),
    ("tray empty name", lambda c: GlideTrayCard(c, name=""), ["held"]),
    ("tray named", lambda c: GlideTrayCard(c, name="t"), ["self", "held"]),
    ("sheet unnamed", lambda c: GlideSheetCard(c, "t"), ["self", "held"]),
    ("sheet empty name", lambda c: GlideSheetCard(c, "t", name=""), ["self", "held"]),
    ("fab", lambda c: FABCard([c], name="f"), ["self"]),
    ("fab unnamed", lambda c: FABCard([c]), ["self"]),
    ("drawer", lambda c: DrawerCard("d", c), ["self"]),
    ("reveal", lambda c: RevealCard(c, "t", name="r"), ["self"]),
    ("reveal unnamed", lambda c: RevealCard(c, "t"), ["self"]),
    ("split pane", lambda c: SplitPaneCard("s", c, c), ["self"]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in CHILDREN], ids=[c[0] for c in CHILDREN])
def test_children_rules(build, expected):
    held = Leaf(name="x")
    card = build(held)
    listed = card.children()
    assert [id(c) for c in listed] == [id(card) if e == "self" else id(held) for e in expected]
    assert card.children() is not listed


@pytest.mark.parametrize(
    "build, forwards",
    [
        (lambda c: BoxCard(c), True),
        (lambda c: RemarkPanelCard(c), True),
        (lambda c: GlideTrayCard(c, name="t"), False),
        (lambda c: GlideSheetCard(c, "t"), False),
        (lambda c: FABCard([c]), False),
        (lambda c: DrawerCard("d", c), False),
        (lambda c: RevealCard(c, "t"), False),
        (lambda c: SplitPaneCard("s", c, c), False),
    ],
)
def test_clear_rules(build, forwards):
    held = Leaf(name="x")
    card = build(held)
    before = dataclasses.asdict(card) if dataclasses.is_dataclass(card) else None
    assert card.clear() is None
    assert held.cleared == (1 if forwards else 0)
    # Even around a box (which forwards clearing itself), non-forwarding cards stop it.
    inner = Leaf()
    outer = build(BoxCard(inner))
    outer.clear()
    assert inner.cleared == (1 if forwards else 0)
    if before is not None and not forwards:
        assert dataclasses.asdict(card) == before


def test_clear_goes_through_nested_boxes_and_stops_at_base_cards():
    leaf = Leaf(name="x")
    BoxCard(RemarkPanelCard(BoxCard(leaf)), name="a").clear()
    assert leaf.cleared == 1
    cheer = CheerCard("c", "m")
    BoxCard(cheer).clear()
    assert cheer == CheerCard("c", "m")


def test_lookup_through_nested_boxes():
    x = Leaf(name="x")
    inner = BoxCard(x, name="b")
    outer = BoxCard(inner, name="a")
    assert [id(c) for c in outer.children()] == [id(outer), id(inner), id(x)]
    for name, card in (("a", outer), ("b", inner), ("x", x)):
        assert outer.get_child_by_name(name) is card
    assert outer.get_child_by_name("missing") is None


def test_lookup_reaches_through_remark_tray_and_sheet():
    x = Leaf(name="x")
    tree = BoxCard(RemarkPanelCard(GlideTrayCard(GlideSheetCard(x, "t"), name=""), name="r"))
    names = [getattr(c, "name", None) for c in tree.children()]
    assert names == ["r", None, "x"]  # the sheet is listed unnamed, the tray with "" is not
    assert tree.get_child_by_name("x") is x
    assert tree.get_child_by_name("r") is tree.child
    assert tree.get_child_by_name("") is None
    assert tree.child_loc[None] is tree.child.child.fields


def test_empty_name_box_is_found_unnamed_box_is_not():
    x = Leaf(name="x")
    named = BoxCard(x, name="")
    assert named.get_child_by_name("") is named
    unnamed = BoxCard(x)
    assert unnamed.get_child_by_name("x") is x
    assert None not in unnamed.child_loc


# Containers that hide what they hold: build around a held card (named "in").
HIDING = [
    ("fab", lambda c: FABCard([c], name="h")),
    ("drawer", lambda c: DrawerCard("h", c)),
    ("reveal", lambda c: RevealCard(c, "t", name="h")),
    ("split pane upper", lambda c: SplitPaneCard("h", c, Leaf(name="other"))),
    ("split pane bottom", lambda c: SplitPaneCard("h", Leaf(name="other"), c)),
]


@pytest.mark.parametrize("build", [h[1] for h in HIDING], ids=[h[0] for h in HIDING])
def test_held_cards_are_hidden_from_lookup_fill_and_parse(build):
    entry = Entry(name="in")
    hider = build(entry)
    tree = BoxCard(hider, name="root")
    for start in (hider, tree):
        assert start.get_child_by_name("in") is None
        assert start.get_child_by_name("other") is None
        assert start.get_child_by_name("h") is hider
        assert start.parse_all({"in": "value"}) == {}
        assert asyncio.run(start.aparse_all({"in": "value"})) == {}
    # fill reaches the container itself, never what it holds.
    tree.fill({"h": {"marker": 1}, "in": {"marker": 2}}, inplace=True)
    assert hider.marker == 1
    assert not hasattr(entry, "marker")


def test_visible_input_receives_its_value():
    entry = Entry(name="in")
    tree = BoxCard(GlideSheetCard(GlideTrayCard(entry), "t"), name="root")
    assert tree.parse_all({"in": "v", "nobody": 1}) == {"in": ("parsed", "v")}
    assert asyncio.run(tree.aparse_all({"in": "v"})) == {"in": ("parsed", "v")}


def test_unnamed_fab_and_reveal_are_listed_under_none():
    fab = FABCard([Leaf(name="x")])
    assert fab.child_loc == {None: fab}
    reveal = RevealCard(Leaf(name="x"), "t")
    assert BoxCard(reveal).child_loc == {None: reveal}


def test_fill_through_a_box_on_a_copy():
    x = Leaf(name="x")
    tree = BoxCard(x, name="a")
    out = tree.fill({"x": {"cleared": 5}})
    assert out["content"]["data"]["cleared"] == 5
    assert x.cleared == 0


# ---------------------------------------------------------------------------
# Failures passed through
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "card, op, error",
    [
        (lambda: BoxCard(None), "generate", AttributeError),
        (lambda: BoxCard(None), "children", AttributeError),
        (lambda: BoxCard(None), "clear", AttributeError),
        (lambda: GlideTrayCard(None, name="t"), "children", AttributeError),
        (lambda: DrawerCard("d", None), "generate", AttributeError),
        (lambda: RevealCard(None, "t"), "generate", AttributeError),
        (lambda: SplitPaneCard("s", Leaf(), None), "generate", AttributeError),
        (lambda: FABCard(None), "generate", TypeError),
        (lambda: FABCard([None]), "generate", AttributeError),
    ],
)
def test_missing_operations_fail_with_host_errors(card, op, error):
    with pytest.raises(error):
        getattr(card(), op)()


class TupleChildren(Card):
    def children(self):
        return (self,)


@pytest.mark.parametrize(
    "build",
    [lambda c: BoxCard(c), lambda c: RemarkPanelCard(c, name="r"), lambda c: GlideTrayCard(c), lambda c: GlideSheetCard(c, "t")],
)
def test_children_must_be_a_list(build):
    with pytest.raises(TypeError, match=r'can only concatenate list \(not "tuple"\) to list'):
        build(TupleChildren()).children()


def test_child_errors_pass_through_generate():
    class Broken(Card):
        def generate(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        SplitPaneCard("s", Leaf(), Broken()).generate()
    with pytest.raises(ValueError, match="boom"):
        FABCard([Leaf(), Broken()]).generate()


def test_no_events():
    for card in (BoxCard(Leaf()), DrawerCard("d", Leaf()), CheerCard("c")):
        assert card.get_supported_events() == []
        with pytest.raises(RuntimeError, match=r"Required socketio support"):
            card.create_event("update")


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
