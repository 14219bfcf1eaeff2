import asyncio
import copy
import gc
import inspect
import pickle
import socket
import types
import warnings
import weakref

import aiohttp
import pytest

from quorvel.hub.centrifuge_helpers import lazy_http
from quorvel.hub.centrifuge_helpers.lazy_http import LazyClientSession, LazyPostWrapper, LazyRequestWrapper

from support.loopback import REQUESTS


@pytest.fixture
def requests(echo_server):
    echo_server.app[REQUESTS].clear()
    return echo_server.app[REQUESTS]


@pytest.fixture
def counted_sessions(monkeypatch):
    """Real sessions made by the lazy ones, counted (the module looks aiohttp up on each use)."""
    made = []

    def counting(**kw):
        made.append(kw)
        return aiohttp.ClientSession(**kw)

    monkeypatch.setitem(lazy_http.__dict__, "aiohttp", types.SimpleNamespace(ClientSession=counting))
    return made


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- construction, headers, the front object -------------------------------------


def test_front_object_before_any_loop():
    s = LazyClientSession()
    assert isinstance(s, aiohttp.ClientSession)
    assert s._session is None and s.headers == {}
    w = s.post("http://127.0.0.1:1/x", json={"a": 1})
    assert isinstance(w, LazyPostWrapper)
    assert (w.session, w.args, w.kwargs, w.context) == (s, ("http://127.0.0.1:1/x",), {"json": {"a": 1}}, None)
    assert s._session is None
    assert s.headers is s.headers
    with pytest.raises(AttributeError):
        s.headers = {}
    with pytest.raises(TypeError):
        LazyClientSession(headers={"a": "b"})
    with pytest.raises(TypeError, match="multiple values for argument 'session'"):
        s.post("http://127.0.0.1:1/x", session=1)
    assert LazyClientSession.__doc__ == "Wrapper for aiohttp.ClientSession with lazy initialization."
    assert LazyClientSession.ensure_session.__doc__ == "Ensure the session is initialized before use."


def test_operations_are_coroutine_functions_and_real_coroutines(echo_server):
    s = LazyClientSession()
    for op in (s.ensure_session, s.close, s.__aenter__, s.__aexit__, s.anything, s._private):
        assert asyncio.iscoroutinefunction(op)
    if hasattr(inspect, "markcoroutinefunction"):
        assert inspect.iscoroutinefunction(s.ensure_session)
    assert not asyncio.iscoroutinefunction(s.post)

    async def main():
        first = await asyncio.create_task(s.ensure_session())
        results = await asyncio.gather(s.ensure_session(), s.ensure_session())
        assert results == [first, first]
        await s.close()

    asyncio.run(main())
    assert asyncio.run(LazyClientSession().close()) is None


def test_prepared_headers_reach_the_server_and_later_changes_wait_for_the_next_session(echo_server, requests):
    s = LazyClientSession()
    s.headers["X-Token"] = "one"

    async def main():
        async with s.post(echo_server.url + "/echo", data="hi") as r:
            assert r.status == 200
            first = await r.json()
        s.headers["X-Token"] = "two"  # the open session keeps what it was given
        async with s.post(echo_server.url + "/echo") as r:
            second = await r.json()
        await s.close()
        async with s.post(echo_server.url + "/echo") as r:
            third = await r.json()
        await s.close()
        return first, second, third

    first, second, third = asyncio.run(main())
    assert first["method"] == "POST" and first["body"] == "hi" and first["headers"]["X-Token"] == "one"
    assert second["headers"]["X-Token"] == "one"
    assert third["headers"]["X-Token"] == "two"
    assert s._session is None


def test_concurrent_first_uses_share_one_session(echo_server, counted_sessions):
    s = LazyClientSession()

    async def post(i):
        async with s.post(echo_server.url + "/echo", data=str(i)) as r:
            return (await r.json())["body"]

    async def main():
        bodies = await asyncio.gather(*(post(i) for i in range(20)))
        await s.close()
        return bodies

    assert asyncio.run(main()) == [str(i) for i in range(20)]
    assert len(counted_sessions) == 1
    assert set(counted_sessions[0]) == {"loop"}


def test_without_a_running_loop_nothing_is_created():
    s = LazyClientSession()
    coro = s.ensure_session()
    with pytest.raises(RuntimeError, match="no running event loop"):
        coro.send(None)
    assert s._session is None


