"""The canvas against an independent pure-Python route (ElementTree + re) on real documents:
every operation gives the same text, the same numbers or the same error."""

import xml.etree.ElementTree as ET

import numpy as np
import pytest

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from svg_documents import documents
from svg_reference import Canvas

DOCS = documents()


def outcome(fn, c):
    try:
        r = fn(c)
    except Exception as e:  # the same error is part of the same result
        return ("error", type(e), str(e))
    if isinstance(r, (VectorCanvas, Canvas)):
        return ("canvas", r.svg_content)
    if isinstance(r, list) and r and isinstance(r[0], (VectorCanvas, Canvas)):
        return ("canvases", [x.svg_content for x in r])
    if isinstance(r, list):
        return ("list", [tuple(map(repr, x)) if isinstance(x, tuple) else repr(x) for x in r])
    return ("value", repr(r))


OPS = {
    "text": lambda c: c.svg_content,
    "viewbox": lambda c: c.viewbox,
    "size": lambda c: c.size,
    "body": lambda c: c.get_svg_body_content() if isinstance(c, VectorCanvas) else c.body(),
    "view": lambda c: c.view(1, 2.5, 30, 40),
    "imresize": lambda c: c.imresize(200, "10cm"),
    "imstyle": lambda c: c.imstyle("fill: red; a<b & 'c'"),
    "apply_transform": lambda c: c.apply_transform("rotate(30) translate(1 2)"),
    "with_opacity": lambda c: c.with_opacity(0.3),
    "translate": lambda c: c.translate(1, -2.5),
    "retranslate": lambda c: c.retranslate(),
    "scale": lambda c: c.scale(2),
    "rescale": lambda c: c.rescale(1.5),
    "set_size": lambda c: c.set_size(300, 200),
    "rotate": lambda c: c.rotate(30),
    "rotate_fixed": lambda c: c.rotate(90, expand=False),
    "flip_horizontal": lambda c: c.flip_horizontal(),
    "flip_vertical": lambda c: c.flip_vertical(),
    "pad": lambda c: c.pad((1, 2, 3, 4)),
    "expand_stroke": lambda c: c.expand_stroke(2),
    "split": lambda c: c.split_unsafe(),
    "paste": lambda c: c.paste(c, (3, 4)),
    "concat": lambda c: type(c).concat(c, c.rotate(90)),
    "concat_vertical": lambda c: type(c).concat(c, c, "vertical"),
    "blend": lambda c: type(c).blend(c, c.scale(0.5)),
    "extreme_points": lambda c: c.get_extreme_points() if isinstance(c, VectorCanvas) else c.extreme_points(),
    "bounding_box": lambda c: c.get_bounding_box() if isinstance(c, VectorCanvas) else c.bounding_box(),
    "crop_by_bounding_box": lambda c: c.crop_by_bounding_box(),
    "twice": lambda c: c.rotate(45).rescale(0.5).flip_vertical().with_opacity(1),
}


@pytest.mark.parametrize("name, text", DOCS, ids=[d[0] for d in DOCS])
@pytest.mark.parametrize("op", list(OPS))
def test_same_result_as_the_reference(name, text, op):
    ours, theirs = outcome(OPS[op], VectorCanvas(text)), outcome(OPS[op], Canvas(text))
    assert ours == theirs


# View boxes of other lengths than four, against every operation that reads one.
VIEW_BOX_OPS = {name: OPS[name] for name in (
    "viewbox", "size", "retranslate", "scale", "rescale", "set_size", "rotate", "rotate_fixed", "flip_horizontal",
    "flip_vertical", "pad", "paste", "concat", "concat_vertical", "blend")}
VIEW_BOX_OPS.update({
    "bounds": lambda c: c.get_svg_bounds() if isinstance(c, VectorCanvas) else c.bounds(),
    "paste_at_origin": lambda c: c.paste(c),
    "concat_as_is": lambda c: type(c).concat(c, c, "vertical", False),
})


@pytest.mark.parametrize("box", ["0 0 10 10 5", "1,2,3,4,5", "0 0 10", "0,0,10", "7", "0 0 10 20"])
@pytest.mark.parametrize("op", list(VIEW_BOX_OPS))
def test_view_boxes_of_other_lengths(box, op):
    text = f'<svg viewBox="{box}" width="10" height="10"><rect width="1" height="1"/></svg>'
    assert outcome(VIEW_BOX_OPS[op], VectorCanvas(text)) == outcome(VIEW_BOX_OPS[op], Canvas(text))


