"""The canvas against the pure-Python reference route on texts without a UTF-8 form (a lone
surrogate), in every argument that takes a text, and on what is not text."""

import pytest

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.svg_outcomes import OPS, outcome
from svg_reference import Canvas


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
from support.svg_outcomes import outcome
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
