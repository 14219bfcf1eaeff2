"""Hidden and covert-locator input cards."""

import asyncio
import dataclasses
import json

import pytest

from quorvel.fields.card import InputCard
from quorvel.fields.common.covert_locator import CovertLocatorCard
from quorvel.fields.common.hidden import HiddenCard
from quorvel.fields.containers.box import BoxCard
from quorvel.hookwire import SocketIOEvent

from cards import NO_FLAG


def test_hidden_output():
    card = HiddenCard("x")
    out = card.generate()
    assert out == {
        "card": "HiddenCard",
        "data": {
            "name": "x",
            "value": "null",
            "useSocketioSupport": False,
            "useCentrifugeSupport": False,
            "useMittSupport": False,
            "centrifugeChannel": None,
        },
    }
    assert list(out["data"])[:2] == ["name", "value"]
    assert isinstance(card, InputCard)
    assert [f.name for f in dataclasses.fields(HiddenCard)] == [
        "name", "value", "use_socketio_support", "use_centrifuge_support", "use_mitt_support", "centrifuge_channel",
    ]


@pytest.mark.parametrize(
    "value, text",
    [
        ("abc", '"abc"'),
        ({"a": 1, "b": [True, None]}, '{"a": 1, "b": [true, null]}'),
        ({"z": 1, "a": 2}, '{"z": 1, "a": 2}'),
        ("é", '"\\u00e9"'),
        ("😀", '"\\ud83d\\ude00"'),
        ((1, 2.5), "[1, 2.5]"),
        (float("nan"), "NaN"),
        ([float("inf"), -float("inf")], "[Infinity, -Infinity]"),
        ({1: "int key"}, '{"1": "int key"}'),
    ],
)
def test_hidden_value_is_json_text(value, text):
    card = HiddenCard("x", value)
    assert card.generate()["data"]["value"] == text
    assert card.value is value  # the card's value is not changed


def test_hidden_round_trip_and_clear():
    value = {"rows": [1, 2.5, "three", None, True], "nested": {"k": (4, 5)}}
    card = HiddenCard("x", value, use_mitt_support=True)
    assert card.parse(card.generate()["data"]["value"]) == {"rows": [1, 2.5, "three", None, True], "nested": {"k": [4, 5]}}
    card.clear()
    assert card.value is None and card.use_mitt_support is True
    assert card.generate()["data"]["value"] == "null"


def test_hidden_parse():
    card = HiddenCard("x")
    assert card.parse("null") is None
    assert card.parse("[1, 2]") == [1, 2]
    assert list(card.parse('{"b": 1, "a": 2}')) == ["b", "a"]
    assert asyncio.run(card.aparse("7")) == 7
    with pytest.raises(json.JSONDecodeError):
        card.parse("")
    with pytest.raises(ValueError):
        card.parse("{'single': 'quotes'}")


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (b"[]", "bytes"), ({}, "dict"), (type("T", (str,), {})("1"), "T")])
def test_hidden_parse_takes_exactly_text(value, type_name):
    with pytest.raises(TypeError) as info:
        HiddenCard("x").parse(value)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected str, got {type_name})"


def test_hidden_repr_and_subclass_name():
    assert repr(HiddenCard("x", {"a": 1})) == "HiddenCard(x)"
    assert repr(HiddenCard(None)) == "HiddenCard(None)"

    class Plain(HiddenCard):
        pass

    assert Plain("p").generate()["card"] == "HiddenCard"


class NoCopy:
    """A value that refuses to be copied and counts the attempts."""

    copies = 0

    def __deepcopy__(self, memo):
        NoCopy.copies += 1
        raise TypeError("cannot copy")


