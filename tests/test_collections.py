"""Collection containers: union, sequence, carousel, choice gate and switcher."""

import asyncio
import dataclasses
import inspect
import sys
import typing
from dataclasses import dataclass
from typing import Any, Optional

import pytest

from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.carousel import CarouselCard
from quorvel.fields.containers.choice_gate import ChoiceGateCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.switcher import SwitcherCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.union import UnionCard

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


@dataclass
class Leaf(Card):
    """A plain card that counts how often it was cleared."""

    name: Optional[str] = None
    value: Any = None
    cleared: int = 0

    def clear(self):
        self.cleared += 1


@dataclass
class Field(InputCard):
    """An input card whose parse doubles the submitted value."""

    name: str = "field"
    value: Any = None

    def parse(self, data):
        return data * 2


@dataclass
class FixedOutput(Card):
    """A card whose output is one dictionary object, handed out as is."""

    output: dict

    def generate(self):
        return self.output


LIST_CONTAINERS = [UnionCard, SequenceCard, CarouselCard]


# ---------------------------------------------------------------------------
# Outputs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "card, expected",
    [
        (UnionCard(), {"card": "UnionCard", "content": [], "data": {"name": None, "sx": {}}}),
        (SequenceCard(), {"card": "SequenceCard", "content": [], "data": {"name": None, "sx": {}}}),
        (
            CarouselCard(),
            {
                "card": "CarouselCard",
                "content": [],
                "data": {
                    "name": None,
                    "swipeable": True,
                    "draggable": True,
                    "autoPlay": True,
                    "showDots": True,
                    "infinite": True,
                },
            },
        ),
        (
            CarouselCard(arrows=False, auto_play=False, show_dots=False, name="c"),
            {
                "card": "CarouselCard",
                "content": [],
                "data": {
                    "name": "c",
                    "swipeable": True,
                    "draggable": True,
                    "autoPlay": False,
                    "showDots": False,
                    "infinite": True,
                },
            },
        ),
    ],
    ids=["union", "sequence", "carousel", "carousel-switches"],
)
def test_list_container_output_and_key_order(card, expected):
    out = card.generate()
    assert out == expected
    assert list(out) == ["card", "content", "data"]
    assert list(out["data"]) == list(expected["data"])


def test_carousel_arrows_is_not_written():
    assert CarouselCard(arrows=False).generate() == CarouselCard().generate()
    assert CarouselCard(arrows=False).arrows is False


@pytest.mark.parametrize("cls", [UnionCard, SequenceCard])
def test_list_container_content_holds_children_outputs_in_order(cls):
    box = BoxCard(child=Leaf(name="inner", value=1), name="box")
    leaf = Leaf(name="b", value=[1, 2])
    card = cls(fields=[box, leaf], name="n", sx={"gap": 1})
    out = card.generate()
    assert out["content"] == [box.generate(), leaf.generate()]
    assert out["content"][0]["card"] == "BoxCard"
    assert out["content"][1] == {"card": "Leaf", "data": {"name": "b", "value": [1, 2], "cleared": 0}}
    # the card's own style dictionary, not a copy
    assert out["data"]["sx"] is card.sx


def test_outputs_are_new_on_every_call():
    card = SequenceCard(fields=[Leaf(name="a")])
    first, second = card.generate(), card.generate()
    assert first == second
    assert first is not second and first["content"] is not second["content"]


@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_subtype_writes_the_fixed_card_name(cls):
    class Custom(cls):
        pass

    @dataclass
    class CustomRecord(cls):
        extra: int = 0

    assert Custom().generate()["card"] == cls.__name__
    assert CustomRecord().generate()["card"] == cls.__name__


def test_nested_containers_generate_through_each_other():
    tree = UnionCard(
        fields=[SequenceCard(fields=[CarouselCard(fields=[Leaf(name="x")])]), BoxCard(child=UnionCard())]
    )
    out = tree.generate()
    carousel = out["content"][0]["content"][0]
    assert carousel["card"] == "CarouselCard"
    assert carousel["content"] == [{"card": "Leaf", "data": {"name": "x", "value": None, "cleared": 0}}]
    assert out["content"][1]["content"]["card"] == "UnionCard"


