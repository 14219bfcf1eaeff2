import asyncio
import gc
import inspect
import warnings

import pytest
from cent import AsyncClient, PublishRequest, PublishResult
from cent.exceptions import CentApiResponseError, CentUnauthorizedError

from quorvel.hub.centrifuge_helpers import pubsub_adapter
from quorvel.hub.centrifuge_helpers.lazy_http import LazyClientSession
from quorvel.hub.centrifuge_helpers.pubsub_adapter import SIOLikeWrapper

from support.loopback import PUBLICATIONS, LoopbackServer, centrifugo_app

KEY = "loopback-api-key"


@pytest.fixture(scope="module")
def centrifugo():
    s = LoopbackServer(centrifugo_app(KEY, namespaces=("room",)))
    yield s
    s.close()


@pytest.fixture
def published(centrifugo):
    centrifugo.app[PUBLICATIONS].clear()
    return centrifugo.app[PUBLICATIONS]


def client(server, key=KEY):
    return AsyncClient(server.url + "/api", key)


def run_with_client(server, body, key=KEY):
    """Run body(client) on a fresh loop with a cent client that is closed afterwards."""

    async def main():
        cio = client(server, key)
        try:
            return await body(cio)
        finally:
            await cio.close()

    return asyncio.run(main())


@pytest.mark.parametrize("args, kwargs, channel", [
    (("update", {"v": 1}), {}, "update_None"),
    (("update", {"v": 1}, None), {}, "update_None"),
    (("update", {"v": 1}, "sid42"), {}, "update_sid42"),
    (("update", {"v": 1}), {"to": "sid42"}, "update_sid42"),
    ((), {"name": "update", "data": {"v": 1}, "to": "sid42"}, "update_sid42"),
    (("update", {"v": 1}, ""), {}, "update_"),
    (("update", {"v": 1}, "#42"), {}, "update_#42"),  # a user-limited channel
    (("room:update", {"v": 1}, "a:b"), {}, "room:update_a:b"),  # the event name chose the namespace
])
def test_emit_publishes_on_the_event_and_recipient_channel(centrifugo, published, args, kwargs, channel):
    result = run_with_client(centrifugo, lambda cio: SIOLikeWrapper(cio).emit(*args, **kwargs))
    assert isinstance(result, PublishResult) and result.offset == 1 and result.epoch == "loopback"
    assert [(p["channel"], p["data"]) for p in published] == [(channel, {"v": 1})]
    assert published[0]["headers"]["X-API-Key"] == KEY


def test_the_data_object_itself_reaches_the_request(centrifugo, published, monkeypatch):
    seen = []

    def recording(**kwargs):
        seen.append(kwargs)
        return PublishRequest(**kwargs)

    monkeypatch.setitem(pubsub_adapter.__dict__, "PublishRequest", recording)
    data = {"nested": [1, 2, {"x": None}], "text": "é"}
    run_with_client(centrifugo, lambda cio: SIOLikeWrapper(cio=cio).emit("e", data))
    assert list(seen[0]) == ["channel", "data"] and seen[0]["data"] is data
    assert published[0]["data"] == data


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((Text("update"), {}), {}, r"Argument 'name' has incorrect type \(expected str, got Text\)"),
    ((3, {}), {}, r"Argument 'name' has incorrect type \(expected str, got int\)"),
    (("update", {}, 7), {}, r"Argument 'to' has incorrect type \(expected str, got int\)"),
    (("update", {}), {"to": Text("x")}, r"Argument 'to' has incorrect type"),
    (("update",), {}, r"missing 1 required positional argument: 'data'"),
    (("update", {}, None, 1), {}, r"takes from 3 to 4 positional arguments but 5 were given"),
    (("update", {}), {"room": "x"}, r"unexpected keyword argument 'room'"),
])
def test_bad_arguments_fail_at_the_call_and_publish_nothing(args, kwargs, message):
    class Never:
        def publish(self, request):
            raise AssertionError("published")

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine left behind unawaited
        with pytest.raises(TypeError, match=message):
            SIOLikeWrapper(Never()).emit(*args, **kwargs)


