"""A small application of cards.

Export its pages to one JSON file with:

    quorvel build quorvel.examples.demo:web
"""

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

