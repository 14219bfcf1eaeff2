"""The SVG canvas drawing helper, canvases from polygons and the sketch demo."""

import subprocess
import sys

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas


# ---------------------------------------------------------------------------
# Drawing
# ---------------------------------------------------------------------------


def test_drawing_helper():
    im = V.new((100, 100))
    draw = V.VectorCanvasDraw(im)
    assert draw.im is im and im.svg_content == V.new((100, 100)).svg_content
    draw.rectangle([0, 0, 10, 10], fill="black")
    draw.polygon([0, 0, 0, 100, 100, 0], fill="white")
    draw.line([[0, 0], [5, 5]])
    text = im.svg_content
    rect = '<rect x="0" y="0" width="10" height="10" fill="black" stroke-width="1" />'
    tri = '<path d="M0,0 L0,100 L100,0 Z" fill="white" />'
    line = '<path d="M0,0 L5,5" stroke-width="0" />'
    assert text.count(rect) == text.count(tri) == text.count(line) == 1
    assert text.index(rect) < text.index(tri) < text.index(line) < text.index("</svg>")
    assert text.startswith('\n<svg width="100" height="100" viewBox="0 0 100 100" fill="none">\n')
    assert text.endswith("</svg>\n")
    draw.rectangle([10, 10, 0, 0], outline="red")
    assert '<rect x="10" y="10" width="-10" height="-10" outline="red" stroke-width="1" />' in im.svg_content
    draw.line([[0, 0], [5, 5]], closed=True)
    assert im.svg_content.count('<path d="M0,0 L5,5 Z" stroke-width="0" />') == 1
    draw.circle([5, 5, 2], fill="red")
    draw.ellipse([5, 5, 2, 3], stroke="blue", stroke_width=2)
    assert '<circle cx="5" cy="5" r="2" fill="red" />' in im.svg_content
    assert '<ellipse cx="5" cy="5" rx="2" ry="3" stroke="blue" stroke-width="2" />' in im.svg_content
    before = im.svg_content
    with pytest.raises(TypeError):
        draw.line([(0, 0), (5, 5)])
    assert im.svg_content == before
    nested = VectorCanvas('<svg width="10" height="10"><svg></svg></svg>')
    V.VectorCanvasDraw(nested).circle([1, 1, 1])
    assert nested.svg_content.startswith('<svg width="10" height="10"><svg>') and "<circle" in nested.svg_content
    assert nested.svg_content.index("<circle") < nested.svg_content.index("</svg>")
    closed = VectorCanvas('<svg width="10" height="10"/>')
    with pytest.raises(ValueError, match="Missing </svg> tag"):
        V.VectorCanvasDraw(closed).circle([1, 1, 1])
    assert closed.svg_content == '<svg width="10" height="10"/>'


def test_from_polygons():
    class Polys:
        polygons = [[0, 0, 10, 0, 10, 10]]

    c = V.from_polygons(Polys(), (20, 20), stroke="red", id="p")
    path = c.to_etree().find("path")
    assert path.get("d") == "M0,0 L0,0 L10,0 L10,10 Z"
    assert list(path.attrib) == ["d", "stroke", "id"]
    assert c.size == [20.0, 20.0] and not c.svg_content.startswith("<?xml")

    class Nothing:
        polygons = []

    assert V.from_polygons(Nothing(), (5, 5)).to_etree().find("path") is not None
    with pytest.raises(TypeError, match="size"):
        V.from_polygons(Polys(), [20, 20])
    with pytest.raises(AttributeError):
        V.from_polygons(object(), (1, 1))

    class Short:
        polygons = [[1]]

    with pytest.raises(IndexError):
        V.from_polygons(Short(), (1, 1))


def test_sketch_check_prints_the_demo(capfd):
    import importlib

    sys.modules.pop("quorvel.hub.svgpil.sketch_check", None)
    demo = importlib.import_module("quorvel.hub.svgpil.sketch_check")
    out = capfd.readouterr().out
    assert out == demo.im.svg_content + "\n"
    assert demo.VectorCanvas is V and demo.draw.im is demo.im
    assert out.startswith('\n<svg width="100" height="100" viewBox="0 0 100 100" fill="none">\n')
    assert out.index('fill="black"') < out.index('fill="white"') and out.endswith("</svg>\n\n")
    # The print in force is the one used (a fresh interpreter: the module runs once per process).
    code = ("import builtins, sys; seen = []; builtins.print = lambda *a, **k: seen.append(a); "
            "import quorvel.hub.svgpil.sketch_check as d; sys.stderr.write(repr(seen == [(d.im.svg_content,)]))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (run.stdout, run.stderr) == ("", "True")
