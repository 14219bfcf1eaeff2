"""The page runtime layer: pages, events and the web application served for real."""

import json
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from quorvel.hookwire import SocketIOEvent

APP = """
import sys
from dataclasses import dataclass
from quorvel.async_page import AsyncPage
from quorvel.fastweb import Web
from quorvel.fields.card import Card

@dataclass
class Note(Card):
    name: str = "note"
    text: str = "héllo"

class Page(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = Note()

Web({"": Page(), "empty": AsyncPage()}, enable_cors=True, disable_serving=True,
    cors_origins=["http://localhost:5173"]).run(host="127.0.0.1", port=int(sys.argv[1]))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def page_server(tmp_path):
    port = free_port()
    script = tmp_path / "app.py"
    script.write_text(APP)
    proc = subprocess.Popen([sys.executable, str(script), str(port)])
    base = f"http://127.0.0.1:{port}"
    for _ in range(200):
        try:
            urllib.request.urlopen(base + "/api/pages", timeout=1)
            break
        except OSError:
            time.sleep(0.05)
    yield base
    proc.terminate()
    proc.wait(10)


def fetch(url, origin=None):
    req = urllib.request.Request(url, headers={"Origin": origin} if origin else {})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status, dict(r.headers), json.loads(r.read().decode("utf-8"))


def test_serves_pages_with_cors(page_server):
    status, headers, body = fetch(page_server + "/api/pages")
    assert status == 200 and body == {"pages": ["", "empty"]}
    status, headers, body = fetch(page_server + "/api/pages/", origin="http://localhost:5173")
    assert body == {"card": "Note", "data": {"name": "note", "text": "héllo"}}
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:5173"
    _, headers, body = fetch(page_server + "/api/pages/empty", origin="http://evil.example")
    assert body is None and "Access-Control-Allow-Origin" not in headers


def test_unknown_page_is_404(page_server):
    with pytest.raises(urllib.error.HTTPError) as info:
        fetch(page_server + "/api/pages/nope")
    assert info.value.code == 404


def test_event_object():
    ev = SocketIOEvent("qorupdate_x", {"a": 1})
    assert ev.event == "qorupdate_x" and ev.data == {"a": 1}
    assert ev.to_message() == {"event": "qorupdate_x", "data": {"a": 1}}
