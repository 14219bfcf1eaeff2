"""Operations of several steps (rotate, rescale, pad, retranslate, concat, paste, blend, ...)
read each canvas once and write their result once. What they give must stay what the
steps taken one by one give (the pure-Python route of svg_reference), also for documents
that writing and reading again would change, where the steps must go one by one."""

import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.svg_outcomes import OPS, outcome
from svg_reference import Canvas

STEPS = ["view", "apply_transform", "with_opacity", "translate", "retranslate", "scale", "rescale", "set_size",
         "rotate", "rotate_fixed", "flip_horizontal", "flip_vertical", "pad", "paste", "concat", "concat_vertical",
         "blend", "crop_by_bounding_box", "twice", "split"]

# Documents whose text, once written, reads back otherwise or is changed by the
# constructor's clean-up (which removes the first default namespace attribute it finds,
# even in a text or a value), beside ordinary ones.
DOCUMENTS = [
    '<svg viewBox="0 0 10 10"><rect width="2" height="3"/>\n<rect x="4" width="1" height="1"/></svg>',
    '<svg viewBox="0 0 10 10"><g transform="scale(2)"><rect width="2" height="3"/></g></svg>',
    '<svg width="30" height="20"><rect width="2" height="3"/></svg>',
    '<svg viewBox="0 0 10 10"><rect width="1" height="1"/>x&#13;y<rect width="2" height="2"/></svg>',
    '<svg viewBox="0 0 10 10">&#13;\n<rect width="1" height="1"/></svg>',
    '<svg viewBox="0 0 10 10"><text> xmlns="q" </text><text> xmlns="r" </text><rect width="1" height="1"/></svg>',
    '<svg viewBox="0 0 10 10"><text>a&#x20;xmlns="q"b</text><rect width="1" height="1"/></svg>',
    '<svg viewBox="0 0 10 10"><rect width="1" height="1" class=" xmlns=" id="r"/><rect width="2" height="2" class=" xmlns=" '
    'id="s"/></svg>',
    '<svg viewBox="0 0 10 10"><g transform=" scale(1)" class="\txmlns="><rect width="1" height="1"/></g></svg>',
    '<svg viewBox="0 0 10 10"><svg xmlns="http://www.w3.org/2000/svg"><rect width="1" height="1"/></svg></svg>',
    '<svg viewBox="0 0 10 10" xmlns:a="urn:a"><a:x a:y="1"/><rect width="1" height="1"/></svg>',
    '<svg viewBox="0 0 10 10">\u00e9<rect width="1" height="1"/>\U0001f600</svg>',
]


@pytest.mark.parametrize("text", DOCUMENTS)
@pytest.mark.parametrize("op", STEPS)
def test_steps_give_what_the_steps_one_by_one_give(text, op):
    assert outcome(OPS[op], VectorCanvas(text)) == outcome(OPS[op], Canvas(text))


def test_an_empty_root_is_opened_for_the_body():
    c = VectorCanvas('<svg viewBox="0 0 10 10"/>')
    assert c.paste(c, (3, 4)).svg_content == (
        '<svg viewBox="0 0 10 10">\n<g transform="translate(3.0,4.0) translate(-0.0,-0.0)" /></svg>')
    assert VectorCanvas.blend(c, c).svg_content == (
        '<svg viewBox="0 0 10 10"><g opacity="0.5" />\n'
        '<g opacity="0.5" transform="translate(0.0,0.0) translate(-0.0,-0.0)" /></svg>')
    assert VectorCanvas.concat(c, c).svg_content == (
        '<svg viewBox="0 0 20.0 10.0"><g transform="translate(-0.0,-0.0)" />\n<g transform="translate(10.0,0.0) '
        'translate(-0.0,-0.0) translate(0.0,0.0) scale(1.0,1.0) translate(-0.0,-0.0) translate(-0.0,-0.0)" /></svg>')


NAMESPACED = ('<svg viewBox="0 0 10 10" xmlns:a="urn:a" xmlns:b="urn:b"><a:x a:y="1"/><b:x/>'
              '<rect width="1" height="1"/></svg>')


# Prefixes registered with the host that write namespaces so that they do not read back
# alike: a default namespace, one prefix for two namespaces, a prefix the numbering also
# gives, a prefix that is no name.
@pytest.mark.parametrize("prefixes", [{"urn:a": ""}, {"urn:a": "p", "urn:b": "p"}, {"urn:a": "ns1"},
                                      {"urn:a": "a b"}, {"urn:a": "xml"}, {"urn:a": "q", "urn:b": "r"}])
