"""Pages of a web application: each holds its root card in ``fields``."""

from typing import Any, Dict, Optional


class AsyncPage:
    """A page. ``fields`` holds the page's root card (or is missing or none)."""

    fields: Any = None

    def __init__(self) -> None:
        pass

    def render(self) -> Optional[Dict[str, Any]]:
        """The output dictionary of the root card, or none on a page without content."""
        fields = getattr(self, "fields", None)
        if fields is None:
            return None
        return fields.generate()