def test_child_without_generate_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        UnionCard(fields=[object()]).generate()


@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_mutable_defaults_are_not_shared(cls):
    a, b = cls(), cls()
    a.append(Leaf())
    assert b.fields == []
    if hasattr(a, "sx"):
        assert a.sx is not b.sx


# ---------------------------------------------------------------------------
# Lookup reach: children()
# ---------------------------------------------------------------------------


def test_children_pre_order_through_named_and_unnamed_containers():
    a, b, c, d = Leaf(name="a"), Leaf(name="b"), Leaf(name="c"), Leaf(name="d")
    seq = SequenceCard(fields=[b, c])
    union = UnionCard(fields=[a, seq, d], name="u")
    assert union.children() == [union, a, b, c, d]
    assert [x is y for x, y in zip(union.children(), [union, a, b, c, d])] == [True] * 5
    mapping = union.get_child_mapping()
    assert list(mapping) == ["u", "a", "b", "c", "d"]
    assert seq not in list(mapping.values())


@pytest.mark.parametrize("name, counted", [(None, False), ("", True), ("x", True)])
@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_list_container_counts_itself_unless_name_is_none(cls, name, counted):
    leaf = Leaf(name="leaf")
    card = cls(fields=[leaf], name=name)
    listed = card.children()
    assert listed == ([card, leaf] if counted else [leaf])
    assert listed[0] is (card if counted else leaf)


def test_children_through_every_kind_of_container():
    a, b, c, d, e = (Leaf(name=n) for n in "abcde")
    gate = ChoiceGateCard(fields={"one": SequenceCard(fields=[a]), "two": b}, variant="one")
    switcher = SwitcherCard(name="sw", fields={"x": c, "y": CarouselCard(fields=[d], name="car")})
    table = TableCard(name="t", rows=[[e]])
    root = UnionCard(fields=[gate, switcher, table])
    assert root.children() == [a, b, switcher, c, root.fields[1].fields["y"], d, table]
    # the table reaches nothing below it
    assert root.get_child_by_name("e") is None
    assert root.get_child_by_name("t") is table
    assert root.get_child_by_name("car") is switcher.fields["y"]


def test_children_of_a_child_must_be_a_list():
    class Odd(Leaf):
        def children(self):
            return (self,)

    with pytest.raises(TypeError):
        UnionCard(fields=[Odd()]).children()


def test_children_returns_a_new_list():
    union = UnionCard(fields=[Leaf(name="a")], name="u")
    union.children().append("junk")
    assert len(union.children()) == 2


# ---------------------------------------------------------------------------
# List operations, clear, text form
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_insert_by_the_list_rules(cls):
    a, b, x, y = Leaf(name="a"), Leaf(name="b"), Leaf(name="x"), Leaf(name="y")
    card = cls(fields=[a, b])
    held = card.fields
    card.insert(100, x)
    card.insert(-1, y)
    assert card.fields == [a, b, y, x]
    assert card.fields is held
    card.insert(i=0, f=x)
    assert card.fields[0] is x


@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_append_extend_and_item_access(cls):
    a, b, c = Leaf(name="a"), Leaf(name="b"), Leaf(name="c")
    card = cls()
    assert card.append(a) is None
    assert card.extend(iter([b, c])) is None
    assert card[0] is a and card[-1] is c
    part = card[0:2]
    assert type(part) is list and part == [a, b]
    card[1] = c
    assert card.fields == [a, c, c]
    card[0:2] = [b]
    assert card.fields == [b, c]
    # iteration and membership step through the children by position
    assert list(card) == [b, c]
    assert c in card


@pytest.mark.parametrize(
    "op, error",
    [
        (lambda card: card[5], IndexError),
        (lambda card: card["x"], TypeError),
        (lambda card: card.__setitem__(5, Leaf()), IndexError),
    ],
)
def test_item_errors_are_the_lists_own(op, error):
    card = SequenceCard(fields=[Leaf(name="a")])
    with pytest.raises(error):
        op(card)
    assert len(card.fields) == 1