def test_a_recipient_cannot_choose_the_channel_namespace():
    with pytest.raises(ValueError, match=r"recipient 'room:x' would place the channel in the namespace 'update_room'"):
        SIOLikeWrapper(None).emit("update", {}, "room:x")


def test_emit_is_a_coroutine_function_and_nothing_is_sent_before_the_await(centrifugo, published):
    assert asyncio.iscoroutinefunction(SIOLikeWrapper.emit)
    if hasattr(inspect, "markcoroutinefunction"):
        assert inspect.iscoroutinefunction(SIOLikeWrapper.emit)
    assert list(inspect.signature(SIOLikeWrapper.emit).parameters) == ["self", "name", "data", "to"]

    async def body(cio):
        w = SIOLikeWrapper(cio)
        pending = w.emit("dropped", {})
        await asyncio.sleep(0.01)
        pending.close()
        task = asyncio.create_task(w.emit("kept", {}))
        return await asyncio.gather(task, w.emit("gathered", {}))

    results = run_with_client(centrifugo, body)
    assert sorted(p["channel"] for p in published) == ["gathered_None", "kept_None"]
    assert sorted(r.offset for r in results) == [1, 2]
    assert asyncio.run(SIOLikeWrapper(FakeClient()).emit("direct", 1)) == ("direct_None", 1)


class FakeClient:
    """Stands for a server-API client: publish answers with what it was given."""

    async def publish(self, request):
        return request.channel, request.data


def test_replacing_the_client_between_emits(centrifugo, published):
    async def body(cio):
        w = SIOLikeWrapper(cio)
        await w.emit("a", 1)
        other = client(centrifugo, "wrong-key")
        w.cio = other
        try:
            with pytest.raises(CentUnauthorizedError):
                await w.emit("b", 2)
        finally:
            await other.close()
        w.cio = cio
        await w.emit("c", 3)  # still usable after an error

    run_with_client(centrifugo, body)
    assert [p["channel"] for p in published] == ["a_None", "c_None"]


def test_errors_come_out_of_the_await_unchanged(centrifugo, published):
    async def body(cio):
        w = SIOLikeWrapper(cio)
        with pytest.raises(CentApiResponseError) as e:
            await w.emit("other:update", {})  # a namespace the server does not know
        assert e.value.code == 102
        w.cio = object()
        with pytest.raises(AttributeError, match="publish"):
            await w.emit("update", {})

    run_with_client(centrifugo, body)
    assert published == []


def test_many_concurrent_emits_all_arrive(centrifugo, published):
    async def body(cio):
        w = SIOLikeWrapper(cio)
        return await asyncio.gather(*(w.emit("tick", {"n": i}, str(i % 3)) for i in range(60)))

    results = run_with_client(centrifugo, body)
    assert sorted(r.offset for r in results) == list(range(1, 61))
    assert sorted(p["data"]["n"] for p in published) == list(range(60))
    assert {p["channel"] for p in published} == {"tick_0", "tick_1", "tick_2"}


def test_cent_client_made_before_any_loop_over_a_lazy_session(centrifugo, published):
    """The lazy session lets the client exist at import time; the key header is prepared on it.
    Each loop of the application gets a working session, whether or not the one before closed it."""
    lazy = LazyClientSession()
    cio = AsyncClient(centrifugo.url + "/api", KEY, session=lazy)
    w = SIOLikeWrapper(cio)

    async def main(close):
        results = [await w.emit("boot", {"i": i}, "all") for i in range(3)]
        real = lazy._session
        if close:
            await cio.close()  # cent closes the session it was given when it is open
        return [r.offset for r in results], real

    offsets, first = asyncio.run(main(close=False))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the first loop left its session open
        offsets += asyncio.run(main(close=True))[0]
        offsets2, real = asyncio.run(main(close=True))
        del first
        gc.collect()
    assert offsets + offsets2 == list(range(1, 10))
    assert all(p["headers"]["X-API-Key"] == KEY and p["channel"] == "boot_all" for p in published)
    assert real.closed and lazy._session is None and lazy.headers == {"X-API-Key": KEY}
