"""Common cards: inputs, page events, displays and navigation."""
