"""The web application: serves the output of its pages' root cards over HTTP and
parses the forms submitted to them."""

import json
import shutil
import tempfile
from typing import IO, Any, Dict, Iterable, Iterator, Mapping, Optional

from aiohttp import BodyPartReader, web

# Uploads stay in memory up to this size, then move to a temporary file.
_SPOOL_SIZE = 1 << 20


class SubmittedFile:
    """A file submitted with a form.

    ``filename`` is the name the browser sent (empty or none when no file was chosen);
    the object reads like the binary file it holds, and ``save`` writes its content.
    """

    def __init__(self, stream: IO[bytes], filename: Optional[str] = None, content_type: Optional[str] = None) -> None:
        self.stream = stream
        self.filename = filename
        self.content_type = content_type

    def save(self, dst: str, buffer_size: int = 1 << 20) -> None:
        """Write the whole content to the file at ``dst``."""
        if self.stream.seekable():
            self.stream.seek(0)
        with open(dst, "wb") as out:
            shutil.copyfileobj(self.stream, out, buffer_size)

    def read(self, size: int = -1) -> bytes:
        return self.stream.read(size)

    def readline(self, size: int = -1) -> bytes:
        return self.stream.readline(size)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self.stream.seek(offset, whence)

    def tell(self) -> int:
        return self.stream.tell()

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self.stream.seekable()

    def close(self) -> None:
        self.stream.close()

    def __iter__(self) -> Iterator[bytes]:
        return iter(self.stream)

    def __repr__(self) -> str:
        return f"<SubmittedFile {self.filename!r} ({self.content_type!r})>"


class Web:
    """A web application made of pages keyed by their path.

    ``GET /api/pages`` lists the page keys; ``GET /api/pages/<key>`` returns the
    output dictionary of that page's root card (``/api/pages/`` is the page whose
    key is empty). ``POST /api/pages/<key>`` takes a form (URL-encoded or multipart,
    files as ``SubmittedFile``, at most ``max_upload_size`` bytes in all), parses it
    through the input cards of the page (``aparse_all``) and returns what they give.
    Cross-origin requests are answered for ``cors_origins`` when ``enable_cors`` is set.
    """

    def __init__(
        self,
        pages: Mapping[str, Any],
        use_socketio_support: bool = False,
        enable_cors: bool = False,
        disable_serving: bool = False,
        serving_url: Optional[str] = None,
        cors_origins: Optional[Iterable[str]] = None,
        max_upload_size: int = 100 << 20,
    ) -> None:
        self.pages = pages
        self.use_socketio_support = use_socketio_support
        self.enable_cors = enable_cors
        self.disable_serving = disable_serving
        self.serving_url = serving_url
        self.cors_origins = list(cors_origins or [])
        self.max_upload_size = max_upload_size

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

    async def _form(self, request: web.Request) -> Dict[str, Any]:
        """The submitted form: texts, and a ``SubmittedFile`` for every file input."""
        if request.content_type != "multipart/form-data":
            return dict(await request.post())
        values: Dict[str, Any] = {}
        left = self.max_upload_size
        try:
            reader = await request.multipart()
            async for part in reader:
                if not isinstance(part, BodyPartReader) or part.name is None:
                    continue
                if part.filename is None:
                    text = await part.text()
                    left -= len(text)
                    value: Any = text
                else:
                    stream = tempfile.SpooledTemporaryFile(_SPOOL_SIZE)
                    values[part.name] = SubmittedFile(stream, part.filename, part.headers.get("Content-Type"))
                    while chunk := await part.read_chunk():
                        left -= len(chunk)
                        if left < 0:
                            break
                        stream.write(chunk)
                    stream.seek(0)
                    value = values[part.name]
                if left < 0:
                    raise web.HTTPRequestEntityTooLarge(max_size=self.max_upload_size, actual_size=request.content_length or 0)
                values[part.name] = value
        except BaseException:
            _close_files(values)
            raise
        return values

    async def _submit(self, request: web.Request) -> web.Response:
        key = request.match_info.get("key", "")
        fields = getattr(self.pages.get(key), "fields", None)
        if fields is None:
            return self._json(request, {"error": "no such page"}, status=404)
        values = await self._form(request)
        try:
            return self._json(request, await fields.aparse_all(values))
        finally:
            _close_files(values)

    async def _preflight(self, request: web.Request) -> web.Response:
        return web.Response(status=204, headers=self._cors_headers(request))

    async def _index(self, request: web.Request) -> web.StreamResponse:
        if self.serving_url:
            raise web.HTTPFound(self.serving_url)
        return await self._list_pages(request)

    def make_app(self) -> web.Application:
        """The aiohttp application that serves this web application."""
        app = web.Application(client_max_size=self.max_upload_size)
        app.router.add_get("/api/pages", self._list_pages)
        app.router.add_get("/api/pages/{key:.*}", self._page)
        app.router.add_post("/api/pages/{key:.*}", self._submit)
        app.router.add_route("OPTIONS", "/{tail:.*}", self._preflight)
        if not self.disable_serving:
            app.router.add_get("/", self._index)
        return app

    def run(self, host: str = "localhost", port: int = 8008, debug: bool = False) -> None:
        """Serve on ``host``:``port`` until the server is stopped (``debug`` logs requests)."""
        kwargs = {} if debug else {"access_log": None}
        web.run_app(self.make_app(), host=host, port=port, print=None, **kwargs)


def _close_files(values: Dict[str, Any]) -> None:
    for value in values.values():
        if isinstance(value, SubmittedFile):
            value.close()