BROKEN = [
    "<svg><g></svg>",
    "<svg>&nbsp;</svg>",
    "<svg a='1' a='2'/>",
    "<svg><a:b/></svg>",
    "<svg/><svg/>",
    "",
    "   ",
    "<svg>]]></svg>",
    "<svg>\x01</svg>",
    "<svg x=1/>",
    "<svg><!-- a -- b --></svg>",
    '<?xml a?><svg><?xml version="1.0"?></svg>',
    "<svg>&#0;</svg>",
    "<!DOCTYPE svg [<!ENTITY e 'v'>]><svg>&e;&undefined;</svg>",
    "<svg a='<'/>",
    "<svg xmlns:p='' p:a='1'/>",
    "<!DOCTYPE a:b:c><svg/>",
    "<!DOCTYPE a:><svg/>",
    '<a:-b xmlns:a="u"/>',
    '<svg a:1="x" xmlns:a="u"/>',
    "<svg xmlns:-a='u'/>",
    "<svg xmlns:.a='u' xmlns:--viewBox='0 0 1 1'/>",
]


@pytest.mark.parametrize("text", BROKEN)
@pytest.mark.parametrize("op", ["view", "apply_transform", "viewbox", "expand_stroke", "split", "bounding_box"])
def test_same_parse_errors(text, op):
    ours, theirs = outcome(OPS[op], VectorCanvas(text)), outcome(OPS[op], Canvas(text))
    assert ours == theirs
    assert ours[0] == "error"
    if ours[1] is ET.ParseError:
        with pytest.raises(ET.ParseError) as e:
            VectorCanvas(text).view(0, 0, 1, 1)
        with pytest.raises(ET.ParseError) as f:
            ET.fromstring(VectorCanvas(text).svg_content)
        assert e.value.position == f.value.position and e.value.code == f.value.code


ODD = [
    "<svg><!DOCTYPE x></svg>",
    "<!DOCTYPE svg [<!ENTITY e 'entity &amp; text'>]><svg a='&e;'>&e;</svg>",
    "<svg><![CDATA[]]></svg>",
    "<svg>a<!--c-->b<?pi x?>c<x/>d<!--e-->f</svg>",
    "<svg a=\"\t\n\r\n x\"\r\n b='&#9;&#10;&#13;'>\r\n</svg>",
    '<svg xmlns:a="u1" xmlns:b="u2"><a:x b:y="1" a:y="2"><b:z/></a:x><q xmlns="u3"><r/></q></svg>',
    '<svg xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:html="http://www.w3.org/1999/xhtml">'
    '<html:p xml:lang="de" xlink:href="#a"/></svg>',
    "<svg\n  a = '1'\tb\n=\"2\"  ><g\n/></svg   >",
    "<svg>\u00e9\u4e2d\U0001f600 &#x1F600; &#233;</svg>",
    "<svg>" + "<g>" * 300 + "</g>" * 300 + "</svg>",
    "<svg><g/><g>text</g></svg>tail",
    "<svg/>",
    "\ufeff<svg/>",
    "<svg a='&quot;&apos;&lt;&gt;&amp;'>&quot;&apos;</svg>",
    "<!DOCTYPE a:b><svg/>",
    '<svg xmlns:a.b="u" xmlns:_="v" _:x="1"><_:y/></svg>',
    # A namespace holding the host parser's separator (refused by recent parsers).
    '<svg xmlns:p="a}b"><p:x/></svg>',
    '<svg><g xmlns="a&#125;b"/></svg>',
]


@pytest.mark.parametrize("text", ODD)
@pytest.mark.parametrize("op", ["text", "view", "apply_transform", "with_opacity", "expand_stroke", "split", "viewbox",
                                "body", "extreme_points"])
def test_odd_documents(text, op):
    assert outcome(OPS[op], VectorCanvas(text)) == outcome(OPS[op], Canvas(text))


# Texts the host holds but UTF-8 cannot (a lone surrogate, as from a file read with
# errors="surrogateescape") go the host's way: same text, same errors.
LONE = "\udc80"
SURROGATE_OPS = {
    "text": lambda c: c.svg_content,
    "body": OPS["body"],
    "set_body": lambda c: (c.set_svg_body_content("x") if isinstance(c, VectorCanvas) else c.set_body("x"),
                           c.svg_content)[1],
    "view": OPS["view"],
    "imstyle": lambda c: c.imstyle(LONE),
    "imresize": lambda c: c.imresize(LONE, 1),
    "apply_transform": lambda c: c.apply_transform(LONE),
    "with_opacity": lambda c: c.with_opacity(LONE),
    "group_transform": lambda c: c.apply_transform("scale(2)").apply_transform(LONE),
}


@pytest.mark.parametrize("text", ['<svg xmlns="x">' + LONE + "</svg>", "<svg a='1'><g/></svg>",
                                  '<?xml version="1.0"?>\n<svg>' + LONE + "</svg>"])
@pytest.mark.parametrize("op", list(SURROGATE_OPS))
def test_texts_without_utf8_form(text, op):
    assert outcome(SURROGATE_OPS[op], VectorCanvas(text)) == outcome(SURROGATE_OPS[op], Canvas(text))


