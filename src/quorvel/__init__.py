"""Interactive web apps made of composable cards."""

__version__ = "0.1.0"