def test_only_union_filters():
    assert hasattr(UnionCard, "filter")
    assert not hasattr(SequenceCard, "filter") and not hasattr(CarouselCard, "filter")


def test_filter_puts_a_new_list_in_place():
    a, b, c = Leaf(name="a", value=1), Leaf(name="b", value=2), Leaf(name="c", value=3)
    union = UnionCard(fields=[a, b, c])
    before = union.fields
    assert union.filter(lambda card: card.value != 2) is None
    assert union.fields == [a, c]
    assert before == [a, b, c]
    union.filter(fn=lambda card: False)
    assert union.fields == []


def test_filter_error_keeps_the_former_list():
    union = UnionCard(fields=[Leaf(value=1), Leaf(value=0)])
    before = union.fields

    def pick(card):
        return 1 / card.value

    with pytest.raises(ZeroDivisionError):
        union.filter(pick)
    assert union.fields is before and len(before) == 2


@pytest.mark.parametrize("cls", LIST_CONTAINERS)
def test_clear_reaches_every_child_once(cls):
    leaves = [Leaf(name=str(i)) for i in range(3)]
    inner = SequenceCard(fields=[leaves[2]])
    card = cls(fields=[leaves[0], leaves[1], inner])
    assert card.clear() is None
    assert [leaf.cleared for leaf in leaves] == [1, 1, 1]
    assert len(card.fields) == 3


def test_clear_stops_at_an_element_that_is_no_card():
    first = Leaf()
    with pytest.raises(AttributeError):
        UnionCard(fields=[first, object(), Leaf()]).clear()
    assert first.cleared == 1


@pytest.mark.parametrize(
    "cls, fmt", [(UnionCard, "Union([%s])"), (SequenceCard, "Sequence([%s])"), (CarouselCard, "Carousel([%s])")]
)
def test_text_form_lists_children(cls, fmt):
    a, b = Leaf(name="a"), Leaf(name="b")
    assert repr(cls()) == fmt % ""
    assert repr(cls(fields=[a])) == fmt % repr(a)
    assert repr(cls(fields=[a, b])) == fmt % (repr(a) + ",\n" + repr(b))


