"""Servers on 127.0.0.1 that the tests and benches talk to: real protocols, local data."""
