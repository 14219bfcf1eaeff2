"""The canvas's own reader against the pure-Python reference route: big elements read and
written without stalling, with ElementTree's errors and texts, and documents read in turn
sharing nothing."""

import xml.etree.ElementTree as ET

import pytest

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.svg_outcomes import OPS, outcome
from svg_reference import Canvas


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
from support.svg_outcomes import OPS, outcome
from test_svg_differential_reader import IN_TURN, IN_TURN_OPS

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
