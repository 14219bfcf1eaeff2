"""The SVG canvas: documents, their text and files, output, and what the module loads."""

import base64
import copy
import http.server
import io
import os
import re
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.canvases import canvas

NS = "http://www.w3.org/2000/svg"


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


def test_module_loads_the_heavy_libraries_only_when_asked():
    code = (
        "import sys, quorvel.hub.svgpil.VectorCanvas as V\n"
        "print(sorted(m for m in ('cairosvg', 'svgpathtools', 'drawsvg') if m in sys.modules))\n"
        "print(V.DirectionType)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["[]", "typing.Literal['horizontal', 'vertical']"]