@pytest.mark.parametrize("op", ["rotate", "rescale", "retranslate", "pad", "concat", "paste", "blend", "twice"])
def test_registered_prefixes(prefixes, op):
    saved = dict(ET._namespace_map)
    try:
        ET._namespace_map.update(prefixes)  # by hand: register_namespace refuses some of them
        assert outcome(OPS[op], VectorCanvas(NAMESPACED)) == outcome(OPS[op], Canvas(NAMESPACED))
    finally:
        ET._namespace_map.clear()
        ET._namespace_map.update(saved)


def test_a_value_the_clean_up_would_change_goes_step_by_step():
    """A factor whose products write themselves as the end of a default namespace
    attribute: the constructor of the result cuts the text there, as after the steps."""

    class Odd:
        def __init__(self, v):
            self.v = v

        def __str__(self):
            return ' xmlns='

        def __mul__(self, other):
            return Odd(other)

        def __float__(self):
            return 2.0

    text = '<svg viewBox="0 0 10 10" width="5"><rect width="1" height="1"/></svg>'
    ours = VectorCanvas(text).rescale(Odd(2)).svg_content
    assert ours == Canvas(text).rescale(Odd(2)).svg_content
    assert ours.startswith('<svg viewBox="0.0 0.0  xmlns= 5"><g ')  # the width went with it


def test_derived_and_patched_members_are_reached():
    calls = []

    class Traced(VectorCanvas):
        def view(self, x, y, width, height):
            calls.append(("view", x, y, width, height))
            return super().view(x, y, width, height)

        def translate(self, x=0.0, y=0.0):
            calls.append(("translate", x, y))
            return super().translate(x, y)

    text = '<svg viewBox="0 0 100 50"><rect width="1" height="1"/><rect width="2" height="2"/></svg>'
    plain = VectorCanvas(text)
    assert Traced(text).rotate(90).svg_content == plain.rotate(90).svg_content
    assert [c[0] for c in calls] == ["view"]
    calls.clear()
    assert (VectorCanvas.concat(Traced(text), plain).svg_content == VectorCanvas.concat(plain, plain).svg_content)
    # The derived canvas's own translate; the view after it is on a plain canvas.
    assert calls == [("translate", -0.0, -0.0)]

    original = VectorCanvas.view
    try:
        VectorCanvas.view = lambda self, x, y, w, h: (calls.append("patched"), original(self, x, y, w, h))[1]
        calls.clear()
        assert plain.rescale(2).svg_content == Canvas(text).rescale(2).svg_content
        assert calls == ["patched"]
    finally:
        VectorCanvas.view = original


def test_a_canvas_given_twice_and_results_that_stay_values():
    text = '<svg viewBox="0 0 100 50"><rect width="1" height="1"/>\n<g><rect width="2" height="2"/></g></svg>'
    c = VectorCanvas(text)
    for op in (lambda x: VectorCanvas.concat(x, x), lambda x: x.paste(x), lambda x: VectorCanvas.blend(x, x)):
        out = op(c)
        assert type(out) is VectorCanvas and out.__dict__ == {"svg_content": out.svg_content}
        assert out.svg_content == op(Canvas(text)).svg_content
        assert c.svg_content == text


def test_a_canvas_without_its_text_fails_where_its_methods_fail():
    c = VectorCanvas('<svg viewBox="0 0 10 10"><rect width="1" height="1"/></svg>')
    del c.svg_content
    with pytest.raises(TypeError):  # the factor is read before the text
        c.scale("x", anchor=(0, 0))
    with pytest.raises(AttributeError, match="svg_content"):
        c.rotate(30)


def test_splitting_many_children_takes_time_in_proportion():
    """Each part once took the whole document's clean-up and copy: 300k children took
    minutes. A fresh interpreter with a generous limit."""
    code = (
        "from quorvel.hub.svgpil.VectorCanvas import VectorCanvas\n"
        "n = 300_000\n"
        "c = VectorCanvas('<?xml version=\"1.0\"?>\\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 9 9\">'"
        " + '<rect width=\"1\" height=\"1\"/>\\n' * n + '</svg>')\n"
        "parts = c.split_unsafe()\n"
        "assert len(parts) == n and all(type(p) is VectorCanvas for p in parts[:3])\n"
        "print(parts[0].svg_content == parts[-1].svg_content == "
        "'<svg viewBox=\"0 0 9 9\"><rect width=\"1\" height=\"1\" />\\n</svg>')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.stdout, run.stderr) == ("True\n", "")
