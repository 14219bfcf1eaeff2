"""Regression tests: card methods, annotations, serialiser tables and the coroutine bridge."""

import asyncio
import dataclasses
import gc
import inspect
import subprocess
import sys
import textwrap
import types
import typing
import weakref
from dataclasses import dataclass, field
from typing import Any, Optional

import pytest
from dataclasses_json import CatchAll, LetterCase, Undefined, dataclass_json

from quorvel.fields.card import Card, InputCard


@dataclass
class Named(Card):
    name: Optional[str] = "n"
    some_value: Any = None


@dataclass
class Listing(Card):
    """Lists the cards it holds for lookup."""

    held: Any = ()
    name: Optional[str] = None

    def children(self):
        out = [self]
        for card in self.held:
            out += card.children()
        return out


@dataclass
class Slow(InputCard):
    name: str = "s"

    async def aparse(self, data):
        await asyncio.sleep(10)
        return data


# --- direct calls of a child's generate -------------------------------------------


# A card class whose `generate` is one of the system's C++ methods that takes more
# than `self` must fail like Python does when a container generates it, not crash.
def test_container_generates_child_whose_generate_needs_arguments():
    pytest.importorskip("quorvel.fields.containers.box")
    code = textwrap.dedent(
        """
        from dataclasses import dataclass
        from quorvel.fields.card import Card
        from quorvel.fields.containers.box import BoxCard

        @dataclass
        class Odd(Card):
            name: str = "x"
            use_mitt_support: bool = True
            generate = Card.create_event

        for make in (lambda: BoxCard(child=Odd()).generate(), lambda: Odd().diff(Odd())):
            try:
                make()
            except TypeError as e:
                print("TypeError:", e)
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("missing 1 required positional argument: 'event_name'") == 2


# --- annotations ------------------------------------------------------------------


# Every annotation of a card method resolves with typing.get_type_hints.
def test_diff_annotations_resolve():
    hints = typing.get_type_hints(Card.diff)
    assert "return" in hints


def _box_card():
    return pytest.importorskip("quorvel.fields.containers.box").BoxCard


# A card subclass with a dataclasses-json catch-all field lives in a module that does
# not import the names of the base's annotations; dataclasses-json resolves the class's
# hints against that module's globals.
@pytest.mark.parametrize(
    "base",
    [
        pytest.param(lambda: Card, id="Card"),
        pytest.param(_box_card, id="BoxCard"),
    ],
)
def test_catch_all_subclass_of_a_card(base):
    namespace = {
        "__module__": "card_review_user_module",
        "__annotations__": {"extra_value": int, "rest": CatchAll},
        "extra_value": 1,
        "rest": field(default_factory=dict),
    }
    user_module = types.ModuleType("card_review_user_module")
    sys.modules[user_module.__name__] = user_module
    try:
        cls = dataclass_json(undefined=Undefined.INCLUDE)(dataclass(type("WithRest", (base(),), namespace)))
        kwargs = {"child": Named()} if "child" in {f.name for f in dataclasses.fields(cls)} else {}
        card = cls(**kwargs)
        assert card.rest == {}
    finally:
        del sys.modules[user_module.__name__]


# --- the serialiser's per-class tables ---------------------------------------------


def _made_a_record_later():
    class Later:
        def __init__(self):
            self.some_x = 1

    holder = Named(some_value=Later())
    holder.generate()
    Later.__annotations__ = {"some_x": int}
    dataclass(init=False)(Later)
    return holder


def _letter_case_added_later():
    @dataclass
    class Inner:
        a_b: int = 1

    holder = Named(some_value=Inner())
    holder.generate()
    dataclass_json(letter_case=LetterCase.CAMEL)(Inner)
    return holder


def _subtype_made_a_record_later():
    class Sub(Named):
        pass

    card = Sub()
    card.generate()
    dataclass(Sub)
    return card


# A class changed after the serialiser first saw it is written as it is now, the same
# as dataclasses-json writes it.
@pytest.mark.parametrize("make", [_made_a_record_later, _letter_case_added_later, _subtype_made_a_record_later])
def test_output_follows_a_class_changed_after_first_use(make):
    card = make()
    record = next(c for c in type(card).__mro__ if "__dataclass_fields__" in vars(c))
    assert card.generate() == {"card": record.__name__, "data": card.to_dict()}


# --- the coroutine bridge ----------------------------------------------------------


@types.coroutine
def _generator_based(value):
    yield
    return value


@dataclass
class GeneratorParsed(InputCard):
    name: str = "g"

    def aparse(self, data):
        return _generator_based(("gen", data))


# A generator-based coroutine (types.coroutine) is awaitable in Python and must be
# awaitable from the C++ side as well.
def test_aparse_all_awaits_generator_based_coroutine():
    async def main():
        return await Listing([GeneratorParsed()]).aparse_all({"g": 1})

    assert asyncio.run(main()) == {"g": ("gen", 1)}


# inspect.getcoroutinestate reads cr_suspended (Python 3.11 and later).
def test_coroutine_state_can_be_inspected():
    # No Python frame stands behind the coroutine (cr_frame is None, as for other
    # compiled coroutines), so a created one reads as closed; a suspended one reads so.
    async def main():
        s = Slow()
        coro = Listing(held=(s,)).aparse_all({"s": 1})
        fut = coro.send(None)
        assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
        coro.close()
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
        fut.cancel()

    asyncio.run(main())


# A card that holds its own pending coroutine forms a cycle through the coroutine's
# frame; the cycle collector must be able to free it.
def test_cycle_through_a_pending_coroutine_is_collected():
    @dataclass
    class Holder(Card):
        pending: Any = None

    card = Holder()
    card.pending = card.aparse_all({})
    ref = weakref.ref(card)
    del card
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        gc.collect()
    assert ref() is None


# --- argument handling ------------------------------------------------------------


class _FailingTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


# fill takes the truth values of inplace and generate before it checks data.
def test_fill_takes_truth_values_before_checking_data():
    with pytest.raises(ZeroDivisionError):
        Named().fill([], _FailingTruth())
