"""The SVG canvas elements: walks over them, their strokes and their paths."""

import xml.etree.ElementTree as ET

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from support.canvases import canvas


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
