"""Style records: the CSSProperties record and the QorStyle registry."""

import dataclasses
import json
import typing

import pytest

from quorvel.fields.style import CSSProperties, QorStyle, QorStyleComponent

PROPERTIES = [
    "display", "position", "top", "right", "bottom", "left", "width", "height",
    "maxWidth", "maxHeight", "minWidth", "minHeight", "margin", "padding",
    "flexDirection", "flexWrap", "justifyContent", "alignItems", "alignSelf",
    "gap", "rowGap", "columnGap", "overflow", "overflowX", "overflowY",
    "backgroundColor", "color", "fontSize", "fontWeight", "lineHeight", "textAlign",
    "border", "borderRadius", "boxShadow", "cursor", "zIndex",
]


# ---------------------------------------------------------------------------
# CSSProperties
# ---------------------------------------------------------------------------

def test_record_shape():
    assert [f.name for f in dataclasses.fields(CSSProperties)] == PROPERTIES
    assert all(f.default is None for f in dataclasses.fields(CSSProperties))
    hints = typing.get_type_hints(CSSProperties)
    assert hints["zIndex"] == typing.Optional[int]
    display = typing.get_args(hints["display"])[0]
    assert typing.get_args(display) == ("none", "block", "inline", "inline-block", "flex", "grid")


def test_empty_record_writes_all_keys_as_null():
    out = CSSProperties().to_dict()
    assert list(out) == PROPERTIES
    assert all(v is None for v in out.values())
    assert json.loads(CSSProperties().to_json()) == dict.fromkeys(PROPERTIES)


def test_set_properties_and_the_rest_null():
    out = CSSProperties(display="flex", padding="16px").to_dict()
    assert list(out) == PROPERTIES
    assert out["display"] == "flex" and out["padding"] == "16px"
    assert [k for k, v in out.items() if v is None] == [p for p in PROPERTIES if p not in ("display", "padding")]


@pytest.mark.parametrize(
    "kwargs, key, written",
    [
        ({"fontWeight": 700}, "fontWeight", 700),
        ({"fontWeight": "bold"}, "fontWeight", "bold"),
        ({"display": "table"}, "display", "table"),  # outside the declared set: kept
        ({"zIndex": "top"}, "zIndex", "top"),  # declared type not enforced
        ({"cursor": "grab"}, "cursor", "grab"),
    ],
)
def test_values_written_unchanged(kwargs, key, written):
    out = CSSProperties(**kwargs).to_dict()
    assert out[key] == written and type(out[key]) is type(written)


def test_positional_construction_in_declared_order():
    rec = CSSProperties("grid", "absolute", "1px")
    assert (rec.display, rec.position, rec.top, rec.right) == ("grid", "absolute", "1px", None)


def test_equality_and_text_form():
    assert CSSProperties(color="#fff") == CSSProperties(color="#fff")
    assert CSSProperties(color="#fff") != CSSProperties(color="#000")
    assert CSSProperties() == CSSProperties()
    text = repr(CSSProperties(color="red"))
    assert text.startswith("CSSProperties(display=None, position=None, top=None,")
    assert "color='red'" in text and text.endswith("zIndex=None)")


def test_from_dict_takes_keys_by_field_name():
    rec = CSSProperties.from_dict({"display": "flex", "fontWeight": 700, "zIndex": 3})
    assert rec == CSSProperties(display="flex", fontWeight=700, zIndex=3)
    assert CSSProperties.from_dict(CSSProperties(margin="0 auto").to_dict()) == CSSProperties(margin="0 auto")


def test_not_a_card():
    from quorvel.fields.card import Card

    assert not issubclass(CSSProperties, Card)


def test_unknown_property_refused_by_constructor():
    with pytest.raises(TypeError):
        CSSProperties(colour="red")


# ---------------------------------------------------------------------------
# QorStyleComponent
# ---------------------------------------------------------------------------

def test_component_has_no_values_until_set():
    slot = QorStyleComponent()
    for attr in ("name", "cardName"):
        with pytest.raises(AttributeError):
            getattr(slot, attr)
    assert typing.get_type_hints(QorStyleComponent) == {"name": str, "cardName": str}


def test_component_identity_equality():
    a, b = QorStyleComponent(), QorStyleComponent()
    a.name = b.name = "header"
    a.cardName = b.cardName = "TableCard"
    assert a != b and len({a, b}) == 2 and a == a


# ---------------------------------------------------------------------------
# QorStyle
# ---------------------------------------------------------------------------

def slot(card, name):
    s = QorStyleComponent()
    s.cardName, s.name = card, name
    return s


def test_empty_registry():
    assert QorStyle({}).to_dict() == {}


def test_theme_by_card_then_slot_in_order():
    styles = {
        slot("TableCard", "row"): {"color": "red"},
        slot("BoxCard", "body"): {"padding": "4px"},
        slot("TableCard", "header"): {"fontWeight": 700},
    }
    theme = QorStyle(styles).to_dict()
    assert list(theme) == ["TableCard", "BoxCard"]
    assert list(theme["TableCard"].items()) == [("row", {"color": "red"}), ("header", {"fontWeight": 700})]
    assert theme["BoxCard"] == {"body": {"padding": "4px"}}


