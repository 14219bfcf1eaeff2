"""`quorvel build` of a large application against what a user would write instead.

    python bench/build.py [--pages N] [--notes N] [--rounds N] [--quick]

The build handler loads the application, generates every page and writes the JSON file
(indent 2, non-ASCII as is). The baselines generate every page the same way and write the
same text with json.dump, with json.dumps and one write, and with orjson (OPT_INDENT_2,
where installed); each route's file is checked equal to the build's, then removed (and
the file system synced) after every call, untimed. The floors, measured in the same run:
generate() of every page alone (no text), and the page-cache write of the same bytes.
"""

import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
from dataclasses import dataclass, field
from typing import List, Optional

from _rounds import Table, arguments, baseline, clear, compare, floor, ours, parse, write_bytes

try:
    import orjson
except ImportError:  # an optional baseline
    orjson = None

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


web: Optional[Web] = None


def main() -> None:
    global web
    parser = arguments(__doc__, rounds=7)
    parser.add_argument("--pages", type=int, default=100)
    parser.add_argument("--notes", type=int, default=100)
    opts = parse(parser, quick=dict(pages=20, notes=50, rounds=3))

    web = Web({f"page/{i}": Page(i, opts.notes) for i in range(opts.pages)})
    cards = sum(count_cards(p.fields) for p in web.pages.values())
    work = tempfile.mkdtemp()
    out = os.path.join(work, "build.json")
    args = argparse.Namespace(web=f"{__name__}:web", output=out)

    def build() -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            handle_build(args)

    def outputs() -> dict:
        return {key: page.fields.generate() for key, page in web.pages.items()}

    def by_dump() -> None:
        value = outputs()
        with open(out, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2, ensure_ascii=False)

    def by_dumps() -> None:
        text = json.dumps(outputs(), indent=2, ensure_ascii=False)
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)

    def by_orjson() -> None:
        data = orjson.dumps(outputs(), option=orjson.OPT_INDENT_2)
        with open(out, "wb") as f:
            f.write(data)

    def written(_) -> bytes:
        with open(out, "rb") as f:
            return f.read()

    build()
    text = written(None)
    clear(out)

    def route(make, name, run):
        return make(name, run, view=written, after=lambda _: clear(out))

    routes = [route(ours, "handle_build (load, generate, write)", build),
              route(baseline, "generate() + json.dump(indent=2, ensure_ascii=False)", by_dump),
              route(baseline, "generate() + json.dumps + write", by_dumps)]
    if orjson:
        routes.append(route(baseline, "generate() + orjson.dumps(OPT_INDENT_2) + write", by_orjson))
    routes += [floor("generate() of every page alone", outputs),
               floor("page-cache write of the same bytes", lambda: write_bytes(out, text), after=lambda _: clear(out))]
    print(f"{opts.pages} pages, {cards} cards, {len(text) / 1e6:.1f} MB of JSON")
    compare(f"build of {opts.pages} pages", routes, opts.rounds, table=Table("quorvel build (ratio < 1: ours faster)"))
    os.rmdir(work)


if __name__ == "__main__":
    sys.modules.setdefault("__main__", sys.modules[__name__])
    main()