def test_a_failed_session_creation_leaves_none(monkeypatch):
    def refuse(**kw):
        raise OSError("no sockets today")

    monkeypatch.setitem(lazy_http.__dict__, "aiohttp", types.SimpleNamespace(ClientSession=refuse))
    s = LazyClientSession()
    with pytest.raises(OSError, match="no sockets today"):
        asyncio.run(s.ensure_session())
    assert s._session is None


def test_a_session_left_open_by_an_ended_loop_is_replaced(echo_server, requests, counted_sessions):
    """Each asyncio.run gets a working session, even when an earlier loop ended without close."""
    s = LazyClientSession()

    async def post(text, close=False):
        async with s.post(echo_server.url + "/echo", data=text) as r:
            body, real = (await r.json())["body"], s._session
        if close:
            await s.close()
        return body, real

    async def close():
        await s.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the sessions left open report themselves
        assert asyncio.run(post("one"))[0] == "one"
        body, real = asyncio.run(post("two", close=True))
        assert body == "two" and real.closed and s._session is None
        body, real = asyncio.run(post("three"))
        asyncio.run(close())  # a later loop than the session's can still close it
        assert s._session is None and real.closed
        del real
        gc.collect()
    assert len(counted_sessions) == 3 and [r["body"] for r in requests] == ["one", "two", "three"]


def test_concurrent_closes_keep_a_session_opened_meanwhile():
    async def main():
        s = LazyClientSession()
        real = await s.ensure_session()
        gate, original = asyncio.Event(), real.close

        async def slow_first_close():  # the first close waits; the second runs straight through
            if not gate.is_set():
                gate.set()
                await asyncio.sleep(0.01)
            await original()

        real.__dict__["close"] = slow_first_close
        first = asyncio.create_task(s.close())
        await gate.wait()
        await s.close()
        assert s._session is None and real.closed
        opened = await s.ensure_session()
        await first
        assert s._session is opened and not opened.closed
        await s.close()
        assert opened.closed

    asyncio.run(main())


def test_async_with_binds_the_front_and_closes_even_on_error(echo_server):
    async def main():
        outer = LazyClientSession()
        with pytest.raises(KeyError):
            async with outer as s:
                assert s is outer and isinstance(s._session, aiohttp.ClientSession)
                real = s._session
                raise KeyError("inside")
        assert outer._session is None and real.closed

    asyncio.run(main())


def test_closing_the_real_session_fails_keeps_it(echo_server):
    class Stubborn(Exception):
        pass

    async def main():
        s = LazyClientSession()
        real = await s.ensure_session()
        original = real.close

        async def fail():
            raise Stubborn()

        real.close = fail
        with pytest.raises(Stubborn):
            await s.close()
        assert s._session is real
        real.close = original
        await s.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # aiohttp warns on custom attributes in debug mode
        asyncio.run(main())


# --- post wrappers ------------------------------------------------------------------


def test_entering_one_wrapper_twice_sends_two_requests(echo_server, requests):
    async def main():
        async with LazyClientSession() as s:
            w = s.post(echo_server.url + "/echo", data="same")
            for _ in range(2):
                async with w as r:
                    assert (await r.json())["body"] == "same"
                    contexts.append(w.context)

    contexts = []
    asyncio.run(main())
    assert [r["body"] for r in requests] == ["same", "same"]
    assert contexts[0] is not contexts[1]


def test_awaiting_the_post_wrapper_is_refused():
    async def main():
        await LazyClientSession().post("http://127.0.0.1:1/")

    with pytest.raises(TypeError):
        asyncio.run(main())


def test_the_block_error_is_never_suppressed(echo_server):
    async def main():
        async with LazyClientSession() as s:
            with pytest.raises(ZeroDivisionError):
                async with s.post(echo_server.url + "/echo") as r:
                    response = r
                    1 / 0
            assert response.closed

    asyncio.run(main())


def test_overlapping_entries_each_release_their_own_response(echo_server):
    async def main():
        async with LazyClientSession() as s:
            w = s.get(echo_server.url + "/hold")  # responses stay open until released
            # Nested in one task.
            async with w as outer:
                async with w as inner:
                    pass
                assert inner.closed and not outer.closed
                assert await outer.content.readexactly(5) == b"start"
            assert outer.closed

            # Across tasks, leaving in the order they entered.
            entered = [asyncio.Event(), asyncio.Event()]
            left = asyncio.Event()
            responses = []

            async def first():
                async with w as r:
                    responses.append(r)
                    entered[0].set()
                    await entered[1].wait()
                left.set()

            async def second():
                await entered[0].wait()
                async with w as r:
                    responses.append(r)
                    entered[1].set()
                    await left.wait()
                    assert responses[0].closed and not r.closed
                    assert await r.content.readexactly(5) == b"start"

            await asyncio.gather(first(), second())
            assert [r.closed for r in responses] == [True, True]
            assert w._entered == []

    asyncio.run(main())


