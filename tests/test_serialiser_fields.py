"""Every way a record can keep and show its fields gives, through generate(), what the
library's to_dict gives: slots, properties, attribute hooks, deleted attributes, a
materialised or replaced __dict__, class changes after the class was first converted,
threads changing a class while others generate, and code that changes the output under
construction.
"""

import copy
import enum
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Any, List, Optional

import pytest

from quorvel.fields.card import Card
from test_core_faults import run_script


def make_item_class():
    """A new card class each time: the tests below change classes."""

    @dataclass
    class Item(Card):
        name: Optional[str] = None
        label: str = "default label"
        count: int = 0
        tags: List[str] = field(default_factory=list)
        extra: Any = None

    return Item


Item = make_item_class()


@dataclass
class SubItem(Item):
    label: str = "sub default"
    more: dict = field(default_factory=dict)


@dataclass(slots=True)
class SlotItem(Item):
    slotted: int = 7


@dataclass(slots=True)
class SlotPoint:
    x: int = 1
    y: List[int] = field(default_factory=lambda: [2])


class PropertyItem(Item):
    @property
    def label(self):
        return "from the property"

    @label.setter
    def label(self, value):
        self.__dict__["_label"] = value


class HookItem(Item):
    def __getattr__(self, name):
        return f"hook gave {name}"


class ShoutItem(Item):
    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        return value.upper() if name == "label" else value


@dataclass
class OtherItem(Card):
    name: Optional[str] = "other"
    label: str = "other label"
    count: int = -1
    tags: List[str] = field(default_factory=list)
    extra: Any = None


def outcome(fn):
    try:
        return fn()
    except Exception as e:
        return type(e), str(e)


def same_as_library(card):
    assert outcome(lambda: card.generate()["data"]) == outcome(card.to_dict)


class TagsProperty(OtherItem):
    @property
    def tags(self):
        return ["from the new class"]


def filled(cls=Item, **kw):
    values = dict(name="n", label="l", count=3, tags=["t"], extra={"k": [1]})
    values.update(kw)
    return cls(**values)


def deleted(card, *names):
    for n in names:
        delattr(card, n)
    return card


def materialised(card):
    card.__dict__  # makes the instance's own dictionary
    card.label = "written after"
    return card


def replaced_dict(card):
    card.__dict__ = {"name": "r", "label": "rl", "count": 9, "tags": ["x"], "extra": None, 5: "not text"}
    return card


@dataclass
class Reversed(Card):
    extra: Any = "reversed extra"
    tags: List[str] = field(default_factory=lambda: ["reversed"])
    count: int = 2
    label: str = "reversed label"
    name: Optional[str] = "reversed"


def borrowed_dict(card):
    card.__dict__ = Reversed().__dict__  # laid out by another class's shared keys
    return card


def reordered(cls=Item):
    card = cls.__new__(cls)
    for name, value in reversed(list(dict(name="n", label="l", count=1, tags=[], extra=None).items())):
        setattr(card, name, value)
    return card


def crowded(card):
    for i in range(40):  # more names than instances of a class share
        setattr(card, f"attribute_{i}", i)
    return card


def reassigned(card):
    card.__class__ = OtherItem
    return card


CASES = {
    "plain": lambda: filled(),
    "subclass": lambda: filled(SubItem, more={"m": (1, 2)}),
    "slots": lambda: filled(SlotItem),
    "slotted record inside": lambda: filled(extra=[SlotPoint(), SlotPoint(3, [4])]),
    "property over a field": lambda: filled(PropertyItem),
    "attribute hook, attribute deleted": lambda: deleted(filled(HookItem), "tags"),
    "own __getattribute__": lambda: filled(ShoutItem),
    "deleted, the class default shows": lambda: deleted(filled(), "label", "name"),
    "materialised __dict__": lambda: materialised(filled()),
    "materialised, then deleted": lambda: deleted(materialised(filled()), "count"),
    "__dict__ replaced": lambda: replaced_dict(filled()),
    "__dict__ of another class's instance": lambda: borrowed_dict(filled()),
    "deep copy": lambda: copy.deepcopy(filled()),
    "shallow copy": lambda: copy.copy(filled()),
    "attributes set in another order": lambda: reordered(),
    "many more attributes": lambda: crowded(filled()),
    "class reassigned": lambda: reassigned(filled()),
    "subclass instance, then parent instance": lambda: (filled(SubItem).generate(), filled())[1],
}


