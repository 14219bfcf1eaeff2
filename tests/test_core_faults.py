"""Hostile but ordinary use of the C++ core: threads, class changes, reloads, deep trees.

Each script that could bring the interpreter down runs in a subprocess of its own; it
prints what it saw and the test compares.
"""

import subprocess
import sys
import textwrap

import pytest

HEADER = """
import gc, sys, threading, time, datetime
from dataclasses import dataclass, field
from quorvel.fields.card import Card, InputCard
"""


def run_script(body, *args, timeout=180):
    code = HEADER + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout.strip()


# -- the serialiser's table of classes changes while an output is built ------------------

CLASS_CHANGES = {
    # a hook writes a class attribute; a later field holds another card of the class
    "attribute written": """
        @dataclass
        class Node(Card):
            a: object = None
            b: object = None
            c: str = "x"
        class Touch:
            def __deepcopy__(self, memo):
                Node.copies = getattr(Node, "copies", 0) + 1
                return "touched"
        print(Node(a=Touch(), b=Node(c="inner")).generate())
    """,
    # the rebuilt entry converts through the library: the outer loop must keep its own
    "configuration changed": """
        @dataclass
        class Node(Card):
            a: object = None
            b: object = None
            some_long_field_name: str = "x"
        class Touch:
            def __deepcopy__(self, memo):
                cfg = dict(Node.dataclass_json_config)
                cfg["undefined"] = None
                Node.dataclass_json_config = cfg
                return "touched"
        print(Node(a=Touch(), b=Node()).generate())
    """,
    # the card's class is swapped and the old class collected mid-way
    "class reassigned and collected": """
        def make_class():
            @dataclass
            class Node(Card):
                a: object = None
                b: object = None
                c: str = "x"
            return Node
        @dataclass
        class Other(Card):
            a: object = None
            b: object = None
            c: str = "x"
        class Touch:
            def __deepcopy__(self, memo):
                card.__class__ = Other
                gc.collect()
                return "touched"
        card = make_class()(a=Touch(), b=None)
        print(card.generate())
    """,
    # 3.12+ stops giving a class version tags after many changes
    "versions used up": """
        @dataclass
        class Node(Card):
            a: object = None
            b: object = None
            c: str = "x"
            count = 0
            def __post_init__(self):
                type(self).count += 1
        for i in range(1100):
            Node()
        print(Node(a="touched", b=Node(c="inner")).generate())
    """,
    # ... and a hook then replaces the class attribute of a later field (its only holder)
    # by a property: what the class table learnt of the class no longer holds
    "versions used up, then a field's class attribute replaced": """
        class Marker:
            pass
        @dataclass
        class Node(Card):
            a: object = None
            b: object = None
            c: str = "x"
        Node.b = Marker()  # held by the class alone
        for i in range(1100):
            Node.count = getattr(Node, "count", 0) + 1
        class Touch:
            def __deepcopy__(self, memo):
                Node.b = property(lambda self: "property")
                gc.collect()
                return "touched"
        print(Node(a=Touch(), b="own").generate())
    """,
}


PLAIN = "{'card': 'Node', 'data': {'a': 'touched', 'b': {'a': None, 'b': None, 'c': 'inner'}, 'c': 'x'}}"
EXPECTED = {
    "attribute written": PLAIN,
    "configuration changed": "{'card': 'Node', 'data': {'a': 'touched', 'b': {'a': None, 'b': None, "
                             "'someLongFieldName': 'x'}, 'someLongFieldName': 'x'}}",
    "class reassigned and collected": "{'card': 'Node', 'data': {'a': 'touched', 'b': None, 'c': 'x'}}",
    "versions used up": PLAIN,
    "versions used up, then a field's class attribute replaced":
        "{'card': 'Node', 'data': {'a': 'touched', 'b': 'property', 'c': 'x'}}",
}


@pytest.mark.parametrize("case", CLASS_CHANGES)
def test_class_changed_while_generating(case):
    assert run_script(CLASS_CHANGES[case]) == EXPECTED[case]


THREADS = """
    sys.setswitchinterval(1e-6)
    @dataclass
    class Item(Card):
        name: str = "item"
        when: datetime.date = field(default_factory=lambda: datetime.date(2024, 1, 1))
        child: object = None
        tail: str = "end"
    def tree(depth):
        node = Item()
        for _ in range(depth):
            node = Item(child=node)
        return node
    expected = tree(5).to_dict()
    stop = time.time() + 2.0
    bad = []
    def worker():
        t = tree(5)
        while time.time() < stop:
            if t.generate()["data"] != expected:
                bad.append(1)
    def patcher():
        i = 0
        while time.time() < stop:
            if PATCH:
                Item.version = i
            i += 1
            time.sleep(0)
    ts = [threading.Thread(target=worker) for _ in range(4)] + [threading.Thread(target=patcher)]
    for t in ts: t.start()
    for t in ts: t.join()
    print("survived", len(bad))
"""


