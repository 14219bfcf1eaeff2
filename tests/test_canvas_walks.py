"""The canvas walks are generators: side by side with Python generator functions doing the
same walk, every step, send, throw and close gives the same items, errors and warnings."""

import gc
import sys
import warnings
import weakref
import xml.etree.ElementTree as ET

import pytest

import quorvel.hub.svgpil.VectorCanvas as V
from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

# Code that a step of a walk runs (iterating an element, the callback, split_unsafe)
# calls this first.
hook = [lambda: None]


class Node:
    """An element of a small tree; iterating it runs the hook first."""

    def __init__(self, tag, *children):
        self.tag = tag
        self.children = list(children)

    def __iter__(self):
        hook[0]()
        return iter(self.children)


class Hooked(VectorCanvas):
    def split_unsafe(self):
        hook[0]()
        return super().split_unsafe()


def tree():
    return Node("svg", Node("g", Node("a"), Node("b")), Node("c"))


def visit(element, depth):
    hook[0]()
    return f"{element.tag}@{depth}", element.tag != "g"


# The same walks as Python generator functions: flat, each level an iterator on a stack.
END = object()


def py_walk(element, fn, depth):
    result, descend = fn(element, depth)
    yield result
    levels = []  # (iterator over the elements of a level, their depth)
    while True:
        if descend:
            children = iter(element)
            element = next(children, END)
            if element is not END:
                depth = depth + 1
                levels.append((children, depth))
                result, descend = fn(element, depth)
                yield result
                continue
        while levels:  # the next element of the deepest level that has one
            element = next(levels[-1][0], END)
            if element is not END:
                break
            levels.pop()
        if not levels:
            return
        depth = levels[-1][1]
        result, descend = fn(element, depth)
        yield result


def py_iterate_xml_recursive(element, depth=0):
    return py_walk(element, lambda e, d: (e, True), depth)


def py_apply_xml_recursive(element, fn, depth=0):
    return py_walk(element, fn, depth)


def py_iter_recursive(canvas):
    def with_body(body):
        out = canvas.copy()
        out.set_svg_body_content(body)
        return out

    def below(split):
        return [with_body(ET.tostring(child, encoding="unicode")) for element in split.to_etree() for child in element]

    levels = [iter(canvas.split_unsafe())]
    while levels:
        found = next(levels[-1], END)
        if found is END:
            levels.pop()
            continue
        levels.append(iter(below(found)))
        yield found


def drawing():
    return Hooked('<svg viewBox="0 0 9 9"><a><c/><d/></a> <b/></svg>')


# name: (the walk, the Python generator doing the same walk, what they walk)
WALKS = {
    "iterate_xml_recursive": (V.iterate_xml_recursive, py_iterate_xml_recursive, tree),
    "apply_xml_recursive": (
        lambda t: V.apply_xml_recursive(t, visit, 10),
        lambda t: py_apply_xml_recursive(t, visit, 10),
        tree,
    ),
    "iter_recursive": (lambda c: c.iter_recursive(), py_iter_recursive, drawing),
}


def walks(name):
    """A fresh walk of each kind over a fresh tree."""
    ours, theirs, target = WALKS[name]
    return ours(target()), theirs(target())


def shown(value):
    if isinstance(value, Node):
        return value.tag
    if isinstance(value, VectorCanvas):
        return value.svg_content
    if isinstance(value, list):
        return [shown(v) for v in value]
    return value