@pytest.mark.parametrize("case", CASES)
def test_fields_read_as_the_library_reads_them(case):
    filled().generate()  # the class's table is made before the instance is shaped
    filled(SubItem).generate()
    card = CASES[case]()
    assert card.generate()["data"] == card.to_dict()
    assert card.generate()["data"] == card.to_dict()  # and again, from the class's table


def test_missing_attribute_raises_as_the_library_does():
    card = deleted(filled(), "tags")
    with pytest.raises(AttributeError):
        card.generate()
    same_as_library(card)


class Marker:
    """A class attribute's type that later becomes a data descriptor."""


MARK = Marker()


def add_property(cls):
    cls.label = property(lambda self: "from a property added later")


def add_function(cls):
    cls.label = lambda self: "a method added later"  # not a data descriptor: the instance wins


def write_class_attribute(cls):
    cls.label = "class value"


def add_getattr(cls):
    cls.__getattr__ = lambda self, name: f"late hook for {name}"


def add_getattribute(cls):
    def shout(self, name):
        value = object.__getattribute__(self, name)
        return value.upper() if name == "label" else value

    cls.__getattribute__ = shout


def default_becomes_descriptor(cls):
    Marker.__get__ = lambda self, obj, owner: "the default's descriptor"
    Marker.__set__ = lambda self, obj, value: None


LATER = {
    "property added": (add_property, ()),
    "method added": (add_function, ()),
    "class attribute written": (write_class_attribute, ("label",)),
    "class attribute written, instance keeps its own": (write_class_attribute, ()),
    "__getattr__ added": (add_getattr, ("tags",)),
    "__getattribute__ added": (add_getattribute, ()),
}


@pytest.mark.parametrize("case", LATER)
def test_class_changed_after_its_instances_were_converted(case):
    change, to_delete = LATER[case]
    cls = make_item_class()
    cards = [filled(cls), deleted(filled(cls), *to_delete)]
    for card in cards:
        same_as_library(card)
    change(cls)
    for card in cards:
        same_as_library(card)


MID_WAY = {
    "property added for a later field": lambda cls, card: setattr(cls, "tags", property(lambda s: ["property"])),
    "later field moved to a dictionary": lambda cls, card: (delattr(card, "tags"), vars(card).update(tags=["dict"])),
    "class reassigned": lambda cls, card: setattr(card, "__class__", OtherItem),
    "class reassigned to one with a property": lambda cls, card: setattr(card, "__class__", TagsProperty),
    "class attribute written": lambda cls, card: setattr(cls, "unrelated", 1),
}


def use_up_versions(cls):
    """Change and read the class as often as a counter in __post_init__ would: 3.12+ then
    stops giving it version tags, so nothing tells later changes apart."""
    for i in range(1100):
        cls.made = getattr(cls, "made", 0) + 1


@pytest.mark.parametrize("versions_used_up", [False, True], ids=["", "versions used up"])
@pytest.mark.parametrize("case", MID_WAY)
def test_class_or_instance_changed_while_the_record_is_converted(case, versions_used_up):
    def prepared():
        cls = make_item_class()
        if versions_used_up:
            use_up_versions(cls)
        card = filled(cls)
        card.generate()

        class Change:  # converting the second field changes what the later ones read
            def __deepcopy__(self, memo):
                MID_WAY[case](cls, card)
                return "changed"

        card.label = Change()
        return card

    assert prepared().generate()["data"] == prepared().to_dict()


def test_default_that_becomes_a_data_descriptor():
    @dataclass
    class Marked(Card):
        mark: Any = MARK
        other: int = 1

    card = Marked(mark="instance value")
    assert card.generate()["data"] == {"mark": "instance value", "other": 1}
    try:
        default_becomes_descriptor(Marked)
        assert card.generate()["data"] == card.to_dict() == {"mark": "the default's descriptor", "other": 1}
    finally:
        del Marker.__get__, Marker.__set__
    assert card.generate()["data"] == {"mark": "instance value", "other": 1}