def test_a_failed_entry_is_forgotten_and_its_error_propagates():
    async def main():
        async with LazyClientSession() as s:
            w = s.post(f"http://127.0.0.1:{free_port()}/nothing-listens")
            with pytest.raises(aiohttp.ClientConnectionError):
                async with w:
                    pass
            assert w._entered == [] and w.context is not None

    asyncio.run(main())


def test_cancelled_entry_leaves_nothing_open(echo_server):
    async def main():
        async with LazyClientSession() as s:
            w = s.post(echo_server.url + "/echo")
            task = asyncio.create_task(w.__aenter__())
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert w._entered == []

    asyncio.run(main())


def test_an_overridden_ensure_session_is_used(echo_server, requests):
    calls = []

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # aiohttp's notice on deriving from its session

        class Traced(LazyClientSession):
            async def ensure_session(self):
                calls.append("ensure")
                return await super().ensure_session()

        class Pooled(LazyClientSession):
            """Hands out a session it keeps elsewhere."""

            async def ensure_session(self):
                return self.__dict__.setdefault("pool", aiohttp.ClientSession())

    async def main():
        s = Traced()
        with pytest.raises(aiohttp.ClientConnectionError):
            async with s.post(f"http://127.0.0.1:{free_port()}/"):
                pass
        await s.close()

        p = Pooled()
        async with p.post(echo_server.url + "/echo", data="entered") as r:
            assert (await r.json())["body"] == "entered"
        r = await p.put(echo_server.url + "/echo", data="awaited")
        assert (await r.json())["body"] == "awaited"
        r.release()
        assert p._session is None  # both went through the session the override gave
        await p.pool.close()

    asyncio.run(main())
    assert calls == ["ensure"]
    assert [r["body"] for r in requests] == ["entered", "awaited"]


# --- names handed on to the real session -----------------------------------------


def test_missing_names_become_coroutine_functions_that_fail_when_awaited():
    s = LazyClientSession()
    assert hasattr(s, "misspelt") and hasattr(s, "_underscored")
    wrapper = s.misspelt
    assert wrapper.__name__ == "wrapper" and s.misspelt is not wrapper
    assert s._session is None

    async def main():
        with pytest.raises(AttributeError, match="misspelt"):
            await s.misspelt(1, key=2)
        assert isinstance(s._session, aiohttp.ClientSession)  # made before the lookup failed
        with pytest.raises(TypeError):
            await s._loop()  # a data attribute of the real session: not callable
        await s.close()

    asyncio.run(main())


def test_delegated_operation_results_are_awaited_and_returned():
    s = LazyClientSession()

    async def main():
        real = await s.ensure_session()

        async def answer(*args, **kwargs):
            return args, kwargs

        real.__dict__["answer"] = answer
        assert await s.answer(1, b=2) == ((1,), {"b": 2})
        await s.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        asyncio.run(main())


def test_protocol_names_are_not_handed_on():
    s = LazyClientSession()
    s.headers["A"] = "b"
    assert not hasattr(s, "__deepcopy__") and not hasattr(s, "__fspath__")
    clone = copy.deepcopy(s)
    assert type(clone) is LazyClientSession and clone.headers == {"A": "b"} and clone.headers is not s.headers
    assert pickle.loads(pickle.dumps(s)).headers == {"A": "b"}


# --- what aiohttp's session defines, on the front object ------------------------------


@pytest.mark.parametrize("operation, kwargs", [
    ("get", {}), ("put", {"data": "p"}), ("patch", {"data": "p"}), ("delete", {}), ("options", {}),
])
def test_request_operations_are_lazy_in_both_forms(echo_server, requests, operation, kwargs):
    async def main():
        async with LazyClientSession() as s:
            w = getattr(s, operation)(echo_server.url + "/echo", **kwargs)
            assert isinstance(w, LazyRequestWrapper) and w.operation == operation
            async with w as r:
                entered = await r.json()
            r = await getattr(s, operation)(echo_server.url + "/echo", **kwargs)
            awaited = await r.json()
            r.release()
            return entered, awaited

    entered, awaited = asyncio.run(main())
    assert entered["method"] == awaited["method"] == operation.upper()
    assert len(requests) == 2


