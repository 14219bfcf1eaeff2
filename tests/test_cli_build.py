"""The build command: every page's output in one JSON file, value by value as the json module writes it."""

import argparse
import contextlib
import io
import json
import sys

import pytest

from quorvel.code.build import handle_build

from support.cli import run, write_app


# -- the build command ------------------------------------------------------------------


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


# -- the README's main command -------------------------------------------------------------


def test_the_bundled_example_exports(tmp_path):
    r = run("build", "quorvel.examples.demo:web", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout == "Warning: Page 'empty' has no fields, skipping\nBuild complete: build.json (2 pages)\n"
    from quorvel.examples.demo import web

    pages = {k: p.fields.generate() for k, p in web.pages.items() if getattr(p, "fields", None) is not None}
    assert (tmp_path / "build.json").read_text(encoding="utf-8") == expected_json(pages)