def tracebacks(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def a_traceback():
    try:
        raise LookupError("earlier")
    except LookupError as e:
        return e.__traceback__


EARLIER = a_traceback()


def outcome(step):
    """What a step gives (its value or its error, with the error's cause and whether the
    earlier traceback is in its own) and the warnings it gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", shown(step()))
        except BaseException as e:  # the same error is part of the same behaviour
            kept = any(t is EARLIER for t in tracebacks(e.__traceback__))
            result = ("error", type(e), str(e), type(e.__cause__), kept)
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


def after(gen):
    """The rest of the walk, then what one more step gives."""
    return [outcome(lambda: list(gen)), outcome(lambda: next(gen))]


# name: what is done with a fresh walk; the observations must be the same for both.
SCENARIOS = {
    "exhaustion": lambda g: [
        outcome(lambda: list(g)),
        outcome(lambda: next(g)),
        outcome(lambda: g.send(None)),
        outcome(lambda: g.send(1)),
        outcome(lambda: g.throw(KeyError("late"))),
        outcome(g.close),
    ],
    "throw(type)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(KeyError)), *after(g)],
    "throw(type) before start": lambda g: [outcome(lambda: g.throw(KeyError)), *after(g)],
    "throw(type, value)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(KeyError, "v")), *after(g)],
    "throw(type, args)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(KeyError, ("v", 2))), *after(g)],
    "throw(type, instance)": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: g.throw(LookupError, KeyError("sub"))),
        *after(g),
    ],
    "throw(instance)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(KeyError("k"))), *after(g)],
    "throw(instance, value) is refused, the walk goes on": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: g.throw(KeyError("k"), 1)),
        *after(g),
    ],
    "throw(instance, None)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(KeyError("k"), None)), *after(g)],
    "throw(type, value, tb) keeps the traceback": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: g.throw(ValueError, ValueError("v"), EARLIER)),
        *after(g),
    ],
    "throw(instance) keeps its traceback": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: g.throw(ValueError("v").with_traceback(EARLIER))),
        *after(g),
    ],
    "throw(type, value, not a traceback)": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: g.throw(ValueError, None, 5)),
        *after(g),
    ],
    "throw(not an exception)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(5)), *after(g)],
    "throw() and four arguments": lambda g: [
        outcome(lambda: g.throw()),
        outcome(lambda: g.throw(KeyError, None, None, None)),
        *after(g),
    ],
    "throw(StopIteration)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(StopIteration)), *after(g)],
    "throw(StopIteration) before start": lambda g: [outcome(lambda: g.throw(StopIteration)), *after(g)],
    "throw(GeneratorExit)": lambda g: [outcome(lambda: next(g)), outcome(lambda: g.throw(GeneratorExit)), *after(g)],
    "close() mid-walk": lambda g: [
        outcome(lambda: next(g)),
        outcome(lambda: next(g)),
        outcome(g.close),
        outcome(lambda: g.send(None)),
        *after(g),
    ],
    "close() before start": lambda g: [outcome(g.close), outcome(g.close), *after(g)],
    "close() after the end": lambda g: [outcome(lambda: list(g)), outcome(g.close), outcome(g.close)],
    "send(non-None) before start": lambda g: [
        outcome(lambda: g.send("x")),
        outcome(lambda: g.send(None)),
        outcome(lambda: g.send("ignored")),
        *after(g),
    ],
}


def states(g):
    return g.gi_running, g.gi_suspended


@pytest.mark.parametrize("scenario", list(SCENARIOS))
@pytest.mark.parametrize("walk", list(WALKS))
def test_walk_steps_as_a_python_generator(walk, scenario):
    ours, theirs = (SCENARIOS[scenario](g) for g in walks(walk))
    assert ours == theirs


REENTRY = {
    "next": lambda g: next(g),
    "send": lambda g: g.send(None),
    "throw": lambda g: g.throw(KeyError("inside")),
    "close": lambda g: g.close(),
}


@pytest.mark.parametrize("op", list(REENTRY))
@pytest.mark.parametrize("walk", list(WALKS))
def test_reentry_while_running_is_refused(walk, op):
    def run(gen):
        seen = []

        def reenter():
            if len(seen) == 1:
                seen.append(states(gen))
                seen.append(outcome(lambda: REENTRY[op](gen)))

        hook[0] = reenter
        try:
            seen.append(states(gen))
            seen.append(outcome(lambda: list(gen)))
            seen.append(states(gen))
        finally:
            hook[0] = lambda: None
        return seen

    ours, theirs = (run(g) for g in walks(walk))
    assert ours == theirs
    assert ours[2][0][0] == "error" and ours[2][0][1:3] == (ValueError, "generator already executing")


@pytest.mark.parametrize("walk", list(WALKS))
def test_deprecated_throw_signatures_warn_as_the_host_does(walk):
    for args in [(KeyError, "v"), (KeyError, KeyError("v"), None), (KeyError, None, EARLIER)]:
        (_, warned), (_, expected) = (outcome(lambda: g.throw(*args)) for g in walks(walk))
        assert warned == expected
        assert [w[0] for w in warned] == ([DeprecationWarning] if sys.version_info >= (3, 12) else [])


@pytest.mark.parametrize("walk", list(WALKS))
def test_a_walk_in_a_reference_cycle_is_collected(walk):
    """A suspended walk held by what it walks (a cycle through its state) is collected."""
    *starts, target = WALKS[walk]

    def collected(start):
        walked = target()
        gen = start(walked)
        next(gen)
        walked.gen = gen
        ref = weakref.ref(gen)
        del gen, walked
        gc.collect()
        return ref() is None

    assert [collected(start) for start in starts] == [True, True]


def test_walks_are_generators_of_their_own_names():
    import collections.abc

    walks = [V.iterate_xml_recursive(ET.Element("a")), V.apply_xml_recursive(ET.Element("a"), visit),
             VectorCanvas("<svg/>").iter_recursive()]
    assert [(w.__name__, w.__qualname__) for w in walks] == [
        ("iterate_xml_recursive", "iterate_xml_recursive"),
        ("apply_xml_recursive", "apply_xml_recursive"),
        ("iter_recursive", "VectorCanvas.iter_recursive"),
    ]
    assert all(isinstance(w, collections.abc.Generator) for w in walks)
    assert repr(walks[2]).startswith("<generator object VectorCanvas.iter_recursive at 0x")
