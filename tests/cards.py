"""Small card types shared by the tests."""

from dataclasses import dataclass, field
from typing import List, Optional

from quorvel.fields.card import Card


@dataclass
class Group(Card):
    """A container that lists itself and everything its cards list."""

    name: Optional[str] = None
    cards: List[Card] = field(default_factory=list)

    def children(self):
        out = [self]
        for c in self.cards:
            out += c.children()
        return out
