"""Display cards that carry settings only: motion view, progress and ring meters, clipboard and markdown."""

import builtins
import dataclasses
import decimal
import inspect
import io
import sys
import typing
from dataclasses import dataclass

import pytest

from cards import NO_FLAG, Group
from quorvel.fields.card import InputCard
from quorvel.fields.common.clipboard import ClipboardCard
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.motion_view import MotionViewCard, plottie
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.ring_meter import RingMeterCard

MISSING = dataclasses.MISSING
REALTIME = [("use_socketio_support", False), ("use_centrifuge_support", False), ("use_mitt_support", False),
            ("centrifuge_channel", None)]
REALTIME_OUT = [("useSocketioSupport", False), ("useCentrifugeSupport", False), ("useMittSupport", False),
                ("centrifugeChannel", None)]


def defaults(cls):
    out = []
    for f in dataclasses.fields(cls):
        if f.default_factory is not MISSING:
            out.append((f.name, f.default_factory()))
        else:
            out.append((f.name, f.default))
    return out


# ---------------------------------------------------------------------------
# Records, defaults and outputs
# ---------------------------------------------------------------------------

CASES = {
    MotionViewCard: (
        ("m", "anim.json"),
        [("name", MISSING), ("src", MISSING), ("sx", {}), ("autoplay", True), ("loop", True), ("start_time", 0),
         ("end_time", None)] + REALTIME,
        [("name", "m"), ("src", "anim.json"), ("sx", {}), ("autoplay", True), ("loop", True), ("startTime", 0),
         ("endTime", None)] + REALTIME_OUT,
    ),
    ProgressCard: (
        ("p",),
        [("name", MISSING), ("progress", 0), ("max_progress", 100), ("label", "{value}%"), ("sx", {})] + REALTIME,
        [("name", "p"), ("progress", 0), ("maxProgress", 100), ("label", "{value}%"), ("sx", {})] + REALTIME_OUT,
    ),
    RingMeterCard: (
        ("r",),
        [("name", MISSING), ("progress", 0), ("max_progress", 100), ("label", "{value}%"), ("stroke_width", 5),
         ("sxMap", {})] + REALTIME,
        [("name", "r"), ("progress", 0), ("maxProgress", 100), ("label", "{value}%"), ("strokeWidth", 5),
         ("sxMap", {})] + REALTIME_OUT,
    ),
    ClipboardCard: (
        ("c",),
        [("name", MISSING), ("value", None), ("is_area", False), ("sx", {})],
        [("name", "c"), ("value", None), ("isArea", False), ("sx", {})],
    ),
    MarkdownCard: (
        ("md", "https://example.org/README.md"),
        [("name", MISSING), ("github_url", MISSING), ("sx", {})],
        [("name", "md"), ("githubUrl", "https://example.org/README.md"), ("sx", {})],
    ),
}
CLASSES = list(CASES)


@pytest.mark.parametrize("cls", CLASSES)
def test_fields_defaults_and_output(cls):
    args, fields, data = CASES[cls]
    assert defaults(cls) == fields
    out = cls(*args).generate()
    assert list(out) == ["card", "data"] and out["card"] == cls.__name__
    assert list(out["data"].items()) == data


@pytest.mark.parametrize("cls", CLASSES)
def test_records_without_documentation_of_their_own(cls):
    assert cls.__doc__.startswith(cls.__name__ + "(name: str")
    hints = typing.get_type_hints(cls)
    assert {f.name for f in dataclasses.fields(cls)} <= set(hints)
    assert not isinstance(cls(*CASES[cls][0]), InputCard)


@pytest.mark.parametrize("cls", CLASSES)
def test_style_dictionaries_are_new_for_every_card(cls):
    args = CASES[cls][0]
    key = "sxMap" if cls is RingMeterCard else "sx"
    a, b = cls(*args), cls(*args)
    getattr(a, key)["background"] = "red"
    assert getattr(b, key) == {}


@pytest.mark.parametrize("cls", CLASSES)
def test_base_operations(cls):
    card = cls(*CASES[cls][0])
    assert card.children() == [card]
    assert card.clear() is None
    assert card == cls(*CASES[cls][0]) and cls.__hash__ is None
    assert repr(card).startswith(f"{cls.__name__}(name=")
    tree = Group(name="g", cards=[card])
    assert tree.get_child_by_name(card.name) is card


def test_declared_types():
    assert typing.get_type_hints(ProgressCard)["sx"] == typing.Dict[
        typing.Literal["background", "color", "margin", "padding", "height", "width", "borderRadius"], typing.Any]
    assert typing.get_type_hints(RingMeterCard)["sxMap"] == typing.Dict[
        typing.Literal["root", "background", "path", "trail", "text"], typing.Dict[str, str]]
    assert typing.get_type_hints(MotionViewCard)["end_time"] == typing.Optional[int]
    assert typing.get_type_hints(ClipboardCard)["value"] == typing.Optional[str]


