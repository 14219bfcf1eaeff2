"""An independent pure-Python route for SVG canvases: ElementTree, re and NumPy.

Differential tests compare the extension module against it. It follows the canvas rules
directly, with no shortcut.
"""

import re
import xml.etree.ElementTree as ET

import numpy as np


def parse_transform(transform):
    m = np.identity(3)
    for name, args in re.findall(r"([a-zA-Z]+)\(([^)]+)\)", transform):
        v = [float(a) for a in args.replace(",", " ").split()]
        if name == "translate":
            t = np.array([[1, 0, v[0]], [0, 1, v[1] if len(v) > 1 else 0], [0, 0, 1]])
        elif name == "scale":
            sy = v[1] if len(v) > 1 else v[0]
            t = np.array([[v[0], 0, 0], [0, sy, 0], [0, 0, 1]])
        elif name == "rotate":
            r = np.radians(v[0])
            c, s = np.cos(r), np.sin(r)
            if len(v) == 3:
                cx, cy = v[1], v[2]
                t = np.array([[c, -s, (cx - cx * c) + cy * s], [s, c, (cy - cx * s) - cy * c], [0, 0, 1]])
            else:
                t = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        elif name == "matrix":
            a, b, c, d, e, f = v
            t = np.array([[a, c, e], [b, d, f], [0, 0, 1]])
        else:
            raise ValueError(f"Unsupported transform command: {name}")
        m = np.dot(m, t)
    return m


def apply_point(x, y, m):
    r = np.dot(m, np.array([x, y, 1]))
    return (r[0], r[1])


def extreme_points(el, parent):
    from svgpathtools import parse_path

    t = el.get("transform", "")
    m = np.dot(parent, parse_transform(t)) if t else parent
    tag = el.tag
    if tag.endswith("rect"):
        x, y, w, h = (float(el.get(k, 0)) for k in ("x", "y", "width", "height"))
        pts = [(x, y), (x + w, y), (x, y + h), (x + w, y + h)]
    elif tag.endswith("circle"):
        cx, cy, r = (float(el.get(k, 0)) for k in ("cx", "cy", "r"))
        pts = [(cx - r, cy), (cx + r, cy), (cx, cy - r), (cx, cy + r)]
    elif tag.endswith("path"):
        p = parse_path(el.get("d", ""))
        pts = [(float(s.point(0).real), float(s.point(0).imag)) for s in p]
        end = p[-1].point(1)
        pts.append((float(end.real), float(end.imag)))
    else:
        out = []
        for child in el:
            out += extreme_points(child, m)
        return out
    return [apply_point(x, y, m) for x, y in pts]


def text(v):
    return v if isinstance(v, str) else str(v)


