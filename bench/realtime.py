"""The realtime adapters against the libraries they wrap, over HTTP on 127.0.0.1.

- emit: N emits through SIOLikeWrapper against the same publications sent with the cent
  client directly (PublishRequest + AsyncClient.publish);
- post: N posts through LazyClientSession against a plain aiohttp ClientSession.

The server (Centrifugo's publish method and an echo endpoint) runs in a child process, so
that the measured loop does only the client's work. The two sides alternate in rounds;
each ratio is adapter time / direct time (1.00 = no overhead), the median of the rounds.
The same pairs are also timed against a client that answers at once, which shows the
adapters' own cost per call, and two plain sessions against each other show how far the
machine's noise alone moves a ratio.

    python bench/realtime.py [--count N] [--rounds R]
"""

import argparse
import asyncio
import statistics
import subprocess
import sys
import time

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


async def timed(make, count):
    start = time.perf_counter()
    for i in range(count):
        await make(i)
    return time.perf_counter() - start


async def compare(direct, adapted, count, rounds):
    """Alternate the two sides in rounds of count / rounds calls each.

    Gives the total time of each side, the number of calls of each, and the median of the
    per-round ratios (two neighbouring runs share the machine's load of that moment)."""
    per_round = max(1, count // rounds)
    await timed(direct, 200)  # warm both paths up (connections, caches)
    await timed(adapted, 200)
    totals = [0.0, 0.0]
    ratios = []
    for r in range(rounds):
        pair = [(0, direct), (1, adapted)] if r % 2 == 0 else [(1, adapted), (0, direct)]
        took = [0.0, 0.0]
        for side, make in pair:
            took[side] = await timed(make, per_round)
            totals[side] += took[side]
        ratios.append(took[1] / took[0])
    return totals[0], totals[1], per_round * rounds, statistics.median(ratios)


def report(label, direct, adapted, n, ratio):
    print(f"{label:<40} direct {direct * 1e6 / n:8.2f} us/call   adapter {adapted * 1e6 / n:8.2f} us/call"
          f"   ratio {ratio:.3f} (median of rounds; totals {adapted / direct:.3f})")


async def bench_emit(url, count, rounds):
    from cent import AsyncClient, PublishRequest

    from quorvel.hub.centrifuge_helpers.pubsub_adapter import SIOLikeWrapper

    data = {"card": "update", "value": [1, 2, 3], "text": "hello"}
    name, to = "update", "sid"
    cio = AsyncClient(url + "/api", KEY)
    wrapper = SIOLikeWrapper(cio)

    async def direct(i):
        return await cio.publish(PublishRequest(channel=name + "_" + to, data=data))

    async def adapted(i):
        return await wrapper.emit(name, data, to)

    try:
        report(f"{count} emits, cent over HTTP", *await compare(direct, adapted, count, rounds))
    finally:
        await cio.close()

    class Instant:
        async def publish(self, request):
            return request

    instant = Instant()
    wrapper = SIOLikeWrapper(instant)

    async def direct_instant(i):
        return await instant.publish(PublishRequest(channel=name + "_" + to, data=data))

    async def adapted_instant(i):
        return await wrapper.emit(name, data, to)

    report(f"{count} emits, a client answering at once", *await compare(direct_instant, adapted_instant, count, rounds))


async def bench_post(url, count, rounds):
    import aiohttp

    from quorvel.hub.centrifuge_helpers.lazy_http import LazyClientSession

    payload = {"channel": "update_sid", "data": {"value": [1, 2, 3]}}
    plain = aiohttp.ClientSession(headers={"X-API-Key": KEY})
    lazy = LazyClientSession()
    lazy.headers["X-API-Key"] = KEY

    async def direct(i):
        async with plain.post(url + "/echo", json=payload) as r:
            return await r.read()

    async def adapted(i):
        async with lazy.post(url + "/echo", json=payload) as r:
            return await r.read()

    other = aiohttp.ClientSession(headers={"X-API-Key": KEY})

    async def same(i):
        async with other.post(url + "/echo", json=payload) as r:
            return await r.read()

    try:
        report(f"{count} posts, aiohttp over HTTP", *await compare(direct, adapted, count, rounds))
        report("  noise: two plain sessions alike", *await compare(direct, same, count, rounds))
    finally:
        await plain.close()
        await other.close()
        await lazy.close()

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

    report(f"{count} posts, a session answering at once", *await compare(direct_instant, adapted, count, rounds))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return
    child = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        port = int(child.stdout.readline())
        url = f"http://127.0.0.1:{port}"
        asyncio.run(bench_emit(url, args.count, args.rounds))
        asyncio.run(bench_post(url, args.count, args.rounds))
    finally:
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
