"""SVG canvas operations against the same operations written over a parsed tree.

    python bench/svg.py [--sizes 1,20] [--rounds N] [--only operations|scaling] [--operations a,b] [--quick]

For each document size (in MB) two map-like documents of curved paths in transformed
groups (tests/svg_documents.big_map, seeds 1 and 2; operations on one canvas take the
first) are the inputs. Every canvas operation that a tree can express is done three ways:
by the canvas, and as a user would write it over ElementTree and over lxml: parse each
input once, change the tree as the operation says, write it once. ElementTree's result
must equal ours byte for byte (the canvas writes what ElementTree writes); lxml writes its
own way (empty elements, character references), so its text must equal ours in canonical
XML (xml.etree.ElementTree.canonicalize), as the baseline's name says; numbers must be
equal. join_unsafe joins texts without reading them: its baselines are the same joins with
re and str, and lxml reading both and joining the trees. The floors: one copy of the
inputs' text, and lxml parsing the inputs alone. Routes run in rounds of turning order
(bench/_rounds.py); the table gives the min, median and max over the rounds of ours/theirs.

The scaling section (--only scaling) reads and writes documents with n attributes on one
element, or n namespace declarations used by n attributes, through a canvas edit (view:
one parse and one write) and through ElementTree (parse, set, write), at n and 4n, and
prints how much 4n costs against n (4 where time grows linearly).
"""

import math
import os
import re
import sys
import xml.etree.ElementTree as ET

import numpy as np
from _rounds import Table, arguments, baseline, compare, floor, ours, parse
from lxml import etree as LX

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from svg_documents import big_map  # noqa: E402
from svg_reference import extreme_points  # noqa: E402

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas  # noqa: E402

# -- the text rules a user needs around a tree (the canvas's body and opening tag) -----

OPENING = re.compile(r"\s*(<svg[^>]*>)")


def body(text):
    text = re.sub(r"<\?xml[^>]+\?>", "", text).strip()
    text = re.sub(r"^<svg[^>]*>", "", text)
    last = text.rfind("</svg>")
    return text if last < 0 else text[:last]


def with_body(text, new_body):
    return OPENING.match(text).group(1) + new_body + "</svg>"


# -- the operations over a tree, for ElementTree and lxml alike -------------------------


class Tree:
    """What a user writes once over a library's elements: parse, write, the view box and
    the one outer group that a geometric edit puts its transform on."""

    def __init__(self, lib):
        self.lib = lib

    def parse(self, text):
        return self.lib.fromstring(text)

    def write(self, root):
        return self.lib.tostring(root, encoding="unicode")

    @staticmethod
    def view_box(root):
        vb = root.get("viewBox")
        if vb:
            return [float(v) for v in (vb.split(",") if "," in vb else vb.split())]
        return [0, 0, float(root.get("width", 100)), float(root.get("height", 100))]

    def group(self, root, name, value):
        kids = list(root)
        if len(kids) == 1 and kids[0].tag == "g":
            if name == "transform":
                value = (value + " " + kids[0].get("transform", "")).strip()
            kids[0].set(name, value)
            return
        g = root.makeelement("g", {name: value})
        if self.lib is ET:
            del root[:]  # lxml moves the children with extend
        g.extend(kids)
        root.append(g)

    def retranslate(self, root):
        x, y, w, h = self.view_box(root)
        self.group(root, "transform", f"translate({float(-x)},{float(-y)})")
        root.set("viewBox", f"0 0 {w} {h}")

    def rescale(self, root, k):
        x, y, w, h = self.view_box(root)
        self.group(root, "transform", f"translate({x},{y}) scale({float(k)},{float(k)}) translate({-x},{-y})")
        root.set("viewBox", f"{x} {y} {k * w} {k * h}")

    def attach(self, root, other):
        """What the canvas's paste does with the two bodies: the other's text and elements
        after this one's, a line feed between them."""
        kids = list(root)
        joint = "\n" + (other.text or "")
        if kids:
            kids[-1].tail = (kids[-1].tail or "") + joint
        else:
            root.text = (root.text or "") + joint
        moved = list(other)
        if self.lib is ET:
            del other[:]
        root.extend(moved)

    def bounding_box(self, root):
        p = np.array(extreme_points(root, np.identity(3)))
        lo, hi = p.min(axis=0), p.max(axis=0)
        return [lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]]


