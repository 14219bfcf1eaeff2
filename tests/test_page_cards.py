"""Page cards: link dialog, onboarding tour, lazy card, frame, view settings and folio."""

import copy
import dataclasses
import gc
import inspect
import re
import typing
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.fields.common.folio_card import FolioCard
from quorvel.fields.common.frame import FrameCard
from quorvel.fields.common.lazy import LazyCard
from quorvel.fields.common.link_dialog import LinkDialogCard
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep
from quorvel.fields.common.view_settings import ViewSettingsCard
from quorvel.hookwire import SocketIOEvent

from cards import NO_FLAG, Entry, Group, ordered


@dataclass
class Leaf(Card):
    """A card with the base output; counts its generate() and clear() calls."""

    name: Optional[str] = None
    text: str = ""

    def __post_init__(self):
        self.generated = self.cleared = 0  # not fields: kept out of outputs

    def generate(self):
        self.generated += 1
        return super().generate()

    def clear(self):
        self.cleared += 1


def leaf_out(name=None, text=""):
    return {"card": "Leaf", "data": {"name": name, "text": text}}


REALTIME_OFF = {"useSocketioSupport": False, "useCentrifugeSupport": False, "useMittSupport": False, "centrifugeChannel": None}


# ---------------------------------------------------------------------------
# Link dialog
# ---------------------------------------------------------------------------


def test_link_dialog_output_and_reach():
    a, b = Leaf("a", "x"), Leaf("b")
    card = LinkDialogCard("dlg", "modal", {"first": a, "second": b}, force_key="first")
    assert ordered(card.generate()) == ordered(
        {
            "card": "LinkDialogCard",
            "data": {
                "name": "dlg",
                "targetKey": "modal",
                "forceKey": "first",
                "contentMap": {"first": leaf_out("a", "x"), "second": leaf_out("b")},
                **REALTIME_OFF,
            },
        }
    )
    assert card.children() == [card, a, b]
    empty = LinkDialogCard("dlg", "modal")
    assert empty.generate()["data"]["contentMap"] == {} and empty.generate()["data"]["forceKey"] is None
    assert empty.children() == [empty]
    assert LinkDialogCard("x", "k").content_map is not empty.content_map


def test_link_dialog_same_card_under_two_keys():
    shared = Leaf("shared")
    card = LinkDialogCard("dlg", "modal", {"a": shared, "b": shared})
    out = card.generate()["data"]["contentMap"]
    assert out["a"] == out["b"] == leaf_out("shared") and shared.generated == 2
    assert card.children() == [card, shared, shared]


def test_link_dialog_lookup_through_mapped_cards():
    inner, entry = Leaf("inner"), Entry("age")
    namesake = Leaf("dlg")
    card = LinkDialogCard("dlg", "modal", {"a": Group("group", [inner, entry]), "b": namesake})
    assert [c.name for c in card.children()] == ["dlg", "group", "inner", "age", "dlg"]
    assert card.get_child_by_name("inner") is inner
    assert card.get_child_by_name("dlg") is namesake  # the later of two cards with one name
    assert card.parse_all({"age": 3}) == {"age": ("parsed", 3)}
    card.clear()
    assert inner.cleared == namesake.cleared == 0
    assert card.get_supported_events() == []


def test_link_dialog_map_of_none_fails():
    card = LinkDialogCard("dlg", "modal", None)
    for op in (card.generate, card.children):
        with pytest.raises(AttributeError):
            op()


def test_link_dialog_events():
    card = LinkDialogCard("dlg", "modal")
    for build in (lambda: card.create_close_modal_event(), lambda: card.create_open_modal_event("a")):
        with pytest.raises(RuntimeError) as info:
            build()
        assert str(info.value) == NO_FLAG
    card.use_mitt_support = True
    closed = card.create_close_modal_event()
    opened = card.create_open_modal_event(modal_name="")
    assert (closed.event, closed.data) == ("qorcloseModal_dlg", {})
    assert (opened.event, opened.data) == ("qoropenModal_dlg", {"modalName": ""})


class Text(str):
    pass


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (Text("a"), "Text"), (1, "int")])
def test_link_dialog_open_event_takes_exactly_text(value, got):
    # Refused before the realtime flags are looked at.
    with pytest.raises(TypeError) as info:
        LinkDialogCard("dlg", "modal").create_open_modal_event(value)
    assert str(info.value) == f"Argument 'modal_name' has incorrect type (expected str, got {got})"


# ---------------------------------------------------------------------------
# Onboarding tour
# ---------------------------------------------------------------------------

STEP_DEFAULT = {
    "target": "#menu",
    "content": "Open the menu",
    "showProgress": True,
    "showSkipButton": True,
    "placement": "auto",
    "title": None,
    "styles": {},
    "data": {"href": None},
}


