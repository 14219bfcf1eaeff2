"""Navigation bar and side menu: link records, outputs, lookup reach, link editing."""

import dataclasses
import gc
import inspect
import math
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.fields.common import navigation as nav
from quorvel.fields.common import rail_menu as rail
from quorvel.fields.common.navigation import ContentLink, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.rail_menu import RailMenuCard

from cards import Entry, Group, ordered


@dataclass
class Leaf(Card):
    """A card with the base output; records what was done to it."""

    name: Optional[str] = None
    text: str = ""

    def __post_init__(self):
        self.calls = []  # not a field: kept out of outputs

    def generate(self):
        self.calls.append("generate")
        return super().generate()

    def clear(self):
        self.calls.append("clear")


class Taker(Card):
    """A content card that keeps what set_output gave it and hands out one list."""

    def __init__(self):
        self.got = []
        self.listed = [self]

    def set_output(self, data):
        self.got.append(data)
        return "ignored"

    def children(self):
        return self.listed


class Log(Card):
    """Writes the order of generate() calls into a shared log."""

    def __init__(self, tag, log):
        self.tag, self.log, self.id = tag, log, tag

    def generate(self):
        self.log.append(self.tag)
        return {"card": self.tag}

    def to_dict(self):
        return self.generate()


LINK_DEFAULT = {
    "id": "home",
    "href": "/",
    "active": False,
    "align": "center",
    "title": "home",
    "imageUrl": None,
    "altImageUrl": None,
    "count": None,
    "dropdown": None,
}


# ---------------------------------------------------------------------------
# Link records
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("module, extra", [(nav, {"sx": {}}), (rail, {})])
def test_link_defaults_and_keys(module, extra):
    link = module.Link("home", "/")
    assert ordered(link.to_dict()) == ordered({**LINK_DEFAULT, **extra})
    assert link.title is link.id


@pytest.mark.parametrize("module", [nav, rail])
@pytest.mark.parametrize("title", ["", 0, False, "Start"])
def test_link_title_kept_unless_none(module, title):
    link = module.Link("home", "/", title=title)
    assert link.title is title and link.to_dict()["title"] is title


@pytest.mark.parametrize("module", [nav, rail])
def test_link_dropdown_is_its_own_mapping(module):
    content = {"menu_items": [{"first_key": 1}]}
    dd = module.DropDown(module.DropDownOptions("4px", "0", True), content)
    out = module.Link("a", "/a", dropdown=dd).to_dict()["dropdown"]
    assert ordered(out) == ordered(
        {"options": {"shiftX": "4px", "shiftY": "0", "followCursor": True}, "content": content}
    )
    # Keys inside the mapping keep their form, and the mapping is a copy at every level.
    assert out["content"] is not content and out["content"]["menu_items"][0] is not content["menu_items"][0]


def test_navigation_link_style_and_count():
    a, b = Link("a", "/a"), Link("b", "/b")
    a.sx["color"] = "red"
    assert b.sx == {}
    out = a.to_dict()
    out["sx"]["color"] = "blue"
    assert a.sx == {"color": "red"}
    assert Link("c", "/c", count=0).to_dict()["count"] == 0
    assert Link("c", "/c", align="anywhere").to_dict()["align"] == "anywhere"


def test_rail_link_declares_its_alignments_without_style():
    assert "sx" not in {f.name for f in dataclasses.fields(rail.Link)}
    assert str(rail.Link.__annotations__["align"]) == "typing.Literal['top', 'center', 'bottom']"
    assert rail.Link("a", "/a", align="left").to_dict()["align"] == "left"


@pytest.mark.parametrize(
    "build",
    [
        lambda: Link("a"),
        lambda: Link("a", "/a", False, "center", None, None, None, None, None, {}, "surplus"),
        lambda: Link("a", "/a", colour="red"),
        lambda: DropDownOptions("1", "2"),
        lambda: ContentLink("a"),
        lambda: rail.Link("a", "/a", sx={}),
    ],
)
def test_record_constructor_refusals(build):
    with pytest.raises(TypeError):
        build()


