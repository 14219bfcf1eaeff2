"""The SVG canvas edits: group transforms, translation, scaling, rotation, flips, view, crop and padding."""

import math
import xml.etree.ElementTree as ET

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.canvases import canvas, group_of, vb


# ---------------------------------------------------------------------------
# Group transforms and translation
# ---------------------------------------------------------------------------


def test_group_rule():
    empty = canvas("", a="1")
    assert empty.apply_transform("scale(2)").svg_content == '<svg a="1"><g transform="scale(2)" /></svg>'
    assert empty.with_opacity(0.5).svg_content == '<svg a="1"><g opacity="0.5" /></svg>'
    lone = canvas("<g><path/></g>")
    assert group_of(lone.apply_transform("rotate(90 5.0 5.0)")) == "rotate(90 5.0 5.0)"
    assert lone.apply_transform(" scale(2) ").svg_content == '<svg><g transform="scale(2)"><path /></g></svg>'
    faded = canvas('<g opacity="0.3"/>').with_opacity(0.5)
    assert faded.svg_content == '<svg><g opacity="0.5" /></svg>'
    path = canvas("\n<path/>\n")
    assert path.apply_transform("t(1)").svg_content == '<svg>\n<g transform="t(1)"><path />\n</g></svg>'
    two = canvas("<path/><rect/>")
    assert two.apply_transform(" scale(2) ").svg_content == (
        '<svg><g transform=" scale(2) "><path /><rect /></g></svg>'
    )
    gathered = two.apply_transform("rotate(90)").apply_transform("scale(2)")
    assert gathered.svg_content == '<svg><g transform="scale(2) rotate(90)"><path /><rect /></g></svg>'
    first_g = canvas("<g/><rect/>").apply_transform("a(1)")
    assert first_g.svg_content == '<svg><g transform="a(1)"><g /><rect /></g></svg>'
    assert [canvas("").with_opacity(v).svg_content for v in (1, 0.25, "50%")] == [
        '<svg><g opacity="1" /></svg>',
        '<svg><g opacity="0.25" /></svg>',
        '<svg><g opacity="50%" /></svg>',
    ]
    with pytest.raises(TypeError, match="transform"):
        empty.apply_transform(5)


@pytest.mark.parametrize(
    "args, expected",
    [((), "translate(0.0,0.0)"), ((0, 2), "translate(0.0,2.0)"), ((-1.5, 0.00001), "translate(-1.5,1e-05)"),
     ((5, 3), "translate(5.0,3.0)")],
)
def test_translate(args, expected):
    assert group_of(canvas("").translate(*args)) == expected


def test_translate_refuses_text():
    with pytest.raises(TypeError):
        canvas("").translate("1")


@pytest.mark.parametrize(
    "attrs, group, box",
    [
        ({"viewBox": "10 20 100 50"}, "translate(-10.0,-20.0)", "0 0 100.0 50.0"),
        ({"viewBox": "0 0 100 100"}, "translate(-0.0,-0.0)", "0 0 100.0 100.0"),
        ({"width": "80", "height": "60"}, "translate(0.0,0.0)", "0 0 80.0 60.0"),
    ],
)
def test_retranslate(attrs, group, box):
    c = canvas("<rect/>", **attrs)
    before = c.svg_content
    r = c.retranslate()
    assert group_of(r) == group and vb(r) == box and c.svg_content == before
    assert list(ET.fromstring(r.svg_content).attrib)[-1] == "viewBox"


# ---------------------------------------------------------------------------
# Scaling, rotation and flips
# ---------------------------------------------------------------------------

WIDE = canvas("<rect/>", viewBox="0 0 100 50")
NO_BOX = canvas("<rect/>", width="80", height="60")


@pytest.mark.parametrize(
    "c, op, group, box",
    [
        (WIDE, lambda c: c.scale(2), "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)", "0 0 100 50"),
        (WIDE, lambda c: c.scale(2, 3, anchor=(10, 20)), "translate(10,20) scale(2.0,3.0) translate(-10,-20)", None),
        (WIDE, lambda c: c.scale(2, anchor=(10.0, 20.0)), "translate(10.0,20.0) scale(2.0,2.0) translate(-10.0,-20.0)",
         None),
        (NO_BOX, lambda c: c.scale(0.5), "translate(0,0) scale(0.5,0.5) translate(0,0)", None),
        (WIDE, lambda c: c.rescale(2), "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)",
         "0.0 0.0 200.0 100.0"),
        (NO_BOX, lambda c: c.rescale(2), "translate(0,0) scale(2.0,2.0) translate(0,0)", "0 0 160.0 120.0"),
        (WIDE, lambda c: c.set_size(200, 100), "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)", "0 0 100 50"),
        (WIDE, lambda c: c.rotate(90, expand=False), "rotate(90 50.0 25.0)", "0 0 100 50"),
        (WIDE, lambda c: c.rotate(0), "rotate(0 50.0 25.0)", "0.0 0.0 100.0 50.0"),
        (WIDE, lambda c: c.flip_horizontal(), "translate(50.0,0) scale(-1,1) translate(-50.0,0)", "0 0 100 50"),
        (WIDE, lambda c: c.flip_vertical(), "translate(0,25.0) scale(1,-1) translate(0,-25.0)", None),
        (WIDE, lambda c: c.flip_horizontal(anchor=10), "translate(10,0) scale(-1,1) translate(-10,0)", None),
        (canvas("<a/>", viewBox="-50 -50 100 100"), lambda c: c.flip_horizontal(),
         "translate(0.0,0) scale(-1,1) translate(-0.0,0)", None),
        (WIDE, lambda c: c.scale(2).flip_vertical(),
         "translate(0,25.0) scale(1,-1) translate(0,-25.0) translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)",
         None),
    ],
)
def test_scaling_rotation_flips(c, op, group, box):
    before = c.svg_content
    r = op(c)
    assert type(r) is VectorCanvas and group_of(r) == group
    if box is not None:
        assert vb(r) == box
    assert c.svg_content == before


