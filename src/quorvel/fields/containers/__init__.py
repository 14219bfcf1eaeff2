"""Container cards: collections and layouts of other cards."""