def test_style_stored_unchanged_and_later_duplicate_wins():
    first, second = {"a": 1}, CSSProperties(color="blue")
    theme = QorStyle({slot("T", "x"): first, slot("T", "x"): second}).to_dict()
    assert theme == {"T": {"x": second}} and theme["T"]["x"] is second


def test_to_dict_is_the_live_theme_with_empty_defaults():
    registry = QorStyle({slot("T", "x"): {}})
    theme = registry.to_dict()
    assert theme is registry.theme and registry.to_dict() is theme
    assert theme["Unknown"] == {}
    assert "Unknown" in registry.to_dict()


@pytest.mark.parametrize(
    "styles, got",
    [([], "list"), (None, "NoneType"), (type("D", (dict,), {})(), "D"), ("x", "str")],
)
def test_constructor_takes_exactly_a_dict(styles, got):
    with pytest.raises(TypeError) as info:
        QorStyle(styles)
    assert str(info.value) == f"Argument 'styles' has incorrect type (expected dict, got {got})"


def test_unregistered_slot_cannot_be_a_key():
    with pytest.raises(AttributeError, match="cardName"):
        QorStyle({QorStyleComponent(): {}})
    unnamed = QorStyleComponent()
    unnamed.cardName = "T"
    with pytest.raises(AttributeError, match="'name'"):
        QorStyle({slot("T", "x"): {}, unnamed: {}})


class Slot(QorStyleComponent):
    pass


class Holder:
    cardName = "TableCard"
    zeta = QorStyleComponent()
    beta = Slot()  # a subtype's instance is a slot too
    gamma = lambda self: 0  # noqa: E731
    middle = QorStyleComponent()
    alpha = QorStyleComponent()
    _private = QorStyleComponent()
    plain = "text"

    def method(self):
        return 1

    @staticmethod
    def helper():
        return 2


def test_components_in_name_order_without_private_ones():
    pairs = QorStyle.get_style_components(Holder)
    assert [n for n, _ in pairs] == ["alpha", "beta", "middle", "zeta"]
    assert pairs[0][1] is Holder.alpha and isinstance(pairs, list)
    assert QorStyle.get_style_components(Holder) is not pairs


def test_register_names_slots_and_a_theme_follows():
    class Theme:
        cardName = "BoxCard"
        title = QorStyleComponent()
        body = QorStyleComponent()
        _inner = QorStyleComponent()

    QorStyle.register(Theme)
    assert (Theme.body.cardName, Theme.body.name) == ("BoxCard", "body")
    assert (Theme.title.cardName, Theme.title.name) == ("BoxCard", "title")
    assert not hasattr(Theme._inner, "name")
    theme = QorStyle({Theme.title: {"color": "red"}, Theme.body: {}}).to_dict()
    assert theme == {"BoxCard": {"title": {"color": "red"}, "body": {}}}


def test_instance_holder_inherited_slots_and_failing_attribute():
    class Base:
        cardName = "A"
        shared = QorStyleComponent()

    class Child(Base):
        own = QorStyleComponent()

        @property
        def broken(self):
            raise ValueError("cannot read")

    pairs = QorStyle.get_style_components(Child())
    assert [n for n, _ in pairs] == ["own", "shared"]


def test_one_slot_under_two_names_ends_with_the_last():
    s = QorStyleComponent()

    class Twice:
        cardName = "T"
        b_name = s
        a_name = s

    QorStyle.register(Twice)
    assert s.name == "b_name"


def test_later_holder_decides():
    s = QorStyleComponent()
    first = type("First", (), {"cardName": "One", "x": s})
    second = type("Second", (), {"cardName": "Two", "y": s})
    QorStyle.register(first)
    QorStyle.register(second)
    assert (s.cardName, s.name) == ("Two", "y")


def test_register_without_card_name():
    class NoName:
        slot_a = QorStyleComponent()

    with pytest.raises(AttributeError, match="cardName"):
        QorStyle.register(NoName)
    assert not hasattr(NoName.slot_a, "name")

    class Empty:
        @property
        def cardName(self):
            raise AssertionError("must not be read")

    QorStyle.register(Empty())  # no slots: cardName is never read


def test_register_reads_card_name_for_every_slot():
    class Counting:
        reads = 0
        a = QorStyleComponent()
        b = QorStyleComponent()

        @property
        def cardName(self):
            type(self).reads += 1
            return f"Card{type(self).reads}"

    holder = Counting()
    QorStyle.register(holder)
    # get_style_components reads the property once while listing attributes.
    assert (Counting.a.cardName, Counting.b.cardName) == ("Card2", "Card3")


def test_register_uses_the_subtype_collector():
    class OnlyFirst(QorStyle):
        @staticmethod
        def get_style_components(field):
            return QorStyle.get_style_components(field)[:1]

    class H:
        cardName = "X"
        a = QorStyleComponent()
        b = QorStyleComponent()

    OnlyFirst.register(H)
    assert H.a.name == "a" and not hasattr(H.b, "name")
