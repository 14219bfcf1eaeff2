"""The fast serialiser gives exactly what dataclasses-json's own to_dict gives."""

import collections
import datetime
import decimal
import enum
import fractions
import uuid
from dataclasses import dataclass, field
from typing import Any, List, Optional

import pytest
from dataclasses_json import LetterCase, config, dataclass_json
from dataclasses_json.core import _asdict

from quorvel.fields.card import Card


class Mood(enum.Enum):
    HAPPY = 1


class Flags(enum.IntFlag):
    A = 1
    B = 2


@dataclass
class Plain:
    some_value: int = 1
    inner: Optional["Plain"] = None


@dataclass_json(letter_case=LetterCase.KEBAB)
@dataclass
class Kebab:
    long_name: str = "k"


@dataclass
class Renamed:
    field_one: int = field(default=1, metadata=config(field_name="FIRST"))


@dataclass
class Encoded:
    when: datetime.date = field(default=datetime.date(2020, 1, 2), metadata=config(encoder=lambda d: d.isoformat()))


@dataclass
class Excluded:
    keep: int = 1
    drop: Optional[int] = field(default=None, metadata=config(exclude=lambda v: v is None))


@dataclass
class AnyCard(Card):
    some_value: Any = None
    other_value: Any = None


@dataclass
class PyCardSub(AnyCard):
    added_field: List[int] = field(default_factory=lambda: [1, 2])


Point = collections.namedtuple("Point", "x y")

VALUES = [
    None, True, 3, 2.5, "text", b"bytes",
    Mood.HAPPY, Flags.A | Flags.B,
    datetime.datetime(2024, 5, 6, 7, 8, 9), datetime.date(2024, 1, 1), datetime.timedelta(seconds=3),
    uuid.UUID("12345678123456781234567812345678"), decimal.Decimal("1.10"),
    [1, [2, (3, {4})]], (1, 2), {1, 2}, frozenset({3}), range(3), collections.deque([1, 2]),
    Point(1, 2), bytearray(b"ab"),
    {"a_b": 1, 2: [Plain()]}, collections.OrderedDict(x_y=1), collections.defaultdict(list, k=[1]),
    Plain(2, Plain(3)), [Plain(), {"k": Plain()}], (Plain(),),
    Kebab(), Renamed(), Encoded(), Excluded(), Excluded(drop=3),
    AnyCard(some_value=AnyCard(some_value=[Mood.HAPPY])), PyCardSub(),
    {"nested_card": AnyCard(other_value={"deep_key": (PyCardSub(),)})},
    Plain, "ünïcode", 10**30,
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_same_as_library(value):
    card = AnyCard(some_value=value, other_value=[value])
    expected = _asdict(card)
    got = card.generate()["data"]
    assert got == expected
    assert type(got["someValue"]) is type(expected["someValue"])
    assert card.to_dict() == expected


@pytest.mark.parametrize("card", [PyCardSub(some_value=Plain()), AnyCard(some_value=Kebab())])
def test_records_same_as_library(card):
    assert card.generate() == {"card": type(card).__name__, "data": _asdict(card)}


def test_subclass_never_sees_parent_table():
    parent = AnyCard(some_value=1)
    assert parent.generate()["data"] == {"someValue": 1, "otherValue": None}
    assert PyCardSub().generate()["data"] == {"someValue": None, "otherValue": None, "addedField": [1, 2]}
    assert parent.generate()["data"] == {"someValue": 1, "otherValue": None}


def test_card_with_custom_config_goes_through_library():
    @dataclass_json(letter_case=LetterCase.PASCAL)
    @dataclass
    class Pascal(Card):
        some_value: int = 1
        hidden: Optional[int] = field(default=None, metadata=config(exclude=lambda v: v is None))

    assert Pascal().generate() == {"card": "Pascal", "data": {"SomeValue": 1}}


def test_global_encoder_is_honoured():
    from dataclasses_json import cfg

    class Money:
        def __init__(self, cents):
            self.cents = cents

    cfg.global_config.encoders[Money] = lambda m: m.cents / 100
    try:
        card = AnyCard(some_value=Money(250))
        assert card.generate()["data"] == _asdict(card) == {"someValue": 2.5, "otherValue": None}
    finally:
        del cfg.global_config.encoders[Money]


def test_deep_copies_are_distinct():
    when = datetime.datetime(2020, 1, 1)
    out = AnyCard(some_value=when).generate()["data"]["someValue"]
    assert out == when and out is not when


def test_classes_declared_and_freed_in_a_loop():
    import gc

    for i in range(30):
        @dataclass
        class Temp(Card):
            n: int = i

        assert Temp().generate() == {"card": "Temp", "data": {"n": i}}
        del Temp
        gc.collect()


class OwnCopy(enum.Enum):
    A = 1

    def __deepcopy__(self, memo):
        return "own copy"


class SubDecimal(decimal.Decimal):
    pass


@pytest.mark.parametrize("value", [
    Mood.HAPPY, Flags.A | Flags.B, OwnCopy.A, decimal.Decimal("1.5"), SubDecimal("2"), fractions.Fraction(1, 3),
    b"raw", 1 + 2j, uuid.UUID(int=5), range(3), bytearray(b"ab"),
    datetime.date(2020, 1, 2), datetime.datetime(2020, 1, 2, 3, 4, 5, 6, fold=1), datetime.time(1, 2, 3, 4),
    datetime.timedelta(days=1, seconds=2, microseconds=3),
    datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "X")),
])
def test_values_copied_as_the_library_copies_them(value):
    @dataclass
    class Holder(Card):
        value: Any = None

    ours, theirs = Holder(value).generate()["data"]["value"], _asdict(Holder(value))["value"]
    assert ours == theirs and type(ours) is type(theirs)
    assert (ours is value) == (theirs is value)
    assert getattr(ours, "fold", None) == getattr(theirs, "fold", None)
    assert getattr(ours, "tzinfo", None) == getattr(theirs, "tzinfo", None)