def test_values_are_not_checked():
    card = ProgressCard("p", progress="lots", max_progress=-5, sx={"unknown": [1]})
    data = card.generate()["data"]
    assert data["progress"] == "lots" and data["maxProgress"] == -5 and data["sx"] == {"unknown": [1]}
    ring = RingMeterCard("r", progress=150, sxMap={"path": {"stroke": "#000"}})
    assert ring.generate()["data"]["sxMap"] == {"path": {"stroke": "#000"}}


def test_base_output_converts_nested_values():
    style = {"trail": {"stroke": "grey"}}
    ring = RingMeterCard("r", sxMap=style)
    out = ring.generate()["data"]["sxMap"]
    assert out == style and out is not style and out["trail"] is not style["trail"]
    clip = ClipboardCard("c", sx={"a": (1, 2)})
    assert clip.generate()["data"]["sx"] == {"a": [1, 2]}


def test_plain_subclasses_report_the_parent_name():
    class Slim(ProgressCard):
        pass

    @dataclass
    class Marked(ClipboardCard):
        mark: int = 1

    assert Slim("s").generate()["card"] == "ProgressCard"
    out = Marked("m").generate()
    assert out["card"] == "Marked" and list(out["data"]) == ["name", "value", "isArea", "sx", "mark"]


def test_filling_by_field_name():
    clip, md = ClipboardCard("c"), MarkdownCard("md", "a")
    tree = Group(name="g", cards=[clip, md])
    tree.fill({"c": {"value": "copied"}, "md": {"github_url": "b"}}, inplace=True)
    assert clip.generate()["data"]["value"] == "copied" and md.generate()["data"]["githubUrl"] == "b"


@pytest.mark.parametrize("cls, args", [(ClipboardCard, ()), (MarkdownCard, ("md",)), (MotionViewCard, ("m",))])
def test_required_fields(cls, args):
    with pytest.raises(TypeError):
        cls(*args)


@pytest.mark.parametrize("cls", [ClipboardCard, MarkdownCard])
def test_cards_without_events(cls):
    card = cls(*CASES[cls][0])
    assert card.get_supported_events() == []
    with pytest.raises(RuntimeError) as err:
        card.create_event("update")
    assert str(err.value) == NO_FLAG


# ---------------------------------------------------------------------------
# Motion view
# ---------------------------------------------------------------------------


def live_motion(**kw):
    return MotionViewCard("intro", "anim.json", use_socketio_support=True, **kw)


def test_motion_output_values_are_the_fields_themselves():
    style = {"width": "200px"}
    card = MotionViewCard(None, ["not", "text"], sx=style, autoplay=0, end_time=2.5)
    data = card.generate()["data"]
    assert data["sx"] is style and data["src"] is card.src and data["autoplay"] == 0 and data["endTime"] == 2.5
    data["sx"]["height"] = "1px"
    assert card.sx == {"width": "200px", "height": "1px"}

    @dataclass
    class Extra(MotionViewCard):
        speed: int = 2

    out = Extra("e", "s").generate()
    assert out["card"] == "MotionViewCard" and "speed" not in out["data"]


def test_plottie():
    card = plottie("anim.json")
    assert type(card) is MotionViewCard and card.name is None and card.sx == {}
    assert plottie("x").sx is not plottie("x").sx
    empty = {}
    assert plottie("x", empty).sx is empty
    assert plottie(src="y", sx={"a": "b"}).generate()["data"]["sx"] == {"a": "b"}
    assert plottie.__doc__ is None and MotionViewCard.__doc__.startswith("MotionViewCard(")


def test_segment_event_defaults_ignore_the_card_settings():
    card = live_motion(start_time=5, end_time=9, loop=False)
    event = card.create_set_playing_segment_event()
    assert event.event == "qorsetPlayingSegment_intro"
    assert list(event.data.items()) == [("startTime", 0), ("endTime", None), ("loop", True)]
    assert (card.start_time, card.end_time, card.loop) == (5, 9, False)


@pytest.mark.parametrize(
    "args, kwargs, payload",
    [
        ((2.9,), {}, (2, None, True)),
        ((True,), {}, (1, None, True)),
        ((-2.9, 7.0), {}, (-2, 7, True)),
        ((decimal.Decimal("3.7"),), {}, (3, None, True)),
        ((), {"end_time": 12, "loop": 0}, (0, 12, False)),
        ((1, 2, None), {}, (1, 2, False)),
        ((1, 2, ""), {}, (1, 2, False)),
        ((1, 2, "yes"), {}, (1, 2, True)),
        ((1, 2, [0]), {}, (1, 2, True)),
    ],
)
def test_segment_event_arguments(args, kwargs, payload):
    event = live_motion().create_set_playing_segment_event(*args, **kwargs)
    assert tuple(event.data.values()) == payload
    assert all(type(v) in (int, bool, type(None)) for v in event.data.values())
    assert type(event.data["loop"]) is bool