# Each operation: (name, number of inputs, ours, theirs(tree, *texts)). Ours takes canvases.


def edited(edit):
    def run(t, s):
        root = t.parse(s)
        edit(t, root)
        return t.write(root)
    return run


def t_rotate(t, root, angle=30):
    x, y, w, h = t.view_box(root)
    cx, cy = x + w / 2, y + h / 2
    r = math.radians(angle)
    pad_x = ((abs(w * math.cos(r)) + abs(h * math.sin(r))) - w) / 2
    pad_y = ((abs(w * math.sin(r)) + abs(h * math.cos(r))) - h) / 2
    root.set("viewBox", f"{x - pad_x} {y - pad_y} {w + 2 * pad_x} {h + 2 * pad_y}")
    t.group(root, "transform", f"rotate({angle} {cx} {cy})")


def t_scale(t, root, kw, kh):
    x, y = t.view_box(root)[:2]
    t.group(root, "transform", f"translate({x},{y}) scale({float(kw)},{float(kh)}) translate({-x},{-y})")


def t_flip(t, root, axis):
    x, y, w, h = t.view_box(root)
    if axis == "x":
        a = x + w / 2
        t.group(root, "transform", f"translate({a},0) scale(-1,1) translate({-a},0)")
    else:
        a = y + h / 2
        t.group(root, "transform", f"translate(0,{a}) scale(1,-1) translate(0,{-a})")


def t_pad(t, root, left, top, right, bottom):
    x, y, w, h = t.view_box(root)
    root.set("viewBox", f"{x - left} {y - top} {w + left + right} {h + top + bottom}")


def t_expand_stroke(t, root, k):
    todo = [root]
    while todo:
        e = todo.pop()
        v = e.get("stroke-width")
        if v is not None:
            e.set("stroke-width", str(float(v) * float(k)))
            continue
        todo.extend(reversed(list(e)))


def t_bounds(t, s):
    x, y, w, h = t.view_box(t.parse(s))
    return (x + w / 2, y + h / 2, w, h)


def t_crop_by_bounding_box(t, s):
    root = t.parse(s)
    root.set("viewBox", " ".join(str(v) for v in t.bounding_box(root)))
    return t.write(root)


def t_paste(t, s1, s2, anchor=(3, 4)):
    other = t.parse(s2)
    t.retranslate(other)
    t.group(other, "transform", f"translate({float(anchor[0])},{float(anchor[1])})")
    return with_body(s1, body(s1) + "\n" + body(t.write(other)))


def t_concat(t, s1, s2):
    r1, r2 = t.parse(s1), t.parse(s2)
    t.retranslate(r1)
    t.retranslate(r2)
    w1, h1 = t.view_box(r1)[2:4]
    t.rescale(r2, h1 / t.view_box(r2)[3])
    w2 = t.view_box(r2)[2]
    r1.set("viewBox", f"0 0 {w1 + w2} {h1}")
    t.retranslate(r2)
    t.group(r2, "transform", f"translate({float(w1)},0.0)")
    t.attach(r1, r2)
    return t.write(r1)


def t_blend(t, s1, s2, alpha=0.5):
    r1, r2 = t.parse(s1), t.parse(s2)
    t.group(r1, "opacity", str(alpha))
    t.group(r2, "opacity", str(1.0 - alpha))
    ax, ay = t.view_box(r1)[:2]
    t.retranslate(r2)
    t.group(r2, "transform", f"translate({float(ax)},{float(ay)})")
    t.attach(r1, r2)
    return t.write(r1)


def t_split(t, s):
    tag = OPENING.match(s).group(1)
    return [tag + t.lib.tostring(child, encoding="unicode") + "</svg>" for child in t.parse(s)]


def t_join(t, s1, s2):
    r1, r2 = t.parse(s1), t.parse(s2)
    t.attach(r1, r2)
    return t.write(r1)


