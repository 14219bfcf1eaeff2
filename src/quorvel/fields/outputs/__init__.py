"""Output cards: cards whose value the application fills in by name."""