def test_transform_lists_and_data_uri_without_utf8_form():
    from quorvel.hub.svgpil.VectorCanvas import parse_transform
    from svg_reference import parse_transform as reference

    for t in [LONE, "translate(1,2) " + LONE + " scale(3)", "translate(" + LONE + ")"]:
        assert outcome(lambda _: parse_transform(t).tolist(), None) == outcome(lambda _: reference(t).tolist(), None)
    c = VectorCanvas("<svg>" + LONE + "</svg>")
    with pytest.raises(UnicodeEncodeError) as e:
        c.to_base64()
    assert e.value.start == len('<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg">')


# Every argument of the module that takes a text, given one with a lone surrogate, in a
# fresh interpreter (a text that became a C string unchecked would end it): the reference
# route's outcome where it has the operation, else the host's own result or error.
SURROGATE_CHILD = r"""
import io, json, os, pathlib, sys, xml.etree.ElementTree as ET
sys.path.insert(0, sys.argv[1])
import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas
from svg_reference import Canvas, parse_transform
from test_svg_differential import outcome
L, tmp = "\udcff", sys.argv[2]
Ref = Canvas


def same(fn):
    ours, theirs = outcome(fn, VectorCanvas), outcome(fn, Canvas)
    return ours == theirs or (ours, theirs)


def saved(target, name, canvas=None):
    c = canvas or V.new((1, 1))
    path = os.path.join(tmp, name)
    assert c.save(target(path)) is None
    with open(os.fsencode(path)) as f:
        return f.read() == c.svg_content


def drawn(fn, content=None):
    c = V.new((10, 10))
    d = V.VectorCanvasDraw(c)
    if content:
        c.svg_content = content
    fn(d)
    return c.svg_content.count(L)


def streamed(canvas):
    s = io.StringIO()
    canvas.save(s)
    return s.getvalue().count(L)


class Polys:
    polygons = [[0, 0, 1, 1]]


class D:
    def d(self):
        return L


for case, code in json.loads(sys.stdin.read()):
    try:
        got = ["value", repr(eval(code))]
    except Exception as e:
        got = ["error", type(e).__name__]
    print(json.dumps([case, got]), flush=True)
"""

