"""A language-model HTTP server on 127.0.0.1 that answers with scripted outputs.

It speaks the part of the OpenAI HTTP API that the agents SDK uses when it runs an
agent without streaming: `POST /v1/responses` (the SDK's default) and
`POST /v1/chat/completions`. Answers are looked up by the user's input text; each may
wait before answering, fail with an HTTP status, call tools first, or send a text that
is not the requested JSON. Every request is recorded, so tests can read what reached
the model: the instructions, the input, the output schema and the tools.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web


@dataclass
class Answer:
    output: Any = None  # the object the model answers with (wrapped as the schema asks)
    text: Optional[str] = None  # or this text, verbatim
    delay: float = 0.0  # seconds to wait before answering
    status: int = 200  # an HTTP error status instead of an answer
    tool_calls: list = field(default_factory=list)  # (name, arguments) called before answering


@dataclass
class Seen:
    api: str  # "responses" or "chat"
    model: str
    instructions: Optional[str]
    input: str
    schema: Optional[dict]
    strict: Optional[bool]
    tools: list
    tool_outputs: list  # outputs of tool calls sent back by the client
    started: float
    finished: float = 0.0


class ModelServer:
    def __init__(self):
        self.answers: dict[str, Answer] = {}
        self.requests: list[Seen] = []
        self.in_flight = 0
        self.max_in_flight = 0
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._runner: Optional[web.AppRunner] = None
        self.url = ""

    # -- scripting --------------------------------------------------------------

    def script(self, input: str, output: Any = None, **kw) -> None:
        self.answers[input] = Answer(output=output, **kw)

    def reset(self) -> None:
        with self._lock:
            self.answers.clear()
            self.requests.clear()
            self.in_flight = self.max_in_flight = 0

    def inputs(self) -> list[str]:
        return [r.input for r in self.requests]

    # -- lifecycle ----------------------------------------------------------------

    def start(self) -> "ModelServer":
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    async def _start(self) -> None:
        app = web.Application()
        app.router.add_post("/v1/responses", self._responses)
        app.router.add_post("/v1/chat/completions", self._chat)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        host, port = self._runner.addresses[0][:2]
        self.url = f"http://{host}:{port}/v1"

    def stop(self) -> None:
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    # -- the two APIs -------------------------------------------------------------

    async def _responses(self, request: web.Request) -> web.Response:
        body = await request.json()
        items = [{"type": "message", "role": "user", "content": body["input"]}] if isinstance(
            body["input"], str) else body["input"]
        fmt = (body.get("text") or {}).get("format") or {}
        seen = Seen(
            api="responses",
            model=body.get("model"),
            instructions=body.get("instructions"),
            input=_user_text(items),
            schema=fmt.get("schema"),
            strict=fmt.get("strict"),
            tools=body.get("tools") or [],
            tool_outputs=[i["output"] for i in items if i.get("type") == "function_call_output"],
            started=time.monotonic(),
        )
        return await self._answer(seen, self._responses_body)

    async def _chat(self, request: web.Request) -> web.Response:
        body = await request.json()
        messages = body["messages"]
        fmt = ((body.get("response_format") or {}).get("json_schema")) or {}
        system = [m["content"] for m in messages if m["role"] in ("system", "developer")]
        seen = Seen(
            api="chat",
            model=body.get("model"),
            instructions=system[0] if system else None,
            input=_user_text(messages),
            schema=fmt.get("schema"),
            strict=fmt.get("strict"),
            tools=body.get("tools") or [],
            tool_outputs=[m["content"] for m in messages if m["role"] == "tool"],
            started=time.monotonic(),
        )
        return await self._answer(seen, self._chat_body)

    async def _answer(self, seen: Seen, shape) -> web.Response:
        with self._lock:
            self.requests.append(seen)
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            answer = self.answers.get(seen.input)
            if answer is None:
                return _error(400, f"no scripted answer for input {seen.input!r}")
            if answer.delay:
                await asyncio.sleep(answer.delay)
            if answer.status != 200:
                return _error(answer.status, f"scripted failure for input {seen.input!r}")
            calls = answer.tool_calls if not seen.tool_outputs else []
            text = answer.text if answer.text is not None else json.dumps(_as_schema_asks(answer.output, seen.schema))
            return web.json_response(shape(seen, calls, text))
        finally:
            with self._lock:
                self.in_flight -= 1
                seen.finished = time.monotonic()

    def _responses_body(self, seen: Seen, calls: list, text: str) -> dict:
        n = next(self._ids)
        if calls:
            output = [{"type": "function_call", "id": f"fc_{n}_{i}", "call_id": f"call_{n}_{i}", "name": name,
                       "arguments": json.dumps(args), "status": "completed"} for i, (name, args) in enumerate(calls)]
        else:
            output = [{"type": "message", "id": f"msg_{n}", "status": "completed", "role": "assistant",
                       "content": [{"type": "output_text", "text": text, "annotations": []}]}]
        return {
            "id": f"resp_{n}", "object": "response", "created_at": int(time.time()), "status": "completed",
            "model": seen.model, "output": output, "parallel_tool_calls": True, "tool_choice": "auto",
            "tools": [], "error": None, "incomplete_details": None, "instructions": None, "metadata": {},
            "temperature": None, "top_p": None,
            "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2,
                      "input_tokens_details": {"cached_tokens": 0},
                      "output_tokens_details": {"reasoning_tokens": 0}},
        }

    def _chat_body(self, seen: Seen, calls: list, text: str) -> dict:
        n = next(self._ids)
        message: dict = {"role": "assistant", "content": None if calls else text}
        if calls:
            message["tool_calls"] = [{"id": f"call_{n}_{i}", "type": "function",
                                      "function": {"name": name, "arguments": json.dumps(args)}}
                                     for i, (name, args) in enumerate(calls)]
        return {
            "id": f"chatcmpl-{n}", "object": "chat.completion", "created": int(time.time()), "model": seen.model,
            "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if calls else "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }


def _user_text(items: list) -> str:
    for item in items:
        if item.get("role") != "user":
            continue
        content = item.get("content")
        if isinstance(content, str):
            return content
        return "".join(part.get("text", "") for part in content)
    return ""


def _as_schema_asks(output: Any, schema: Optional[dict]) -> Any:
    """The answer in the shape the output schema asks for: an object that is not a JSON
    object itself goes under the one property of a wrapper schema."""
    props = (schema or {}).get("properties") or {}
    if list(props) == ["response"]:
        return {"response": output}
    return output


def _error(status: int, message: str) -> web.Response:
    return web.json_response({"error": {"message": message, "type": "invalid_request_error", "code": None,
                                        "param": None}}, status=status)
