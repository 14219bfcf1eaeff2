"""The quorvel program, run as its console script: help, dispatch, build, web, page."""

import argparse
import contextlib
import io
import json
import os
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request
from pathlib import Path

import pytest

import quorvel
import quorvel.__main__ as cli
from quorvel.code.build import handle_build

BIN = Path(sys.executable).parent
QUORVEL = str(BIN / "quorvel")
VERSION = quorvel.__version__


def run(*args, cwd=None, env=None, input=None, timeout=120):
    environ = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    environ.pop("PYTHONPATH", None)
    environ.update(env or {})
    return subprocess.run(
        [QUORVEL, *args], cwd=cwd, env=environ, input=input, capture_output=True, text=True, timeout=timeout
    )


# -- help texts and version -------------------------------------------------------------

OVERVIEW = f"""Quorvel v{VERSION}

A framework for building interactive web applications
using composable card-based UI components.

Commands:
  web     Load or lint a web application
  gen     Generate card components from JSON schema
  build   Export pages to static JSON
  page    Run a single page in debug mode

Run 'quorvel help <topic>' for detailed help.
Topics: overview, cards, web, gen, build, page
"""

TOPICS = {
    "web": """quorvel web <module:attribute> [lint]

Load a Web application by its Python import path.
The argument must be in module:attribute format, e.g. myapp:app

Subcommands:
  lint    Validate that all pages have a fields attribute
""",
    "gen": """quorvel gen <schema_file> [--output-dir DIR] [--force]

Generate Python dataclass card components from a JSON schema.
Uses datamodel-codegen under the hood.

The schema_file can be:
  - A local file path (e.g. schema.json)
  - A URL (e.g. https://example.com/schema.json)
  - '-' to read from stdin
""",
    "build": """quorvel build <module:attribute> [--output FILE]

Export all pages of a Web application to a static JSON file.
Each page's fields are serialized via .generate().

Options:
  --output FILE   Output file path (default: build.json)
""",
    "page": """quorvel page <module:attribute> [view]

Load a single AsyncPage by its Python import path.
The argument must be in module:attribute format, e.g. myapp:page

Subcommands:
  (none)  Start a local debug server at http://localhost:8008
  view    Show page fields and AJAX endpoints in table format
""",
}

EPILOG = """examples:
  quorvel web myapp:app          Load and inspect a web application
  quorvel web myapp:app lint     Lint all pages for missing fields
  quorvel gen schema.json        Generate card component from JSON schema
  quorvel gen schema.json --force
                                 Overwrite existing generated files
  quorvel build myapp:app        Export all pages to build.json
  quorvel page myapp:page        Run a single page in debug mode
  quorvel page myapp:page view   Show fields and AJAX endpoints
  quorvel help cards             List all available card types
"""


@pytest.mark.parametrize(
    "args, expected",
    [(["help"], OVERVIEW), (["help", "overview"], OVERVIEW)] + [(["help", t], text) for t, text in TOPICS.items()],
)
def test_help_topics(args, expected):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")


@pytest.mark.parametrize("topic", ["overview", "nonsense", "", "CARDS"])
def test_handle_help_prints_the_overview_for_any_other_topic(topic, capsys):
    cli.handle_help(topic)
    assert capsys.readouterr().out == OVERVIEW


@pytest.mark.parametrize("args", [("help",), ("help", "gen"), ("--version",), ()])
def test_run_as_the_main_module(args):
    environ = dict(os.environ)
    environ.pop("PYTHONPATH", None)
    as_module = subprocess.run([sys.executable, "-m", "quorvel", *args], env=environ, capture_output=True, text=True,
                               timeout=120)
    program = run(*args)
    assert (as_module.returncode, as_module.stdout, as_module.stderr) == (
        program.returncode, program.stdout, program.stderr)


def test_help_cards():
    r = run("help", "cards")
    names = ["BoxCard", "CopyTriggerCard", "FormSenderCard", "JumpLinkCard", "MarkupViewCard", "SequenceCard"]
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Available card types (6):\n\n" + "".join(f"  {n}\n" for n in names)