def test_records_compare_by_fields_and_are_unhashable():
    assert Link("a", "/a") == Link("a", "/a") != Link("a", "/b")
    assert Link("a", "/a") != rail.Link("a", "/a")
    with pytest.raises(TypeError):
        {Link("a", "/a")}


def test_each_module_declares_its_own_records():
    for name in ["DropDownOptions", "DropDown", "Link", "ContentLink"]:
        assert getattr(nav, name) is not getattr(rail, name)
        assert getattr(rail, name).__module__ == "quorvel.fields.common.rail_menu"


def test_navigation_content_link_writes_its_cards_output_on_every_call():
    card = Leaf("inner", "hi")
    entry = ContentLink("c", card, align="left")
    first = entry.to_dict()
    assert ordered(first) == ordered({"id": "c", "content": {"card": "Leaf", "data": {"name": "inner", "text": "hi"}}, "align": "left"})
    assert entry.to_dict(True) == entry.to_dict(encode_json=True) == first
    assert card.calls == ["generate"] * 3


def test_navigation_content_link_failures():
    with pytest.raises(AttributeError):
        ContentLink("c", None).to_dict()
    with pytest.raises(TypeError):
        ContentLink("c", Leaf()).to_dict(True, False)
    with pytest.raises(TypeError):
        ContentLink("c", Leaf()).to_dict(encode=True)
    assert list(inspect.signature(ContentLink.to_dict).parameters) == ["self", "encode_json"]


def test_rail_content_link_writes_the_cards_fields():
    card = Leaf("inner", "hi")
    out = rail.ContentLink("c", card).to_dict()
    assert ordered(out) == ordered({"id": "c", "content": {"name": "inner", "text": "hi"}, "align": "center"})
    assert card.calls == []


# ---------------------------------------------------------------------------
# Navigation card
# ---------------------------------------------------------------------------


def test_navigation_output():
    content = Leaf("main", "body")
    card = NavigationCard(content, [Link("a", "/a"), ContentLink("c", Leaf(text="x"))], "left", name="top")
    out = card.generate()
    assert ordered(out) == ordered(
        {
            "card": "NavigationCard",
            "content": {"card": "Leaf", "data": {"name": "main", "text": "body"}},
            "data": {
                "links": [
                    {**LINK_DEFAULT, "id": "a", "href": "/a", "title": "a", "sx": {}},
                    {"id": "c", "content": {"card": "Leaf", "data": {"name": None, "text": "x"}}, "align": "center"},
                ],
                "alignPriority": "left",
                "sx": {},
                "sxMap": {},
                "name": "top",
            },
        }
    )
    # The card's own style mappings are written, not copies.
    assert out["data"]["sx"] is card.sx and out["data"]["sxMap"] is card.sxMap
    assert NavigationCard(content).generate()["data"]["links"] == []


def test_navigation_content_before_entries():
    log = []
    NavigationCard(Log("content", log), [Log("first", log), Log("second", log)]).generate()
    assert log == ["content", "first", "second"]


@pytest.mark.parametrize("card_type, name", [(NavigationCard, "NavigationCard"), (RailMenuCard, "RailMenuCard")])
def test_bar_subtypes_keep_the_fixed_name(card_type, name):
    Plain = type("Plain", (card_type,), {})

    @dataclass
    class Extended(card_type):
        extra: int = 0

    for t in (Plain, Extended):
        assert t(Leaf()).generate()["card"] == name


@pytest.mark.parametrize("card_type", [NavigationCard, RailMenuCard])
def test_entries_with_their_own_to_dict_run_with_the_collector_on(card_type):
    seen = []

    @dataclass
    class Badge(Link):
        def to_dict(self, encode_json=False):
            seen.append(gc.isenabled())
            return super().to_dict(encode_json)

    out = card_type(Leaf(), [Badge("a", "/a")]).generate()
    assert out["data"]["links"][0]["id"] == "a" and seen == [True]


