"""Output cards: the OutputField base and the RTSP stream card."""

import copy
import dataclasses
import inspect
import pickle

import pytest

from cards import Group, record_init
from quorvel.fields.card import Card, InputCard
from quorvel.fields.common.rtsp import RTSPCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.outputs.base import OutputField

STREAM = "rtsp://127.0.0.1:8554/cam"


# ---------------------------------------------------------------------------
# The base
# ---------------------------------------------------------------------------


def test_output_field_keeps_its_name_and_acts_as_a_card():
    by_keyword, by_position = OutputField(name="out"), OutputField("out")
    assert by_keyword.name == by_position.name == "out"
    assert isinstance(by_keyword, Card) and not isinstance(by_keyword, InputCard)
    assert by_keyword.children() == [by_keyword]
    assert by_keyword.clear() is None
    assert repr(by_keyword) == "OutputField(name='out')"
    assert OutputField().name is None


def test_output_field_is_found_and_filled_by_name():
    out = OutputField("total")
    tree = Group(cards=[BoxCard(out, name="box")])
    assert tree.get_child_by_name("total") is out
    tree.fill({"total": {"value": 3}}, inplace=True)
    assert out.value == 3
    assert tree.parse_all({"total": "x"}) == {}


# ---------------------------------------------------------------------------
# The RTSP card
# ---------------------------------------------------------------------------


def test_rtsp_is_a_plain_class_on_the_output_base():
    assert RTSPCard.__bases__ == (OutputField,)
    assert not dataclasses.is_dataclass(RTSPCard)
    assert str(inspect.signature(RTSPCard)) == "(name: 'str', sx: 'Optional[dict]' = None) -> 'None'"
    assert RTSPCard.__doc__ is None
    assert not hasattr(RTSPCard, "parse")
    assert RTSPCard("c").get_supported_events() == []


def test_output_of_a_new_card():
    card = RTSPCard("cam")
    out = card.generate()
    assert list(out) == ["card", "data"] and out["card"] == "RTSPCard"
    assert list(out["data"].items()) == [("name", "cam"), ("src", None), ("sx", {})]
    assert out["data"]["sx"] is card.sx
    assert repr(card) == "RTSPCard(name='cam')"


def test_source_is_set_by_set_output_and_reset_by_clear():
    card = RTSPCard("cam")
    assert card.set_output(STREAM) is None
    assert card.generate()["data"]["src"] == STREAM
    card.set_output("rtsp://127.0.0.1/second")
    assert card.src == "rtsp://127.0.0.1/second"
    assert card.clear() is None
    assert card.src is None and card.generate()["data"]["src"] is None
    assert card.clear() is None and card.src is None


@pytest.mark.parametrize("value", [RTSPCard.Props(src=STREAM), {"src": STREAM}, 42, None])
def test_set_output_stores_the_value_itself(value):
    card = RTSPCard("cam")
    card.set_output(value)
    assert card.generate()["data"]["src"] is value


def test_styles():
    given = {}
    card = RTSPCard("cam", given)
    assert card.sx is given
    given["width"] = "100%"
    assert card.generate()["data"]["sx"] == {"width": "100%"}
    a, b = RTSPCard("a"), RTSPCard("b", sx=None)
    assert a.sx == {} and a.sx is not b.sx


def test_base_constructor_gets_the_name_only(monkeypatch):
    seen = record_init(monkeypatch, OutputField)
    card = RTSPCard(None, {"a": 1})
    assert seen == [((), {"name": None})]
    assert card.name is None and card.sx == {"a": 1}


class Tracked(OutputField):
    """A mixin between the card and its base, as cooperative constructors reach it."""

    def __init__(self, name=None):
        super().__init__(name=name)
        self.tracked = name


def test_base_constructor_is_the_next_in_class_order():
    card = type("Mixed", (RTSPCard, Tracked), {})("cam", {"w": 1})
    assert card.tracked == "cam" and card.name == "cam" and card.sx == {"w": 1} and card.src is None
    assert card.generate() == {"card": "RTSPCard", "data": {"name": "cam", "src": None, "sx": {"w": 1}}}


def test_failing_base_constructor_ends_construction(monkeypatch):
    def failing(self, **kwargs):
        raise ValueError("no name")

    monkeypatch.setattr(OutputField, "__init__", failing)
    with pytest.raises(ValueError, match="no name"):
        RTSPCard("cam")


@pytest.mark.parametrize("call", [lambda: RTSPCard(), lambda: RTSPCard("a", {}, 3), lambda: RTSPCard("a", style={})])
def test_constructor_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_generate_needs_the_attributes():
    card = RTSPCard("cam")
    del card.sx
    with pytest.raises(AttributeError):
        card.generate()


def test_props_record():
    Props = RTSPCard.Props
    assert dataclasses.is_dataclass(Props) and Props.__qualname__ == "RTSPCard.Props"
    assert [(f.name, f.type) for f in dataclasses.fields(Props)] == [("src", str)]
    assert repr(Props("x")) == "RTSPCard.Props(src='x')"
    with pytest.raises(TypeError):
        Props()
    assert pickle.loads(pickle.dumps(Props("x"))) == Props("x")
    import quorvel.fields.common.rtsp as module
    assert not hasattr(module, "Props")


def test_filled_through_containers_on_a_copy():
    card = RTSPCard("cam")
    page = Group(name="page", cards=[BoxCard(card, name="b")])
    filled = page.fill({"cam": STREAM, "b": {}}, generate=False)
    assert filled.get_child_by_name("cam").generate()["data"]["src"] == STREAM
    assert card.src is None
    box = BoxCard(card, name="b")
    assert box.fill({"cam": STREAM})["content"]["data"]["src"] == STREAM
    assert card.src is None
    box.fill({"cam": STREAM}, inplace=True)
    assert card.src == STREAM
    box.clear()
    assert card.src is None


def test_copies_are_deep():
    card = RTSPCard("cam", {"w": 1})
    card.set_output({"src": STREAM})
    twin = copy.deepcopy(card)
    assert type(twin) is RTSPCard and twin.generate() == card.generate()
    assert twin.sx is not card.sx and twin.src is not card.src
    assert card.copy().generate() == card.generate()
