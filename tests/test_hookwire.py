"""The page-event card: alerts, toasts, pushes, notifications, reloads, redirects and log lines."""

import dataclasses
import inspect
import typing

import pytest

from quorvel.fields.card import Card, InputCard
from quorvel.fields.common.hookwire import HookWireCard
from quorvel.hookwire import SocketIOEvent

from cards import NO_FLAG, Group, ordered
BUILDERS = [
    "create_toast_event",
    "create_alert_event",
    "create_push_notification_event",
    "create_reload_event",
    "create_redirect_event",
    "create_log_event",
    "create_notify_event",
]
# method -> valid arguments
CALLS = {
    "alert": ("hi",),
    "reload": (),
    "log": ({"line": 1},),
    "create_toast_event": ("hi",),
    "create_alert_event": ("hi",),
    "create_push_notification_event": ("t", "s", "m"),
    "create_reload_event": (),
    "create_redirect_event": ("/next",),
    "create_log_event": ({"line": 1},),
    "create_notify_event": ("t",),
}


@pytest.fixture
def wire():
    return HookWireCard("w", use_socketio_support=True)


def sent(event, name="w"):
    assert isinstance(event, SocketIOEvent)
    prefix = "qor"
    assert event.event.startswith(prefix) and event.event.endswith("_" + name)
    return event.event[len(prefix) : -len(name) - 1], event.data


def test_record_and_output():
    card = HookWireCard("w")
    assert not isinstance(card, InputCard) and isinstance(card, Card)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(HookWireCard)] == [
        ("name", "str", dataclasses.MISSING),
        ("use_socketio_support", "bool", False),
        ("use_centrifuge_support", "bool", False),
        ("use_mitt_support", "bool", False),
        ("centrifuge_channel", "Optional[str]", None),
    ]
    out = card.generate()
    assert ordered(out["data"]) == [
        ("name", "w"),
        ("useSocketioSupport", False),
        ("useCentrifugeSupport", False),
        ("useMittSupport", False),
        ("centrifugeChannel", None),
    ]
    assert out["card"] == "HookWireCard"
    assert HookWireCard.__doc__.startswith("HookWireCard(name: 'str', use_socketio_support: 'bool' = False")
    assert card == HookWireCard("w") and repr(card).startswith("HookWireCard(name='w'")
    assert Group("g", [card]).get_child_by_name("w") is card


def test_methods_in_order_without_docs():
    own = [k for k, v in vars(HookWireCard).items() if callable(v) and not k.startswith("_")]
    assert own == ["alert", "reload", "log", *BUILDERS, "get_supported_events"]
    assert all(getattr(HookWireCard, name).__doc__ is None for name in own)


def test_signatures_are_truthful():
    sig = inspect.signature(HookWireCard.create_alert_event)
    assert str(sig) == (
        "(self, message: 'str', alert_type: \"Optional[Literal['info', 'error', 'success', 'warn']]\" = None, "
        "transition: \"Optional[Literal['bounce', 'zoom', 'flip', 'slide']]\" = None, "
        "auto_close_duration: 'int' = 3000, position: \"Literal['top-right', 'top-center', 'top-left', "
        "'bottom-right', 'bottom-center', 'bottom-left']\" = 'bottom-right', sx: 'Dict[str, str]' = None) "
        "-> 'SocketIOEvent'"
    )
    assert str(inspect.signature(HookWireCard.alert)).startswith("(self, message: 'str', alert_type:")
    assert inspect.signature(HookWireCard.alert).parameters["auto_close_duration"].default == 5000
    assert str(inspect.signature(HookWireCard.create_reload_event)) == "(self, to=None, force_reload=False) -> 'SocketIOEvent'"
    push = inspect.signature(HookWireCard.create_push_notification_event)
    assert list(push.parameters) == ["self", "title", "subtitle", "message", "vibrate", "silent", "icon_url", "duration", "theme"]
    assert push.parameters["duration"].default == 5000
    hints = typing.get_type_hints(HookWireCard.create_push_notification_event)
    assert hints["duration"] == typing.Optional[int] and hints["return"] is SocketIOEvent
    assert hints["theme"] == typing.Optional[typing.Literal["light", "darkblue", "red"]]
    assert typing.get_type_hints(HookWireCard.log)["data"] == typing.Union[dict, list, str, int, float, bool, None]


