"""The tuple input card: a fixed number of typed values, one per line."""

import asyncio
from decimal import Decimal

import pytest

from quorvel.fields.card import InputCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.inputs.base import InputField

from cards import Group, record_init

MISMATCH = "Input tuple didn't match frontend"


class Submitted(str):
    """A submitted text that carries the optional input's switch."""

    def __new__(cls, text, disabled):
        obj = super().__new__(cls, text)
        obj.disabled = disabled
        return obj


def test_output():
    card = TupleCard("pair", [int, float])
    out = card.generate()
    assert out == {"card": "TupleCard", "data": {"name": "pair", "length": 2, "types": ["int", "float"], "optional": False, "sx": {}}}
    assert list(out["data"]) == ["name", "length", "types", "optional", "sx"]
    assert out["data"]["sx"] is card.sx and TupleCard("other", [int]).sx is not card.sx
    assert TupleCard("t", [str, Decimal, bool], optional=True, sx={"w": 1}).generate()["data"] == {
        "name": "t", "length": 3, "types": ["str", "Decimal", "bool"], "optional": True, "sx": {"w": 1},
    }
    assert isinstance(card, InputField) and isinstance(card, InputCard) and TupleCard.__doc__ is None


def test_constructor():
    types = [int]
    card = TupleCard("t", types, True, None)
    assert card.types is types and card.optional is True and card.sx == {}
    style = {}
    assert TupleCard("t", types, sx=style).sx is style
    assert TupleCard(name="k", types=()).types == ()


def test_constructor_passes_the_name_by_position(monkeypatch):
    seen = record_init(monkeypatch, InputField)
    TupleCard("t", [int], optional=0)
    assert seen == [(("t",), {"optional": 0})]


@pytest.mark.parametrize(
    "types, text, expected",
    [
        ([int, float], "3\r\n2.5", (3, 2.5)),
        ([int, float], "3\n2.5", (3, 2.5)),
        ([str], "a\rb\r", ("ab",)),
        ([str, str], "\n", ("", "")),
        ([str], "", ("",)),
        ([bool, bool, bool], "False\n\n0", (True, False, True)),
        ([int], " 7 ", (7,)),
        ([Decimal, str], "1.10\n x ", (Decimal("1.10"), " x ")),
    ],
)
def test_parse(types, text, expected):
    result = TupleCard("t", types).parse(text)
    assert result == expected and type(result) is tuple
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("types, text", [([int, float], "3\n2.5\n"), ([], ""), ([], "x"), ([int, int], "1")])
def test_count_must_match(types, text):
    calls = []

    def counted(t):
        calls.append(t)
        return t

    with pytest.raises(RuntimeError) as info:
        TupleCard("t", [counted] * len(types)).parse(text)
    assert str(info.value) == MISMATCH and calls == []


def test_conversion_errors_pass_on_unchanged():
    calls = []

    def later(text):
        calls.append(text)
        return text

    with pytest.raises(ValueError, match="invalid literal for int"):
        TupleCard("t", [int, later]).parse("x\n1")
    assert calls == []


@pytest.mark.parametrize("value, error", [(None, AttributeError), (3, AttributeError)])
def test_values_without_split(value, error):
    with pytest.raises(error):
        TupleCard("t", [int]).parse(value)


def test_types_need_a_name_for_the_output():
    with pytest.raises(AttributeError):
        TupleCard("t", [lambda s: s, object()]).generate()


def test_optional_inputs_left_out():
    assert TupleCard("t", [int], optional=True).parse("5") == (5,)
    assert TupleCard("t", [int], optional=True).parse(Submitted("5", "on")) is None
    assert TupleCard("t", [int], optional=True).parse(Submitted("5", "off")) == (5,)
    assert TupleCard("t", [int]).parse(Submitted("5", "on")) == (5,)


def test_routing_through_nested_containers():
    pair, hidden_pair = TupleCard("pair", [int, float]), TupleCard("deep", [str])
    tree = BoxCard(Group("g", [pair, BoxCard(Group(None, [hidden_pair]), name="b")]), name="root")
    submitted = {"pair": "1\n2", "deep": "x\r", "other": "3"}
    assert tree.parse_all(submitted) == {"pair": (1, 2.0), "deep": ("x",)}
    assert asyncio.run(tree.aparse_all(submitted)) == {"pair": (1, 2.0), "deep": ("x",)}
    assert tree.get_child_by_name("deep") is hidden_pair
    assert pair.children() == [pair] and pair.clear() is None
    tree.clear()
    assert pair.types == [int, float]
