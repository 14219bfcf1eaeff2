"""`quorvel build` of a large application against json.dump of its finished output.

    python bench/build.py [--pages N] [--notes N] [--repeat N]

The floor is json.dump (indent 2, non-ASCII as is) of the dictionaries that the pages
already generated, into a file; the build handler does everything: it loads the
application, generates every page and writes the file. Prints both times and the ratio.
"""

import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Optional

from quorvel.async_page import AsyncPage
from quorvel.code.build import handle_build
from quorvel.fastweb import Web
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard


@dataclass
class NoteCard(Card):
    name: Optional[str] = None
    title: str = ""
    value: float = 0.0
    lines: List[str] = field(default_factory=list)


@dataclass
class SectionCard(Card):
    name: Optional[str] = None
    heading: str = ""
    notes: List[Card] = field(default_factory=list)


class Page(AsyncPage):
    def __init__(self, index: int, notes: int) -> None:
        super().__init__()
        section = SectionCard(
            name=f"section-{index}",
            heading=f"Section {index} — übersicht",
            notes=[
                BoxCard(NoteCard(name=f"n{index}-{i}", title=f"Note {i}", value=i / 3, lines=["a", "b"]),
                        sx={"padding": f"{i}px"})
                for i in range(notes)
            ],
        )
        self.fields = BoxCard(BoxCard(section, name=f"inner-{index}"), name=f"page-{index}", url=f"/p/{index}")


def count_cards(value) -> int:
    if isinstance(value, Card):
        inner = [getattr(value, f) for f in value.__dataclass_fields__]
        return 1 + sum(count_cards(v) for v in inner)
    if isinstance(value, list):
        return sum(count_cards(v) for v in value)
    return 0


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


web: Optional[Web] = None


def main() -> None:
    global web
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=100)
    parser.add_argument("--notes", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=7)
    opts = parser.parse_args()

    web = Web({f"page/{i}": Page(i, opts.notes) for i in range(opts.pages)})
    cards = sum(count_cards(p.fields) for p in web.pages.values())
    out = os.path.join(tempfile.mkdtemp(), "build.json")
    args = argparse.Namespace(web=f"{__name__}:web", output=out)

    def build() -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            handle_build(args)

    outputs = {key: page.fields.generate() for key, page in web.pages.items()}

    def floor() -> None:
        with open(out, "w") as f:
            json.dump(outputs, f, indent=2, ensure_ascii=False)

    def floor_text() -> None:
        text = json.dumps(outputs, indent=2, ensure_ascii=False)
        with open(out, "w") as f:
            f.write(text)

    def generate_only() -> None:
        {key: page.fields.generate() for key, page in web.pages.items()}

    build()
    t_build = best(build, opts.repeat)
    with open(out) as f:
        built = f.read()
    floor()
    with open(out) as f:
        assert f.read() == built, "the build differs from json.dump"
    t_floor = best(floor, opts.repeat)
    t_text = best(floor_text, opts.repeat)
    t_gen = best(generate_only, opts.repeat)

    print(f"{opts.pages} pages, {cards} cards, {len(built) / 1e6:.1f} MB of JSON")
    print(f"generate() of all pages            {t_gen * 1e3:8.1f} ms")
    print(f"json.dump of the output (floor)     {t_floor * 1e3:8.1f} ms")
    print(f"json.dumps + write of the output    {t_text * 1e3:8.1f} ms")
    print(f"handle_build (load, generate, write){t_build * 1e3:8.1f} ms")
    print(f"ratio handle_build / json.dump      {t_build / t_floor:8.2f}")
    print(f"ratio handle_build / json.dumps     {t_build / t_text:8.2f}")


if __name__ == "__main__":
    sys.modules.setdefault("__main__", sys.modules[__name__])
    main()
