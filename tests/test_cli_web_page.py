"""The web and page commands: load an application or a page, lint, view, add a handler, serve."""

import json
import os
import socket
import subprocess
import time
import urllib.request

import pytest

from support.cli import BIN, QUORVEL, run, write_app


# -- the web command --------------------------------------------------------------------


def test_web_prints_the_application(tmp_path):
    write_app(tmp_path, 'web = Web({"a": page(missing=True), "b": page(TextCard())})\n')
    r = run("web", "app:web", cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Web application loaded: Web(pages=['a', 'b'], use_socketio_support=False)\n"


@pytest.mark.parametrize(
    "pages, status, lines",
    [
        ("{}", 0, ["Linting web application...", "All pages have fields attribute", "Lint completed successfully"]),
        ('{"a": page(None), "b": page(TextCard())}', 0,
         ["Linting web application...", "All pages have fields attribute", "Lint completed successfully"]),
        ('{"a": page(TextCard()), "b": Bare("second"), "c": Bare("third")}', 1,
         ["Linting web application...", "Error: Page <page second> has no fields attribute"]),
    ],
)
def test_web_lint(tmp_path, pages, status, lines):
    write_app(tmp_path, f"web = Web({pages})\n")
    r = run("web", "app:web", "lint", cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert (r.returncode, r.stdout.splitlines(), r.stderr) == (status, lines, "")


# -- the page command -------------------------------------------------------------------

PAGE_APP = '''
from quorvel.async_page import AsyncPage
from quorvel.fields.containers.box import BoxCard


class HomePage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = BoxCard(BoxCard(TextCard(name="greeting", text="hi")), name="home")

    async def on_save_ajax(self, data: dict) -> dict:
        return {}


home = HomePage()
'''


def test_page_view_and_add_ajax(tmp_path):
    write_app(tmp_path, PAGE_APP, name="mysite")
    r = run("page", "mysite:home", "view", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Page: mysite:home (HomePage)",
        "",
        "Fields:",
        "Name      Card",
        "--------  --------",
        "home      BoxCard",
        "greeting  TextCard",
        "",
        "AJAX endpoints:",
        "Handler       Method",
        "------------  ------",
        "on_save_ajax  POST",
    ]
    r = run("page", "mysite:home", "add", "ajax", "on_search_ajax", "--get", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Added AJAX endpoint on_search_ajax (GET) to HomePage in ")
    r = run("page", "mysite:home", "view", cwd=tmp_path)
    assert r.stdout.splitlines()[-4:] == [
        "Handler         Method",
        "--------------  ------",
        "on_save_ajax    POST",
        "on_search_ajax  GET",
    ]


@pytest.mark.parametrize("name", ["on_save_ajax", "bad name", "x\nimport os", "class"])
def test_page_add_ajax_refuses_bad_or_taken_names(tmp_path, name):
    write_app(tmp_path, PAGE_APP, name="mysite")
    before = (tmp_path / "mysite.py").read_text()
    r = run("page", "mysite:home", "add", "ajax", name, cwd=tmp_path)
    assert r.returncode == 1 and "ValueError" in r.stderr
    assert (tmp_path / "mysite.py").read_text() == before


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def test_page_runs_on_the_debug_server(tmp_path):
    if not port_free(8008):
        pytest.skip("port 8008 is in use")
    write_app(tmp_path, PAGE_APP, name="mysite")
    environ = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    proc = subprocess.Popen([QUORVEL, "page", "mysite:home"], cwd=tmp_path, env=environ,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        body = None
        for _ in range(200):
            try:
                with urllib.request.urlopen("http://127.0.0.1:8008/api/pages/", timeout=2) as response:
                    body = json.loads(response.read())
                break
            except OSError:
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
        assert body is not None, proc.stderr.read() if proc.poll() is not None else "server did not answer"
        assert body["card"] == "BoxCard" and body["data"]["name"] == "home"
    finally:
        proc.terminate()
        proc.wait(timeout=30)
