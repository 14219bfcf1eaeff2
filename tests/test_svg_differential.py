"""The canvas against an independent pure-Python route (ElementTree + re) on real documents:
every operation gives the same text, the same numbers or the same error."""

import xml.etree.ElementTree as ET

import numpy as np
import pytest

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.svg_outcomes import OPS, outcome
from svg_documents import documents
from svg_reference import Canvas

DOCS = documents()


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