class Colour(enum.Enum):
    RED = "red"


def test_fields_of_every_kind_of_value_after_class_changes():
    cls = make_item_class()
    card = filled(cls, extra={"colour": Colour.RED, "nested": filled(cls, tags=("a", "b"))})
    first = card.generate()["data"]
    cls.unrelated = 1  # any class write invalidates what was learnt about the class
    assert card.generate()["data"] == first == card.to_dict()


# -- in a subprocess: code that could corrupt memory if a shortcut were wrong ------------

OUTPUT_CHANGED = """
    class Meddle:
        def __deepcopy__(self, memo):
            # Find the dictionary being built (tracked: it holds a list) and reshape it.
            for obj in gc.get_objects():
                if type(obj) is dict and "first" in obj and "meddle" in obj and obj.get("last") is None:
                    del obj["first"]
                    for i in range(50):  # the table is rebuilt: every entry moves
                        obj[f"added_{i}"] = i
            return "meddled"
    @dataclass
    class Shaped(Card):
        first: list = field(default_factory=lambda: [1])
        meddle: object = None
        last: str = "end"
    out = Shaped(meddle=Meddle()).generate()["data"]
    print(out["meddle"], out["last"], out.get("first"), len(out))
"""


def test_output_reshaped_while_it_is_built():
    # The entries written after the change go in through the ordinary dictionary interface.
    assert run_script(OUTPUT_CHANGED) == "meddled end None 52"


LISTS_WALKED = """
    class Walk:
        # Looks at every list the collector knows while the output is built (as a memory
        # profiler does): none may have an empty slot.
        def __deepcopy__(self, memo):
            for obj in gc.get_objects():
                if type(obj) is list:
                    [type(item) for item in obj]
            return "walked"
    @dataclass
    class Holder(Card):
        items: list = field(default_factory=lambda: [Walk(), 1, [Walk(), 2]])
        pair: tuple = (Walk(), (3, Walk()))
    print(Holder().generate()["data"])
"""


def test_lists_under_construction_are_hidden_from_the_collector():
    assert run_script(LISTS_WALKED) == "{'items': ['walked', 1, ['walked', 2]], 'pair': ['walked', [3, 'walked']]}"


THREADS = """
    sys.setswitchinterval(1e-6)
    @dataclass
    class Leaf(Card):
        name: str = "leaf"
        label: str = "own"
        tags: list = field(default_factory=lambda: ["t"])
    @dataclass
    class OtherLeaf(Card):
        name: str = "leaf"
        label: str = "own"
        tags: list = field(default_factory=lambda: ["t"])
    @dataclass
    class Branch(Card):
        leaves: list = field(default_factory=list)
    trees = [Branch(leaves=[Leaf() for _ in range(50)]) for _ in range(4)]
    allowed = {"own", "from the property"}
    stop = time.time() + 2.0
    bad = []
    def worker(tree):
        while time.time() < stop:
            for leaf in tree.generate()["data"]["leaves"]:
                if leaf["label"] not in allowed or leaf["tags"] != ["t"] or leaf["name"] != "leaf":
                    bad.append(leaf)
    def changer():
        i = 0
        while time.time() < stop:
            step = i % 4
            if step == 0:
                Leaf.label = property(lambda self: "from the property")
            elif step == 1:
                del Leaf.label
            elif step == 2:
                leaf = trees[i % 4].leaves[i % 50]
                leaf.__class__ = OtherLeaf if type(leaf) is Leaf else Leaf
            else:
                leaf = trees[i % 4].leaves[(i * 7) % 50]
                leaf.__dict__["label"] = "own"
            i += 1
            time.sleep(0)
    ts = [threading.Thread(target=worker, args=(t,)) for t in trees] + [threading.Thread(target=changer)]
    for t in ts: t.start()
    for t in ts: t.join()
    print("bad", len(bad), bad[:3])
"""


def test_threads_generate_while_a_class_and_its_instances_change():
    assert run_script(THREADS) == "bad 0 []"
