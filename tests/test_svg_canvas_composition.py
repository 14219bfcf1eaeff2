"""The SVG canvas composition: paste, join, split, concat and blend, and derived classes."""

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.canvases import canvas, group_of, vb


# ---------------------------------------------------------------------------
# Composition
# ---------------------------------------------------------------------------


def test_paste():
    base = canvas("<a/>", viewBox="10 20 100 50")
    other = canvas('<rect width="1"/>', viewBox="5 5 10 10", width="99")
    out = base.paste(other, (20, 30))
    assert out.svg_content == (
        '<svg viewBox="10 20 100 50"><a/>\n<g transform="translate(20.0,30.0) translate(-5.0,-5.0)">'
        '<rect width="1" /></g></svg>'
    )
    assert group_of(canvas("").paste(canvas("", viewBox="0 0 1 1"))) == "translate(0.0,0.0) translate(-0.0,-0.0)"
    assert 'translate(10.0,20.0)' in base.paste(other).svg_content
    empty = base.paste(canvas("", viewBox="5 5 10 10"), (0, 0))
    assert empty.get_svg_body_content() == '<a/>\n<g transform="translate(0.0,0.0) translate(-5.0,-5.0)" />'
    with pytest.raises(IndexError):
        base.paste(other, (1,))


def test_join_split_and_walk():
    c = canvas("<a/>\n<b><c/><d/></b> <e/>")
    assert c.join_unsafe().get_svg_body_content() == "<a/>\n<b><c/><d/></b> <e/>\n"
    joined = c.join_unsafe(canvas("<x/>"), canvas("<y/>"))
    assert joined.svg_content == "<svg><a/>\n<b><c/><d/></b> <e/>\n<x/>\n<y/></svg>"
    parts = c.split_unsafe()
    assert [p.svg_content for p in parts] == ["<svg><a />\n</svg>", "<svg><b><c /><d /></b> </svg>", "<svg><e /></svg>"]
    assert canvas("text<!-- c -->").split_unsafe() == []
    walked = list(c.iter_recursive())
    assert walked[0].svg_content == parts[0].svg_content
    assert [w.get_svg_body_content() for w in walked] == ["<a />\n", "<b><c /><d /></b> ", "<c />", "<d />", "<e />"]
    assert list(canvas("").iter_recursive()) == []
    with pytest.raises(AttributeError):
        c.join_unsafe("x")
    with pytest.raises(ValueError, match="Missing <svg> tag"):
        VectorCanvas("<!-- x --><svg><a/></svg>").split_unsafe()


def test_concat_and_blend():
    a = canvas("<a/>", viewBox="0 0 100 50")
    b = canvas("<b/>", viewBox="0 0 20 10")
    h = VectorCanvas.concat(a, b)
    assert vb(h) == "0 0 200.0 50.0"
    assert "translate(100.0,0.0) translate(-0.0,-0.0)" in h.svg_content
    assert "scale(5.0,5.0)" in h.svg_content
    v = a.concat(a, b, "vertical")
    assert vb(v) == "0 0 100.0 100.0" and "translate(0.0,50.0)" in v.svg_content
    plain = VectorCanvas.concat(a, b, rescale=0)
    assert vb(plain) == "0 0 120.0 50.0" and "scale(" not in plain.svg_content
    with pytest.raises(NotImplementedError, match="^No such direction$"):
        VectorCanvas.concat(a, b, "diagonal")
    with pytest.raises(ZeroDivisionError):
        VectorCanvas.concat(a, canvas("", viewBox="0 0 1 0"))
    blended = VectorCanvas.blend(a, b)
    tree = blended.to_etree()
    assert [g.get("opacity") for g in tree.iter("g") if g.get("opacity")] == ["0.5", "0.5"]
    ones = VectorCanvas.blend(a, b, 1)
    assert [g.get("opacity") for g in ones.to_etree().iter("g") if g.get("opacity")] == ["1.0", "0.0"]
    with pytest.raises(TypeError):
        VectorCanvas.blend(a, b, "x")


def test_derived_classes_reach_overrides_and_get_plain_results():
    calls = []

    class Traced(VectorCanvas):
        def apply_transform(self, transform):
            calls.append(transform)
            return super().apply_transform(transform)

        @property
        def viewbox(self):
            calls.append("viewbox")
            return super().viewbox

    t = Traced('<svg viewBox="0 0 10 10"><a/></svg>')
    out = t.flip_horizontal()
    assert calls == ["viewbox", "translate(5.0,0) scale(-1,1) translate(-5.0,0)"]
    assert type(out) is VectorCanvas and type(t.copy()) is VectorCanvas


def test_steps_run_in_the_order_written():
    calls = []

    class Traced(VectorCanvas):
        def get_svg_body_content(self):
            calls.append(self.svg_content)
            return super().get_svg_body_content()

        def retranslate(self):
            calls.append("retranslate")
            return super().retranslate()

    a, b = Traced("<svg><a/></svg>"), Traced("<svg><b/></svg>")
    a.join_unsafe(b)
    assert calls == ["<svg><a/></svg>", "<svg><b/></svg>"]
    calls.clear()
    with pytest.raises(IndexError):
        a.paste(b, (1,))
    assert calls == ["retranslate"]

    class Odd(VectorCanvas):
        """A view box whose width and height fail each in its own way."""

        @property
        def viewbox(self):
            return [0, 0, None, "h"]

    odd = Odd("<svg/>")
    with pytest.raises(TypeError, match="for /: 'NoneType' and 'int'"):
        odd.get_svg_bounds()
    with pytest.raises(TypeError, match="for \\*: 'float' and 'NoneType'"):
        odd.rescale(2.0)
    with pytest.raises(TypeError, match="for /: 'str' and 'NoneType'"):
        odd.set_size("w", 1)
    with pytest.raises(TypeError, match="for -: 'float' and 'str'"):
        canvas("", viewBox="0 0 10 10").pad(("l", "t", 0, 0))
    with pytest.raises(TypeError, match="for -: 'str' and 'int'"):
        V.VectorCanvasDraw(V.new((10, 10))).rectangle([0, 0, "x", None])

    class Bounds(VectorCanvas):
        def get_svg_bounds(self):
            return (0.0, 0.0, None, "h")

    with pytest.raises(TypeError, match="for \\*: 'NoneType' and 'float'"):
        Bounds("<svg/>").rotate(30)
