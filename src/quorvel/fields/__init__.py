"""Card types: the card model, styles, containers, buttons and common cards."""
