"""Lookup by name and by custom card type, and routing of values and outputs."""

import asyncio
from dataclasses import dataclass, field
from typing import Any, Optional

import pytest

from quorvel.fields.card import Card, InputCard

from cards import Group


@dataclass
class Leaf(Card):
    name: Optional[str] = None
    value: Any = None


@dataclass
class Field(InputCard):
    name: Optional[str] = None

    def parse(self, data):
        return ("parsed", self.name, data)



class CustomLeaf(Leaf):
    pass


def tree():
    return Group(
        name="root",
        cards=[Leaf(name="a", value=1), Field(name="b"), Group(cards=[Leaf(name="a", value=2), Field(name="c")])],
    )


def test_name_map_later_card_wins_first_position_kept():
    root = tree()
    mapping = root.get_child_mapping()
    assert list(mapping) == ["root", "a", "b", None, "c"]
    assert mapping["a"].value == 2
    assert root.get_child_by_name("a").value == 2
    assert mapping[None] is root.cards[2]


def test_type_map_and_child_loc():
    first, second = CustomLeaf(name="x"), CustomLeaf(name="y")
    root = Group(name="root", cards=[first, second])
    assert root.get_child_type_mapping() == {CustomLeaf: second}
    loc = root.child_loc
    assert loc["x"] is first and loc[CustomLeaf] is second
    assert root.get_child_by_name("x") is first


def test_input_maps():
    root = tree()
    assert list(root.get_input_child_mapping()) == ["b", "c"]
    assert root.get_legacy_input_child_mapping() == root.input_child_loc == root.get_input_child_mapping()
    assert root.get_input_child_by_name("a") is None
    assert root.get_input_child_by_name("c").name == "c"
    assert root.get_child_by_name("nope") is None


@pytest.mark.parametrize("method", ["get_child_by_name", "get_input_child_by_name"])
@pytest.mark.parametrize("bad", [1, None, b"a"])
def test_by_name_needs_exact_text(method, bad):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got "):
        getattr(tree(), method)(bad)


def test_text_subclass_refused():
    class S(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got S\)"):
        tree().get_child_by_name(S("a"))


def test_parse_all_routes_in_data_order_and_drops_others():
    root = tree()
    out = root.parse_all({"c": 1, "b": 2, "x": 3, "a": 4})
    assert list(out) == ["c", "b"]
    assert out["c"] == ("parsed", "c", 1)


def test_default_parse_returns_same_object():
    @dataclass
    class Raw(InputCard):
        name: str = "r"

    value = object()
    assert Raw().parse_all({"r": value})["r"] is value


def test_aparse_all():
    root = tree()
    assert asyncio.run(root.aparse_all({"b": 1, "zz": 2})) == {"b": ("parsed", "b", 1)}


def test_aparse_all_refuses_non_dict_at_call():
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got list\)"):
        tree().aparse_all([])


def test_aparse_awaits_async_overrides_one_after_another():
    order = []

    @dataclass
    class Slow(InputCard):
        name: str = "s"
        delay: float = 0.0

        async def aparse(self, data):
            order.append(("start", self.name))
            await asyncio.sleep(self.delay)
            order.append(("end", self.name))
            return data * 2

    root = Group(cards=[Slow(name="p", delay=0.02), Slow(name="q")])
    assert asyncio.run(root.aparse_all({"p": 1, "q": 2})) == {"p": 2, "q": 4}
    assert order == [("start", "p"), ("end", "p"), ("start", "q"), ("end", "q")]


def test_aparse_error_passes_out():
    @dataclass
    class Bad(InputCard):
        name: str = "bad"

        def parse(self, data):
            raise ValueError("no")

    with pytest.raises(ValueError, match="no"):
        asyncio.run(Bad().aparse(1))
    with pytest.raises(ValueError, match="no"):
        asyncio.run(Group(cards=[Bad()]).aparse_all({"bad": 1}))


@pytest.mark.parametrize("method", ["parse_all", "fill"])
def test_routing_stops_when_data_changes_size(method):
    data = {"g": {}}

    @dataclass
    class Greedy(InputCard):
        name: str = "g"

        def parse(self, value):
            data["new"] = 1
            return value

        def set_output(self, value):
            data["new"] = 1

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        getattr(Greedy(), method)(data)


def test_fill_on_copy():
    root = tree()
    out = root.fill({"a": {"value": 9}, "unknown": {"value": 0}})
    assert root.get_child_by_name("a").value == 2
    assert out["data"]["cards"][2]["cards"][0]["value"] == 9


def test_fill_without_generate_and_in_place():
    root = tree()
    filled = root.fill({"b": {"extra": 1}}, generate=False)
    assert filled is not root and filled.get_child_by_name("b").extra == 1
    assert not hasattr(root.get_child_by_name("b"), "extra")
    same = root.fill({"b": {"extra": 2}}, inplace=True, generate=0)
    assert same is root and root.get_child_by_name("b").extra == 2


def test_fill_reaches_custom_class_key():
    root = Group(cards=[CustomLeaf(name="x")])
    root.fill({CustomLeaf: {"value": 5}}, inplace=True)
    assert root.cards[0].value == 5


def test_fill_with_non_dict_value_for_base_set_output():
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got int\)"):
        tree().fill({"a": 1})


def test_set_output_adds_attributes_not_written():
    leaf = Leaf(name="a")
    leaf.set_output({"value": 3, "note": "n"})
    assert leaf.value == 3 and leaf.note == "n"
    assert leaf.generate() == {"card": "Leaf", "data": {"name": "a", "value": 3}}


@pytest.mark.parametrize("key", ["__class__", "__dict__", "__init__"])
def test_set_output_refuses_special_attributes(key):
    leaf = Leaf(name="a")
    with pytest.raises(ValueError, match="Cannot set output attribute"):
        leaf.set_output({key: dict})
    assert type(leaf) is Leaf


def test_child_loc_requires_dicts():
    @dataclass
    class Odd(Card):
        name: str = "o"

        def get_legacy_input_child_mapping(self):
            return [("o", self)]

    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        Odd().input_child_loc


def test_lookup_goes_through_overridden_children_only():
    @dataclass
    class Opaque(Card):
        name: str = "opaque"
        inner: Card = field(default_factory=lambda: Leaf(name="hidden"))

    root = Group(cards=[Opaque()])
    assert root.get_child_by_name("hidden") is None
    assert root.get_child_by_name("opaque") is not None


def test_unhashable_name_fails():
    with pytest.raises(TypeError):
        Group(cards=[Leaf(name=["x"])]).get_child_mapping()
