"""Toolkits beside the cards."""
