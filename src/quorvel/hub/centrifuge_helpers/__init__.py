"""Realtime messaging adapters over a Centrifugo server."""
