"""Realtime events that cards hand to the page runtime."""

from dataclasses import dataclass, field
from typing import Any, Dict


@dataclass
class SocketIOEvent:
    """An event for the frontend: its wire name and its payload."""

    event: str
    data: Dict[str, Any] = field(default_factory=dict)

    def to_message(self) -> Dict[str, Any]:
        """The event as the frontend receives it."""
        return {"event": self.event, "data": self.data}
