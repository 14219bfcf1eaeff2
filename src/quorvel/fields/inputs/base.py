"""The input-field base: named form inputs that write their own output and parse."""

from typing import Any

from quorvel.fields.card import InputCard


class InputField(InputCard):
    """A named form input that is no record.

    It counts as an input card, so lookup by name finds it and the parse routing
    (``parse_all``, ``aparse_all``) hands it the value submitted under its name.
    ``children`` lists the input itself, ``clear`` does nothing and ``aparse``
    returns what ``parse`` gives, as for every input card; the inputs built on this
    base write their own ``generate`` and ``parse``.
    """

    def __init__(self, name: Any, optional: bool = False) -> None:
        self.name = name
        self.optional = optional

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, optional={self.optional!r})"
