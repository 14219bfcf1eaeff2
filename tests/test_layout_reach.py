"""Layout containers and the cards they hold: children(), lookup by name, parse routing, clear(),
and the errors of held cards passed through."""

import asyncio
import dataclasses

import pytest

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.cheer_card import CheerCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.fab import FABCard
from quorvel.fields.containers.glide_sheet import GlideSheetCard
from quorvel.fields.containers.glide_tray import GlideTrayCard
from quorvel.fields.containers.remark_panel import RemarkPanelCard
from quorvel.fields.containers.reveal_card import RevealCard
from quorvel.fields.containers.split_pane import SplitPaneCard

from cards import Entry, Leaf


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
