"""The card output dictionary, the type-name rule and the base operations."""

import copy
import dataclasses
import enum
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import pytest

from quorvel.fields.card import (
    BASE_OPENAI_MODEL,
    NOT_AGENTIC_FIELDS,
    Card,
    CardCompilation,
    InputCard,
    TCard,
)


@dataclass
class Chart(Card):
    name: Optional[str] = "a"
    row_urls: Optional[List[str]] = None


class PlainChart(Chart):
    """Adds behaviour only: reports its parent's name."""


@dataclass
class RecordChart(Chart):
    extra: int = 0


@dataclass
class Holder(Card):
    child: Card = field(default_factory=Chart)
    many: Tuple[Card, ...] = ()
    by_key: Dict[str, Card] = field(default_factory=dict)


def test_module_contents():
    assert BASE_OPENAI_MODEL == "gpt-5-codex"
    assert NOT_AGENTIC_FIELDS == [
        "pathname", "kwargs", "deps_names", "use_centrifuge_support",
        "use_socketio_support", "use_mitt_support", "centrifuge_channel",
    ]
    assert TCard.__name__ == "TCard" and TCard.__bound__.__forward_arg__ == "Card"
    assert [f.name for f in dataclasses.fields(CardCompilation)] == ["name", "content"]
    assert Card.compiled is None
    from adaptix import Retort
    assert isinstance(Card.retort, Retort)
    from dataclasses_json import DataClassJsonMixin
    from dataclasses_jsonschema import JsonSchemaMixin
    assert Card.__bases__ == (DataClassJsonMixin, JsonSchemaMixin)
    assert InputCard.__bases__ == (Card,)
    assert not dataclasses.is_dataclass(Card) and not dataclasses.is_dataclass(InputCard)
    assert Card.__doc__ is None and InputCard.__doc__ is None
    import quorvel.fields.card as mod
    assert Card.__module__ == InputCard.__module__ == mod.__name__ == "quorvel.fields.card"


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_agents_sdk_and_adaptix_load_on_first_use():
    assert run_python("""
        import sys
        import quorvel.fields.card as mod
        print("agents" in sys.modules, "adaptix" in sys.modules)
        retort = mod.Card.retort
        import adaptix
        print(isinstance(retort, adaptix.Retort), mod.Card.retort is retort, mod.InputCard().retort is retort)
        from quorvel.fields.card import Agent, ModelSettings
        import agents
        print(Agent is agents.Agent, ModelSettings is agents.ModelSettings, mod.Retort is adaptix.Retort)
        try:
            mod.Missing
        except AttributeError as e:
            print(e.args[0] == "module 'quorvel.fields.card' has no attribute 'Missing'")
    """) == ["False", "False"] + ["True"] * 7


@pytest.mark.parametrize("library", ["agents", "adaptix"])
def test_missing_library_fails_the_import(library):
    assert run_python(f"""
        import sys
        sys.modules[{library!r}] = None
        try:
            import quorvel.fields.card
        except ImportError as e:
            missing = e if isinstance(e, ModuleNotFoundError) else e.__cause__
            print(missing.name, missing.args[0] == "No module named {library!r}")
    """) == [library, "True"]


def test_base_output():
    out = Chart().generate()
    assert out == {"card": "Chart", "data": {"name": "a", "rowUrls": None}}
    assert list(out) == ["card", "data"] and list(out["data"]) == ["name", "rowUrls"]


@pytest.mark.parametrize("cls, expected", [(Chart, "Chart"), (PlainChart, "Chart"), (RecordChart, "RecordChart")])
def test_type_name_is_nearest_record(cls, expected):
    assert cls().generate()["card"] == expected


def test_type_name_of_local_class_is_plain():
    @dataclass
    class Local(Card):
        name: str = "x"

    assert Local().generate() == {"card": "Local", "data": {"name": "x"}}


def test_nested_cards_are_field_dictionaries():
    h = Holder(child=Chart(name="c"), many=(Chart(name="t1"), Chart(name="t2")), by_key={"k": Chart(name="m")})
    data = h.generate()["data"]
    assert data["child"] == {"name": "c", "rowUrls": None}
    assert data["many"] == [{"name": "t1", "rowUrls": None}, {"name": "t2", "rowUrls": None}]
    assert data["byKey"] == {"k": {"name": "m", "rowUrls": None}}