@pytest.mark.parametrize(
    "cls, declared",
    [
        (UnionCard, ["List[Card]", "Optional[str]", "Optional[dict]"]),
        (SequenceCard, ["List[Card]", "Optional[str]", "Optional[dict]"]),
        (CarouselCard, ["List[Card]"] + ["bool"] * 6 + ["Optional[str]"]),
        (ChoiceGateCard, ["Dict[str, Card]", "str"]),
        (SwitcherCard, ["str", "OrderedDict[str, Card]", "dict"]),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_declared_field_types(cls, declared):
    # Declared as written, evaluated in the card's module (agent output types read them).
    namespace = vars(sys.modules[cls.__module__])
    assert [f.type for f in dataclasses.fields(cls)] == [eval(d, namespace) for d in declared]
    hints = typing.get_type_hints(cls, globalns={})  # resolves from anywhere
    assert all(hints[f.name] == f.type for f in dataclasses.fields(cls))


def test_map_containers_declare_plain_and_ordered_maps_of_cards():
    assert typing.get_type_hints(ChoiceGateCard)["fields"] == typing.Dict[str, Card]
    assert typing.get_type_hints(SwitcherCard)["fields"] == typing.OrderedDict[str, Card]
    assert typing.get_type_hints(UnionCard)["fields"] == typing.List[Card]


def test_records_keep_their_equality_and_fields():
    assert UnionCard(fields=[Leaf(name="a")], name="u") == UnionCard(fields=[Leaf(name="a")], name="u")
    params = list(inspect.signature(CarouselCard).parameters)
    assert params == ["fields", "arrows", "swipeable", "draggable", "show_dots", "infinite", "auto_play", "name"]
    assert list(inspect.signature(SwitcherCard).parameters) == ["name", "fields", "sx"]
    assert list(inspect.signature(ChoiceGateCard).parameters) == ["fields", "variant"]


def test_documentation_texts():
    sequence_paragraph = "\n    ".join(
        [
            "Represents a UI card displaying a sequence of child cards as a grouped container",
            "in the frontend. The `SequenceCard` is designed for scenarios where multiple UI",
            "elements or cards need to be displayed together in order. Its serialized data is",
            "consumed by frontend React components, which render the card using the provided",
            "fields, display name, and styling.",
        ]
    )
    assert SequenceCard.__doc__.split("Fields")[0].strip() == sequence_paragraph
    assert UnionCard.__doc__.startswith(
        "\n    UnionCard provides a container for grouping multiple `Card` instances into a composite card,\n"
    )
    for section in ("Dependencies:", "Fields:", "Integration Notes:", "Example Usage:"):
        assert section in UnionCard.__doc__
    # no text of its own: the record facility's signature text
    assert CarouselCard.__doc__.startswith("CarouselCard(")


# ---------------------------------------------------------------------------
# Routing through containers
# ---------------------------------------------------------------------------


def test_parse_all_and_fill_reach_through_containers():
    email = Field(name="email")
    age = Field(name="age")
    page = UnionCard(fields=[SequenceCard(fields=[email]), CarouselCard(fields=[BoxCard(child=age, name="b")])])
    assert page.parse_all({"email": "ab", "age": 3, "nobody": 1}) == {"email": "abab", "age": 6}
    assert asyncio.run(page.aparse_all({"email": "x"})) == {"email": "xx"}

    out = page.fill({"email": {"value": "e@x"}, "age": {"value": 40}})
    assert out["content"][0]["content"][0]["data"]["value"] == "e@x"
    assert email.value is None  # filled on a copy
    filled = page.fill({"age": {"value": 41}}, inplace=True, generate=False)
    assert filled is page and age.value == 41


def test_routing_reaches_hidden_gate_variants():
    shown, hidden = Field(name="shown"), Field(name="hidden")
    gate = ChoiceGateCard(fields={"a": shown, "b": SequenceCard(fields=[hidden])}, variant="a")
    assert gate.parse_all({"hidden": 2, "shown": 1}) == {"hidden": 4, "shown": 2}
    gate.fill({"hidden": {"value": "v"}}, inplace=True)
    assert hidden.value == "v"
    assert gate.get_child_by_name("hidden") is hidden


def test_switcher_is_routed_its_value_by_name():
    inner = Field(name="inner")
    switcher = SwitcherCard(name="tabs", fields={"one": inner})
    page = SequenceCard(fields=[switcher])
    assert page.input_child_loc == {"tabs": switcher, "inner": inner}
    assert page.parse_all({"tabs": "one", "inner": 5}) == {"tabs": "one", "inner": 10}
    assert asyncio.run(page.aparse_all({"tabs": None})) == {"tabs": None}


def test_fill_sets_table_fields_by_name():
    table = TableCard(name="t")
    page = UnionCard(fields=[table])
    out = page.fill({"t": {"rows": [["x", "y"]], "row_urls": ["/x"]}})
    assert out["content"][0]["data"]["rows"] == [["x", "y"]]
    assert out["content"][0]["data"]["rowUrls"] == ["/x"]
    assert table.rows == []


# ---------------------------------------------------------------------------
# Choice gate
# ---------------------------------------------------------------------------


def test_gate_returns_the_chosen_output_unchanged():
    out_a = {"card": "Whatever", "data": {"k": 1}}
    a, b = FixedOutput(out_a), Leaf(name="b")
    gate = ChoiceGateCard({"a": a, "b": b}, "a")
    assert gate.generate() is out_a
    gate.choose_variant("b")
    assert gate.variant == "b"
    assert gate.generate() == b.generate()
    # a C++ card's output passes unchanged too
    gate["c"] = BoxCard(child=Leaf(), name="box")
    gate.choose_variant(variant="c")
    assert gate.generate() == gate["c"].generate()


def test_gate_choice_of_a_missing_key():
    a = Leaf(name="a")
    gate = ChoiceGateCard({"a": a}, "a")
    gate.choose_variant("later")
    with pytest.raises(KeyError) as info:
        gate.generate()
    assert info.value.args == ("later",)
    assert gate.children() == [a]
    gate.clear()
    assert a.cleared == 1
    gate["later"] = Leaf(name="new", value=7)
    assert gate.generate()["data"]["value"] == 7
    assert gate.variant == "later"


@pytest.mark.parametrize("value", [None, 1, b"a"])
@pytest.mark.parametrize("op", ["choose_variant", "__getitem__"])
def test_gate_text_arguments_are_exact(op, value):
    gate = ChoiceGateCard({"a": Leaf()}, "a")
    with pytest.raises(TypeError) as info:
        getattr(gate, op)(value)
    assert str(info.value) == ARG_TYPE.format("variant", "str", type(value).__name__)
    assert gate.variant == "a"


def test_gate_item_access():
    a = Leaf(name="a")
    gate = ChoiceGateCard({"a": a}, "a")
    assert gate["a"] is a
    with pytest.raises(KeyError) as info:
        gate["zz"]
    assert info.value.args == ("zz",)
    gate["a"] = "anything"  # not type-tested
    assert gate.fields["a"] == "anything"


def test_gate_children_and_clear_cover_every_variant():
    a, b, c = Leaf(name="a"), Leaf(name="b"), Leaf(name="c")
    gate = ChoiceGateCard({"x": b, "y": UnionCard(fields=[a], name="u"), "z": b}, "x")
    listed = gate.children()
    assert listed == [b, gate.fields["y"], a, b]
    assert all(x is not gate for x in listed)
    gate.clear()
    assert (a.cleared, b.cleared, c.cleared) == (1, 2, 0)
    empty = ChoiceGateCard({}, "x")
    assert empty.children() == []
    with pytest.raises(KeyError):
        empty.generate()


def test_gate_keeps_the_given_map():
    variants = {"a": Leaf()}
    gate = ChoiceGateCard(fields=variants, variant="a")
    gate["b"] = Leaf()
    assert gate.fields is variants and list(variants) == ["a", "b"]
    assert gate.get_supported_events() == []


# ---------------------------------------------------------------------------
# Switcher
# ---------------------------------------------------------------------------


def test_switcher_output_and_key_order():
    b, a = Leaf(name="b", value=2), BoxCard(child=Leaf(), name="box")
    switcher = SwitcherCard("sw", {"second": b, "first": a}, {"p": 1})
    out = switcher.generate()
    assert list(out) == ["card", "data"]
    assert out["card"] == "SwitcherCard"
    assert list(out["data"]) == ["name", "columns", "content", "sx"]
    assert out["data"]["name"] == "sw"
    assert out["data"]["columns"] == ["second", "first"]
    assert list(out["data"]["content"]) == ["second", "first"]
    assert out["data"]["content"] == {"second": b.generate(), "first": a.generate()}
    assert out["data"]["sx"] is switcher.sx


def test_switcher_empty_and_defaults():
    one, two = SwitcherCard("a", {}), SwitcherCard("b", {})
    assert one.generate() == {"card": "SwitcherCard", "data": {"name": "a", "columns": [], "content": {}, "sx": {}}}
    assert one.children() == [one]
    assert one.sx is not two.sx


@pytest.mark.parametrize("value", [None, "tab", 0, {"k": [1]}])
def test_switcher_parse_returns_the_value(value):
    switcher = SwitcherCard("s", {})
    assert switcher.parse(value) is value
    assert asyncio.run(switcher.aparse(value)) is value


def test_switcher_children_and_clear():
    a, b = Leaf(name="a", value=1), Leaf(name="b")
    switcher = SwitcherCard("s", {"x": a, "y": SequenceCard(fields=[b])})
    assert switcher.children() == [switcher, a, b]
    switcher.clear()
    assert a.cleared == 0 and b.cleared == 0
    UnionCard(fields=[switcher]).clear()
    assert a.cleared == 0
    assert isinstance(switcher, InputCard)