@pytest.mark.parametrize("args", [[], ["-h"], ["--help"]])
def test_top_level_help(args):
    r = run(*args)
    assert r.returncode == 0 and r.stderr == ""
    out = r.stdout
    assert out.startswith("usage: quorvel [-h] [-v] {web,gen,build,page,help} ...\n\n")
    assert "\nQuorvel - Framework for building interactive web applications\n" in out
    assert out.endswith("\n" + EPILOG)
    listing = [
        "Available commands",
        "Run or lint a web application",
        "Generate a card component from JSON schema",
        "Build static JSON from a Web application",
        "Run or inspect a single page",
        "Show detailed help on a topic",
        "-v, --version",
    ]
    positions = [out.index(text) for text in listing]
    assert positions == sorted(positions) and positions[-1] < out.index("examples:")


@pytest.mark.parametrize(
    "command, texts",
    [
        (["web"], ["Load a Web application and optionally lint it.", "Web in format module:attribute, e.g. some:app",
                   "Lint the web application"]),
        (["gen"], ["Generate Python dataclass card components from a JSON schema file.",
                   "Path to JSON schema file, URL, or '-' for stdin", "Overwrite existing files",
                   "Directory for generated files (default: ./components)"]),
        (["build"], ["Export all pages of a Web application to a static JSON file.",
                     "Web in format module:attribute, e.g. main:web", "Output file path (default: build.json)"]),
        (["page"], ["Load an AsyncPage and run or inspect it.", "Page in format module:attribute, e.g. some:page",
                    "Show page fields and AJAX endpoints", "Add a handler to the page"]),
        (["page", "p:q", "add"], ["Add an AJAX endpoint"]),
        (["page", "p:q", "add", "ajax"], ["Handler method name, e.g. on_search_ajax", "Register as POST (default)",
                                          "Register as GET"]),
        (["help"], ["Show detailed help on Quorvel topics.", "Help topic (default: overview)"]),
    ],
)
def test_command_help(command, texts):
    r = run(*command, "--help")
    assert r.returncode == 0 and r.stderr == ""
    flat = " ".join(r.stdout.split())
    for text in texts:
        assert " ".join(text.split()) in flat


@pytest.mark.parametrize("flag", ["-v", "--version"])
def test_version(flag):
    r = run(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"quorvel {VERSION}\n", "")


@pytest.mark.parametrize(
    "args",
    [
        ["bogus"],
        ["--bogus"],
        ["web"],
        ["web", "a:b", "--version"],
        ["web", "a:b", "check"],
        ["gen"],
        ["build", "a:b", "extra"],
        ["help", "nope"],
        ["help", "web", "gen"],
        ["page", "a:b", "add", "ajax"],
        ["page", "a:b", "add", "ajax", "on_x_ajax", "--post", "--get"],
        ["page", "a:b", "remove"],
    ],
)
def test_usage_errors_end_with_status_2(args):
    r = run(*args)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith("usage: quorvel") and "error:" in r.stderr


# -- parse result and dispatch (in process) ----------------------------------------------


@pytest.mark.parametrize(
    "words, attributes",
    [
        ([], {"command": None}),
        (["web", "m:a"], {"command": "web", "web": "m:a", "web_command": None}),
        (["web", "m:a", "lint"], {"command": "web", "web": "m:a", "web_command": "lint"}),
        (["gen", "s.json"], {"command": "gen", "schema_file": "s.json", "output_dir": "./components", "force": False}),
        (["gen", "-", "--output-dir", "out", "--force"],
         {"command": "gen", "schema_file": "-", "output_dir": "out", "force": True}),
        (["build", "m:a"], {"command": "build", "web": "m:a", "output": "build.json"}),
        (["build", "m:a", "--output", "x.json"], {"command": "build", "web": "m:a", "output": "x.json"}),
        (["page", "m:p"], {"command": "page", "page": "m:p", "page_command": None}),
        (["page", "m:p", "view"], {"command": "page", "page": "m:p", "page_command": "view"}),
        (["page", "m:p", "add"], {"command": "page", "page": "m:p", "page_command": "add", "add_type": None}),
        (["page", "m:p", "add", "ajax", "on_x_ajax"],
         {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "on_x_ajax",
          "method": "POST"}),
        (["page", "m:p", "add", "ajax", "on_x_ajax", "--post"],
         {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "on_x_ajax",
          "method": "POST"}),
        (["page", "m:p", "add", "ajax", "on_x_ajax", "--get"],
         {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "on_x_ajax",
          "method": "GET"}),
        (["help"], {"command": "help", "topic": "overview"}),
        (["help", "cards"], {"command": "help", "topic": "cards"}),
    ],
)
def test_parse_result(words, attributes, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["quorvel", *words])
    parser, args = cli.parse_args()
    assert isinstance(parser, argparse.ArgumentParser)
    assert vars(args) == attributes


