"""The custom and empty cards: plain records on the card base."""

import dataclasses
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.fields.common.custom import CustomCard
from quorvel.fields.common.empty import EmptyCard
from quorvel.fields.containers.box import BoxCard

from cards import Group


@dataclass
class Settings(Card):
    name: Optional[str] = None
    icon_url: str = "a.svg"
    max_items: int = 3


def test_empty_card():
    card = EmptyCard()
    assert card.generate() == {"card": "EmptyCard", "data": {}}
    assert repr(card) == "EmptyCard()" == EmptyCard.__doc__
    assert card == EmptyCard() and dataclasses.fields(EmptyCard) == ()
    assert not hasattr(card, "name")
    # no name: never reached by name, even inside a container that lists it
    group = Group("g", [card])
    assert group.child_loc == {"g": group}
    assert card.children() == [card] and card.clear() is None


def test_custom_card_carries_plain_fields():
    inner = Settings(name="inner")
    card = CustomCard("c", inner)
    out = card.generate()
    assert out == {"card": "CustomCard", "data": {"name": "c", "fields": {"name": "inner", "iconUrl": "a.svg", "maxItems": 3}}}
    assert list(out["data"]) == ["name", "fields"]
    assert out["data"]["fields"] is not inner
    assert CustomCard("e", EmptyCard()).generate() == {"card": "CustomCard", "data": {"name": "e", "fields": {}}}
    assert [f.name for f in dataclasses.fields(CustomCard)] == ["name", "fields"]
    assert CustomCard.__doc__ == "CustomCard(name: str, fields: quorvel.fields.card.Card)"


def test_custom_card_hides_the_card_it_carries():
    inner = Settings(name="inner")
    tree = BoxCard(CustomCard("c", inner), name="root")
    assert tree.get_child_by_name("inner") is None
    assert tree.get_child_by_name("c").fields is inner
    tree.fill({"c": {"fields": EmptyCard()}}, inplace=True, generate=False)
    assert tree.child.fields == EmptyCard()


@pytest.mark.parametrize("args", [("only-name",), ()])
def test_custom_card_needs_both_fields(args):
    with pytest.raises(TypeError, match="missing"):
        CustomCard(*args)


def test_plain_subclasses_report_the_record_name():
    class Quiet(EmptyCard):
        pass

    class Named(CustomCard):
        pass

    assert Quiet().generate()["card"] == "EmptyCard"
    assert Named("n", EmptyCard()).generate()["card"] == "CustomCard"