@pytest.mark.parametrize("method", list(CALLS))
def test_every_event_needs_a_realtime_flag(method):
    card = HookWireCard("w")
    with pytest.raises(RuntimeError) as info:
        getattr(card, method)(*CALLS[method])
    assert str(info.value) == NO_FLAG
    for flag in ["use_socketio_support", "use_centrifuge_support", "use_mitt_support"]:
        on = HookWireCard("w", **{flag: True})
        assert isinstance(getattr(on, method)(*CALLS[method]), SocketIOEvent)


def test_alert_and_toast_payloads(wire):
    name, data = sent(wire.alert("hi"))
    assert name == "alert"
    assert ordered(data) == [
        ("message", "hi"),
        ("alertType", None),
        ("position", "bottom-right"),
        ("transition", None),
        ("sx", []),
        ("autoClose", 5000),
    ]
    assert sent(wire.create_alert_event("hi"))[1]["autoClose"] == 3000
    style = {"color": "red"}
    _, data = sent(wire.create_alert_event("m", "error", "zoom", 10, "top-left", style))
    assert data == {"message": "m", "alertType": "error", "position": "top-left", "transition": "zoom", "sx": style, "autoClose": 10}
    assert data["sx"] is style
    first, second = (sent(wire.create_alert_event("x"))[1]["sx"] for _ in range(2))
    assert first == {} and first is not second
    name, data = sent(wire.create_toast_event("t", alert_type="success"))
    assert name == "toast"
    assert ordered(data) == [("message", "t"), ("type", "success"), ("transition", None), ("position", "bottom-right"), ("sx", None)]
    # alert passes its four values by keyword to the builder of the card
    calls = []

    class Spy(HookWireCard):
        def create_alert_event(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "event"

    assert Spy("s", True).alert("m", sx={"a": "b"}) == "event"
    assert calls == [((), {"message": "m", "alert_type": None, "auto_close_duration": 5000, "sx": {"a": "b"}})]


@pytest.mark.parametrize(
    "value, expected",
    [(2.9, 2), (-2.9, -2), (True, 1), (False, 0), (7, 7)],
)
def test_auto_close_is_converted_to_int(wire, value, expected):
    got = sent(wire.create_alert_event("m", auto_close_duration=value))[1]["autoClose"]
    assert got == expected and type(got) is int
    assert sent(wire.alert("m", auto_close_duration=value))[1]["autoClose"] == expected


def test_push_and_notify_payloads(wire):
    name, data = sent(wire.create_push_notification_event("T", "S", "M"))
    assert name == "push"
    assert ordered(data) == [
        ("title", "T"),
        ("subtitle", "S"),
        ("message", "M"),
        ("icon", None),
        ("vibrate", False),
        ("silent", False),
        ("duration", 5000),
        ("theme", None),
    ]
    _, data = sent(wire.create_push_notification_event("T", "S", "M", vibrate=1, silent=None, icon_url="i.png", duration=None, theme=42))
    assert (data["vibrate"], data["silent"], data["icon"], data["duration"], data["theme"]) == (True, False, "i.png", None, 42)
    _, data = sent(wire.create_push_notification_event("T", "S", "M", silent="yes", duration=1.5))
    assert data["silent"] is True and data["duration"] == 1
    name, data = sent(wire.create_notify_event("T"))
    assert name == "notify"
    assert ordered(data) == [("title", "T"), ("body", None), ("icon", None), ("tag", None), ("silent", False)]
    _, data = sent(wire.create_notify_event("T", "b", "i", "g", ""))
    assert data == {"title": "T", "body": "b", "icon": "i", "tag": "g", "silent": False}


def test_reload_redirect_and_log(wire):
    assert sent(wire.reload()) == ("reload", {"to": None, "forceReload": False})
    name, data = sent(wire.create_reload_event("/x", "soon"))
    assert (name, data) == ("reload", {"to": "/x", "forceReload": "soon"})
    assert sent(wire.create_redirect_event()) == ("redirect", {"to": None})
    assert sent(wire.create_redirect_event(to=5)) == ("redirect", {"to": 5})
    line = {"level": "info"}
    assert sent(wire.create_log_event(line))[1] is line
    assert sent(wire.log(line))[1] is line
    assert sent(wire.log(None)) == ("log", {})


@pytest.mark.parametrize("value", [[1], "text", 3, True, type("D", (dict,), {})()])
def test_log_takes_only_a_dict(wire, value):
    for method in (wire.log, wire.create_log_event):
        with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got "):
            method(value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.create_alert_event(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
        (lambda w: w.alert(type("S", (str,), {})("x")), "Argument 'message' has incorrect type (expected str, got S)"),
        (lambda w: w.create_alert_event("m", auto_close_duration="30"), "Argument 'auto_close_duration' has incorrect type (expected int, got str)"),
        (lambda w: w.alert("m", auto_close_duration=None), "Argument 'auto_close_duration' has incorrect type (expected int, got NoneType)"),
        (lambda w: w.create_toast_event("m", sx=[]), "Argument 'sx' has incorrect type (expected dict, got list)"),
        (lambda w: w.create_push_notification_event("t", None, "m"), "Argument 'subtitle' has incorrect type (expected str, got NoneType)"),
        (lambda w: w.create_push_notification_event("t", "s", "m", icon_url=1), "Argument 'icon_url' has incorrect type (expected str, got int)"),
        (lambda w: w.create_notify_event(None), "Argument 'title' has incorrect type (expected str, got NoneType)"),
        (lambda w: w.create_notify_event("t", tag=b"x"), "Argument 'tag' has incorrect type (expected str, got bytes)"),
        # a failed conversion is reported before a failed type test of an earlier parameter
        (lambda w: w.create_push_notification_event(None, "s", "m", duration="x"), "Argument 'duration' has incorrect type (expected int, got str)"),
        (lambda w: w.create_alert_event(None, sx=[], auto_close_duration=None), "Argument 'auto_close_duration' has incorrect type (expected int, got NoneType)"),
        (lambda w: w.create_alert_event(None, sx=[]), "Argument 'message' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_refused_arguments(call, message):
    for card in (HookWireCard("w", use_mitt_support=True), HookWireCard("w")):  # tests come before the flag test
        with pytest.raises(TypeError) as info:
            call(card)
        assert str(info.value) == message


def test_failing_integer_conversion_passes_its_own_error(wire):
    with pytest.raises(ValueError):
        wire.create_alert_event("m", auto_close_duration=float("nan"))
    with pytest.raises(OverflowError):
        wire.create_push_notification_event("t", "s", "m", duration=float("inf"))


def test_value_sets_are_not_enforced(wire):
    _, data = sent(wire.create_toast_event("m", alert_type="fatal", transition=3, position="middle"))
    assert (data["type"], data["transition"], data["position"]) == ("fatal", 3, "middle")


def test_supported_events_are_a_new_list_each_time(wire):
    events = wire.get_supported_events()
    assert events == ["alert", "reload", "redirect", "log", "push"]
    events.append("toast")
    assert wire.get_supported_events() == ["alert", "reload", "redirect", "log", "push"]


def test_wire_name_of_a_card_named_none():
    event = HookWireCard(None, use_centrifuge_support=True).reload()
    assert event.event == "qorreload_None"


def test_overridden_create_event_is_used():
    class Local(HookWireCard):
        def create_event(self, event_name, data=None):
            return (event_name, data)

    assert Local("l").create_redirect_event("/a") == ("redirect", {"to": "/a"})
    assert Local("l").reload() == ("reload", {"to": None, "forceReload": False})