@pytest.mark.parametrize(
    "words, handler",
    [(["web", "m:a"], "handle_web"), (["gen", "s.json"], "handle_gen"), (["build", "m:a"], "handle_build"),
     (["page", "m:p", "add"], "handle_page")],
)
def test_main_hands_the_parse_result_to_the_handler(words, handler, monkeypatch):
    calls = []
    for name in ("handle_web", "handle_gen", "handle_build", "handle_page", "handle_help"):
        monkeypatch.setattr(cli, name, lambda *a, _n=name: calls.append((_n, a)) or "ignored")
    monkeypatch.setattr(sys, "argv", ["quorvel", *words])
    assert cli.main() is None
    assert [c[0] for c in calls] == [handler]
    assert isinstance(calls[0][1][0], argparse.Namespace) and calls[0][1][0].command == words[0]


def test_main_hands_the_topic_to_handle_help(monkeypatch):
    calls = []
    monkeypatch.setattr(cli, "handle_help", lambda topic: calls.append(topic))
    monkeypatch.setattr(sys, "argv", ["quorvel", "help", "gen"])
    cli.main()
    assert calls == ["gen"]


# -- the build command ------------------------------------------------------------------

APP = '''
from dataclasses import dataclass, field
from typing import Any, List, Optional

from quorvel.async_page import AsyncPage
from quorvel.fastweb import Web
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard


@dataclass
class TextCard(Card):
    name: Optional[str] = None
    text: str = ""
    score: float = 0.0
    tags: List[str] = field(default_factory=list)


class Fixed:
    """A root card whose output is given."""

    def __init__(self, output):
        self.output = output

    def generate(self):
        return self.output


class Broken:
    def generate(self):
        raise RuntimeError("generate failed")


class Bare:
    """A page object without a fields attribute."""

    def __init__(self, label="bare"):
        self.label = label

    def __str__(self):
        return f"<page {self.label}>"


def page(fields=None, missing=False):
    if missing:
        return Bare()
    p = AsyncPage()
    p.fields = fields
    return p
'''


def write_app(directory: Path, body: str, name: str = "app") -> None:
    (directory / f"{name}.py").write_text(APP + textwrap.dedent(body), encoding="utf-8")


def expected_json(pages: dict) -> str:
    return json.dumps(pages, indent=2, ensure_ascii=False)