def test_step_dictionary():
    step = OnboardingStep("#menu", "Open the menu")
    assert ordered(step.to_dict()) == ordered(STEP_DEFAULT)
    assert step.to_dict(True) == step.to_dict(encode_json=True) == step.to_dict()
    assert step.to_dict()["styles"] is step.sxMap
    assert OnboardingStep("#a", "x").sxMap is not step.sxMap
    full = OnboardingStep("#a", Leaf("l"), "/help", False, False, "somewhere", "Hi", {"tooltip": {"color": "red"}})
    assert ordered(full.to_dict()) == ordered(
        {
            "target": "#a",
            "content": leaf_out("l"),
            "showProgress": False,
            "showSkipButton": False,
            "placement": "somewhere",
            "title": "Hi",
            "styles": {"tooltip": {"color": "red"}},
            "data": {"href": "/help"},
        }
    )


def test_step_text_content_of_a_subtype_stays_and_other_content_needs_generate():
    text = Text("hello")
    assert OnboardingStep("#a", text).to_dict()["content"] is text
    with pytest.raises(AttributeError):
        OnboardingStep("#a", 42).to_dict()


def test_tour_output_writes_nothing_to_standard_output(capsys):
    card_content = Leaf("inside")
    steps = [OnboardingStep("#a", card_content), OnboardingStep("#b", "text")]
    tour = OnboardingCard("tour", steps, run_now=False)
    out = tour.generate()
    assert ordered(out) == ordered(
        {
            "card": "OnboardingCard",
            "data": {
                "name": "tour",
                "steps": [{**STEP_DEFAULT, "target": "#a", "content": leaf_out("inside")}, {**STEP_DEFAULT, "target": "#b", "content": "text"}],
                "continuous": True,
                "runNow": False,
            },
        }
    )
    assert card_content.generated == 1
    assert capsys.readouterr().out == ""


def test_steps_with_their_own_to_dict_run_with_the_collector_on():
    seen = []

    class Marked(OnboardingStep):
        def to_dict(self, encode_json=False):
            seen.append(gc.isenabled())
            return super().to_dict(encode_json)

    assert OnboardingCard("tour", [Marked("#a", "x")]).generate()["data"]["steps"][0]["target"] == "#a"
    assert seen == [True]


def test_empty_tour_is_written():
    assert OnboardingCard("tour", []).generate() == {
        "card": "OnboardingCard",
        "data": {"name": "tour", "steps": [], "continuous": True, "runNow": True},
    }


def test_tour_steps_hide_their_cards():
    tour = OnboardingCard("tour", [OnboardingStep("#a", Entry("inner"))])
    assert tour.get_child_by_name("inner") is None and tour.get_child_by_name("tour") is tour
    assert tour.parse_all({"inner": 1}) == {}
    assert tour.get_supported_events() == []


def test_tour_needs_name_and_steps():
    with pytest.raises(TypeError):
        OnboardingCard("tour")
    assert [f.name for f in dataclasses.fields(OnboardingStep)] == [
        "target", "content", "href", "show_progress", "show_skip_button", "placement", "title", "sxMap"
    ]


# ---------------------------------------------------------------------------
# Lazy card
# ---------------------------------------------------------------------------


def test_lazy_card_output_and_name():
    child = Leaf("c")
    card = LazyCard(child)
    assert re.fullmatch("[0-9a-f]{32}", card.name) and LazyCard(child).name != card.name
    assert ordered(card.generate()) == ordered(
        {
            "card": "LazyCard",
            "data": {
                "name": card.name,
                "defaultLoading": False,
                "useSocketioSupport": False,
                "useCentrifugeSupport": False,
                "useMittSupport": True,
                "centrifugeChannel": None,
            },
            "content": leaf_out("c"),
        }
    )
    assert copy.deepcopy(card).name == card.copy().name == card.name
    assert LazyCard(child, None).name is None


def test_lazy_card_data_is_read_before_the_child_output():
    class Renamer(Card):
        def __init__(self):
            self.owner = None

        def generate(self):
            self.owner.name = "late"
            return {}

    child = Renamer()
    card = LazyCard(child, "early")
    child.owner = card
    assert card.generate()["data"]["name"] == "early"


def test_lazy_card_children():
    x = Group("x", [Entry("age")])
    inner = LazyCard(x, "inner")
    outer = LazyCard(inner, None)
    assert outer.children() == [outer, inner, x, x.cards[0]]
    assert outer.parse_all({"age": 1}) == {"age": ("parsed", 1)}
    assert outer.get_child_by_name("inner") is inner


def test_lazy_card_update_event():
    card = LazyCard(Leaf())
    data = {"a": 1}
    event = card.create_update_event(data)
    assert isinstance(event, SocketIOEvent)
    assert event.event == "qorupdate_" + card.name and event.data == {"data": data} and event.data["data"] is data
    assert LazyCard(Leaf(), None).create_update_event({}).event == "qorupdate_None"
    events = card.get_supported_events()
    events.append("other")
    assert card.get_supported_events() == ["update"]


class SubDict(dict):
    pass


@pytest.mark.parametrize("value, got", [(None, "NoneType"), ([], "list"), (SubDict(), "SubDict")])
def test_lazy_card_update_event_takes_exactly_a_dict(value, got):
    with pytest.raises(TypeError) as info:
        LazyCard(Leaf()).create_update_event(value)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"


def test_lazy_card_without_flags_refuses_events():
    with pytest.raises(RuntimeError) as info:
        LazyCard(Leaf(), use_mitt_support=False).create_update_event({})
    assert str(info.value) == NO_FLAG