TRUE = ["value", "True"]
SURROGATE_ARGUMENTS = [
    # documents holding one
    ("viewbox", "same(lambda C: C('<svg viewBox=\"' + L + '\"/>').viewbox)", TRUE),
    ("width", "same(lambda C: C('<svg width=\"' + L + '\"/>').viewbox)", TRUE),
    ("stroke_width", "same(lambda C: C('<svg stroke-width=\"' + L + '\"/>').expand_stroke(2))", TRUE),
    ("split", "same(lambda C: C('<svg><g a=\"' + L + '\"/></svg>').split_unsafe())", TRUE),
    ("points", "same(lambda C: getattr(C('<svg><rect x=\"' + L + '\"/></svg>'), "
               "'extreme_points' if C is Ref else 'get_extreme_points')())", TRUE),
    ("pasted", "same(lambda C: C('<svg/>').paste(C('<svg>' + L + '</svg>')))", TRUE),
    ("joined", "V.new((1, 1)).join_unsafe(VectorCanvas('<svg>' + L + '</svg>')).svg_content.count(L)", ["value", "1"]),
    ("walked", "list(VectorCanvas('<svg><g a=\"' + L + '\"><h/></g></svg>').iter_recursive())",
     ["error", "UnicodeEncodeError"]),
    ("to_base64", "VectorCanvas('<svg>' + L + '</svg>').to_base64()", ["error", "UnicodeEncodeError"]),
    ("to_pil", "VectorCanvas('<svg width=\"1\" height=\"1\">' + L + '</svg>').to_pil()",
     ["error", "UnicodeEncodeError"]),
    ("save_content", "saved(str, 'c.svg', VectorCanvas('<svg>' + L + '</svg>'))", ["error", "UnicodeEncodeError"]),
    ("save_stream", "streamed(VectorCanvas('<svg>' + L + '</svg>'))", ["value", "1"]),
    # arguments
    ("save_path", "saved(str, 'a' + L + '.svg')", TRUE),
    ("save_pathlib", "saved(pathlib.Path, 'b' + L + '.svg')", TRUE),
    ("save_bytes", "saved(os.fsencode, 'c' + L + '.svg')", TRUE),
    ("save_missing_dir", "saved(pathlib.Path, L + '/d.svg')", ["error", "FileNotFoundError"]),
    ("save_raster_path", "(V.new((1, 1)).save(os.path.join(tmp, 'e' + L + '.png'), 'PNG'), "
                         "os.path.exists(os.fsencode(os.path.join(tmp, 'e' + L + '.png'))))[1]", TRUE),
    ("save_format", "V.new((1, 1)).save(os.path.join(tmp, 'f.svg'), L)", ["error", "KeyError"]),
    ("save_option", "V.new((1, 1)).save(io.BytesIO(), 'PNG', **{L: 1})", ["value", "None"]),
    ("open_path", "(saved(str, 'g' + L + '.svg'), V.open(os.path.join(tmp, 'g' + L + '.svg')).svg_content "
                  "== V.new((1, 1)).svg_content)", ["value", "(True, True)"]),
    ("open_pathlib", "V.open(pathlib.Path(tmp, 'missing' + L))", ["error", "FileNotFoundError"]),
    ("parse_transform_name", "(lambda t: outcome(lambda _: V.parse_transform(t).tolist(), None) == "
                             "outcome(lambda _: parse_transform(t).tolist(), None))(L + 'x(1) skewX(1)')", TRUE),
    ("parse_transform_value", "(lambda t: outcome(lambda _: V.parse_transform(t).tolist(), None) == "
                              "outcome(lambda _: parse_transform(t).tolist(), None))('matrix(1 ' + L + ')')", TRUE),
    ("view", "same(lambda C: C('<svg/>').view(L, 0, 1, 1))", TRUE),
    ("rotate", "same(lambda C: C('<svg/>').rotate(L, expand=False))", TRUE),
    ("flip", "same(lambda C: C('<svg/>').flip_vertical(L))", TRUE),
    ("scale_anchor", "same(lambda C: C('<svg/>').scale(2, anchor=(L, L)))", TRUE),
    ("concat_direction", "same(lambda C: C.concat(C('<svg/>'), C('<svg/>'), L))", TRUE),
    ("body", "(lambda c: (c.set_svg_body_content(L), c.get_svg_body_content())[1])(V.new((1, 1)))", ["value", repr("\udcff")]),
    ("new", "V.new((L, L)).svg_content.count(L)", ["value", "4"]),
    ("stroke_factor", "V.new((1, 1)).expand_stroke(L)", ["error", "TypeError"]),
    ("new_path_d", "VectorCanvas('<svg><path d=\"M0 0L1 1\"/></svg>').apply_fn_to_paths(lambda p: D())"
                   ".svg_content.count(L)", ["value", "1"]),
    ("draw_fill", "drawn(lambda d: d.rectangle([0, 0, 1, 1], fill=L))", ["value", "1"]),
    ("draw_line", "drawn(lambda d: d.line([[0, 0], [1, 1]], stroke=L))", ["value", "1"]),
    ("draw_on", "drawn(lambda d: d.circle([1, 1, 1]), '<svg>' + L + '</svg>')", ["value", "1"]),
    ("polygons", "V.from_polygons(Polys(), (1, 1), stroke=L).svg_content.count(L)", ["value", "1"]),
    ("walk_result", "list(V.apply_xml_recursive(ET.Element('a'), lambda e, d: (L, True)))", ["value", repr(["\udcff"])]),
    ("walk_depth", "list(V.iterate_xml_recursive(ET.fromstring('<a><b/></a>'), L))", ["error", "TypeError"]),
    ("keyword_name", "V.new((1, 1)).view(**{L: 1})", ["error", "TypeError"]),
    ("keyword_name_of_function", "V.parse_transform(**{L: 1})", ["error", "TypeError"]),
]


@pytest.fixture(scope="module")
def surrogate_outcomes(tmp_path_factory):
    import json
    import os
    import subprocess
    import sys

    tests = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", SURROGATE_CHILD, tests, str(tmp_path_factory.mktemp("surrogates"))],
                         input=json.dumps([(case, code) for case, code, _ in SURROGATE_ARGUMENTS]),
                         capture_output=True, text=True, timeout=120)
    seen = dict(json.loads(line) for line in run.stdout.splitlines())
    return seen, run


@pytest.mark.parametrize("case, expected", [(c, e) for c, _, e in SURROGATE_ARGUMENTS],
                         ids=[c for c, _, _ in SURROGATE_ARGUMENTS])
def test_texts_without_utf8_form_in_every_argument(surrogate_outcomes, case, expected):
    seen, run = surrogate_outcomes
    assert case in seen, (run.returncode, run.stderr[-2000:])
    assert seen[case] == expected


def test_data_uri_of_what_is_not_text_fails_as_the_namespace_search_does():
    c = VectorCanvas("<svg/>")
    c.svg_content = b"<svg/>"
    with pytest.raises(TypeError, match="^cannot use a string pattern on a bytes-like object$"):
        c.to_base64()


def test_walkers_hand_out_real_elements():
    from quorvel.hub.svgpil import VectorCanvas as V

    c = VectorCanvas(DOCS[1][1])
    root = c.to_etree()
    assert isinstance(root, ET.Element)
    assert all(isinstance(e, ET.Element) for e in V.iterate_xml_recursive(root))
    assert np.array(c.get_extreme_points()).dtype == np.float64