def test_build_writes_every_page_in_order(tmp_path):
    write_app(tmp_path, '''
        web = Web({
            "zeta": page(BoxCard(TextCard(name="t", text="Grüße ✓ \\u65e5\\u672c", score=2.0, tags=["a", "b"]),
                         name="box", sx={"padding": "8px"})),
            "": page(TextCard(text="line\\nbreak \\"quoted\\" back\\\\slash \\x01")),
            "alpha": page(Fixed({"card": "X", "data": {"n": 1, "f": 1e16, "g": 1e-05, "e": [], "d": {}}})),
        })
    ''')
    r = run("build", "app:web", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Build complete: build.json (3 pages)\n", "")
    text = (tmp_path / "build.json").read_bytes().decode("utf-8")
    assert text == expected_json({
        "zeta": {"card": "BoxCard",
                 "content": {"card": "TextCard",
                             "data": {"name": "t", "text": "Grüße ✓ 日本", "score": 2.0, "tags": ["a", "b"]}},
                 "data": {"name": "box", "url": None, "sx": {"padding": "8px"}}},
        "": {"card": "TextCard",
             "data": {"name": None, "text": 'line\nbreak "quoted" back\\slash \x01', "score": 0.0, "tags": []}},
        "alpha": {"card": "X", "data": {"n": 1, "f": 1e16, "g": 1e-05, "e": [], "d": {}}},
    })
    assert '"text": "Grüße ✓ 日本"' in text and "\\u0001" in text and '"f": 1e+16' in text
    assert not text.endswith("\n")


def test_build_skips_pages_without_fields(tmp_path):
    write_app(tmp_path, '''
        web = Web({"a": page(None), "b": page(TextCard()), "c": page(missing=True), "d": page(None)})
    ''')
    r = run("build", "app:web", "--output", "out.json", cwd=tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout == (
        "Warning: Page 'a' has no fields, skipping\n"
        "Warning: Page 'c' has no fields, skipping\n"
        "Warning: Page 'd' has no fields, skipping\n"
        "Build complete: out.json (1 pages)\n"
    )
    assert json.loads((tmp_path / "out.json").read_text()) == {"b": TextCard_output()}


def TextCard_output(**data):
    return {"card": "TextCard", "data": {"name": None, "text": "", "score": 0.0, "tags": [], **data}}


def test_build_of_an_application_without_pages(tmp_path):
    write_app(tmp_path, "web = Web({})\n")
    r = run("build", "app:web", cwd=tmp_path)
    assert r.stdout == "Build complete: build.json (0 pages)\n"
    assert (tmp_path / "build.json").read_text() == "{}"


def test_build_replaces_an_existing_file_as_a_whole(tmp_path):
    write_app(tmp_path, 'web = Web({"p": page(TextCard())})\n')
    (tmp_path / "build.json").write_text("x" * 10000)
    assert run("build", "app:web", cwd=tmp_path).returncode == 0
    assert json.loads((tmp_path / "build.json").read_text()) == {"p": TextCard_output()}


def test_build_imports_a_module_of_a_package(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    write_app(tmp_path / "pkg", 'web = Web({"p": page(TextCard(text="in a package"))})\n', name="site")
    r = run("build", "pkg.site:web", cwd=tmp_path)
    assert r.returncode == 0
    assert json.loads((tmp_path / "build.json").read_text()) == {"p": TextCard_output(text="in a package")}


@pytest.mark.parametrize(
    "body, error",
    [
        ('web = Web({"a": page(None), "b": page(Broken()), "c": page(None)})\n', "RuntimeError: generate failed"),
        ('web = Web({"a": page(None), "b": page(Fixed({"s": {1, 2}}))})\n',
         "TypeError: Object of type set is not JSON serializable"),
        ('web = Web({"a": page(None), "b": page(Fixed({(1, 2): 0}))})\n',
         "TypeError: keys must be str, int, float, bool or None, not tuple"),
        ('loop = []\nloop.append(loop)\nweb = Web({"a": page(None), "b": page(Fixed({"l": loop}))})\n',
         "ValueError: Circular reference detected"),
        ('web = Web({"a": page(None), "b": page(Fixed({"s": "\\ud800"}))})\n', "UnicodeEncodeError"),
    ],
)
def test_a_failing_build_leaves_the_output_file_untouched(tmp_path, body, error):
    write_app(tmp_path, body)
    (tmp_path / "build.json").write_text("previous build")
    r = run("build", "app:web", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == "Warning: Page 'a' has no fields, skipping\n"
    assert error in r.stderr.strip().splitlines()[-1]
    assert (tmp_path / "build.json").read_text() == "previous build"


def test_build_into_a_missing_folder_fails_after_generating(tmp_path):
    write_app(tmp_path, 'web = Web({"p": page(TextCard())})\n')
    r = run("build", "app:web", "--output", "missing/build.json", cwd=tmp_path)
    assert r.returncode == 1 and r.stdout == ""
    assert "FileNotFoundError" in r.stderr
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("command", ["build", "web"])
@pytest.mark.parametrize(
    "path, error",
    [
        ("app", "ValueError: need more than 1 value to unpack"),
        ("app:web:x", "ValueError: too many values to unpack (expected 2)"),
        (":web", "ValueError: Empty module name"),
        ("no_such_module:web", "ModuleNotFoundError: No module named 'no_such_module'"),
        ("app:nothing", "AttributeError"),
    ],
)
def test_malformed_application_paths(tmp_path, command, path, error):
    write_app(tmp_path, 'web = Web({"p": page(TextCard())})\n')
    r = run(command, path, cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.strip().splitlines()[-1].startswith(error)
    assert not (tmp_path / "build.json").exists()


def test_only_build_puts_the_current_directory_on_the_search_path(tmp_path):
    write_app(tmp_path, 'web = Web({"p": page(TextCard())})\n')
    assert run("build", "app:web", cwd=tmp_path).returncode == 0
    r = run("web", "app:web", cwd=tmp_path)
    assert r.returncode == 1 and "No module named 'app'" in r.stderr


def test_build_writes_style_records_in_their_dictionary_form(tmp_path):
    pytest.importorskip("quorvel.fields.buttons.dialog_opener")
    write_app(tmp_path, '''
        from quorvel.fields.buttons.dialog_opener import DialogOpenerCard
        from quorvel.fields.style import CSSProperties

        web = Web({"d": page(DialogOpenerCard(name="open", fields=TextCard(),
                                              sx=CSSProperties(display="flex", zIndex=3)))})
    ''')
    r = run("build", "app:web", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "Build complete: build.json (1 pages)\n")
    data = json.loads((tmp_path / "build.json").read_text())["d"]["data"]
    from quorvel.fields.style import CSSProperties

    empty = CSSProperties().to_dict()
    assert len(empty) == 36
    assert data["sxMap"] == {"button": empty, "modal": empty}
    assert data["sx"] == CSSProperties(display="flex", zIndex=3).to_dict()


# -- the JSON text, value by value (in process) -------------------------------------------


class Fixed:
    def __init__(self, output):
        self.output = output

    def generate(self):
        return self.output


class Page:
    def __init__(self, fields):
        self.fields = fields


class App:
    def __init__(self, pages):
        self.pages = pages


@pytest.fixture
def build_values(tmp_path, monkeypatch):
    """Build an application whose single page outputs `value`; return the file text."""
    import types

    def build(value):
        module = types.ModuleType("quorvel_test_values")
        module.web = App({"p": Page(Fixed(value))})
        monkeypatch.setitem(sys.modules, module.__name__, module)
        out = tmp_path / "values.json"
        with contextlib.redirect_stdout(io.StringIO()):
            handle_build(argparse.Namespace(web=f"{module.__name__}:web", output=str(out)))
        return out.read_text(encoding="utf-8")

    return build


class Level(__import__("enum").IntEnum):
    LOW = 1


class Text(str):
    pass


class Ordered(dict):
    def items(self):
        return reversed(list(super().items()))


@pytest.mark.parametrize(
    "value",
    [
        "",
        'quote " backslash \\ slash /',
        "\x00\x01\x08\x09\x0a\x0c\x0d\x1f\x7f\u2028",
        "ünïcødé ✓ 日本 😀",
        [0, -1, 2**63, -(2**64), 10**40, True, False, None],
        [0.0, -0.0, 1.5, 1e15, 1e16, 1e-4, 1e-5, 1 / 3, 123456789.123, 5e-324, 1.7976931348623157e308],
        [float("nan"), float("inf"), float("-inf")],
        [[], {}, (1, (2, 3)), [[[]]], {"a": {"b": {}}}],
        {2: "int", 1.5: "float", False: "bool", None: "none", "s": "str", float("nan"): "nan"},
        [Level.LOW, Text("sub"), {Text("k"): 1}, Ordered(a=1, b=2)],
    ],
)
def test_json_text_matches_the_json_module(build_values, value):
    assert build_values(value) == json.dumps({"p": value}, indent=2, ensure_ascii=False)


def test_records_are_written_in_their_dictionary_form(build_values):
    from dataclasses import dataclass

    from dataclasses_json import LetterCase, dataclass_json

    @dataclass_json(letter_case=LetterCase.CAMEL)
    @dataclass
    class Styled:
        font_size: str = "1em"
        z_index: int = 0

    @dataclass
    class Plain:
        some_value: int = 1
        inner: Styled = None

    value = {"a": Styled(), "b": [Plain(inner=Styled(z_index=2))]}
    expected = {"a": {"fontSize": "1em", "zIndex": 0}, "b": [{"some_value": 1, "inner": {"fontSize": "1em", "zIndex": 2}}]}
    assert build_values(value) == json.dumps({"p": expected}, indent=2, ensure_ascii=False)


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


# -- the README's main command -------------------------------------------------------------


def test_the_bundled_example_exports(tmp_path):
    r = run("build", "quorvel.examples.demo:web", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout == "Warning: Page 'empty' has no fields, skipping\nBuild complete: build.json (2 pages)\n"
    from quorvel.examples.demo import web

    pages = {k: p.fields.generate() for k, p in web.pages.items() if getattr(p, "fields", None) is not None}
    assert (tmp_path / "build.json").read_text(encoding="utf-8") == expected_json(pages)
