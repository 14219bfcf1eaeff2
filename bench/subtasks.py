"""The card runner's sub-tasks of one list field run together.

    python bench/subtasks.py [--tasks N] [--delay SECONDS] [--rounds N] [--quick]

A sequence card whose agent answers with N sub-tasks, each filled by a jump-link agent
whose answer the local model server (tests/support/model_server.py) delays by the given time.
The floors, timed in the same rotated rounds: the same run with one sub-task, and the N
sub-tasks answered at once (no delay: the time the runner, the agents library and the
HTTP round trips take on the event loop). If the N sub-tasks wait together, the run
takes that time plus about one delay; one after another it would take N delays more.
"""

import asyncio
import contextlib
import io
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import agents  # noqa: E402
import openai  # noqa: E402
from _rounds import Table, arguments, compare, floor, ours, parse  # noqa: E402
from support.model_server import ModelServer  # noqa: E402

from quorvel.fields.containers.sequence import SequenceCard  # noqa: E402
from quorvel.types import CardRunner  # noqa: E402


def script(server: ModelServer, n: int, delay: float) -> str:
    page = f"page of {n} after {delay}"
    server.script(page, {"fields": [{"card": "JumpLinkCard", "input": f"link {i}"} for i in range(n)], "sx": {}})
    for i in range(n):
        link = {"name": f"l{i}", "title": "Go", "url": "/", "icon_url": None, "icon_position": "start", "sx": {}}
        server.script(f"link {i}", link, delay=delay)
    return page


async def run(page: str, n: int) -> SequenceCard:
    limits = type(openai.DEFAULT_CONNECTION_LIMITS)(max_connections=100, max_keepalive_connections=0)
    agents.set_default_openai_client(
        openai.AsyncOpenAI(base_url=SERVER.url, api_key="dummy-key", max_retries=0,
                           http_client=openai.DefaultAsyncHttpxClient(limits=limits)),
        use_for_tracing=False,
    )
    with contextlib.redirect_stdout(io.StringIO()):
        card = await CardRunner.run(SequenceCard, page)
    assert len(card.fields) == n
    return card


if __name__ == "__main__":
    p = arguments(__doc__, rounds=7)
    p.add_argument("--tasks", type=int, default=20)
    p.add_argument("--delay", type=float, default=0.1)
    a = parse(p, quick=dict(tasks=5, rounds=3))
    warnings.simplefilter("ignore")
    agents.set_tracing_disabled(True)
    SERVER = ModelServer().start()
    try:
        one = script(SERVER, 1, a.delay)
        at_once = script(SERVER, a.tasks, 0.0)
        many = script(SERVER, a.tasks, a.delay)
        d = a.delay * 1000
        result = compare(f"{a.tasks} sub-tasks, each answered after {d:.0f} ms", [
            ours(f"{a.tasks} sub-tasks, delay {d:.0f} ms", lambda: asyncio.run(run(many, a.tasks))),
            floor(f"{a.tasks} sub-tasks answered at once", lambda: asyncio.run(run(at_once, a.tasks))),
            floor(f"1 sub-task, delay {d:.0f} ms", lambda: asyncio.run(run(one, 1))),
        ], a.rounds, table=Table("the card runner's sub-tasks"))
        waited = result.median_time(f"{a.tasks} sub-tasks, delay {d:.0f} ms") - result.median_time(
            f"{a.tasks} sub-tasks answered at once")
        print(f"waiting on the model: {waited * 1000:.1f} ms = {waited / a.delay:.2f} delays"
              f" (one after another: {a.tasks} delays; max in flight: {SERVER.max_in_flight})")
    finally:
        SERVER.stop()