OPERATIONS = [
    ("apply_transform", 1, lambda c: c.apply_transform("rotate(30 500 400)"),
     edited(lambda t, r: t.group(r, "transform", "rotate(30 500 400)"))),
    ("with_opacity", 1, lambda c: c.with_opacity(0.5), edited(lambda t, r: t.group(r, "opacity", "0.5"))),
    ("view", 1, lambda c: c.view(10, 20, 500, 400), edited(lambda t, r: r.set("viewBox", "10 20 500 400"))),
    ("imresize", 1, lambda c: c.imresize(200, 100),
     edited(lambda t, r: (r.set("width", "200"), r.set("height", "100")))),
    ("pad", 1, lambda c: c.pad((1, 2, 3, 4)), edited(lambda t, r: t_pad(t, r, 1, 2, 3, 4))),
    ("translate", 1, lambda c: c.translate(5, 6), edited(lambda t, r: t.group(r, "transform", "translate(5.0,6.0)"))),
    ("retranslate", 1, lambda c: c.retranslate(), edited(Tree.retranslate)),
    ("scale", 1, lambda c: c.scale(2), edited(lambda t, r: t_scale(t, r, 2, 2))),
    ("set_size", 1, lambda c: c.set_size(500, 200),
     edited(lambda t, r: t_scale(t, r, 500 / t.view_box(r)[2], 200 / t.view_box(r)[3]))),
    ("rescale", 1, lambda c: c.rescale(1.5), edited(lambda t, r: t.rescale(r, 1.5))),
    ("rotate", 1, lambda c: c.rotate(30), edited(t_rotate)),
    ("flip_horizontal", 1, lambda c: c.flip_horizontal(), edited(lambda t, r: t_flip(t, r, "x"))),
    ("flip_vertical", 1, lambda c: c.flip_vertical(), edited(lambda t, r: t_flip(t, r, "y"))),
    ("expand_stroke", 1, lambda c: c.expand_stroke(2), edited(lambda t, r: t_expand_stroke(t, r, 2))),
    ("get_svg_bounds", 1, lambda c: c.get_svg_bounds(), t_bounds),
    ("split_unsafe", 1, lambda c: c.split_unsafe(), t_split),
    ("paste", 2, lambda a, b: a.paste(b, (3, 4)), t_paste),
    ("concat", 2, lambda a, b: VectorCanvas.concat(a, b), t_concat),
    ("blend", 2, lambda a, b: VectorCanvas.blend(a, b), t_blend),
    ("join_unsafe", 2, lambda a, b: a.join_unsafe(b), t_join),
    ("get_bounding_box", 1, lambda c: c.get_bounding_box(), lambda t, s: t.bounding_box(t.parse(s))),
    ("crop_by_bounding_box", 1, lambda c: c.crop_by_bounding_box(), t_crop_by_bounding_box),
]
SLOW = {"get_bounding_box", "crop_by_bounding_box"}  # the path library's geometry, in Python
NUMBERS = {"get_svg_bounds", "get_bounding_box"}


class Canonical(str):
    """A result written by lxml, in canonical XML: compared with ours made canonical."""


def canonical(text):
    return Canonical(ET.canonicalize(xml_data=text))


def result(r):
    if isinstance(r, VectorCanvas):
        return r.svg_content
    if isinstance(r, list) and r and isinstance(r[0], (VectorCanvas, str)):
        return [result(x) for x in r]
    if isinstance(r, (tuple, list)):
        return [repr(float(v)) for v in r]
    return r


def lxml_view(r):
    return [canonical(x) for x in r] if isinstance(r, list) and r and isinstance(r[0], str) else (
        canonical(r) if isinstance(r, str) else result(r))


def same(mine, theirs):
    if isinstance(theirs, list) and theirs and isinstance(theirs[0], Canonical):
        return len(mine) == len(theirs) and all(same(a, b) for a, b in zip(mine, theirs))
    if isinstance(theirs, Canonical):
        return ET.canonicalize(xml_data=mine) == theirs
    return mine == theirs


def join_by_text(s1, s2):
    return with_body(s1, body(s1) + "\n" + body(s2))


