"""The card runner's sub-tasks of one list field run together.

    python bench/subtasks.py [--tasks N] [--delay SECONDS] [--repeat N]

A sequence card whose agent answers with N sub-tasks, each filled by a jump-link agent
whose answer the local model server (tests/model_server.py) delays by the given time.
The baselines are the same run with one sub-task, and the N sub-tasks answered at once
(no delay: the time the runner, the agents library and the HTTP round trips take on the
event loop). If the N sub-tasks wait together, the run takes that time plus about one
delay; one after another it would take N delays more.
"""

import argparse
import asyncio
import contextlib
import io
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import agents  # noqa: E402
import openai  # noqa: E402
from model_server import ModelServer  # noqa: E402

from quorvel.fields.containers.sequence import SequenceCard  # noqa: E402
from quorvel.types import CardRunner  # noqa: E402


def script(server: ModelServer, n: int, delay: float) -> str:
    page = f"page of {n} after {delay}"
    server.script(page, {"fields": [{"card": "JumpLinkCard", "input": f"link {i}"} for i in range(n)], "sx": {}})
    for i in range(n):
        link = {"name": f"l{i}", "title": "Go", "url": "/", "icon_url": None, "icon_position": "start", "sx": {}}
        server.script(f"link {i}", link, delay=delay)
    return page


async def timed(page: str) -> float:
    limits = type(openai.DEFAULT_CONNECTION_LIMITS)(max_connections=100, max_keepalive_connections=0)
    agents.set_default_openai_client(
        openai.AsyncOpenAI(base_url=SERVER.url, api_key="dummy-key", max_retries=0,
                           http_client=openai.DefaultAsyncHttpxClient(limits=limits)),
        use_for_tracing=False,
    )
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        card = await CardRunner.run(SequenceCard, page)
    elapsed = time.perf_counter() - start
    assert len(card.fields) == int(page.split()[2])
    return elapsed


def best(page: str, repeat: int) -> float:
    return min(asyncio.run(timed(page)) for _ in range(repeat))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--tasks", type=int, default=20)
    p.add_argument("--delay", type=float, default=0.1)
    p.add_argument("--repeat", type=int, default=5)
    a = p.parse_args()
    warnings.simplefilter("ignore")
    agents.set_tracing_disabled(True)
    SERVER = ModelServer().start()
    try:
        one = best(script(SERVER, 1, a.delay), a.repeat)
        at_once = best(script(SERVER, a.tasks, 0.0), a.repeat)
        many = best(script(SERVER, a.tasks, a.delay), a.repeat)
        d = a.delay * 1000
        print(f"1 sub-task, delay {d:.0f} ms:        {one * 1000:8.1f} ms")
        print(f"{a.tasks} sub-tasks, no delay:       {at_once * 1000:8.1f} ms")
        print(f"{a.tasks} sub-tasks, delay {d:.0f} ms:      {many * 1000:8.1f} ms"
              f"  (max in flight: {SERVER.max_in_flight})")
        print(f"waiting on the model: {(many - at_once) * 1000:.1f} ms = {(many - at_once) / a.delay:.2f} delays"
              f" (one after another: {a.tasks} delays)")
    finally:
        SERVER.stop()