# ---------------------------------------------------------------------------
# Frame card
# ---------------------------------------------------------------------------


def test_frame_output():
    card = FrameCard("frame")
    assert ordered(card.generate()) == ordered(
        {
            "card": "FrameCard",
            "data": {
                "name": "frame",
                "params": {},
                "staleTime": None,
                "cacheTime": None,
                "refetchOnWindowFocus": False,
                "refetchOnMount": False,
                "refetchOnReconnect": False,
                "onLoadContent": None,
                "onFailContent": None,
                **REALTIME_OFF,
            },
        }
    )
    assert card.generate()["data"]["params"] is card.params
    assert FrameCard("other").params is not card.params
    loading = FrameCard("frame", {"q": "1"}, 60, on_load_content=Leaf("spinner")).generate()["data"]
    assert loading["onLoadContent"] == leaf_out("spinner") and loading["onFailContent"] is None
    assert (loading["params"], loading["staleTime"]) == ({"q": "1"}, 60)
    with pytest.raises(AttributeError):
        FrameCard("frame", on_fail_content="not a card").generate()


def test_frame_events():
    card = FrameCard("frame")
    with pytest.raises(RuntimeError) as info:
        card.create_reload_event()
    assert str(info.value) == NO_FLAG
    card.use_socketio_support = True
    reload = card.create_reload_event()
    assert (reload.event, reload.data) == ("qorreload_frame", {})
    params = {"page": "2"}
    event = card.create_set_params_event(params)
    assert (event.event, event.data) == ("qorsetParams_frame", {"params": {"page": "2"}})
    assert event.data["params"] is params and card.params == {}


@pytest.mark.parametrize("value", [None, ["page", "2"]])
def test_frame_params_event_checks_its_argument_first(value):
    with pytest.raises(TypeError) as info:
        FrameCard("frame").create_set_params_event(value)
    assert str(info.value).startswith("Argument 'params' has incorrect type (expected dict, got ")


def test_frame_hides_its_cards():
    card = FrameCard("frame", on_load_content=Entry("inside"), on_fail_content=Leaf("failed"))
    assert card.children() == [card]
    assert Group(None, [card]).parse_all({"inside": 1}) == {}
    assert card.get_supported_events() == []


# ---------------------------------------------------------------------------
# Event builders as an agent sees them
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "card_type, builder, params",
    [
        (LazyCard, "create_update_event", {"data": typing.Dict[str, typing.Any]}),
        (FrameCard, "create_reload_event", {}),
        (FrameCard, "create_set_params_event", {"params": typing.Dict[str, str]}),
        (LinkDialogCard, "create_open_modal_event", {"modal_name": str}),
        (LinkDialogCard, "create_close_modal_event", {}),
    ],
)
def test_event_builder_signatures(card_type, builder, params):
    method = getattr(card_type, builder)
    assert list(inspect.signature(method).parameters) == ["self", *params]
    assert typing.get_type_hints(method) == {**params, "return": SocketIOEvent}


def test_lazy_and_frame_builders_carry_no_description():
    for method in (LazyCard.create_update_event, FrameCard.create_reload_event, FrameCard.create_set_params_event):
        assert method.__doc__ is None


# ---------------------------------------------------------------------------
# View settings and folio
# ---------------------------------------------------------------------------


def test_view_settings_output():
    card = ViewSettingsCard()
    assert ordered(card.generate()) == ordered(
        {
            "card": "ViewSettingsCard",
            "data": {"title": None, "favicon": None, "fonts": [], "preloadCards": [], "bodySx": {}, "name": None},
        }
    )
    other = ViewSettingsCard()
    other.fonts.append("Inter")
    assert card.fonts == [] and card.preload_cards is not other.preload_cards and card.body_sx is not other.body_sx
    styled = ViewSettingsCard("Home", body_sx={"background_color": "white"})
    assert styled.generate()["data"]["bodySx"] == {"background_color": "white"}


def test_folio_output():
    assert ordered(FolioCard("pages", 2, 10).generate()) == ordered(
        {"card": "FolioCard", "data": {"name": "pages", "currentPage": 2, "totalPages": 10, "urlConstructor": "/?page={value}"}}
    )
    assert FolioCard("pages", "2", 10).generate()["data"]["currentPage"] == "2"
    for args in [(), ("pages",), ("pages", 1)]:
        with pytest.raises(TypeError):
            FolioCard(*args)


def test_folio_subtypes_report_their_record_name():
    Plain = type("Plain", (FolioCard,), {})

    @dataclass
    class Numbered(FolioCard):
        digits: int = 2

    assert Plain("p", 1, 2).generate()["card"] == "FolioCard"
    assert Numbered("p", 1, 2).generate()["card"] == "Numbered"


@pytest.mark.parametrize("card", [ViewSettingsCard(), FolioCard("pages", 1, 1)])
def test_field_cards_create_no_events(card):
    assert card.children() == [card] and card.get_supported_events() == []
    with pytest.raises(RuntimeError) as info:
        card.create_event("update")
    assert str(info.value) == NO_FLAG
