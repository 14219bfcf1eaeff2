"""Methods written in C++ behave like Python functions: binding, signatures, errors."""

import asyncio
import functools
import inspect
import pickle
import typing

import pytest
from dataclasses import dataclass

from quorvel.fields.card import Card, InputCard, qorcompile


@dataclass
class Leaf(Card):
    name: str = "a"


def test_metadata():
    f = Card.fill
    assert f.__name__ == "fill" and f.__qualname__ == "Card.fill" and f.__module__ == "quorvel.fields.card"
    assert isinstance(f.__doc__, str) and f.__doc__
    assert qorcompile.__qualname__ == "qorcompile"
    assert repr(f).startswith("<function Card.fill at ")


def test_binds_like_def():
    leaf = Leaf()
    bound = leaf.children
    assert bound.__self__ is leaf and bound.__func__ is Card.children
    assert Card.children(leaf) == [leaf]
    assert inspect.ismethod(bound)


@pytest.mark.parametrize(
    "func, text",
    [
        (Card.fill, "(self, data: 'Dict[str, Any]', inplace: 'bool' = False, generate: 'bool' = True) -> 'Union[Dict[str, Any], Card]'"),
        (Card.create_event, "(self, event_name: 'str', data: 'Dict[str, Any]' = None) -> 'SocketIOEvent'"),
        (Card.redirect_url, "(to: 'Optional[str]', **query: 'Any') -> 'Optional[str]'"),
        (Card.replaced, "(self, **changes: 'Any') -> 'Card'"),
        (qorcompile, "(card_type: 'Type[TCard]') -> 'Type[TCard]'"),
    ],
)
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_bound_and_classmethod_signatures():
    assert str(inspect.signature(Leaf().get_child_by_name)) == "(name: 'str') -> 'Optional[Card]'"
    assert str(inspect.signature(Card.is_custom_card_type)) == "(card_type: 'Any') -> 'bool'"


def test_type_hints_resolve():
    hints = typing.get_type_hints(Card.fill)
    assert hints["data"] == typing.Dict[str, typing.Any]
    assert hints["return"] == typing.Union[typing.Dict[str, typing.Any], Card]
    assert typing.get_type_hints(InputCard.aparse)["return"] is typing.Any


def test_writable_dict_and_wraps():
    f = Card.clear
    f.__dict__["marker"] = 1
    assert f.marker == 1

    @functools.wraps(Card.get_supported_events)
    def wrapper(self):
        return ["x"]

    assert wrapper.__name__ == "get_supported_events" and wrapper.__wrapped__ is Card.get_supported_events
    del f.__dict__["marker"]


def test_async_methods_are_marked_where_the_host_marks():
    if hasattr(inspect, "markcoroutinefunction"):
        assert inspect.iscoroutinefunction(Card.aparse_all)
        assert inspect.iscoroutinefunction(InputCard.aparse)
    assert not inspect.iscoroutinefunction(Card.parse_all)
    # asyncio's own test recognises them on every host.
    assert asyncio.iscoroutinefunction(Card.aparse_all) and asyncio.iscoroutinefunction(InputCard().aparse)
    assert not asyncio.iscoroutinefunction(Card.parse_all)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.fill(), r"^Card\.fill\(\) missing 1 required positional argument: 'data'$"),
        (lambda c: c.fill({}, True, True, 4), r"^Card\.fill\(\) takes from 2 to 4 positional arguments but 5 were given$"),
        (lambda c: c.fill({}, data={}), r"^Card\.fill\(\) got multiple values for argument 'data'$"),
        (lambda c: c.fill({}, nope=1), r"^Card\.fill\(\) got an unexpected keyword argument 'nope'$"),
        (lambda c: c.generate(1), r"^Card\.generate\(\) takes 1 positional argument but 2 were given$"),
        (lambda c: Card.generate(), r"^Card\.generate\(\) missing 1 required positional argument: 'self'$"),
        (lambda c: c.fill(data=[]), r"^Argument 'data' has incorrect type \(expected dict, got list\)$"),
        (lambda c: c.set_output(None), r"^Argument 'data' has incorrect type \(expected dict, got NoneType\)$"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(Leaf())


def test_dict_subclass_refused():
    class D(dict):
        pass

    with pytest.raises(TypeError, match=r"expected dict, got D\)"):
        Leaf().parse_all(D())


def test_booleans_by_truth_value():
    class Falsy:
        def __bool__(self):
            return False

    leaf = Leaf()
    assert leaf.fill({}, generate=Falsy()) is not leaf
    with pytest.raises(ZeroDivisionError):
        class Broken:
            def __bool__(self):
                raise ZeroDivisionError

        leaf.fill({}, inplace=Broken())


def test_pickle_by_reference():
    assert pickle.loads(pickle.dumps(Card.fill)) is Card.fill


def test_deep_trees_raise_recursion_error_not_crash():
    from quorvel.fields.containers.box import BoxCard

    card = Leaf()
    for _ in range(200000):
        card = BoxCard(card)
    for op in (card.generate, card.children, card.clear, lambda: repr(card), lambda: card.child_loc):
        with pytest.raises(RecursionError):
            op()
    shallow = Leaf()
    for _ in range(100):
        shallow = BoxCard(shallow)
    assert shallow.generate()["card"] == "BoxCard"