def test_request_results_go_wherever_aiohttp_s_go(echo_server, requests):
    """Tasks, gather, wait_for and asyncio.run take a request result, as they take aiohttp's."""

    async def body_of(pending):
        response = await pending
        try:
            return (await response.json())["body"]
        finally:
            response.release()

    async def main():
        s = LazyClientSession()
        task = asyncio.create_task(s.put(echo_server.url + "/echo", data="task"))
        assert asyncio.iscoroutine(s.get(echo_server.url))
        gathered = await asyncio.gather(s.put(echo_server.url + "/echo", data="g1"),
                                        s.put(echo_server.url + "/echo", data="g2"))
        waited = await asyncio.wait_for(s.put(echo_server.url + "/echo", data="wait_for"), 10)
        bodies = [await body_of(asyncio.sleep(0, await task))]
        bodies += [await body_of(asyncio.sleep(0, r)) for r in gathered + [waited]]
        await s.close()
        return bodies

    assert asyncio.run(main()) == ["task", "g1", "g2", "wait_for"]

    s = LazyClientSession()
    # The first use opens the session in that loop (its connection is not kept: the loop ends).
    response = asyncio.run(s.get(echo_server.url + "/echo", headers={"Connection": "close"}))
    assert response.status == 200 and s._session is not None
    response.release()

    async def close():
        await s.close()

    asyncio.run(close())
    never = s.get(echo_server.url + "/echo")
    never.close()  # a result never started closes quietly
    assert len(requests) == 5


def test_request_and_head_and_websocket(echo_server, requests):
    async def main():
        s = LazyClientSession()
        async with s.request("POST", echo_server.url + "/echo", data="r") as r:
            assert (await r.json())["body"] == "r"
        async with s.request(method="GET", url=echo_server.url + "/echo") as r:
            assert (await r.json())["method"] == "GET"
        async with s.head(echo_server.url + "/echo") as r:
            assert r.status == 200
        async with s.ws_connect(echo_server.url + "/ws") as ws:
            await ws.send_str("ping")
            assert (await ws.receive_str()) == "echo:ping"
        await s.close()

    asyncio.run(main())
    assert [r["method"] for r in requests] == ["POST", "GET", "HEAD"]


def test_state_of_the_real_session():
    s = LazyClientSession()
    assert s.closed is False and s.connector is None  # nothing open, and usable
    s.detach()
    with pytest.raises(RuntimeError, match="no running event loop"):
        s.cookie_jar

    async def main():
        jar = s.cookie_jar  # a use: opens the real session in this loop
        real = s._session
        assert jar is real.cookie_jar and s.timeout is real.timeout and s.version == real.version
        assert s.connector is real.connector and s.closed is False
        real_closed = []
        await real.close()
        real_closed.append(s.closed)
        await s.close()
        assert s._session is None and s.closed is False
        await s.ensure_session()
        connector = s.connector
        s.detach()
        assert s._session is None and not connector.closed
        await connector.close()
        return real_closed

    assert asyncio.run(main()) == [True]


def test_other_operations_of_the_base_act_on_the_real_session(echo_server, requests):
    s = LazyClientSession()
    with pytest.raises(TypeError, match="attribute name must be string"):
        s.__getattr__(5)

    async def main():
        pending = s._request("PUT", echo_server.url + "/echo", data="direct")  # a coroutine operation of the base
        assert pending.__qualname__ == "LazyClientSession._request" and s._session is None
        response = await pending
        assert (await response.json())["body"] == "direct"
        assert str(s._build_url("/x")) == "/x"  # a plain one, on the session the first use opened
        await s.close()

    asyncio.run(main())
    assert [r["method"] for r in requests] == ["PUT"]


def test_dropping_a_front_object_reports_nothing_of_its_own():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = LazyClientSession()
        ref = weakref.ref(s)
        del s
        gc.collect()
    assert ref() is None
    assert not [w for w in caught if "Unclosed" in str(w.message)]


def test_a_front_object_holding_its_own_pending_coroutine_is_collected():
    s = LazyClientSession()
    s.__dict__["pending"] = s.ensure_session()
    w = s.post("http://127.0.0.1:1/")
    w.pending = w.__aenter__()
    refs = [weakref.ref(s), weakref.ref(w)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never awaited, on purpose
        del s, w
        gc.collect()
    assert [r() for r in refs] == [None, None]