@pytest.mark.parametrize("patch", [True, False], ids=["class patched meanwhile", "no class change"])
def test_threads_generate(patch):
    assert run_script(f"PATCH = {patch}\n" + textwrap.dedent(THREADS)) == "survived 0"


def test_nested_card_of_its_own_class():
    out = run_script("""
        @dataclass
        class Comment(Card):
            text: str = ""
            reply: object = None
        print(Comment(text="outer", reply=Comment(text="inner")).generate())
    """)
    assert out == "{'card': 'Comment', 'data': {'text': 'outer', 'reply': {'text': 'inner', 'reply': None}}}"


# -- reloads -------------------------------------------------------------------------------

def test_coroutines_after_the_package_is_purged():
    out = run_script("""
        import asyncio
        @dataclass
        class Age(InputCard):
            name: str = "age"
        async def main(value):
            return await Age().aparse(value)
        print(asyncio.run(main("1")))
        for m in [m for m in sys.modules if m == "quorvel" or m.startswith("quorvel.")]:
            del sys.modules[m]
        import quorvel
        gc.collect()
        junk = [type("T%d" % i, (), {"x%d" % j: j for j in range(20)}) for i in range(200)]
        print(asyncio.run(main("42")))
        import quorvel.fields.card as again
        print(asyncio.run(again.InputCard().aparse("7")))
    """)
    assert out.split() == ["1", "42", "7"]


def test_reimported_modules_keep_one_set_of_classes():
    out = run_script("""
        from quorvel.fields.containers.union import UnionCard
        import quorvel.fields.card as first
        @dataclass
        class Age(InputCard):
            name: str = "age"
            def parse(self, data): return int(data)
        page = UnionCard([Age()])
        print(page.parse_all({"age": "42"}))
        for m in [m for m in sys.modules if m.startswith("quorvel")]:
            del sys.modules[m]
        import quorvel.fields.card as second
        from quorvel.fields.containers.union import UnionCard as Union2
        print(page.parse_all({"age": "42"}), Union2([Age()]).parse_all({"age": "1"}))
        print(second.Card is first.Card, second.InputCard is InputCard, second.__name__)
        print(first.Card.is_custom_card_type(type("Sub", (UnionCard,), {})))
    """)
    assert out.splitlines() == ["{'age': 42}", "{'age': 42} {'age': 1}", "True True quorvel.fields.card", "True"]


# -- deep trees ------------------------------------------------------------------------------

DEEP = """
    from quorvel.fields.containers.box import BoxCard
    sys.setrecursionlimit(1_000_000)
    shape, depth = sys.argv[1], int(sys.argv[2])
    @dataclass
    class Leaf(Card):
        text: str = "leaf"
    @dataclass
    class Node(Card):
        child: object = None
    def build():
        if shape == "box":
            node = Leaf()
            for _ in range(depth):
                node = BoxCard(node)
            return node
        if shape == "record":
            node = None
            for _ in range(depth):
                node = Node(node)
            return node
        v = "x"
        for _ in range(depth):
            v = [v]
        return Node(v)
    def run(node):
        try:
            node.generate()
            print("generated")
        except RecursionError:
            print("RecursionError")
    node = build()  # built and freed by the main thread, whose stack the host's own freeing needs
    if len(sys.argv) > 3:  # generated in a thread with a small stack
        threading.stack_size(int(sys.argv[3]))
        t = threading.Thread(target=run, args=(node,))
        t.start()
        t.join()
    else:
        run(node)
"""


@pytest.mark.parametrize("args", [("box", "20000"), ("record", "40000"), ("list", "80000"), ("box", "200000"),
                                  ("box", "5000", str(512 * 1024)), ("list", "20000", str(256 * 1024))])
def test_deep_trees_raise_recursion_error(args):
    assert run_script(DEEP, *args) in ("generated", "RecursionError")


def test_shallow_enough_trees_still_generate():
    assert run_script(DEEP, "box", "2000") == "generated"


# -- the shared types ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["coroutine", "function"])
def test_shared_types_cannot_be_instantiated(kind):
    from quorvel.fields.card import Card, InputCard

    coro = InputCard().aparse(1)
    shared = type(coro) if kind == "coroutine" else type(Card.generate)
    coro.close()
    with pytest.raises(TypeError, match="cannot create"):
        shared()


# -- leaks ----------------------------------------------------------------------------------------

