"""Small example applications built from the package's cards."""