@pytest.mark.parametrize("card_type", [NavigationCard, RailMenuCard])
def test_bar_generate_failures(card_type):
    with pytest.raises(AttributeError):
        card_type(None).generate()
    with pytest.raises(AttributeError):
        card_type(Leaf(), [object()]).generate()


def test_navigation_children():
    content = Group("g", [Leaf("a")])
    assert NavigationCard(content).children() == content.children()
    named = NavigationCard(content, name="")
    listed = named.children()
    assert listed[0] is named and listed[1:] == content.children()

    class Odd(Card):
        def children(self):
            return (self,)

    with pytest.raises(TypeError):
        NavigationCard(Odd()).children()


def test_navigation_lookup_never_reaches_content_link_cards():
    inner, shown = Leaf("same", "content"), Leaf("same", "entry")
    only_entry = Leaf("entry-only")
    card = NavigationCard(inner, [ContentLink("c", shown), ContentLink("d", only_entry)], name="nav")
    assert card.get_child_by_name("same") is inner
    assert card.get_child_by_name("entry-only") is None
    assert card.get_child_by_name("nav") is card
    card.clear()
    assert inner.calls == ["clear"] and shown.calls == [] and only_entry.calls == []


def test_navigation_routes_values_and_outputs_to_its_content():
    entry = Entry("age")
    card = NavigationCard(Group(None, [entry]), [ContentLink("c", Entry("hidden"))], name="nav")
    assert card.parse_all({"age": "4", "hidden": 1}) == {"age": ("parsed", "4")}
    leaf = Leaf("leaf")
    filled = NavigationCard(leaf, name="nav")
    filled.fill({"nav": {"text": "from the bar"}}, inplace=True)
    assert leaf.text == "from the bar"


@pytest.mark.parametrize("card_type", [NavigationCard, RailMenuCard])
def test_bar_passes_clear_and_set_output_on(card_type):
    taker = Taker()
    card = card_type(taker)
    data = {"text": "x"}
    assert card.set_output(data) is None and card.set_output(data=data) is None
    assert taker.got == [data, data] and taker.got[0] is data
    leaf = Leaf()
    card = card_type(leaf, [Link("a", "/a")])
    assert card.clear() is None and leaf.calls == ["clear"] and len(card.links) == 1
    with pytest.raises(TypeError):
        card_type(Leaf()).set_output(["not", "a", "dict"])


@pytest.mark.parametrize("card_type, link", [(NavigationCard, Link), (RailMenuCard, rail.Link)])
def test_add_link_changes_the_given_list(card_type, link):
    links = [link("a", "/a")]
    card = card_type(Leaf(), links)
    card.add_link(link("b", "/b"))
    card.add_link(link=link("c", "/c"))
    assert links is card.links and [e.id for e in links] == ["a", "b", "c"]


@pytest.mark.parametrize(
    "idx, expected",
    [(0, "xabc"), (1, "axbc"), (1.9, "axbc"), (True, "axbc"), (-1, "abxc"), (-10, "xabc"), (3, "abcx"), (99, "abcx")],
)
def test_insert_link_positions(idx, expected):
    card = NavigationCard(Leaf(), [Link(i, "/") for i in "abc"])
    card.insert_link(idx, Link("x", "/x"))
    assert "".join(e.id for e in card.links) == expected


@pytest.mark.parametrize(
    "idx, error, message",
    [
        ("1", TypeError, "Argument 'idx' has incorrect type (expected int, got str)"),
        (None, TypeError, "Argument 'idx' has incorrect type (expected int, got NoneType)"),
        ([1], TypeError, "Argument 'idx' has incorrect type (expected int, got list)"),
        (math.nan, ValueError, None),
        (math.inf, OverflowError, None),
    ],
)
def test_insert_link_refusals_leave_links(idx, error, message):
    card = NavigationCard(Leaf(), [Link("a", "/")])
    with pytest.raises(error) as info:
        card.insert_link(idx=idx, link=Link("x", "/x"))
    if message:
        assert str(info.value) == message
    assert [e.id for e in card.links] == ["a"]