def test_abandoned_aparse_all_is_collected():
    import asyncio
    import gc
    import weakref
    from dataclasses import dataclass

    from quorvel.fields.card import InputCard
    from quorvel.fields.containers.union import UnionCard

    @dataclass
    class Waiting(InputCard):
        name: str = "w"

        async def aparse(self, data):
            self.task = asyncio.current_task()  # card -> task -> coroutine -> card
            await asyncio.get_running_loop().create_future()

    async def start(n):
        refs = []
        for _ in range(n):
            tree = UnionCard([Waiting()])
            refs.append(weakref.ref(tree.fields[0]))
            asyncio.ensure_future(tree.aparse_all({"w": bytearray(10)}))
        await asyncio.sleep(0.01)
        return refs

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    refs = loop.run_until_complete(start(200))
    loop.close()
    del loop
    gc.collect()
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_collector_runs_while_a_held_card_generates():
    import gc
    from dataclasses import dataclass

    from quorvel.fields.card import Card
    from quorvel.fields.containers.box import BoxCard
    from quorvel.fields.containers.union import UnionCard

    seen = []

    @dataclass
    class Watching(Card):
        name: str = "w"

        def generate(self):
            seen.append(gc.isenabled())
            return {"card": "Watching", "data": {}}

    class Copied:
        def __deepcopy__(self, memo):
            seen.append(gc.isenabled())
            return "copied"

    @dataclass
    class Holding(Card):
        value: object = None

    UnionCard([BoxCard(Watching()), BoxCard(Holding(Copied()))]).generate()
    assert seen == [True, True]
    assert gc.isenabled()
    gc.disable()
    try:
        BoxCard(Watching()).generate()
        assert seen[-1] is False and not gc.isenabled()  # the caller's own setting is kept
    finally:
        gc.enable()


def test_function_objects_release_their_type():
    import gc
    import sys
    from dataclasses import dataclass

    from quorvel.fields.card import Card, qorcompile

    fn_type = type(Card.generate)

    def make_and_drop():
        @dataclass
        class Custom(Card):
            name: str = "x"

        @dataclass
        class Sub(Custom):
            pass

        qorcompile(Sub)  # a new function object as Sub.generate
        Sub(name="a").generate()

    make_and_drop()
    gc.collect()
    before = sys.getrefcount(fn_type)
    for _ in range(200):
        make_and_drop()
    gc.collect()
    assert sys.getrefcount(fn_type) - before < 10


# -- wrong results ------------------------------------------------------------------------------

def test_abc_registration_changes_the_output():
    from collections.abc import Mapping
    from dataclasses import dataclass

    from quorvel.fields.card import Card

    class Settings:
        def __init__(self, **kw):
            self._d = kw

        def __getitem__(self, k):
            return self._d[k]

        def __iter__(self):
            return iter(self._d)

        def __len__(self):
            return len(self._d)

        def items(self):
            return self._d.items()

        def __deepcopy__(self, memo):
            return self

    @dataclass
    class Panel(Card):
        settings: object = None

    p = Panel(settings=Settings(color="red"))
    assert isinstance(p.generate()["data"]["settings"], Settings)
    Mapping.register(Settings)
    assert p.generate()["data"] == p.to_dict() == {"settings": {"color": "red"}}


def test_dict_changed_during_conversion_raises_as_the_library_does():
    from dataclasses import dataclass

    from quorvel.fields.card import Card

    class Hook:
        def __init__(self, fn):
            self.fn = fn

        def __deepcopy__(self, memo):
            self.fn()
            return "copied"

    @dataclass
    class Panel(Card):
        options: object = None

    def make(change):
        opts = {}
        opts.update({"a": Hook(lambda: change(opts)), "b": 1, "c": 2})
        return Panel(options=opts)

    for change in (dict.clear, lambda d: d.update(d=4)):
        for route in (lambda p: p.generate(), lambda p: p.to_dict()):
            with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
                route(make(change))


def test_list_growing_during_conversion_is_followed_as_the_library_does():
    from dataclasses import dataclass

    from quorvel.fields.card import Card

    class Grow:
        def __init__(self, target):
            self.target = target

        def __deepcopy__(self, memo):
            if len(self.target) < 4:
                self.target.append(Grow(self.target))
            return "grown"

    @dataclass
    class Panel(Card):
        items: object = None

    def make():
        items = []
        items.append(Grow(items))
        return Panel(items=items)

    assert make().generate()["data"] == make().to_dict() == {"items": ["grown"] * 4}


def test_keyword_that_cannot_be_encoded_is_named():
    from quorvel.fields.card import Card

    with pytest.raises(TypeError) as err:
        Card.generate(Card(), **{"\udc80": 1})
    assert str(err.value) == "Card.generate() got an unexpected keyword argument '\udc80'"


def test_asynchronous_methods_are_coroutine_functions_for_asyncio():
    import asyncio

    from quorvel.fields.card import Card, InputCard

    for fn in (InputCard.aparse, Card.aparse_all, InputCard().aparse, Card().aparse_all):
        assert asyncio.iscoroutinefunction(fn)
    assert not asyncio.iscoroutinefunction(Card.generate)
    assert not hasattr(Card.generate, "_is_coroutine")