def random_document(rnd):
    """A small document made of random parts, some of them not well-formed."""
    names = ["svg", "g", "a:b", "path", "x-y.z", "_n", "q:r"]
    texts = ["", " ", "\n  ", "t", "a&amp;b", "&lt;&gt;", "&#65;&#x42;", "&#233;", "]]>", "]", ">", "\r\n", "\r",
             "&bogus;", "&#0;", "&#xD800;", "é", "<![CDATA[c<d]]>", "<!--c-->", "<?pi data?>", "<?xml x?>", "&"]
    values = ["", "v", "a b", "\t\n\r\n", "&#9;&#10;&#13;", "&quot;'", "<", ">", "&amp;", "&#x1F600;", "é", "&x;"]

    def attrs():
        out = []
        for _ in range(rnd.randint(0, 3)):
            q = rnd.choice(['"', "'"])
            v = rnd.choice(values).replace(q, "")
            out.append(f"{rnd.choice(['x', 'y', 'a:z', 'xml:lang', 'stroke-width', 'transform'])}"
                       f"{rnd.choice(['=', ' = ', '='])}{q}{v}{q}")
        if rnd.random() < 0.3:
            out.append(rnd.choice(['xmlns:a="urn:a"', "xmlns:q='urn:q'", 'xmlns="urn:d"', 'xmlns=""',
                                   'xmlns:a=""', 'xmlns:xml="urn:x"']))
        return "".join(" " + a for a in out)

    def element(depth):
        name = rnd.choice(names)
        if depth > 2 or rnd.random() < 0.3:
            return f"<{name}{attrs()}{rnd.choice(['/', ' /'])}>"
        inner = "".join(rnd.choice(texts) + (element(depth + 1) if rnd.random() < 0.6 else "")
                        for _ in range(rnd.randint(0, 3)))
        return f"<{name}{attrs()}>{inner}</{name}>"

    root = f'<svg xmlns:a="urn:a"{attrs()}>{"".join(element(1) + rnd.choice(texts) for _ in range(3))}</svg>'
    prolog = rnd.choice(["", "\n", "<!--p-->", "<!DOCTYPE svg>", '<!DOCTYPE svg SYSTEM "x.dtd">', "<?pi?>", "junk"])
    doc = prolog + root + rnd.choice(["", "\n", "<!--e-->", "tail", "<x/>"])
    if rnd.random() < 0.3:  # a random cut or stray character
        i = rnd.randrange(len(doc))
        doc = doc[:i] + rnd.choice(["", "<", "&", "\x01", '"', "'", ">", "\ufffe"]) + doc[i + 1:]
    return doc


@pytest.mark.parametrize("seed", range(40))
def test_random_documents(seed):
    import random

    rnd = random.Random(seed)
    for _ in range(25):
        text = random_document(rnd)
        for op in ("view", "apply_transform", "with_opacity", "expand_stroke", "split", "viewbox"):
            assert outcome(OPS[op], VectorCanvas(text)) == outcome(OPS[op], Canvas(text)), (text, op)


def test_native_route_is_taken_and_follows_registered_prefixes(monkeypatch):
    doc = VectorCanvas('<svg xmlns:a="urn:a"><a:b a:c="1"/></svg>')
    assert 'ns0:b' in doc.view(0, 0, 1, 1).svg_content  # also readies the native route

    def refuse(*a, **k):
        raise AssertionError("ElementTree parsed")

    monkeypatch.setattr(ET, "fromstring", refuse)
    assert doc.view(0, 0, 1, 1).svg_content == '<svg xmlns:ns0="urn:a" viewBox="0 0 1 1"><ns0:b ns0:c="1" /></svg>'
    with pytest.raises(AssertionError, match="ElementTree parsed"):  # an internal subset goes to ElementTree
        VectorCanvas("<!DOCTYPE svg [<!ENTITY e 'v'>]><svg/>").view(0, 0, 1, 1)
    monkeypatch.undo()
    long = "p" * 500
    ET.register_namespace(long, "urn:a")
    try:
        many = VectorCanvas('<svg xmlns:a="urn:a">' + '<a:b a:c="1" a:d="2"/>' * 2000 + "</svg>")
        out = many.apply_transform("scale(2)").svg_content
        assert out == Canvas(many.svg_content).apply_transform("scale(2)").svg_content
        assert out.count(long) == 2000 * 3 + 1
        assert [c.svg_content for c in many.split_unsafe()[:2]] == [c.svg_content for c in Canvas(many.svg_content).split_unsafe()[:2]]
    finally:
        del ET._namespace_map["urn:a"]
    ET.register_namespace("pre", "urn:a")
    try:
        out = doc.apply_transform("scale(2)").svg_content
        assert out == Canvas(doc.svg_content).apply_transform("scale(2)").svg_content
        assert out == '<svg xmlns:pre="urn:a"><g transform="scale(2)"><pre:b pre:c="1" /></g></svg>'
    finally:
        del ET._namespace_map["urn:a"]


