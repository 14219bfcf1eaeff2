"""The SVG canvas geometry: transform lists, the points of elements and bounds."""

import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.canvases import canvas


# ---------------------------------------------------------------------------
# Transform lists and point geometry
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", np.identity(3)),
        ("   ", np.identity(3)),
        ("translate(10)", [[1, 0, 10], [0, 1, 0], [0, 0, 1]]),
        ("scale(2)", [[2, 0, 0], [0, 2, 0], [0, 0, 1]]),
        ("translate(10,20) scale(2)", [[2, 0, 10], [0, 2, 20], [0, 0, 1]]),
        ("translate(10,,20)", [[1, 0, 10], [0, 1, 20], [0, 0, 1]]),
        ("translate (10,20)", np.identity(3)),
        ("matrix(1 0 0 1 5 6)", [[1, 0, 5], [0, 1, 6], [0, 0, 1]]),
        ("foo translate(1) bar", [[1, 0, 1], [0, 1, 0], [0, 0, 1]]),
    ],
)
def test_parse_transform(text, expected):
    m = V.parse_transform(text)
    assert m.dtype == np.float64 and m.shape == (3, 3)
    assert (m == np.array(expected)).all()


def test_parse_transform_points_and_rotations():
    m = V.parse_transform("translate(10,20) scale(2)")
    assert V.apply_transform(1, 1, m) == (12.0, 22.0)
    assert V.apply_transform(3, 4, V.parse_transform("translate(1,2)")) == (4.0, 6.0)
    r = V.parse_transform("rotate(90)")
    assert r[0][0] == np.cos(np.radians(90.0)) and 0 < r[0][0] < 1e-16
    x, y = V.apply_transform(0, 0, V.parse_transform("rotate(180, 5, 5)"))
    assert (float(x), float(y)) == (10.0, 10.0)
    assert (V.parse_transform("rotate(180, 5)") == V.parse_transform("rotate(180)")).all()
    assert type(x) is np.float64


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("skewX(30)", ValueError, "Unsupported transform command: skewX"),
        ("Translate(1)", ValueError, "Unsupported transform command: Translate"),
        ("skewX(abc)", ValueError, "could not convert string to float: 'abc'"),
        ("translate(10px)", ValueError, "could not convert string to float: '10px'"),
        ("matrix(1 0 0 1 5)", ValueError, "not enough values to unpack (expected 6, got 5)"),
        ("translate(,)", IndexError, "list index out of range"),
    ],
)
def test_parse_transform_errors(text, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        V.parse_transform(text)


@pytest.mark.parametrize("value", [None, b"x", 5, type("S", (str,), {})("x")])
def test_parse_transform_takes_exactly_text(value):
    with pytest.raises(TypeError, match="transform"):
        V.parse_transform(value)


def points(el, m=None):
    return [(float(x), float(y)) for x, y in V.get_extreme_points(el, np.identity(3) if m is None else m)]


def test_extreme_points_of_elements():
    tree = ET.fromstring('<svg><g transform="translate(10,20)"><rect x="1" y="2" width="3" height="4"/></g></svg>')
    assert points(tree) == [(11, 22), (14, 22), (11, 26), (14, 26)]
    assert points(ET.fromstring('<circle cx="50" cy="50" r="10"/>')) == [(40, 50), (60, 50), (50, 40), (50, 60)]
    assert points(ET.fromstring("<rect/>")) == [(0, 0)] * 4
    assert points(ET.fromstring('<path d="M 0 0 L 10 0 L 10 10"/>')) == [(0, 0), (10, 0), (10, 10)]
    nested = ET.fromstring('<g transform="scale(2)"><g transform="translate(1,0)"><rect width="1" height="1"/></g></g>')
    assert points(nested) == [(2, 0), (4, 0), (2, 2), (4, 2)]
    assert points(ET.fromstring("<svg><ellipse rx='1'/><text>t</text><mpath d='M1 1 L2 2'/></svg>")) == [(1, 1), (2, 2)]
    assert points(ET.fromstring("<svg><clipPath><textPath/></clipPath></svg>")) == []
    with pytest.raises(ValueError, match="skewX"):
        points(ET.fromstring('<svg><g transform="skewX(10)"/></svg>'))
    with pytest.raises(IndexError):
        points(ET.fromstring('<path d="M 1 1"/>'))
    with pytest.raises(ValueError):
        points(ET.fromstring('<rect x="10px"/>'))


# ---------------------------------------------------------------------------
# Bounds
# ---------------------------------------------------------------------------


def test_bounds():
    c = canvas('<rect x="10" y="20" width="30" height="40"/>', viewBox="0 0 100 100")
    box = c.get_bounding_box()
    assert box == [10.0, 20.0, 30.0, 40.0] and all(type(v) is np.float64 for v in box)
    bp = c.get_bounding_points()
    assert [list(p) for p in bp] == [[10.0, 20.0], [10.0, 20.0], [40.0, 20.0], [10.0, 60.0]]
    assert canvas('<circle cx="50" cy="50" r="10"/>').get_bounding_box() == [40.0, 40.0, 20.0, 20.0]
    moved = canvas('<g transform="translate(5,5)"><rect x="10" y="20" width="30" height="40"/></g>')
    assert moved.get_bounding_box() == [15.0, 25.0, 30.0, 40.0]
    assert canvas('<rect x="-50" width="500" height="1"/>', viewBox="0 0 10 10").get_bounding_box()[2] == 500
    assert canvas("", viewBox="10 20 30 40").get_svg_bounds() == (25.0, 40.0, 30.0, 40.0)
    assert canvas("", viewBox="10 20 30 40").get_svg_center() == (25.0, 40.0)
    assert canvas("").get_svg_bounds() == (50.0, 50.0, 100.0, 100.0)
    empty = V.new((10, 10))
    assert empty.get_extreme_points() == []
    with pytest.raises(ValueError):
        empty.get_bounding_box()
    with pytest.raises(ValueError):
        empty.get_bounding_points()
    assert empty.get_svg_bounds() == (5.0, 5.0, 10.0, 10.0)
    with pytest.raises(ValueError, match="expected 4"):
        canvas("", viewBox="1 2 3").get_svg_bounds()


# Every operation that takes x, y, w and h from the view box unpacks exactly four numbers:
# more are not dropped, fewer are not an index error.
VIEW_BOX_READERS = {
    "get_svg_bounds": lambda c: c.get_svg_bounds(),
    "rescale": lambda c: c.rescale(1.5),
    "retranslate": lambda c: c.retranslate(),
    "pad": lambda c: c.pad((1, 2, 3, 4)),
    "rotate": lambda c: c.rotate(30),
    "paste": lambda c: c.paste(c, (3, 4)),
    "blend": lambda c: VectorCanvas.blend(c, c),
    "concat": lambda c: VectorCanvas.concat(c, c),
    "concat_vertical": lambda c: VectorCanvas.concat(c, c, "vertical", False),
}


@pytest.mark.parametrize("box, message", [
    ("0 0 10 10 5", r"^too many values to unpack \(expected 4(, got 5)?\)$"),
    ("1,2,3,4,5", r"^too many values to unpack \(expected 4(, got 5)?\)$"),
    ("0 0 10", r"^not enough values to unpack \(expected 4, got 3\)$"),
    ("7", r"^not enough values to unpack \(expected 4, got 1\)$"),
])
@pytest.mark.parametrize("op", list(VIEW_BOX_READERS))
def test_view_box_of_other_than_four_numbers(box, message, op):
    c = canvas('<rect width="1" height="1"/>', viewBox=box, width="10", height="10")
    with pytest.raises(ValueError, match=message):
        VIEW_BOX_READERS[op](c)


def test_concat_unpacks_the_first_two_items_of_each_size():
    class Thin(VectorCanvas):
        size = [5.0]

        def retranslate(self):
            return self

    wide, thin = canvas("", viewBox="0 0 4 2"), Thin("<svg/>")
    for a, b in [(thin, wide), (wide, thin)]:
        with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
            VectorCanvas.concat(a, b, "diagonal")
