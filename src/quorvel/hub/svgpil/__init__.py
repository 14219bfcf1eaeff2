"""SVG documents edited like raster images."""