def test_rotate_expands_about_the_centre():
    r = WIDE.rotate(90)
    assert group_of(r) == "rotate(90 50.0 25.0)"
    x, y, w, h = (float(v) for v in vb(r).split())
    assert y == -25.0 and h == 100.0 and x != 25.0 and abs(x - 25) < 1e-12 and abs(w - 50) < 1e-12
    sq = canvas("<a/>", viewBox="0 0 100 100").rotate(45, anchor=(0, 0))
    assert group_of(sq) == "rotate(45 0 0)"
    m = (abs(100 * math.cos(math.radians(45))) + abs(100 * math.sin(math.radians(45))) - 100) / 2
    assert vb(sq) == f"{-m} {-m} {100 + 2 * m} {100 + 2 * m}"


def test_scaling_errors():
    with pytest.raises(TypeError):
        WIDE.scale("2")
    with pytest.raises(TypeError, match="kh"):
        WIDE.scale(2, "3")
    with pytest.raises(TypeError):
        WIDE.flip_horizontal(anchor=(10, 20))
    with pytest.raises(IndexError):
        WIDE.scale(2, anchor=(1,))
    with pytest.raises(ZeroDivisionError):
        canvas("", viewBox="0 0 0 10").set_size(1, 1)
    with pytest.raises(TypeError):
        WIDE.rotate("90")
    assert group_of(WIDE.rotate("90", expand=False)) == "rotate(90 50.0 25.0)"


# ---------------------------------------------------------------------------
# View, crop and padding
# ---------------------------------------------------------------------------


def test_view_crop_and_pad():
    c = V.new((100, 100))
    v = c.view(0, 0, 50, 50)
    assert v.svg_content == '<svg width="100" height="100" viewBox="0 0 50 50" fill="none">\n</svg>'
    assert vb(c.view(0.0, 0.0, 10.0, 10.0)) == "0.0 0.0 10.0 10.0"
    assert vb(c.view(0.5, 0, 10, 10)) == "0.5 0 10 10"
    assert canvas("", a="1").view(1, 2, 3, 4).svg_content == '<svg a="1" viewBox="1 2 3 4" />'
    for args in [(1, 2, 3, 4), (0.5, -1, "x", None)]:
        assert c.crop(*args).svg_content == c.view(*args).svg_content
    r = canvas('<rect x="1" y="2" width="3" height="4"/>', viewBox="0 0 9 9").crop_by_bounding_box()
    assert vb(r) == "1.0 2.0 3.0 4.0"
    assert c.imresize(200, 100).svg_content.startswith('<svg width="200" height="100" viewBox="0 0 100 100"')
    assert 'width="10cm" height="5cm"' in c.imresize("10cm", "5cm").svg_content
    assert canvas("", viewBox="0 0 1 1").imresize(2.0, 3).svg_content == (
        '<svg viewBox="0 0 1 1" width="2.0" height="3" />'
    )
    styled = canvas("", style="fill:red;stroke:blue").imstyle("opacity:0.5")
    assert styled.svg_content == '<svg style="opacity:0.5" />'
    with pytest.raises(TypeError):
        canvas("").imstyle(5)
    square = canvas("", viewBox="0 0 100 100")
    assert vb(square.pad((0, 0, 0, 0))) == "0.0 0.0 100.0 100.0"
    assert vb(canvas("", viewBox="0 0 100 50").pad((10, 5, 10, 5))) == "-10.0 -5.0 120.0 60.0"
    assert vb(square.pad((1, 2, 3, 4, 99))) == "-1.0 -2.0 104.0 106.0"
    with pytest.raises(IndexError):
        square.pad((1, 2, 3))
    with pytest.raises(TypeError):
        square.pad(5)
    with pytest.raises(ValueError):
        V.new((1, 1)).crop_by_bounding_box()
