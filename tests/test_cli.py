"""The quorvel program, run as its console script: help texts, version, usage errors and dispatch."""

import argparse
import os
import subprocess
import sys

import pytest

import quorvel
import quorvel.__main__ as cli

from support.cli import run

VERSION = quorvel.__version__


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
