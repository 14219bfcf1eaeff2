"""The web application: serves the output of its pages' root cards over HTTP."""

import json
from typing import Any, Dict, Iterable, Mapping, Optional

from aiohttp import web


class Web:
    """A web application made of pages keyed by their path.

    ``GET /api/pages`` lists the page keys; ``GET /api/pages/<key>`` returns the
    output dictionary of that page's root card (``/api/pages/`` is the page whose
    key is empty). Cross-origin requests are answered for ``cors_origins`` when
    ``enable_cors`` is set.
    """

    def __init__(
        self,
        pages: Mapping[str, Any],
        use_socketio_support: bool = False,
        enable_cors: bool = False,
        disable_serving: bool = False,
        serving_url: Optional[str] = None,
        cors_origins: Optional[Iterable[str]] = None,
    ) -> None:
        self.pages = pages
        self.use_socketio_support = use_socketio_support
        self.enable_cors = enable_cors
        self.disable_serving = disable_serving
        self.serving_url = serving_url
        self.cors_origins = list(cors_origins or [])

    def __str__(self) -> str:
        keys = ", ".join(repr(k) for k in self.pages)
        return f"Web(pages=[{keys}], use_socketio_support={self.use_socketio_support})"

    # -- HTTP -------------------------------------------------------------------------

    def _cors_headers(self, request: web.Request) -> Dict[str, str]:
        origin = request.headers.get("Origin")
        if not self.enable_cors or origin is None or origin not in self.cors_origins:
            return {}
        return {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
            "Access-Control-Allow-Headers": "Content-Type",
            "Vary": "Origin",
        }

    def _json(self, request: web.Request, payload: Any, status: int = 200) -> web.Response:
        return web.Response(
            text=json.dumps(payload, ensure_ascii=False, default=str),
            status=status,
            content_type="application/json",
            headers=self._cors_headers(request),
        )

    async def _list_pages(self, request: web.Request) -> web.Response:
        return self._json(request, {"pages": list(self.pages)})

    async def _page(self, request: web.Request) -> web.Response:
        key = request.match_info.get("key", "")
        if key not in self.pages:
            return self._json(request, {"error": "no such page"}, status=404)
        fields = getattr(self.pages[key], "fields", None)
        return self._json(request, None if fields is None else fields.generate())

    async def _preflight(self, request: web.Request) -> web.Response:
        return web.Response(status=204, headers=self._cors_headers(request))

    async def _index(self, request: web.Request) -> web.StreamResponse:
        if self.serving_url:
            raise web.HTTPFound(self.serving_url)
        return await self._list_pages(request)

    def make_app(self) -> web.Application:
        """The aiohttp application that serves this web application."""
        app = web.Application()
        app.router.add_get("/api/pages", self._list_pages)
        app.router.add_get("/api/pages/{key:.*}", self._page)
        app.router.add_route("OPTIONS", "/{tail:.*}", self._preflight)
        if not self.disable_serving:
            app.router.add_get("/", self._index)
        return app

    def run(self, host: str = "localhost", port: int = 8008, debug: bool = False) -> None:
        """Serve on ``host``:``port`` until the server is stopped (``debug`` logs requests)."""
        kwargs = {} if debug else {"access_log": None}
        web.run_app(self.make_app(), host=host, port=port, print=None, **kwargs)
