"""Copies, replaced cards, JSON Patch differences and compiled cards."""

from dataclasses import dataclass, field
from typing import Optional

import jsonpatch
import pytest

from quorvel.fields.card import Card, qorcompile


@dataclass
class Inner(Card):
    name: Optional[str] = None
    text: str = ""


@dataclass
class Outer(Card):
    name: Optional[str] = None
    inner: Inner = field(default_factory=Inner)


def test_copy_is_deep_and_shares_structure():
    shared = Inner(text="s")
    card = Outer(name="o", inner=shared)
    card.twin = shared
    dup = card.copy()
    assert type(dup) is Outer and dup == card
    dup.inner.text = "changed"
    assert shared.text == "s"
    assert dup.twin is dup.inner


def test_replaced_shares_unnamed_values():
    card = Outer(name="o", inner=Inner(text="x"))
    other = card.replaced(name="p")
    assert other.name == "p" and other.inner is card.inner
    with pytest.raises(TypeError):
        card.replaced(nope=1)


def test_replaced_on_non_record():
    with pytest.raises(TypeError, match=r"^Card is not a dataclass, cannot call \.replace\(\)$"):
        Card().replaced()


def test_diff_and_apply_patch():
    a, b = Outer(name="a"), Outer(name="b", inner=Inner(text="t"))
    patch = a.diff(b)
    assert isinstance(patch, jsonpatch.JsonPatch)
    assert a.apply_patch(patch) == b.generate()
    assert a.generate() == Outer(name="a").generate()
    assert list(a.diff(a)) == []
    assert a.apply_patch([{"op": "replace", "path": "/data/name", "value": "z"}])["data"]["name"] == "z"
    with pytest.raises(jsonpatch.JsonPatchException):
        a.apply_patch([{"op": "test", "path": "/data/name", "value": "no"}])


def test_compiled_card_writes_patch_against_base():
    @dataclass
    class Base(Card):
        name: str = "n"

    @qorcompile
    @dataclass
    class Custom(Base):
        title: str = field(default="t", init=False)

    assert Custom.compiled.name == "Custom"
    base = Custom.compiled.content
    assert base["card"] == "Custom" and len(base["data"]["name"]) == 32
    out = Custom(name="hello").generate()
    assert list(out) == ["card", "data"] and out["card"] == "CompiledCard"
    assert out["data"]["name"] == "Custom"
    assert out["data"]["patch"] == [{"op": "replace", "path": "/data/name", "value": "hello"}]
    assert jsonpatch.apply_patch(base, out["data"]["patch"]) == {"card": "Custom", "data": {"name": "hello", "title": "t"}}
    assert Custom.generate.__name__ == "generate" and Custom.generate.__wrapped__ is Base.generate
    assert Base.compiled is None and Base(name="x").generate()["card"] == "Base"


def test_compile_without_declared_record():
    @dataclass
    class Base(Card):
        name: str = "n"

    class Sub(Base):
        pass

    assert qorcompile(card_type=Sub) is Sub
    assert Sub(name="q").generate()["data"]["patch"] == [{"op": "replace", "path": "/data/name", "value": "q"}]


def test_compile_refusals():
    @dataclass
    class Direct(Card):
        name: str = "n"

    with pytest.raises(RuntimeError, match="^Compilation can be applied only for custom cards$"):
        qorcompile(Direct)
    with pytest.raises(RuntimeError, match="^Compilation can be applied only for custom cards$"):
        qorcompile(int)
    assert Direct.compiled is None

    @dataclass
    class Wide(Direct):
        title: str = "t"

    class This(Direct):
        def __init__(this, name="x"):
            this.name = name

    class Bare(Direct):
        def __init__(self):
            self.name = "b"

    for cls in (Wide, This, Bare):
        with pytest.raises(RuntimeError, match="^Custom card must have no initial arguments except 'name'$"):
            qorcompile(cls)
        assert cls.compiled is None