@pytest.mark.parametrize("card_type, link", [(NavigationCard, Link), (RailMenuCard, rail.Link)])
def test_link_property(card_type, link):
    a1, b, a2 = link("a", "/1"), link("b", "/2"), link("a", "/3")
    card = card_type(Leaf(), [a1, b, a2])
    mapping = card.link
    assert list(mapping) == ["a", "b"] and mapping["a"] is a2 and mapping["b"] is b
    assert card.link is not mapping
    with pytest.raises(AttributeError):
        card.link = {}
    with pytest.raises(AttributeError):
        card_type(Leaf(), [object()]).link


@pytest.mark.parametrize("card_type", [NavigationCard, RailMenuCard])
def test_bar_text_form(card_type):
    content = Leaf("main")
    name = card_type.__name__
    assert repr(card_type(content)) == f"{name}([]); {content!r}"
    links = [Link("a", "/a"), ContentLink("c", content)]
    assert repr(card_type(content, links)) == f"{name}({links!r}); {content!r}"


def test_bar_operations_and_signatures():
    assert [n for n in vars(NavigationCard) if n in {"link", "generate", "children", "clear", "__repr__", "set_output", "add_link", "insert_link"}] == [
        "link", "generate", "children", "clear", "__repr__", "set_output", "add_link", "insert_link"
    ]
    assert str(inspect.signature(NavigationCard.insert_link)) == "(self, idx: 'int', link: 'Union[Link, ContentLink]') -> 'None'"
    assert not hasattr(RailMenuCard, "insert_link")
    assert [f.name for f in dataclasses.fields(NavigationCard)] == ["fields", "links", "align_priority", "sx", "sxMap", "name"]
    assert [f.name for f in dataclasses.fields(RailMenuCard)] == ["fields", "links", "sx", "name"]
    a, b = NavigationCard(Leaf()), NavigationCard(Leaf())
    assert a.links is not b.links and a.sx is not b.sx and a.sxMap is not b.sxMap
    assert NavigationCard(Leaf()).get_supported_events() == []


# ---------------------------------------------------------------------------
# Rail menu
# ---------------------------------------------------------------------------


def test_rail_menu_output():
    content = Leaf("main", "body")
    card = RailMenuCard(content, name="side")
    out = card.generate()
    assert ordered(out) == ordered(
        {
            "card": "RailMenuCard",
            "content": {"card": "Leaf", "data": {"name": "main", "text": "body"}},
            "data": {"links": [], "sx": {}},
        }
    )
    card.sx["width"] = "200px"
    assert out["data"]["sx"] == {"width": "200px"}
    other = RailMenuCard(content)
    assert other.links is not card.links and other.sx is not card.sx


def test_rail_menu_writes_any_entry_by_its_own_to_dict():
    shown = Leaf("shown", "x")
    card = RailMenuCard(Leaf(), [rail.Link("a", "/1"), rail.Link("a", "/2")])
    card.add_link(rail.ContentLink("c", shown))
    card.add_link(ContentLink("n", shown))
    links = card.generate()["data"]["links"]
    assert [e["href"] for e in links[:2]] == ["/1", "/2"] and "sx" not in links[0]
    assert links[2] == {"id": "c", "content": {"name": "shown", "text": "x"}, "align": "center"}
    assert links[3] == {"id": "n", "content": {"card": "Leaf", "data": {"name": "shown", "text": "x"}}, "align": "center"}
    assert card.link["a"].href == "/2"


def test_rail_menu_children_are_the_content_cards_own_list():
    taker = Taker()
    menu = RailMenuCard(taker, name="side")
    assert menu.children() is taker.listed
    tree = Group(None, [menu, Leaf("other")])
    assert tree.get_child_by_name("side") is None
    assert RailMenuCard(Leaf("inner"), name="side").get_child_by_name("side") is None
    assert RailMenuCard(Leaf("side")).get_child_by_name("side").text == ""
