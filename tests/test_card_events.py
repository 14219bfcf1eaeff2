"""Realtime events, redirect addresses and debug serving."""

from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.hookwire import SocketIOEvent

from cards import NO_FLAG, NO_NAME


@dataclass
class Chart(Card):
    name: Optional[str] = "chart"
    use_socketio_support: bool = False
    use_centrifuge_support: bool = False
    use_mitt_support: bool = True


@dataclass
class Nameless(Card):
    use_socketio_support: bool = True


@dataclass
class NoFlags(Card):
    name: str = "n"


def test_event_wire_name_and_same_payload():
    payload = {"value": 1}
    ev = Chart().create_event("update", payload)
    assert isinstance(ev, SocketIOEvent)
    assert ev.event == "qorupdate_chart" and ev.data is payload


def test_event_name_none_and_empty_payload():
    assert Chart(name=None).create_event("update").event == "qorupdate_None"
    c = Chart()
    a, b = c.create_event("clear"), c.create_event(event_name="clear", data=None)
    assert a.data == {} and a.data is not b.data


@pytest.mark.parametrize(
    "card, message",
    [
        (Chart(use_mitt_support=False), NO_FLAG),
        (Nameless(), NO_NAME),
        (NoFlags(), NO_FLAG),
    ],
)
def test_event_refusals(card, message):
    with pytest.raises(RuntimeError) as info:
        card.create_event("update")
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(1,), ("update", [])])
def test_event_argument_types_come_first(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        Nameless().create_event(*args)


@pytest.mark.parametrize(
    "to, query, expected",
    [
        ("/list", {"page": 2, "q": None, "sort": "name"}, "/list?page=2&sort=name"),
        ("/list?page=2", {"sort": "name"}, "/list?page=2&sort=name"),
        ("/list?page=2&", {"sort": "name"}, "/list?page=2&sort=name"),
        ("/list&", {"page": 2}, "/list&?page=2"),
        ("/list?", {"page": 2}, "/list?&page=2"),
        ("/list", {"flag": True}, "/list?flag=True"),
        ("/list", {}, "/list"),
        ("/list", {"q": None}, "/list"),
        (None, {"page": 2}, None),
        ("", {"page": 2}, "?page=2"),
        # values are percent-encoded: they cannot add parameters
        ("/list", {"q": "a b&c"}, "/list?q=a%20b%26c"),
        ("/list", {"next": "/x?y=1#z"}, "/list?next=%2Fx%3Fy%3D1%23z"),
    ],
)
def test_redirect_url(to, query, expected):
    assert Card.redirect_url(to, **query) == expected
    assert Chart().redirect_url(to=to, **query) == expected


def test_redirect_url_refuses_non_text():
    with pytest.raises(TypeError, match=r"Argument 'to' has incorrect type \(expected str, got int\)"):
        Card.redirect_url(5)


class Recorder:
    made = []

    def __init__(self, pages, **kw):
        self.pages, self.kw = pages, kw
        Recorder.made.append(self)

    def run(self, **kw):
        self.run_kw = kw


@pytest.fixture
def recorder(monkeypatch):
    import quorvel.fastweb

    Recorder.made = []
    monkeypatch.setattr(quorvel.fastweb, "Web", Recorder)
    return Recorder


@pytest.mark.parametrize("arg, flag", [((), True), ((0,), False), (("",), False), ((1,), True)])
def test_debug_hands_the_card_to_the_web_app(recorder, arg, flag):
    card = Chart()
    assert card.debug(*arg) is None
    app = recorder.made[-1]
    assert list(app.pages) == [""]
    page = app.pages[""]
    assert page.fields is card
    assert app.kw == {
        "use_socketio_support": flag,
        "enable_cors": True,
        "disable_serving": True,
        "serving_url": "http://localhost:5173",
        "cors_origins": ["http://localhost:8008", "http://localhost:5173"],
    }
    assert app.run_kw == {"host": "localhost", "port": 8008, "debug": False}


def test_debug_declares_a_page_type_per_call(recorder):
    a, b = Chart(name="a"), Chart(name="b")
    a.debug()
    b.debug()
    pa, pb = recorder.made[0].pages[""], recorder.made[1].pages[""]
    assert type(pa) is not type(pb)
    assert type(pa).__name__ == "DebugPage" and pa.fields is a and pb.fields is b
    from quorvel.async_page import AsyncPage

    assert isinstance(pa, AsyncPage)