@pytest.mark.parametrize(
    "kwargs, name, got",
    [({"start_time": "1"}, "start_time", "str"), ({"start_time": None}, "start_time", "NoneType"),
     ({"end_time": "1"}, "end_time", "str"), ({"start_time": [1]}, "start_time", "list")],
)
def test_segment_event_refuses_values_that_are_no_numbers(kwargs, name, got):
    with pytest.raises(TypeError) as err:
        live_motion().create_set_playing_segment_event(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_segment_event_passes_conversion_errors_on(value, error):
    with pytest.raises(error):
        live_motion().create_set_playing_segment_event(value)


def test_segment_event_needs_a_flag():
    card = MotionViewCard("m", "s")
    with pytest.raises(RuntimeError) as err:
        card.create_set_playing_segment_event()
    assert str(err.value) == NO_FLAG
    events = card.get_supported_events()
    assert events == ["setPlayingSegment"] and card.get_supported_events() is not events
    with pytest.raises(TypeError):
        live_motion().create_set_playing_segment_event(1, 2, True, 4)


def test_motion_found_and_filled_by_name():
    card = MotionViewCard("m", "a.json")
    assert card.get_child_by_name("m") is card
    out = card.fill({"m": {"src": "b.json"}})
    assert out["data"]["src"] == "b.json" and card.src == "a.json"


# ---------------------------------------------------------------------------
# Meters: update events and the deprecated update
# ---------------------------------------------------------------------------

METERS = [ProgressCard, RingMeterCard]


@pytest.mark.parametrize("cls", METERS)
@pytest.mark.parametrize("value", [40, "half", None, {"value": 1}])
def test_update_event(cls, value):
    card = cls("meter", progress=10, use_socketio_support=True)
    event = card.create_update_event(value)
    assert event.event == "qorupdate_meter" and event.data == {"value": value}
    assert event.data["value"] is value
    assert card.progress == 10


@pytest.mark.parametrize("cls", METERS)
def test_deprecated_update_writes_one_line_to_the_current_stream(cls, monkeypatch):
    card = cls("meter", use_mitt_support=True)
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    event = card.update(40)
    assert stream.getvalue() == "DEPRECATED\n"
    assert event == card.create_update_event(40)


@pytest.mark.parametrize("cls", METERS)
def test_deprecated_update_writes_before_it_fails(cls, monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    with pytest.raises(RuntimeError) as err:
        cls("meter").update(1)
    assert str(err.value) == NO_FLAG
    assert stream.getvalue() == "DEPRECATED\n"


@pytest.mark.parametrize("cls", METERS)
def test_deprecated_update_stream_errors_end_the_call(cls, monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stderr", Broken())
    called = []

    @dataclass
    class Watched(cls):
        def create_update_event(self, value):
            called.append(value)

    with pytest.raises(OSError, match="closed"):
        Watched("m", use_socketio_support=True).update(1)
    assert called == []


@pytest.mark.parametrize("cls", METERS)
def test_deprecated_update_prints_with_the_print_in_force(cls, monkeypatch, capsys):
    card = cls("meter", use_socketio_support=True)
    card.update(1)  # the print of the process first
    assert capsys.readouterr().err == "DEPRECATED\n"
    lines = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: lines.append((args, kwargs)))
    card.update(2)
    assert lines == [(("DEPRECATED",), {"file": sys.stderr})]
    monkeypatch.undo()
    card.update(3)
    assert capsys.readouterr().err == "DEPRECATED\n" and len(lines) == 1


@pytest.mark.parametrize("cls", METERS)
def test_deprecated_update_uses_an_override(cls, capsys):
    @dataclass
    class Custom(cls):
        def create_update_event(self, value):
            return ("custom", value)

    assert Custom("m").update(3) == ("custom", 3)
    assert capsys.readouterr().err == "DEPRECATED\n"


@pytest.mark.parametrize("cls", METERS)
def test_meter_events_and_signatures(cls):
    card = cls("m")
    events = card.get_supported_events()
    assert events == ["update"] and card.get_supported_events() is not events
    assert str(inspect.signature(cls.update)) == "(self, value: 'Any') -> 'SocketIOEvent'"
    for method in (cls.update, cls.create_update_event, cls.get_supported_events):
        assert method.__doc__ is None, method.__name__
    assert sys.modules[cls.__module__].__doc__ is None
    with pytest.raises(TypeError):
        card.update()
    with pytest.raises(TypeError):
        card.update(1, extra=2)