def operations(sizes, rounds, names):
    et, lx = Tree(ET), Tree(LX)
    for mb in sizes:
        texts = [VectorCanvas(big_map(int(mb * 1_000_000), seed=seed)).svg_content for seed in (1, 2)]
        canvases = [VectorCanvas(t) for t in texts]
        table = Table(f"\n{len(texts[0]) / 1e6:.1f} MB and {len(texts[1]) / 1e6:.1f} MB documents "
                      "(ratio < 1: ours faster)")
        for name, n, mine, theirs in OPERATIONS:
            if names and name not in names:
                continue
            inputs, docs = texts[:n], canvases[:n]
            routes = [ours(f"canvas.{name}", lambda: mine(*docs), view=result)]
            numbers = name in NUMBERS
            work = "parse once" if numbers else "parse once, write each child" if name == "split_unsafe" else (
                "parse once, write once")
            if name == "join_unsafe":
                routes.append(baseline("re + str: the bodies joined as text (same text)",
                                       lambda: join_by_text(*inputs)))
            else:
                routes.append(baseline(f"ElementTree: {work} ({'same numbers' if numbers else 'same text'})",
                                       lambda: theirs(et, *inputs), view=result))
            routes.append(baseline(f"lxml: {work} ({'same numbers' if numbers else 'canonical XML equal'})",
                                   lambda: theirs(lx, *inputs), view=lxml_view))
            routes.append(floor("one copy of the text", lambda: [s + " " for s in inputs]))
            routes.append(floor("lxml parse alone", lambda: [LX.fromstring(s) for s in inputs]))
            compare(f"{name}, {mb:g} MB", routes, max(3, rounds // 4) if name in SLOW else rounds,
                    same=same, table=table)


def many_attributes(n):
    return "<svg %s/>" % " ".join(f'a{i}="{i}"' for i in range(n))


def many_namespaces(n):
    return "<svg %s><g %s/></svg>" % (" ".join(f'xmlns:p{i}="urn:x:{i}"' for i in range(n)),
                                      " ".join(f'p{i}:a="{i}"' for i in range(n)))


SCALING = [("attributes", many_attributes, (1_000, 16_000, 64_000)),
           ("namespaces", many_namespaces, (1_000, 16_000))]


def through_elementtree(text):
    root = ET.fromstring(text)
    root.set("viewBox", "0 0 1 1")
    return ET.tostring(root, encoding="unicode")


def scaling(rounds, quick):
    table = Table("\nOne element with n attributes, or n namespace declarations used by n attributes: "
                  "VectorCanvas(text).view(0, 0, 1, 1) against ElementTree parse, set, write")
    growth = []
    for label, make, sizes in SCALING:
        for n in sizes[:1] if quick else sizes:
            medians = {}
            for k in (n, 4 * n):
                text = make(k)
                r = compare(f"{label}, n = {k}", [
                    ours("canvas view", lambda: VectorCanvas(text).view(0, 0, 1, 1), view=result),
                    baseline("ElementTree (same text)", lambda: through_elementtree(text)),
                ], rounds, table=table)
                medians[k] = (r.median_time("canvas view"), r.median_time("ElementTree (same text)"))
            growth.append(f"{label}, n = {n}: 4n/n canvas {medians[4 * n][0] / medians[n][0]:.1f}, "
                          f"ElementTree {medians[4 * n][1] / medians[n][1]:.1f}")
    print("\nTime at 4n against n (4 where time grows linearly):")
    for line in growth:
        print("  " + line)


def main():
    parser = arguments(__doc__, rounds=11)
    parser.add_argument("--sizes", default="1,20", help="document sizes in MB, comma-separated")
    parser.add_argument("--only", choices=["operations", "scaling"], help="run one section")
    parser.add_argument("--operations", default="", help="only these operations, comma-separated")
    args = parse(parser, quick=dict(sizes="0.05", rounds=3))
    if args.only != "scaling":
        names = set(filter(None, args.operations.split(",")))
        operations([float(s) for s in args.sizes.split(",")], args.rounds, names)
    if args.only != "operations":
        scaling(args.rounds, args.quick)


if __name__ == "__main__":
    main()
