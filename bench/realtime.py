"""The realtime adapters against the libraries they wrap, over HTTP on 127.0.0.1.

- emit: N emits through SIOLikeWrapper against the same publications sent with the cent
  client directly (PublishRequest + AsyncClient.publish);
- post: N posts through LazyClientSession against a plain aiohttp ClientSession.

The server (Centrifugo's publish method and an echo endpoint) runs in a child process, so
that the measured loop does only the client's work. The two sides make --count calls
each per round, in rotated rounds, their answers checked alike first; each ratio is
adapter time / direct time (1.00 = no overhead). The same pairs are also timed against a
client that answers at once, which shows the adapters' own cost per call, and two plain
sessions against each other show how far the machine's noise alone moves a ratio.

    python bench/realtime.py [--count N] [--rounds R] [--quick]
"""

import argparse
import asyncio
import subprocess
import sys

from _rounds import Table, arguments, baseline, compare, ours, parse

KEY = "bench-key"


def serve():
    """The child process: a loopback server; prints its port, serves until stdin closes."""
    from aiohttp import web

    offset = 0

    async def publish(request):
        nonlocal offset
        if request.headers.get("X-API-Key") != KEY:
            return web.Response(status=401)
        body = await request.json()
        if not body.get("channel"):
            return web.json_response({"error": {"code": 107, "message": "bad request"}})
        offset += 1
        return web.json_response({"result": {"offset": offset, "epoch": "bench"}})

    async def echo(request):
        return web.Response(body=await request.read())

    async def main():
        app = web.Application()
        app.router.add_post("/api/publish", publish)
        app.router.add_post("/echo", echo)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        print(runner.addresses[0][1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await runner.cleanup()

    asyncio.run(main())


async def batch(make, count):
    """count calls in a row; the last answer."""
    for i in range(count - 1):
        await make(i)
    return await make(count - 1)


def inside(loop, make):
    """make() called on the running loop (clients made there keep to it)."""
    async def made():
        return make()
    return loop.run_until_complete(made())


def routes(loop, count, direct, adapted, direct_name, adapted_name, view=None):
    """ours (the adapter) and the direct route, each count calls per round on the loop."""
    return [ours(adapted_name, lambda: loop.run_until_complete(batch(adapted, count)), view=view),
            baseline(direct_name, lambda: loop.run_until_complete(batch(direct, count)), view=view)]


def bench_emit(loop, table, url, count, rounds):
    from cent import AsyncClient, PublishRequest

    from quorvel.hub.centrifuge_helpers.pubsub_adapter import SIOLikeWrapper

    data = {"card": "update", "value": [1, 2, 3], "text": "hello"}
    name, to = "update", "sid"
    cio = inside(loop, lambda: AsyncClient(url + "/api", KEY))
    wrapper = SIOLikeWrapper(cio)

    async def direct(i):
        return await cio.publish(PublishRequest(channel=name + "_" + to, data=data))

    async def adapted(i):
        return await wrapper.emit(name, data, to)

    try:
        compare(f"{count} emits, cent over HTTP", routes(loop, count, direct, adapted, "cent AsyncClient.publish",
                                                         "SIOLikeWrapper.emit", view=lambda r: (type(r), r.epoch)),
                rounds, table=table)
    finally:
        loop.run_until_complete(cio.close())

    class Instant:
        async def publish(self, request):
            return request

    instant = Instant()
    wrapper = SIOLikeWrapper(instant)

    async def direct_instant(i):
        return await instant.publish(PublishRequest(channel=name + "_" + to, data=data))

    async def adapted_instant(i):
        return await wrapper.emit(name, data, to)

    compare(f"{count} emits, a client answering at once", routes(
        loop, count, direct_instant, adapted_instant, "PublishRequest + publish", "SIOLikeWrapper.emit",
        view=lambda r: (r.channel, r.data)), rounds, table=table)


def bench_post(loop, table, url, count, rounds):
    import aiohttp

    from quorvel.hub.centrifuge_helpers.lazy_http import LazyClientSession

    payload = {"channel": "update_sid", "data": {"value": [1, 2, 3]}}

    plain = inside(loop, lambda: aiohttp.ClientSession(headers={"X-API-Key": KEY}))
    other = inside(loop, lambda: aiohttp.ClientSession(headers={"X-API-Key": KEY}))
    lazy = inside(loop, LazyClientSession)
    lazy.headers["X-API-Key"] = KEY

    async def direct(i):
        async with plain.post(url + "/echo", json=payload) as r:
            return await r.read()

    async def adapted(i):
        async with lazy.post(url + "/echo", json=payload) as r:
            return await r.read()

    async def same(i):
        async with other.post(url + "/echo", json=payload) as r:
            return await r.read()

    try:
        compare(f"{count} posts, aiohttp over HTTP", routes(
            loop, count, direct, adapted, "aiohttp ClientSession.post", "LazyClientSession.post"), rounds, table=table)
        compare(f"{count} posts, noise: one plain session against another", routes(
            loop, count, direct, same, "aiohttp ClientSession.post", "another aiohttp ClientSession.post"),
            rounds, table=table)
    finally:
        loop.run_until_complete(plain.close())
        loop.run_until_complete(other.close())
        loop.run_until_complete(lazy.close())

    class Response:
        async def read(self):
            return b""

    class Instant:
        async def __aenter__(self):
            return Response()

        async def __aexit__(self, *exc):
            return None

    class InstantSession:
        def post(self, *args, **kwargs):
            return Instant()

    instant = InstantSession()
    lazy._session = instant  # as if opened: the front object's own work only

    async def direct_instant(i):
        async with instant.post(url + "/echo", json=payload) as r:
            return await r.read()

    compare(f"{count} posts, a session answering at once", routes(
        loop, count, direct_instant, adapted, "the session's post", "LazyClientSession.post"), rounds, table=table)


def main():
    parser = arguments(__doc__, rounds=10)
    parser.add_argument("--count", type=int, default=1000, help="calls of each route per round")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parse(parser, quick=dict(count=100, rounds=3))
    if args.serve:
        serve()
        return
    child = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    loop = asyncio.new_event_loop()
    try:
        port = int(child.stdout.readline())
        url = f"http://127.0.0.1:{port}"
        table = Table("realtime adapters (ratio: adapter / direct, 1.00 = no overhead)")
        bench_emit(loop, table, url, args.count, args.rounds)
        bench_post(loop, table, url, args.count, args.rounds)
    finally:
        loop.close()
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
