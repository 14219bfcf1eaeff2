"""SVG canvas operations against the pure-Python route (ElementTree + re + NumPy).

    python bench/svg.py [--sizes 1,20] [--repeat N]

For each document size (in MB; a map-like document of curved paths in transformed
groups) it times the round-trip transforms (apply_transform, view, rescale, rotate,
concat) and the bounding box, on the canvas and on the pure-Python route of
tests/svg_reference.py, checks that both give the same result and prints the times and
the ratio. The best of N runs counts.

The scaling section (--only scaling) reads and writes documents with n attributes on one
element, or n namespace declarations used by n attributes, through a canvas edit
(view, one parse and one write) and through ElementTree (parse, set, write), at n and 4n:
it prints the time per item, how much 4n costs against n (4 where time grows linearly)
and the canvas against ElementTree, after checking that both write the same text.
"""

import argparse
import os
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from svg_documents import big_map  # noqa: E402
from svg_reference import Canvas  # noqa: E402

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas  # noqa: E402

OPS = [
    ("apply_transform", lambda c: c.apply_transform("rotate(30 500 400)")),
    ("view", lambda c: c.view(10, 20, 500, 400)),
    ("rescale", lambda c: c.rescale(1.5)),
    ("rotate", lambda c: c.rotate(30)),
    ("concat", lambda c: type(c).concat(c, c)),
    ("bounding_box", lambda c: c.get_bounding_box() if isinstance(c, VectorCanvas) else c.bounding_box()),
]


def result(r):
    if isinstance(r, (VectorCanvas, Canvas)):
        return r.svg_content
    return [repr(v) for v in r]


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def many_attributes(n):
    return "<svg %s/>" % " ".join(f'a{i}="{i}"' for i in range(n))


def many_namespaces(n):
    return "<svg %s><g %s/></svg>" % (" ".join(f'xmlns:p{i}="urn:x:{i}"' for i in range(n)),
                                      " ".join(f'p{i}:a="{i}"' for i in range(n)))


SCALING = [("attributes", many_attributes, (1_000, 16_000, 64_000)),
           ("namespaces", many_namespaces, (1_000, 16_000))]


def through_canvas(text):
    return VectorCanvas(text).view(0, 0, 1, 1).svg_content


def through_elementtree(text):
    root = ET.fromstring(text)
    root.set("viewBox", "0 0 1 1")
    return ET.tostring(root, encoding="unicode")


def scaling(repeat):
    print(f"{'document':<11} {'n':>6} {'ET/item':>10} {'canvas/item':>12} {'ET 4n/n':>8} {'canvas 4n/n':>12}"
          f" {'canvas/ET':>10}  same")
    for label, make, sizes in SCALING:
        for n in sizes:
            times = {}
            same = True
            for k in (n, 4 * n):
                text = make(k)
                same = same and through_canvas(text) == through_elementtree(text)
                times[k] = (best(lambda: through_elementtree(text), repeat)[0],
                            best(lambda: through_canvas(text), repeat)[0])
            te, tc = times[n]
            print(f"{label:<11} {n:>6} {te / n * 1e6:8.2f}us {tc / n * 1e6:10.2f}us {times[4 * n][0] / te:8.1f}"
                  f" {times[4 * n][1] / tc:12.1f} {tc / te:10.2f}  {'yes' if same else 'NO'}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1,20", help="document sizes in MB")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=["operations", "scaling"], help="run one section")
    args = ap.parse_args()
    if args.only != "operations":
        scaling(args.repeat)
    if args.only == "scaling":
        return
    print(f"{'size':>6} {'operation':<16} {'python':>10} {'canvas':>10} {'ratio':>7}  same")
    for mb in (float(s) for s in args.sizes.split(",")):
        text = big_map(int(mb * 1_000_000))
        ours, theirs = VectorCanvas(text), Canvas(text)
        for name, op in OPS:
            repeat = 1 if name == "bounding_box" and mb > 5 else args.repeat
            tp, rp = best(lambda: op(theirs), repeat)
            tc, rc = best(lambda: op(ours), repeat)
            same = "yes" if result(rp) == result(rc) else "NO"
            print(f"{len(text) / 1e6:5.1f}M {name:<16} {tp * 1000:8.1f}ms {tc * 1000:8.1f}ms {tp / tc:6.1f}x  {same}",
                  flush=True)


if __name__ == "__main__":
    main()