class Canvas:
    def __init__(self, svg):
        svg = re.sub(r"<\?xml[^>]+>\n?", "", svg, count=1)
        self.svg_content = re.sub(r'\sxmlns="[^"]+"', "", svg, count=1)

    # the element-tree round trip
    def _edit(self, fn):
        root = ET.fromstring(self.svg_content)
        fn(root)
        return Canvas(ET.tostring(root, encoding="unicode"))

    @property
    def viewbox(self):
        root = ET.fromstring(self.svg_content)
        vb = root.get("viewBox")
        if vb:
            return [float(v) for v in (vb.split(",") if "," in vb else vb.split())]
        return [0, 0, float(root.get("width", 100)), float(root.get("height", 100))]

    @property
    def size(self):
        return self.viewbox[2:]

    def body(self):
        s = re.sub(r"<\?xml[^>]+\?>", "", self.svg_content).strip()
        s = re.sub(r"^<svg[^>]*>", "", s, count=1)
        i = s.rfind("</svg>")
        return s if i < 0 else s[:i]

    def set_body(self, body):
        m = re.match(r"\s*(<svg[^>]*>)", self.svg_content)
        if not m:
            raise ValueError("Invalid SVG content: Missing <svg> tag")
        self.svg_content = f"{m.group(1)}{body}</svg>"

    def copy(self):
        return Canvas(str(self.svg_content))

    def _group(self, attr, value):
        def fn(root):
            kids = list(root)
            if len(kids) == 1 and kids[0].tag == "g":
                if attr == "transform":
                    kids[0].set(attr, (value + " " + kids[0].get(attr, "")).strip())
                else:
                    kids[0].set(attr, value)
                return
            g = ET.Element("g", {attr: value})
            for k in kids:
                g.append(k)
                root.remove(k)
            root.append(g)

        return self._edit(fn)

    def apply_transform(self, transform):
        return self._group("transform", transform)

    def with_opacity(self, opacity):
        return self._group("opacity", text(opacity))

    def translate(self, x=0.0, y=0.0):
        return self.apply_transform(f"translate({float(x)},{float(y)})")

    def retranslate(self):
        x, y, _, _ = self.viewbox
        moved = self.translate(-x, -y)
        _, _, w, h = self.viewbox  # read again
        return moved.view(0, 0, w, h)

    def _root_attrs(self, **attrs):
        def fn(root):
            for k, v in attrs.items():
                root.set(k, v)

        return self._edit(fn)

    def view(self, x, y, w, h):
        return self._root_attrs(viewBox=" ".join(text(v) for v in (x, y, w, h)))

    def imresize(self, w, h):
        return self._root_attrs(width=text(w), height=text(h))

    def imstyle(self, style):
        return self._root_attrs(style=style)

    def crop_by_bounding_box(self):
        return self.view(*self.bounding_box())

    def pad(self, p):
        x, y, w, h = self.viewbox
        return self.view(x - p[0], y - p[1], w + p[0] + p[2], h + p[1] + p[3])

    def scale(self, kw, kh=None, anchor=None):
        kw = float(kw)
        kh = kw if kh is None else float(kh)
        if anchor is None:
            anchor = self.viewbox[:2]
        a0, a1 = anchor[0], anchor[1]
        return self.apply_transform(f"translate({a0},{a1}) scale({kw},{kh}) translate({-a0},{-a1})")

    def rescale(self, k):
        x, y, w, h = self.viewbox
        return self.scale(k, anchor=[x, y]).view(x, y, k * w, k * h)

    def set_size(self, width, height):
        vb = self.viewbox
        return self.scale(width / vb[2], height / vb[3])

    def bounds(self):
        x, y, w, h = self.viewbox
        return (x + w / 2, y + h / 2, w, h)

    def rotate(self, angle, anchor=None, expand=True):
        cx, cy, w, h = self.bounds()
        if anchor is None:
            anchor = (cx, cy)
        target = self
        if expand:
            r = np.radians(angle)
            pad_x = ((abs(w * np.cos(r)) + abs(h * np.sin(r))) - w) / 2
            pad_y = ((abs(w * np.sin(r)) + abs(h * np.cos(r))) - h) / 2
            vx, vy, vw, vh = self.viewbox
            target = self.view(vx - pad_x, vy - pad_y, vw + 2 * pad_x, vh + 2 * pad_y)
        return target.apply_transform(f"rotate({angle} {anchor[0]} {anchor[1]})")

    def flip_horizontal(self, anchor=None):
        if anchor is None:
            anchor = self.bounds()[0]
        return self.apply_transform(f"translate({anchor},0) scale(-1,1) translate({-anchor},0)")

    def flip_vertical(self, anchor=None):
        if anchor is None:
            anchor = self.bounds()[1]
        return self.apply_transform(f"translate(0,{anchor}) scale(1,-1) translate(0,{-anchor})")

    def extreme_points(self):
        return extreme_points(ET.fromstring(self.svg_content), np.identity(3))

    def bounding_box(self):
        p = np.array(self.extreme_points())
        left, top = np.min(p, axis=0)
        right, bottom = np.max(p, axis=0)
        return [left, top, right - left, bottom - top]

    def paste(self, other, anchor=None):
        if anchor is None:
            anchor = self.viewbox[:2]
        moved = other.retranslate().translate(anchor[0], anchor[1])
        out = self.copy()
        out.set_body(self.body() + "\n" + moved.body())
        return out

    def split_unsafe(self):
        out = []
        for child in list(ET.fromstring(self.svg_content)):
            c = self.copy()
            c.set_body(ET.tostring(child, encoding="unicode"))
            out.append(c)
        return out

    @staticmethod
    def concat(a, b, direction="horizontal", rescale=True):
        a, b = a.retranslate(), b.retranslate()
        w1, h1 = a.size[:2]
        w2, h2 = b.size[:2]
        if direction == "horizontal":
            if rescale:
                b = b.rescale(h1 / h2)
                w2 = b.size[0]
            return a.view(0, 0, w1 + w2, h1).paste(b, (w1, 0))
        if direction == "vertical":
            if rescale:
                b = b.rescale(w1 / w2)
                h2 = b.size[1]
            return a.view(0, 0, w1, h1 + h2).paste(b, (0, h1))
        raise NotImplementedError("No such direction")

    @staticmethod
    def blend(a, b, alpha=0.5):
        alpha = float(alpha)
        return a.with_opacity(alpha).paste(b.with_opacity(1 - alpha))

    def expand_stroke(self, k=1.0):
        k = float(k)

        def walk(el):
            if "stroke-width" in el.attrib:
                el.set("stroke-width", str(float(el.get("stroke-width")) * k))
                return
            for child in el:
                walk(child)

        return self._edit(walk)
