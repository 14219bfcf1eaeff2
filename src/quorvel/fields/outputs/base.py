"""The base of output cards.

An output card shows a value that the application sets after the page is built:
`Card.fill` finds it by name among the cards a tree lists and hands it its value
through `set_output`; `clear` takes the value away again. The card writes its own
output (`generate`); everything else that containers, lookup by name and the page
runtime call on a card comes from `Card`.
"""

from quorvel.fields.card import Card


class OutputField(Card):
    """A named card whose shown value is filled in through `set_output`."""

    def __init__(self, name=None):
        self.name = name

    def __repr__(self):
        return f"{type(self).__name__}(name={self.name!r})"
