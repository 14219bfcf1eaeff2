"""The SVG canvas: documents, output, geometry, edits, composition and drawing."""

import base64
import copy
import http.server
import io
import math
import os
import re
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

NS = "http://www.w3.org/2000/svg"


def canvas(body, **attrs):
    """A canvas with the given root attributes (in order) and body."""
    a = "".join(f' {k.replace("_", "-")}="{v}"' for k, v in attrs.items())
    return VectorCanvas(f"<svg{a}>{body}</svg>")


def group_of(c):
    """The transform of the lone group of a canvas."""
    return ET.fromstring(c.svg_content)[0].get("transform")


def vb(c):
    return ET.fromstring(c.svg_content).get("viewBox")


# ---------------------------------------------------------------------------
# The document
# ---------------------------------------------------------------------------


def test_new_canvas_text_view_and_body():
    c = V.new((100, 50))
    assert c.svg_content == '\n<svg width="100" height="50" viewBox="0 0 100 50" fill="none">\n</svg>\n'
    assert c.viewbox == [0.0, 0.0, 100.0, 50.0] and c.size == [100.0, 50.0]
    assert c.get_svg_body_content() == "\n"
    assert V.new((100.0, 50, 7)).svg_content.startswith('\n<svg width="100.0" height="50" viewBox="0 0 100.0 50"')
    with pytest.raises(IndexError):
        V.new((1,))
    with pytest.raises(TypeError):
        V.new(5)


@pytest.mark.parametrize(
    "text, expected",
    [
        ('<?xml version="1.0"?>\n<svg xmlns="%s" a="1"/>' % NS, '<svg a="1"/>'),
        ('<?xml version="1.0"?><svg/>\n<?xml x?>', "<svg/>\n<?xml x?>"),
        ('<svg xmlns="%s" xmlns:xlink="http://www.w3.org/1999/xlink"/>' % NS,
         '<svg xmlns:xlink="http://www.w3.org/1999/xlink"/>'),
        ('<svg\txmlns="a"><g xmlns="b"/></svg>', '<svg><g xmlns="b"/></svg>'),
        ('<svg xmlns=""><g\u2003xmlns="b"/></svg>', '<svg xmlns=""><g/></svg>'),
        ('<?xml>\n<svg/>', '<?xml>\n<svg/>'),
        ("no svg at all", "no svg at all"),
    ],
)
def test_constructor_clean_up(text, expected):
    assert VectorCanvas(text).svg_content == expected


def test_constructor_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        VectorCanvas(b"<svg/>")
    with pytest.raises(TypeError):
        VectorCanvas(5)


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({"viewBox": "0,0,100,50"}, [0.0, 0.0, 100.0, 50.0]),
        ({"viewBox": "0, 0, 100, 50"}, [0.0, 0.0, 100.0, 50.0]),
        ({"viewBox": " 0 0\n100 50 "}, [0.0, 0.0, 100.0, 50.0]),
        ({"viewBox": "1 2 3"}, [1.0, 2.0, 3.0]),
        ({"width": "30"}, [0, 0, 30.0, 100.0]),
        ({"viewBox": "", "height": "7"}, [0, 0, 100.0, 7.0]),
    ],
)
def test_viewbox(attrs, expected):
    c = canvas("", **attrs)
    assert c.viewbox == expected
    assert [type(v) for v in c.viewbox] == [type(v) for v in expected]
    assert c.size == expected[2:]


@pytest.mark.parametrize("attrs", [{"viewBox": "0 0 10px 5"}, {"viewBox": "0, 0 1 1"}, {"width": "50%"}])
def test_viewbox_refuses_units(attrs):
    with pytest.raises(ValueError):
        canvas("", **attrs).viewbox


def test_body_accessors():
    c = V.new((100, 50))
    c2 = c.copy()
    c2.set_svg_body_content("x")
    assert c2.svg_content == '<svg width="100" height="50" viewBox="0 0 100 50" fill="none">x</svg>'
    assert c.get_svg_body_content() == "\n"
    c3 = VectorCanvas('<svg a="1"><g/>\n</svg>')
    c3.set_svg_body_content(c3.get_svg_body_content())
    assert c3.svg_content == '<svg a="1"><g/>\n</svg>'
    c3.set_svg_body_content(42)
    assert c3.svg_content == '<svg a="1">42</svg>'
    closed = VectorCanvas('<svg a="1" />')
    assert closed.get_svg_body_content() == ""
    closed.set_svg_body_content("<g/>")
    assert closed.svg_content == '<svg a="1" ><g/></svg>'
    assert VectorCanvas("<svg/>").paste(V.new((1, 1))).to_etree().find("g") is not None
    doc = VectorCanvas(' <?xml a?> <svg a="1"><?xml b?>in</svg></svg>tail')
    assert doc.get_svg_body_content() == "in</svg>"
    for text in ["<!-- c --><svg/>", "<!DOCTYPE svg><svg></svg>", "plain"]:
        bad = VectorCanvas(text)
        with pytest.raises(ValueError, match=r"^Invalid SVG content: Missing <svg> tag$"):
            bad.set_svg_body_content("x")
        assert bad.svg_content == text