def test_hidden_value_is_only_encoded():
    # The value goes to the JSON encoder alone: what it cannot write fails with its error.
    with pytest.raises(TypeError, match="Object of type NoCopy is not JSON serializable"):
        HiddenCard("x", [NoCopy()]).generate()
    assert NoCopy.copies == 0

    @dataclasses.dataclass
    class Tagged(HiddenCard):
        tags: list = dataclasses.field(default_factory=lambda: [(1, 2)])

    out = Tagged("t", {"k": (1,)}, use_mitt_support=True).generate()
    assert out == {
        "card": "Tagged",
        "data": {
            "name": "t",
            "value": '{"k": [1]}',
            "useSocketioSupport": False,
            "useCentrifugeSupport": False,
            "useMittSupport": True,
            "centrifugeChannel": None,
            "tags": [[1, 2]],
        },
    }
    assert list(out["data"])[:2] == ["name", "value"]

    @dataclasses.dataclass
    class Own(HiddenCard):
        def to_dict(self, encode_json=False):
            return {"name": self.name, "value": "replaced", "mine": True}

    assert Own("o", [1]).generate() == {"card": "Own", "data": {"name": "o", "value": "[1]", "mine": True}}


def test_hidden_update_events(capsys):
    card = HiddenCard("x", value=1, use_socketio_support=True)
    event = card.create_update_event({"a": "é"})
    assert isinstance(event, SocketIOEvent)
    assert (event.event, event.data) == ("qorupdate_x", {"value": '{"a": "\\u00e9"}'})
    assert card.value == 1
    assert capsys.readouterr().err == ""
    event = card.update(5)
    assert (event.event, event.data) == ("qorupdate_x", {"value": "5"})
    assert capsys.readouterr().err == "DEPRECATED, use create_update_event\n"
    assert card.get_supported_events() == ["update"]
    assert card.get_supported_events() is not card.get_supported_events()


def test_hidden_update_uses_an_overridden_builder(capsys):
    class Local(HiddenCard):
        def create_update_event(self, value):
            return ("mine", value)

    assert Local("l").update(3) == ("mine", 3)
    assert capsys.readouterr().err == "DEPRECATED, use create_update_event\n"


def test_hidden_update_failures(capsys):
    with pytest.raises(RuntimeError) as info:
        HiddenCard("x").update(5)
    assert str(info.value) == NO_FLAG
    assert capsys.readouterr().err == "DEPRECATED, use create_update_event\n"
    card = HiddenCard("x", object(), use_socketio_support=True)
    with pytest.raises(TypeError, match="not JSON serializable"):
        card.create_update_event({1, 2})
    with pytest.raises(TypeError, match="not JSON serializable"):
        card.generate()
    # the encoder fails before the flags are tested
    with pytest.raises(TypeError, match="not JSON serializable"):
        HiddenCard("x").create_update_event(object())


def test_covert_locator_passes_values_through():
    card = CovertLocatorCard("where")
    assert card.generate() == {"card": "CovertLocatorCard", "data": {"name": "where"}}
    assert repr(card) == "CovertLocatorCard(name='where')" and card == CovertLocatorCard("where")
    for value in ({"lat": 1.5}, [1, 2], "text", None):
        assert card.parse(value) is value
        assert asyncio.run(card.aparse(value)) is value
    assert card.children() == [card] and card.get_supported_events() == [] and card.clear() is None
    assert not hasattr(card, "use_socketio_support")


def test_routing_through_containers():
    hidden, where = HiddenCard("state"), CovertLocatorCard("where")
    tree = BoxCard(BoxCard(hidden, name="inner"), name="outer")
    submitted = {"state": '{"step": 2}', "where": {"lat": 1}, "other": "x"}
    assert tree.parse_all(submitted) == {"state": {"step": 2}}
    tree = BoxCard(where, name="w")
    assert tree.parse_all(submitted) == {"where": {"lat": 1}}
    assert asyncio.run(BoxCard(hidden, name="n").aparse_all(submitted)) == {"state": {"step": 2}}
    tree = BoxCard(hidden, name="n")
    tree.fill({"state": {"value": [1]}}, inplace=True, generate=False)
    assert hidden.value == [1]
    BoxCard(hidden, name="n").clear()
    assert hidden.value is None
