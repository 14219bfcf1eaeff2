"""Small card types shared by the tests."""

from dataclasses import dataclass, field
from typing import List, Optional

from quorvel.fields.card import Card, InputCard

NO_NAME = "Card don't have socketio support (missing name) !"
NO_FLAG = "Required socketio support (enable it by use_centrifuge_support, use_socketio_support, use_mitt_support) !"


def record_init(monkeypatch, cls):
    """The list of (args, kwargs) of every later call of cls.__init__ (which still runs)."""
    seen = []
    original = cls.__init__

    def recording(self, *args, **kwargs):
        seen.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", recording)
    return seen


def ordered(value):
    """A value with every dict turned into its list of items, so comparing it compares key order too."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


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


@dataclass
class Entry(InputCard):
    """An input card that marks what it parsed."""

    name: Optional[str] = None

    def parse(self, data):
        return ("parsed", data)


@dataclass
class Leaf(Card):
    """A card with the base output and base children(); counts clear() calls."""

    name: Optional[str] = None
    cleared: int = 0

    def clear(self):
        self.cleared += 1
