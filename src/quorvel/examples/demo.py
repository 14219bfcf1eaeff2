"""A small application of cards, and its export to one JSON file.

    python -m quorvel.examples.demo [output.json]
"""

import json
import sys
from dataclasses import dataclass, field
from typing import List, Optional

from quorvel.async_page import AsyncPage
from quorvel.fastweb import Web
from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard


@dataclass
class NoteCard(Card):
    """A short note: a title and its lines."""

    name: Optional[str] = None
    title: str = ""
    lines: List[str] = field(default_factory=list)


@dataclass
class SearchCard(InputCard):
    """A search field."""

    name: str = "q"
    placeholder: str = "Search"

    def parse(self, data):
        return str(data).strip()


class HomePage(AsyncPage):
    def __init__(self) -> None:
        super().__init__()
        self.fields = BoxCard(
            BoxCard(NoteCard(name="welcome", title="Welcome", lines=["Cards all the way down."])),
            name="home",
            url="/",
            sx={"padding": "8px"},
        )


class SearchPage(AsyncPage):
    def __init__(self) -> None:
        super().__init__()
        self.fields = BoxCard(SearchCard(), name="search")


class EmptyPage(AsyncPage):
    pass


web = Web({"": HomePage(), "search": SearchPage(), "empty": EmptyPage()})


def export(app: Web, path: str) -> int:
    """Write {page key: output of its root card} to `path`; return the number of pages."""
    out = {}
    for key, page in app.pages.items():
        fields = getattr(page, "fields", None)
        if fields is None:
            print(f"Warning: Page '{key}' has no fields, skipping")
            continue
        out[key] = fields.generate()
    text = json.dumps(out, indent=2, ensure_ascii=False)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return len(out)


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    path = args[0] if args else "build.json"
    n = export(web, path)
    print(f"Build complete: {path} ({n} pages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