@pytest.mark.parametrize("segment, d", [("CubicBezier", "M0.1 0.3C0.7 1.3 2.9 0.11 3.3 7.77"),
                                        ("Line", "M8.18 1L-4.8 2")])
def test_path_self_check_follows_the_library_end_points(segment, d):
    """A path library that computes a segment's end point otherwise switches the native
    reading off (a fresh interpreter: the check runs once per process)."""
    import subprocess
    import sys

    code = (
        "import numpy as np, xml.etree.ElementTree as ET, svgpathtools.path as P\n"
        f"P.{segment}.point = lambda self, t: self.end if t == 1 else self.start\n"
        "from quorvel.hub.svgpil.VectorCanvas import VectorCanvas, get_extreme_points\n"
        f"doc = '<svg><path d=\"{d}\"/></svg>'\n"
        "print(VectorCanvas(doc).get_extreme_points() == get_extreme_points(ET.fromstring(doc), np.identity(3)))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (run.stdout, run.stderr) == ("True\n", "")


def test_equal_registered_prefixes_keep_their_order():
    n = 40
    doc = ("<svg " + " ".join(f'xmlns:p{i}="urn:{i}"' for i in range(n)) + ">"
           + "".join(f"<p{i}:e/>" for i in range(n)) + "</svg>")
    saved = dict(ET._namespace_map)
    try:
        for i in range(n):  # written into the map by hand: register_namespace would drop the others
            ET._namespace_map[f"urn:{i}"] = "same" if i % 2 else f"z{i:02d}"
        assert VectorCanvas(doc).view(0, 0, 1, 1).svg_content == Canvas(doc).view(0, 0, 1, 1).svg_content
    finally:
        ET._namespace_map.clear()
        ET._namespace_map.update(saved)


def random_drawing(rnd, plain=False):
    """Shapes and paths with random numbers in groups with random transform lists (with
    `plain`, only moves and scales and no arcs)."""

    def num():
        return rnd.choice([
            str(rnd.randint(-50, 50)), f"{rnd.uniform(-100, 100):.{rnd.randint(0, 6)}f}", "0", "0.1", "1e3",
            "1.5e-3", ".5", "-.25", f"{rnd.uniform(-1, 1):.17g}", "3", "+2", "7", "-0" if not plain else "0",
        ])

    def path():
        parts = [rnd.choice(["M", "m"]) + f"{num()} {num()}"]
        for _ in range(rnd.randint(0, 8)):
            c = rnd.choice("LlHhVvCcSsQqTtZzMm" + ("Aa" if rnd.random() < 0.1 and not plain else ""))
            n = {"L": 2, "H": 1, "V": 1, "C": 6, "S": 4, "Q": 4, "T": 2, "Z": 0, "M": 2, "A": 7}[c.upper()]
            args = [num() for _ in range(n)]
            if c in "Aa":
                args[3], args[4] = rnd.choice("01"), rnd.choice("01")
            sep = rnd.choice([" ", ",", ""])
            parts.append(c + sep.join(a if not sep and a[0] in "-+" or i == 0 else " " + a for i, a in enumerate(args)))
        return rnd.choice([" ", "", "\n"]).join(parts)

    def transform():
        cmds = []
        for _ in range(rnd.randint(0, 3)):
            kind = rnd.choice(["translate", "translate", "scale", "scale"] + ([] if plain else ["rotate", "matrix", "skewX"]))
            n = {"translate": rnd.choice([1, 2]), "scale": rnd.choice([1, 2]), "rotate": rnd.choice([1, 3]),
                 "matrix": 6, "skewX": 1}[kind]
            cmds.append(f"{kind}({rnd.choice([',', ' ']).join(num() for _ in range(n))})")
        return " ".join(cmds)

    def shape():
        kind = rnd.random()
        if kind < 0.3:
            attrs = "".join(f' {k}="{num()}"' for k in ("x", "y", "width", "height") if rnd.random() < 0.8)
            return f"<rect{attrs}/>"
        if kind < 0.45:
            return f'<circle cx="{num()}" cy="{num()}" r="{num()}"/>'
        return f'<path d="{path()}"/>'

    def group(depth):
        inner = "".join(group(depth + 1) if depth < 3 and rnd.random() < 0.3 else shape()
                        for _ in range(rnd.randint(1, 4)))
        t = transform()
        return f'<g transform="{t}">{inner}</g>' if t or rnd.random() < 0.5 else f"<g>{inner}</g>"

    return f'<svg viewBox="0 0 100 100">{group(0)}</svg>'


@pytest.mark.parametrize("plain", [False, True])
@pytest.mark.parametrize("seed", range(30))
def test_random_drawings_measure_the_same(seed, plain):
    import random

    rnd = random.Random(seed)
    for _ in range(20):
        text = random_drawing(rnd, plain)
        for op in ("extreme_points", "bounding_box", "crop_by_bounding_box"):
            assert outcome(OPS[op], VectorCanvas(text)) == outcome(OPS[op], Canvas(text)), (text, op)


# ---------------------------------------------------------------------------
# Big elements: very many attributes, namespace declarations or attribute edits
# ---------------------------------------------------------------------------

BIG_CASES = {
    # view() on one element holding n attributes, its viewBox last.
    "attributes": (
        "doc = '<svg ' + ' '.join(f'a{i}=\"{i}\"' for i in range(n)) + ' viewBox=\"0 0 2 2\"/>'\n"
        "out = VectorCanvas(doc).view(0, 0, 1, 1).svg_content\n"
        "want = '<svg ' + ' '.join(f'a{i}=\"{i}\"' for i in range(n)) + ' viewBox=\"0 0 1 1\" />'\n",
        512_000,
    ),
    # n namespaces declared on the root, each used by one attribute of its child.
    "namespaces": (
        "doc = ('<svg ' + ' '.join(f'xmlns:p{i}=\"urn:{i}\"' for i in range(n)) + '><g '\n"
        "       + ' '.join(f'p{i}:a=\"{i}\"' for i in range(n)) + '/></svg>')\n"
        "out = VectorCanvas(doc).view(0, 0, 1, 1).svg_content\n"
        "decls = ' '.join(f'xmlns:ns{i}=\"urn:{i}\"' for i in sorted(range(n), key=lambda i: f'ns{i}'))\n"
        "uses = ' '.join(f'ns{i}:a=\"{i}\"' for i in range(n))\n"
        "want = f'<svg {decls} viewBox=\"0 0 1 1\"><g {uses} /></svg>'\n",
        384_000,
    ),
    # One attribute edit on each of n elements.
    "edits": (
        "doc = '<svg viewBox=\"0 0 9 9\">' + '<path d=\"M0 0L1 1\" stroke-width=\"1.5\"/>' * n + '</svg>'\n"
        "out = VectorCanvas(doc).expand_stroke(2).svg_content\n"
        "want = '<svg viewBox=\"0 0 9 9\">' + '<path d=\"M0 0L1 1\" stroke-width=\"3.0\" />' * n + '</svg>'\n",
        768_000,
    ),
}


@pytest.mark.parametrize("case", list(BIG_CASES))
def test_big_elements_are_read_and_written_natively_without_stalling(case):
    """Reading and writing take time in step with the document: checking each attribute
    against all the others of its element, each namespace against all those declared, or
    each element against all the pending edits took ten to fifteen minutes on each of
    these documents, which take a second or two (the time limit is far from both)."""
    import subprocess
    import sys

    body, n = BIG_CASES[case]
    code = (
        "import xml.etree.ElementTree as ET\n"
        "from quorvel.hub.svgpil.VectorCanvas import VectorCanvas\n"
        "VectorCanvas('<svg/>').view(0, 0, 1, 1)\n"  # readies the native route
        "def refuse(*a, **k): raise AssertionError('ElementTree parsed')\n"
        "ET.fromstring = refuse\n"
        f"n = {n}\n" + body + "print(out == want)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.stdout, run.stderr) == ("True\n", "")


def attributes_with(n, last):
    return "<svg " + " ".join(f'a{i}="{i}"' for i in range(n)) + f" {last}/>"


NS_DECLS = " ".join(f'xmlns:p{i}="urn:{i}"' for i in range(16_000))


@pytest.mark.parametrize("text", [
    attributes_with(64_000, 'a0="again"'),
    attributes_with(64_000, 'a63999="again"'),
    attributes_with(64_000, 'xmlns:p="urn:p" xmlns:q="urn:p" p:z="1" q:z="2"'),  # one name in one namespace
    attributes_with(64_000, 'xmlns:p="urn:p" xmlns:p="urn:q"'),
    f'<svg {NS_DECLS}><g p15999:a="1" p0:b="2" p15999:a="3"/></svg>',
    f'<svg {NS_DECLS}><g xmlns:p7="urn:3" p3:a="1" p7:a="2"/></svg>',
    f'<svg {NS_DECLS}><g p16000:a="1"/></svg>',  # never declared
    f'<svg {NS_DECLS}><g xmlns:p9=""/></svg>',  # a prefix cannot be undeclared
    f'<svg {NS_DECLS}><g xmlns:q="urn:x"/><q:b/></svg>',  # declared by the sibling only
])
def test_big_elements_give_elementtrees_errors(text):
    for op in ("view", "expand_stroke", "split"):
        ours, theirs = outcome(OPS[op], VectorCanvas(text)), outcome(OPS[op], Canvas(text))
        assert ours == theirs and ours[1] is ET.ParseError
    with pytest.raises(ET.ParseError) as e:
        VectorCanvas(text).view(0, 0, 1, 1)
    with pytest.raises(ET.ParseError) as f:
        ET.fromstring(text)
    assert e.value.position == f.value.position and e.value.code == f.value.code


def shadowing_document(n):
    """n namespaces on the root; children that declare some prefixes again (with other
    namespaces, or with the root's in another order), a default namespace, and elements
    and attributes of every kind of prefix."""
    kids = []
    for i in range(0, n, 97):
        j = (i * 7919 + 1) % n
        kids.append(f'<p{i}:e xmlns:p{j}="urn:{i}" xmlns:p{i}="urn:{j}" p{i}:a="{i}" p{j}:b="{j}" p{n - 1 - i}:c="x">'
                    f'<p{j}:f p{i}:a="1" stroke-width="2" z="&lt;{i}&gt;"/>t{i}</p{i}:e>')
        kids.append(f'<g xmlns="urn:d{i % 3}" p{i}:a="{i}"><h stroke-width="{i}"/><p{j}:k/></g>')
    decls = " ".join(f'xmlns:p{i}="urn:{i}"' for i in range(n))
    return f'<svg {decls} a="1">' + "".join(kids) + "</svg>"


@pytest.mark.parametrize("text, ops", [
    (shadowing_document(16_000), ("view", "expand_stroke", "split", "apply_transform")),
    ('<svg viewBox="0 0 9 9">' + "".join(f'<path k{i}="1" stroke-width="{i}" d="M0 0L1 {i}"/>' for i in range(16_000))
     + "</svg>", ("expand_stroke", "with_opacity")),
    (attributes_with(64_000, 'viewBox="0 0 2 2"'), ("view", "imresize", "expand_stroke")),
    ("<svg " + " ".join(f'a{i}="{i}"' for i in range(32_000)) + ' viewBox="0 0 2 2" '
     + " ".join(f'b{i}="{i}"' for i in range(32_000)) + "/>", ("view", "imresize")),
])
def test_big_documents_give_elementtrees_texts(text, ops, monkeypatch):
    want = {op: outcome(OPS[op], Canvas(text)) for op in ops}
    monkeypatch.setattr(ET, "fromstring", lambda *a, **k: pytest.fail("ElementTree parsed"))
    for op, theirs in want.items():
        assert outcome(OPS[op], VectorCanvas(text)) == theirs, op


# Each thread keeps its reader's working memory, and the storage of the last document it
# dropped, for its next read: documents read in turn must still share nothing.
IN_TURN = [
    '<svg xmlns:p="urn:one" a="&lt;&#233;&gt;"><p:e p:a="x&amp;y"/>text &amp; more<![CDATA[<c>]]></svg>',
    '<svg xmlns:q="urn:two"><q:e/><p:e/></svg>',  # p was bound only in the document before
    '<svg xmlns:q="urn:two"><q:e q:a="1"/><g xmlns:p="urn:three"><p:e/></g></svg>',
    "<svg><g a='&#10;x&#9;'>" + "t&lt;" * 300_000 + "</g>tail</svg>",  # more storage than is kept
    '<svg a="1"><g/></svg>',
    "<svg " + " ".join(f'a{i}="{i}&#65;"' for i in range(4_000)) + "><g/></svg>",
    "<svg a='1' a='2'/>",
    '<svg><g xmlns="urn:d"><h/></g>tail</svg>',
    "<svg><g><h></g></svg>",  # malformed after elements were read
    "<svg/>",
]
IN_TURN_OPS = ("view", "apply_transform", "expand_stroke", "split")
IN_TURN_CHILD = r"""
import json, random, sys, threading
sys.path.insert(0, sys.argv[1])
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas
from test_svg_differential import IN_TURN, IN_TURN_OPS, OPS, outcome

cases = [(text, op) for text in IN_TURN for op in IN_TURN_OPS]
got = {}


def run(seed):
    order = list(range(len(cases)))
    random.Random(seed).shuffle(order)
    got[seed] = [(i, repr(outcome(OPS[cases[i][1]], VectorCanvas(cases[i][0])))) for i in order]


for seed in range(3):  # one after another on this thread
    run(seed)
threads = [threading.Thread(target=run, args=(seed,)) for seed in range(3, 9)]  # and on several at once
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(got))
"""


def test_documents_read_in_turn_share_nothing():
    """In a fresh interpreter (a reader left in a broken state would end it)."""
    import json
    import os
    import subprocess
    import sys

    want = [repr(outcome(OPS[op], Canvas(text))) for text in IN_TURN for op in IN_TURN_OPS]
    tests = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", IN_TURN_CHILD, tests], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert len(got) == 9
    for seed, results in got.items():
        assert sorted(i for i, _ in results) == list(range(len(want)))
        for i, seen in results:
            assert seen == want[i], (seed, IN_TURN[i // len(IN_TURN_OPS)][:200], IN_TURN_OPS[i % len(IN_TURN_OPS)])