def test_copies_and_trees_are_independent():
    c = V.new((10, 10))
    for other in (c.copy(), copy.copy(c), copy.deepcopy(c)):
        assert other is not c and type(other) is VectorCanvas and other.svg_content == c.svg_content
        other.set_svg_body_content("<g/>")
        assert c.get_svg_body_content() == "\n"
    t1, t2 = c.to_etree(), c.to_etree()
    t1.set("q", "1")
    assert t2.get("q") is None and "q=" not in c.svg_content
    assert c._repr_svg_() is c.svg_content
    assert c != c.copy()


def test_file_round_trip(tmp_path):
    c = V.new((100, 50))
    path = str(tmp_path / "a.svg")
    assert c.save(path) is None
    assert open(path).read() == c.svg_content
    assert V.open(path).svg_content == c.svg_content
    stream = io.StringIO()
    c.save(stream)
    assert stream.getvalue() == c.svg_content and not stream.closed
    with pytest.raises(FileNotFoundError):
        V.open(str(tmp_path / "missing.svg"))


class FsPath:
    """A path-like object of its own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("target", [str, lambda p: p, os.fsencode, lambda p: FsPath(str(p)),
                                    lambda p: FsPath(os.fsencode(p))],
                         ids=["text", "pathlib", "bytes", "pathlike", "pathlike-bytes"])
def test_save_and_open_take_any_path(tmp_path, target):
    c = canvas("<text>\u00e9 \u2603</text>\r\n", width="2", height="2")
    expected = tmp_path / "expected.svg"
    c.save(str(expected))
    path = tmp_path / "a.svg"
    path.write_text("an older and longer text " * 20)
    assert c.save(target(path)) is None
    assert path.read_bytes() == expected.read_bytes()  # opened as a text path is: mode, encoding, line ends
    assert V.open(target(path)).svg_content == V.open(str(expected)).svg_content
    png = tmp_path / "a.png"
    c.save(target(png), format="PNG")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


class WriteFails:
    @property
    def write(self):
        raise RuntimeError("write is not ready")


@pytest.mark.parametrize("target, error, message", [
    (None, TypeError, "not NoneType$"),
    (5, TypeError, "not int$"),
    (object(), TypeError, "not object$"),
    (["a.svg"], TypeError, "not list$"),
    (type("NoPath", (), {"__fspath__": None})(), TypeError, "not NoPath$"),
    (WriteFails(), RuntimeError, "^write is not ready$"),
], ids=["none", "int", "object", "list", "fspath-none", "write-raises"])
def test_save_refuses_what_is_neither_a_path_nor_a_stream(tmp_path, monkeypatch, target, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        V.new((1, 1)).save(target)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------


def test_to_base64():
    c = V.new((100, 50))
    uri = c.to_base64()
    assert uri.startswith("data:image/svg+xml;base64,")
    text = base64.b64decode(uri.split(",", 1)[1], validate=True).decode()
    assert uri == "data:image/svg+xml;base64," + base64.b64encode(text.encode()).decode()
    assert text == (
        '<?xml version="1.0" encoding="UTF-8"?>\n\n<svg xmlns="%s" width="100" height="50" '
        'viewBox="0 0 100 50" fill="none">\n</svg>\n' % NS
    )
    nested = VectorCanvas('<svg a="1"><svg x="1" xmlns="%s"/></svg>' % NS)
    nested.svg_content = nested.svg_content  # the clean-up took the nested one
    assert "xmlns" not in nested.svg_content
    declared = VectorCanvas('<svg a="1"/>')
    declared.svg_content = '<svg a="1"><?xml version="1.0"?></svg>'
    text = base64.b64decode(declared.to_base64()[26:]).decode()
    assert text == '<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="%s" a="1"><?xml version="1.0"?></svg>' % NS
    kept = VectorCanvas('<svg a="1"><g/></svg>')
    kept.svg_content = '<svg a="1"><svg b="2" xmlns="x"/></svg>'
    assert base64.b64decode(kept.to_base64()[26:]).decode().endswith(kept.svg_content)


@pytest.mark.parametrize("text", [
    '<svg a="1"><text>xmlns="x"</text></svg>',
    '<svg a="1"><svg b="2"><svg c="3" xmlns="x"/></svg></svg>',
    "<svg><svg" + "<svg" * 50 + ' xmlns="x">',
    '<svgxmlns="x"/><svg xmlns=></svg>',
    "<svg>" + "<svg/>" * 3000 + "</svg>",
    "<svg a='>' xmlns='x'/>",
])
def test_to_base64_namespace_rule(text):
    c = VectorCanvas("<svg/>")
    c.svg_content = text
    expected = text if re.search("<svg[^>]+xmlns=", text) else text.replace("<svg", f'<svg xmlns="{NS}"', 1)
    assert base64.b64decode(c.to_base64()[26:]).decode() == '<?xml version="1.0" encoding="UTF-8"?>\n' + expected


def test_to_pil_and_raster_save(tmp_path):
    c = canvas('<rect width="10" height="10" fill="black"/>', width="20", height="20")
    img = c.to_pil()
    assert img.size == (20, 20) and img.format == "PNG"
    assert img.getpixel((5, 5))[3] == 255 and img.getpixel((15, 15))[3] == 0
    assert c.to_pil(scale=2).size == (40, 40)
    path = tmp_path / "a.png"
    c.save(str(path), format="PNG")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    stream = io.BytesIO()
    c.save(stream, "PNG", optimize=True)
    assert stream.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises((KeyError, ValueError)):
        c.save(io.BytesIO(), format="svg")


def test_rasterising_reaches_no_server_and_expands_no_entities():
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            self.send_response(404)
            self.end_headers()

        def log_message(self, *a):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_port}"
        doc = (
            f'<svg xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10">'
            f'<image href="{url}/a.png" width="5" height="5"/>'
            f'<use xlink:href="{url}/b.svg#x"/>'
            f'<style>@import url("{url}/c.css");</style></svg>'
        )
        VectorCanvas(doc).to_pil().load()
        # Parsing fetches no document type, external entity or parameter entity either.
        for text in [f'<!DOCTYPE svg SYSTEM "{url}/d.dtd"><svg width="2"><rect width="1"/></svg>',
                     f'<!DOCTYPE svg PUBLIC "-//x" "{url}/e.dtd"><svg width="2"/>',
                     f'<!DOCTYPE svg [<!ENTITY x SYSTEM "{url}/f.xml">]><svg>&x;</svg>',
                     f'<!DOCTYPE svg [<!ENTITY % p SYSTEM "{url}/g.dtd"> %p;]><svg/>']:
            for op in (lambda c: c.view(0, 0, 1, 1), lambda c: c.viewbox, lambda c: c.get_bounding_box()):
                try:
                    op(VectorCanvas(text))
                except (ET.ParseError, ValueError):
                    pass
    finally:
        server.shutdown()
    assert hits == []
    laughs = (
        '<!DOCTYPE svg [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
        '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">'
        '<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">'
        '<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>'
        '<svg width="10" height="10"><text>&h;</text></svg>'
    )
    with pytest.raises(Exception):
        VectorCanvas(laughs).to_pil()
    with pytest.raises(ET.ParseError, match="amplification"):
        VectorCanvas(laughs).view(0, 0, 1, 1)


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


# ---------------------------------------------------------------------------
# Element walks, strokes and paths
# ---------------------------------------------------------------------------


def test_walks():
    root = ET.fromstring("<svg><g><a/><b/></g><c/></svg>")
    walk = V.iterate_xml_recursive(root)
    assert [e.tag for e in walk] == ["svg", "g", "a", "b", "c"]
    seen = []

    def visit(e, depth):
        seen.append((e.tag, depth))
        return e.tag, True

    assert list(V.apply_xml_recursive(root, visit)) == ["svg", "g", "a", "b", "c"]
    assert [d for _, d in seen] == [0, 1, 2, 2, 1]
    calls = []
    gen = V.apply_xml_recursive(root, lambda e, d: (calls.append(e) or e.tag, False))
    assert calls == [] and list(gen) == ["svg"] and len(calls) == 1
    assert [e.tag for e in V.iterate_xml_recursive(root, 5)] == ["svg", "g", "a", "b", "c"]
    with pytest.raises(TypeError):
        list(V.iterate_xml_recursive(root, "x"))
    assert [e.tag for e in V.iterate_xml_recursive(ET.fromstring("<a/>"), "x")] == ["a"]
    with pytest.raises(ValueError):
        list(V.apply_xml_recursive(root, lambda e, d: (1, 2, 3)))
    with pytest.raises(TypeError):
        next(V.apply_xml_recursive(root, None))
    deep = ET.fromstring("<a>" * 5000 + "</a>" * 5000)
    assert sum(1 for _ in V.iterate_xml_recursive(deep)) == 5000


def test_walks_behave_as_generators_and_refuse_reentry():
    import collections.abc

    c = canvas("<a/><b/>")
    walk = c.iter_recursive()
    assert isinstance(walk, collections.abc.Generator)
    with pytest.raises(TypeError, match="just-started"):
        walk.send(1)
    assert walk.send(None).get_svg_body_content() == "<a />"
    walk.close()
    assert list(walk) == []
    walk = c.iter_recursive()
    with pytest.raises(KeyError):
        walk.throw(KeyError("k"))
    assert list(walk) == []

    class Reentrant(VectorCanvas):
        def split_unsafe(self):
            with pytest.raises(ValueError, match="^generator already executing$"):
                next(walk)
            return super().split_unsafe()

    walk = Reentrant("<svg><a/></svg>").iter_recursive()
    assert [w.get_svg_body_content() for w in walk] == ["<a />"]

    class Kids:
        """Children whose iteration steps the walk that is going through them."""

        def __init__(self):
            self.n = 0

        def __iter__(self):
            return self

        def __next__(self):
            self.n += 1
            if self.n == 2:
                with pytest.raises(ValueError, match="^generator already executing$"):
                    next(walk)
            if self.n <= 2:
                return ET.Element(f"k{self.n}")
            raise StopIteration

    class Node:
        tag = "node"

        def __iter__(self):
            return Kids()

    depths = []
    walk = V.apply_xml_recursive(Node(), lambda e, d: (depths.append(d) or e.tag, True), 10**20)
    assert list(walk) == ["node", "k1", "k2"] and depths == [10**20, 10**20 + 1, 10**20 + 1]
    for closing in ("close", "throw"):
        walk = V.iterate_xml_recursive(Node())

        class Closing(Kids):
            def __next__(self):
                with pytest.raises(ValueError, match="already executing"):
                    getattr(walk, closing)(*((KeyError,) if closing == "throw" else ()))
                raise StopIteration

        Node.__iter__ = lambda self: Closing()
        assert [getattr(e, "tag", None) for e in walk] == ["node"]


def test_expand_stroke():
    assert 'stroke-width="2.0"' in canvas('<path stroke-width="2"/>').expand_stroke().svg_content
    c = canvas('<path stroke-width="1"/><g><path stroke-width="3"/></g>').expand_stroke(2)
    assert c.svg_content == '<svg><path stroke-width="2.0" /><g><path stroke-width="6.0" /></g></svg>'
    nested = canvas('<g stroke-width="2"><path stroke-width="3"/></g>').expand_stroke(2)
    assert nested.svg_content == '<svg><g stroke-width="4.0"><path stroke-width="3" /></g></svg>'
    root = VectorCanvas('<svg stroke-width="1"><path stroke-width="3"/></svg>').expand_stroke(1.5)
    assert root.svg_content == '<svg stroke-width="1.5"><path stroke-width="3" /></svg>'
    styled = canvas('<path style="stroke-width:2"/>')
    assert styled.expand_stroke(3).svg_content == '<svg><path style="stroke-width:2" /></svg>'
    bad = canvas('<path stroke-width="2px"/>')
    with pytest.raises(ValueError):
        bad.expand_stroke(2)
    with pytest.raises(TypeError):
        bad.expand_stroke("2")
    assert bad.svg_content == '<svg><path stroke-width="2px"/></svg>'


def test_apply_fn_to_paths():
    import svgpathtools

    c = canvas('<g><path d="M0 0L10 0" id="a"/></g><path d="M 1 1 C 2 2 3 3 4 4"/><rect/>')
    same = c.apply_fn_to_paths(lambda p: p)
    ds = [e.get("d") for e in same.to_etree().iter("path")]
    assert ds == [svgpathtools.parse_path("M0 0L10 0").d(), svgpathtools.parse_path("M 1 1 C 2 2 3 3 4 4").d()]
    moved = c.apply_fn_to_paths(lambda p: p.translated(10 + 0j))
    assert [e.get("d") for e in moved.to_etree().iter("path")][0] == "M 10.0,0.0 L 20.0,0.0"
    plain = canvas("<rect/>")
    assert plain.apply_fn_to_paths(lambda p: 1).svg_content == "<svg><rect /></svg>"
    with pytest.raises(KeyError, match="d"):
        canvas("<path/>").apply_fn_to_paths(lambda p: p)
    with pytest.raises(AttributeError):
        c.apply_fn_to_paths(lambda p: 1)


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


def test_module_loads_the_heavy_libraries_only_when_asked():
    code = (
        "import sys, quorvel.hub.svgpil.VectorCanvas as V\n"
        "print(sorted(m for m in ('cairosvg', 'svgpathtools', 'drawsvg') if m in sys.modules))\n"
        "print(V.DirectionType)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["[]", "typing.Literal['horizontal', 'vertical']"]
