"""Asynchronous operations written in C++ are real coroutines."""

import asyncio
import collections.abc
import inspect
from dataclasses import dataclass, field
from typing import List

import pytest

from quorvel.fields.card import InputCard

from cards import Group


@dataclass
class Sleeper(InputCard):
    name: str = "s"
    delay: float = 0.0
    log: List[str] = field(default_factory=list)

    async def aparse(self, data):
        self.log.append("start")
        try:
            await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            self.log.append("cancelled")
            raise
        if data == "boom":
            raise KeyError("boom")
        return data



def test_is_a_coroutine():
    coro = InputCard.aparse(Sleeper(), 1)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert coro.__qualname__ == "InputCard.aparse"
    assert coro.__await__() is coro
    coro.close()


def test_send_protocol_and_stop_iteration_value():
    coro = InputCard.aparse(Sleeper(), (1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_send_non_none_first():
    coro = InputCard.aparse(Sleeper(), 1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


def test_run_create_task_gather():
    async def main():
        g = Group(cards=[Sleeper(name="a", delay=0.01), Sleeper(name="b")])
        t = asyncio.create_task(g.aparse_all({"a": 1, "b": 2}))
        r1, r2 = await asyncio.gather(t, g.aparse_all({"b": 3}))
        return r1, r2

    assert asyncio.run(main()) == ({"a": 1, "b": 2}, {"b": 3})
    assert asyncio.run(Group(cards=[Sleeper()]).aparse_all({"s": 5})) == {"s": 5}


def test_errors_pass_through():
    g = Group(cards=[Sleeper()])
    with pytest.raises(KeyError, match="boom"):
        asyncio.run(g.aparse_all({"s": "boom"}))


def test_cancellation_reaches_the_awaited_operation():
    s = Sleeper(delay=10)

    async def main():
        t = asyncio.create_task(Group(cards=[s]).aparse_all({"s": 1}))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        return t.cancelled()

    assert asyncio.run(main()) is True
    assert s.log == ["start", "cancelled"]


def test_timeout_cancels():
    async def main():
        await asyncio.wait_for(Group(cards=[Sleeper(delay=10)]).aparse_all({"s": 1}), 0.01)

    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(main())


def test_throw_into_suspended_coroutine():
    s = Sleeper(delay=10)

    async def main():
        coro = Group(cards=[s]).aparse_all({"s": 1})
        fut = coro.send(None)  # suspended inside the sleep
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(ValueError, match="thrown"):
            coro.throw(ValueError("thrown"))
        fut.cancel()

    asyncio.run(main())


def test_close_suspended_coroutine():
    s = Sleeper(delay=10)

    async def main():
        coro = Group(cards=[s]).aparse_all({"s": 1})
        fut = coro.send(None)
        coro.close()
        assert s.log == ["start"]
        fut.cancel()
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

    asyncio.run(main())


def test_await_from_python_coroutine_and_inspect():
    async def outer():
        return await InputCard.aparse(Sleeper(), "v")

    assert asyncio.run(outer()) == "v"
    coro = InputCard.aparse(Sleeper(), 1)
    assert not inspect.isawaitable(1) and inspect.isawaitable(coro)
    coro.close()


def test_what_await_gives_is_an_iterator():
    """An awaitable handing on a coroutine's __await__ works where asyncio drives it with yield from."""

    class Pending:
        def __init__(self, coro):
            self.coro = coro

        def __await__(self):
            return (yield from self.coro.__await__())

    coro = InputCard.aparse(Sleeper(), 1)
    assert iter(coro.__await__()) is coro
    coro.close()

    async def main():
        slow = Pending(InputCard.aparse(Sleeper(delay=0.01), "slow"))
        return await asyncio.gather(slow, Pending(InputCard.aparse(Sleeper(), "now")))

    assert asyncio.run(main()) == ["slow", "now"]


def test_dropped_before_it_ran_warns():
    import gc

    with pytest.warns(RuntimeWarning, match="coroutine 'InputCard.aparse' was never awaited"):
        InputCard.aparse(Sleeper(), 1)
        gc.collect()


def _driven(coro):
    """Runs a coroutine that awaits nothing pending to its end."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


async def _python_aparse(data):
    await asyncio.sleep(0)
    return data


def _outcome(step):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", step())
        except BaseException as e:  # the same error is part of the same behaviour
            result = ("error", type(e), str(e), type(e.__cause__))
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


@pytest.mark.parametrize(
    "scenario",
    [
        lambda c: [_outcome(lambda: _driven(c)), _outcome(lambda: c.throw(KeyError("late"))), _outcome(c.close)],
        lambda c: [_outcome(lambda: c.throw(StopIteration)), _outcome(lambda: c.send(None))],
        lambda c: [_outcome(lambda: c.throw(KeyError, "v")), _outcome(lambda: c.send(None))],
        lambda c: [_outcome(lambda: c.throw(KeyError("k"), 1)), _outcome(lambda: _driven(c))],
        lambda c: [_outcome(lambda: c.throw(KeyError, None, None, None)), _outcome(lambda: _driven(c))],
        lambda c: [_outcome(lambda: c.throw()), _outcome(lambda: c.throw(KeyError, None, 5)), _outcome(c.close)],
    ],
    ids=["throw after the end", "StopIteration before start", "throw(type, value)", "instance with a value",
         "four arguments", "no argument, not a traceback"],
)
def test_throw_and_close_as_a_python_coroutine(scenario):
    ours = scenario(InputCard.aparse(Sleeper(), 1))
    theirs = scenario(_python_aparse(1))
    assert ours == theirs
