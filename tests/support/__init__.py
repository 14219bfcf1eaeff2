"""What the tests and benches share: servers on 127.0.0.1 (real protocols, local data), the
small canvases and the reference outcomes of the SVG tests, and the program runner of the
command-line tests."""
