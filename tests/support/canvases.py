"""Small SVG canvases for the canvas tests, and what they read back of one."""

import xml.etree.ElementTree as ET

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas


def canvas(body, **attrs):
    """A canvas with the given root attributes (in order) and body."""
    a = "".join(f' {k.replace("_", "-")}="{v}"' for k, v in attrs.items())
    return VectorCanvas(f"<svg{a}>{body}</svg>")


def group_of(c):
    """The transform of the lone group of a canvas."""
    return ET.fromstring(c.svg_content)[0].get("transform")


def vb(c):
    return ET.fromstring(c.svg_content).get("viewBox")
