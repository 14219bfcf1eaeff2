"""Real servers on 127.0.0.1 for the realtime tests, each on an event loop of its own thread."""

import asyncio
import threading

from aiohttp import web


class LoopbackServer:
    """Serves an aiohttp application on 127.0.0.1 (a free port) until closed."""

    def __init__(self, app: web.Application):
        self.app = app
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the loopback server did not start")
        if self._error is not None:
            raise self._error

    def _serve(self):
        asyncio.set_event_loop(self.loop)
        self._error = None
        try:
            self.loop.run_until_complete(self._start())
        except BaseException as e:  # reported to the starting thread
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        self.loop.run_forever()
        self.loop.run_until_complete(self._runner.cleanup())
        self.loop.close()

    async def _start(self):
        self._runner = web.AppRunner(self.app)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = self._runner.addresses[0][1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)


REQUESTS = web.AppKey("requests", list)
PUBLICATIONS = web.AppKey("publications", list)


def echo_app() -> web.Application:
    """Answers every request on /echo with what it received; /hold sends b"start" and then
    holds the rest of its body back for two seconds; /ws echoes websocket text."""
    app = web.Application()
    app[REQUESTS] = []

    async def echo(request: web.Request):
        body = await request.text()
        seen = {"method": request.method, "path": request.path, "headers": dict(request.headers), "body": body}
        app[REQUESTS].append(seen)
        return web.json_response(seen)

    async def hold(request: web.Request):
        response = web.StreamResponse()
        await response.prepare(request)
        await response.write(b"start")
        for _ in range(40):  # until the client lets go
            if request.transport is None or request.transport.is_closing():
                return response
            await asyncio.sleep(0.05)
        await response.write(b"end")
        return response

    async def ws(request: web.Request):
        socket = web.WebSocketResponse()
        await socket.prepare(request)
        async for message in socket:
            await socket.send_str("echo:" + message.data)
        return socket

    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/hold", hold)
    app.router.add_get("/ws", ws)
    return app


def centrifugo_app(api_key: str, namespaces=()) -> web.Application:
    """The publish method of Centrifugo's server HTTP API (POST /api/publish, key in X-API-Key).

    A channel "ns:rest" lies in the namespace "ns", which must be configured; publications
    are recorded in app[PUBLICATIONS] with the headers they came with.
    """
    app = web.Application()
    app[PUBLICATIONS] = []

    async def publish(request: web.Request):
        if request.headers.get("X-API-Key") != api_key:
            return web.Response(status=401)
        body = await request.json()
        channel = body.get("channel")
        if not isinstance(channel, str) or not channel or "data" not in body:
            return web.json_response({"error": {"code": 107, "message": "bad request"}})
        namespace = channel.split(":", 1)[0] if ":" in channel else ""
        if namespace and namespace not in namespaces:
            return web.json_response({"error": {"code": 102, "message": "unknown channel"}})
        app[PUBLICATIONS].append({"channel": channel, "data": body["data"], "headers": dict(request.headers)})
        return web.json_response({"result": {"offset": len(app[PUBLICATIONS]), "epoch": "loopback"}})

    app.router.add_post("/api/publish", publish)
    return app