class NotARecord(Card):
    """A subclass someone forgot to make a dataclass."""


@pytest.mark.parametrize("card", [Card(), InputCard(), NotARecord()])
def test_generate_without_record_names_the_class(card):
    with pytest.raises(TypeError, match=rf"^{type(card).__qualname__} declares no card record: is it a @dataclass\?$"):
        card.generate()


def test_a_card_without_record_fails_the_iteration_around_it():
    # A StopIteration from generate() would end the map early and lose the cards after it.
    cards = [Chart(name="a"), NotARecord(), Chart(name="b")]
    with pytest.raises(TypeError, match="NotARecord declares no card record"):
        list(map(lambda c: c.generate(), cards))
    with pytest.raises(TypeError, match="NotARecord declares no card record"):
        [c.generate() for c in cards]


def test_outputs_are_new_and_share_nothing():
    c = Chart(row_urls=["u"])
    a, b = c.generate(), c.generate()
    assert a == b and a is not b
    a["data"]["rowUrls"].append("v")
    assert c.row_urls == ["u"] and b["data"]["rowUrls"] == ["u"]


def test_children_and_events_lists_are_new():
    c = Chart()
    kids = c.children()
    assert kids == [c]
    kids.append(1)
    assert c.children() == [c]
    ev = c.get_supported_events()
    ev.append("x")
    assert c.get_supported_events() == []
    assert c.clear() is None


@pytest.mark.parametrize(
    "value, expected",
    [
        (Card, False),
        (InputCard, False),
        (Chart, False),
        (dict, False),
        (Chart(), False),
        (None, False),
        (PlainChart, True),
        (RecordChart, True),
    ],
)
def test_is_custom_card_type(value, expected):
    assert Card.is_custom_card_type(value) is expected
    assert Chart().is_custom_card_type(value) is expected


def test_to_dict_and_from_dict_round_trip():
    c = Chart(name="z", row_urls=["a"])
    assert Chart.from_dict(c.to_dict()) == c


def test_json_schema_of_a_card():
    schema = Chart.json_schema(embeddable=False)
    assert set(schema["properties"]) >= {"name"}


def test_surplus_arguments_are_refused():
    with pytest.raises(TypeError, match=r"Card.children\(\) takes 1 positional argument but 2 were given"):
        Chart().children(1)
    with pytest.raises(TypeError, match=r"Card.generate\(\) got an unexpected keyword argument 'x'"):
        Chart().generate(x=1)


def test_subclass_generate_override_wins_and_super_works():
    @dataclass
    class Tagged(Chart):
        def generate(self):
            out = super().generate()
            out["tag"] = True
            return out

    assert Tagged().generate() == {"card": "Tagged", "data": {"name": "a", "rowUrls": None}, "tag": True}


def test_custom_to_dict_is_called():
    @dataclass
    class Own(Chart):
        def to_dict(self, encode_json=False):
            return {"own": 1}

    assert Own().generate() == {"card": "Own", "data": {"own": 1}}


def test_deep_and_cyclic_values_raise_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Chart(row_urls=loop).generate()
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        Chart(row_urls=deep).generate()


def test_value_that_cannot_be_copied_fails_like_to_dict():
    gen = (i for i in range(3))
    with pytest.raises(TypeError):
        Chart(row_urls=gen).to_dict()
    with pytest.raises(TypeError):
        Chart(row_urls=gen).generate()


class Color(enum.Enum):
    RED = "red"


def test_enum_member_kept_and_copy_module_works():
    out = Chart(name=Color.RED).generate()
    assert out["data"]["name"] is Color.RED
    c = Chart(row_urls=["x"])
    assert copy.deepcopy(c) == c


def test_containers_call_the_generate_python_would_call():
    from quorvel.fields.containers.box import BoxCard

    class Overridden(Chart):
        def generate(self):
            return {"card": "Own"}

    plain, own, patched = Chart(), Overridden(), Chart()
    patched.generate = lambda: {"card": "Patched"}
    assert BoxCard(plain).generate()["content"] == plain.generate()
    assert BoxCard(own).generate()["content"] == {"card": "Own"}
    assert BoxCard(patched).generate()["content"] == {"card": "Patched"}
