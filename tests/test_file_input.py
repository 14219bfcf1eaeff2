"""The file upload card and the input-field base, with real files and real uploads."""

import asyncio
import csv
import io
import json
import os

import openpyxl
import pandas as pd
import pytest

from quorvel.fastweb import SubmittedFile
from quorvel.fields.card import Card, InputCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.inputs.base import InputField

from cards import Group, record_init

TABLE_ACCEPT = ".csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, application/vnd.ms-excel"


class Upload(SubmittedFile):
    """A submitted file that remembers where it was saved."""

    def __init__(self, content: bytes, filename, **attrs):
        super().__init__(io.BytesIO(content), filename)
        self.saved = []
        for k, v in attrs.items():
            setattr(self, k, v)

    def save(self, dst, buffer_size=1 << 20):
        self.saved.append(dst)
        super().save(dst, buffer_size)


def xlsx_bytes(rows):
    wb = openpyxl.Workbook()
    for row in rows:
        wb.active.append(row)
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue()


# ---------------------------------------------------------------------------
# Construction and output
# ---------------------------------------------------------------------------


def test_defaults_and_output():
    card = FileCard("upload")
    assert (card.name, card.optional, card.file_type, card.accept, card.sx) == ("upload", False, "*", "*", {})
    out = card.generate()
    assert out == {"card": "FileCard", "data": {"name": "upload", "optional": False, "accept": "*", "sx": {}}}
    assert list(out["data"]) == ["name", "optional", "accept", "sx"]
    assert out["data"]["sx"] is card.sx
    assert FileCard("other").sx is not card.sx
    style = {"width": "100%"}
    assert FileCard("s", sx=style).sx is style
    assert repr(card) == "FileCard(upload)" and repr(FileCard(None)) == "FileCard(None)"
    assert FileCard.__doc__ is None
    assert isinstance(card, InputField) and isinstance(card, InputCard) and isinstance(card, Card)


@pytest.mark.parametrize(
    "given, stored, accept",
    [
        ("table", "table", TABLE_ACCEPT),
        ("Table", "table", TABLE_ACCEPT),
        ("PDF", "pdf", ".pdf"),
        ("text", "text", "text/plain"),
        ("audio", "audio", "audio/*"),
        ("Video", "video", "video/*"),
        ("html", "html", "text/html"),
        (".JSON", ".json", ".json"),
        ("application/zip", "application/zip", "application/zip"),
    ],
)
def test_file_types(given, stored, accept):
    card = FileCard("f", file_type=given)
    assert (card.file_type, card.accept) == (stored, accept)


def test_accept_table_matches_exactly():
    assert FileCard.file_type2accept("image") == "image/*"
    assert FileCard.file_type2accept("Table") == "Table"
    assert FileCard("f").file_type2accept("*") == "*"


@pytest.mark.parametrize("file_type", ["image", "IMAGE", "Image"])
def test_image_type_refused(file_type):
    with pytest.raises(RuntimeWarning, match="^User ImageCard instead with preview$"):
        FileCard("f", file_type=file_type)


def test_file_type_must_be_text():
    with pytest.raises(AttributeError):
        FileCard("f", file_type=3)


def test_constructor_calls_the_base_by_keyword(monkeypatch):
    seen = record_init(monkeypatch, InputField)
    card = FileCard("n", 1)
    assert seen == [((), {"name": "n", "optional": 1})] and card.optional == 1


# ---------------------------------------------------------------------------
# Parsing uploads
# ---------------------------------------------------------------------------


def test_xlsx_through_pandas(scratch):
    card = FileCard("t", file_type="table")
    upload = Upload(xlsx_bytes([["city", "people"], ["Oslo", 700000], ["Bergen", 290000]]), "report.xlsx")
    frame = card.parse(upload)
    assert isinstance(frame, pd.DataFrame)
    assert frame.to_dict("list") == {"city": ["Oslo", "Bergen"], "people": [700000, 290000]}
    assert upload.saved == [] and list(scratch.iterdir()) == []


@pytest.mark.parametrize("name", ["report.XLSX", "report.xls", "report.xlsx.bak", "report"])
def test_other_table_names_come_back_unchanged(name, scratch):
    upload = Upload(b"whatever", name)
    assert FileCard("t", file_type="table").parse(upload) is upload
    assert upload.saved == []


CSV_CASES = {
    "plain, blank line, quoted comma and doubled quote": (
        b'a,b\n\n"x, y","say ""hi"""\n',
        [["a", "b"], [], ["x, y", 'say "hi"']],
    ),
    "line breaks inside quotes are kept as written": (
        b'id,note\r\n1,"two\r\nlines"\r\n2,"lf\nonly"\r\n',
        [["id", "note"], ["1", "two\r\nlines"], ["2", "lf\nonly"]],
    ),
    "byte-order mark dropped": (b"\xef\xbb\xbfname,age\nAda,36\n", [["name", "age"], ["Ada", "36"]]),
    "spaces stay, no conversion": (b" 1 , 2.5,True\n", [[" 1 ", " 2.5", "True"]]),
    "utf-8 text": ("ключ,值\n".encode(), [["ключ", "值"]]),
    "empty file": (b"", []),
    "cr line ends": (b"a,b\rc,d\r", [["a", "b"], ["c", "d"]]),
}


@pytest.mark.parametrize("content, rows", list(CSV_CASES.values()), ids=list(CSV_CASES))
def test_csv_rows(content, rows, scratch):
    upload = Upload(content, "data.csv")
    assert FileCard("t", file_type="table").parse(upload) == rows
    (saved,) = upload.saved
    assert os.path.basename(saved) == "temp.csv"
    assert os.path.dirname(os.path.dirname(saved)) == str(scratch)
    assert list(scratch.iterdir()) == []


def test_csv_matches_the_standard_reader_on_a_real_file(tmp_path, scratch):
    path = tmp_path / "written.csv"
    rows = [["id", "text"], ["1", 'quote " and, comma'], ["2", "multi\nline"], ["3", ""]]
    with open(path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows(rows)
    with open(path, "rb") as f:
        assert FileCard("t", file_type="table").parse(SubmittedFile(f, "written.csv")) == rows


def test_upload_name_never_reaches_the_file_system(scratch, tmp_path):
    upload = Upload(b"x\n", "../../escape/evil.csv")
    assert FileCard("t", file_type="table").parse(upload) == [["x"]]
    assert os.path.basename(upload.saved[0]) == "temp.csv"
    assert not (tmp_path / "escape").exists() and list(scratch.iterdir()) == []
    upload = Upload(b"[1]", "/etc/passwd")
    assert FileCard("j", file_type=".json").parse(upload) == [1]
    assert os.path.basename(upload.saved[0]) == "temp.json"


@pytest.mark.parametrize("name", ["values.json", "values.txt", "no-suffix", "VALUES.JSON"])
def test_json_card_parses_any_upload(name, scratch):
    upload = Upload(b"[1, 2.5]", name)
    assert FileCard("j", file_type=".JSON").parse(upload) == [1, 2.5]
    assert list(scratch.iterdir()) == []


def test_json_values_and_encoding(scratch):
    card = FileCard("j", file_type=".json")
    assert card.parse(Upload('{"b": "é", "a": null}'.encode(), "x.json")) == {"b": "é", "a": None}
    assert card.parse(Upload(b'\xef\xbb\xbf{"bom": true}', "x.json")) == {"bom": True}
    assert card.parse(Upload(b'"text"', "x.json")) == "text"
    assert card.parse(Upload(b"\r\n 42 \r\n", "x.json")) == 42


class BrokenSave(Upload):
    def save(self, dst, buffer_size=1 << 20):
        super().save(dst, buffer_size)
        raise OSError("disk full")


@pytest.mark.parametrize(
    "file_type, upload, error",
    [
        ("table", BrokenSave(b"a,b\n", "x.csv"), OSError),
        (".json", BrokenSave(b"[]", "x.json"), OSError),
        (".json", Upload(b"{not json", "x.json"), json.JSONDecodeError),
        (".json", Upload(b"", "x.json"), json.JSONDecodeError),
        ("table", Upload(b"caf\xe9,1\n", "latin1.csv"), UnicodeDecodeError),
        (".json", Upload(b'"\xff"', "x.json"), UnicodeDecodeError),
        ("table", Upload(b'a,"b\0c"\n', "nul.csv"), None),
    ],
)
def test_temporary_directory_removed_on_every_path(file_type, upload, error, scratch):
    card = FileCard("f", file_type=file_type)
    if error is None:
        card.parse(upload)
    else:
        with pytest.raises(error):
            card.parse(upload)
    assert upload.saved and list(scratch.iterdir()) == []


@pytest.mark.parametrize("file_type", ["pdf", "text", "audio", "video", "html", "*", "table"])
def test_other_uploads_come_back_as_they_came(file_type, scratch):
    upload = Upload(b"%PDF-1.4", "paper.pdf")
    assert FileCard("f", file_type=file_type).parse(upload) is upload
    assert upload.saved == []


@pytest.mark.parametrize("file_type", ["table", ".json", "*"])
@pytest.mark.parametrize("name", ["", None])
def test_no_file_chosen(file_type, name, scratch):
    upload = Upload(b"[1]", name)
    assert FileCard("f", file_type=file_type).parse(upload) is None
    assert upload.saved == []


def test_optional_inputs_left_out():
    switched_off = Upload(b"[1]", "x.json", disabled="on")
    assert FileCard("f", optional=True, file_type=".json").parse(switched_off) is None
    # a card that is not optional parses even a switched-off upload
    assert FileCard("f", file_type=".json").parse(switched_off) == [1]
    assert FileCard("f", optional=True, file_type=".json").parse(Upload(b"[2]", "x.json", disabled="ON")) == [2]
    assert FileCard("f", optional=True, file_type=".json").parse(Upload(b"[3]", "x.json")) == [3]
    assert FileCard("f", optional=True).parse(Upload(b"", "", disabled="off")) is None


def test_upload_without_filename_fails():
    with pytest.raises(AttributeError):
        FileCard("f").parse(object())


def test_parses_never_share_a_directory(scratch):
    card = FileCard("j", file_type=".json")
    first, second = Upload(b"[1]", "a.json"), Upload(b"[2]", "b.json")

    async def both():
        return await asyncio.gather(card.aparse(first), card.aparse(second))

    assert asyncio.run(both()) == [[1], [2]]
    assert os.path.dirname(first.saved[0]) != os.path.dirname(second.saved[0])


# ---------------------------------------------------------------------------
# The input-field base and routing
# ---------------------------------------------------------------------------


def test_input_field_base():
    field = InputField("n", optional=True)
    assert (field.name, field.optional) == ("n", True)
    assert InputField("m").optional is False
    assert field.children() == [field] and field.clear() is None
    assert field.get_supported_events() == []
    assert asyncio.run(FileCard("f").aparse(Upload(b"", ""))) is None
    assert repr(field) == "InputField(name='n', optional=True)"
    copied = FileCard("f", sx={"a": {"b": 1}}).copy()
    assert copied.sx == {"a": {"b": 1}} and isinstance(copied, FileCard)


class Tracked(InputField):
    """A mixin between an input and its base, as cooperative constructors reach it."""

    def __init__(self, name, optional=False):
        super().__init__(name, optional=optional)
        self.tracked = (name, optional)


@pytest.mark.parametrize("base, args", [(FileCard, ("n", True, "pdf")), (TupleCard, ("n", [int], True))],
                         ids=["file", "tuple"])
def test_base_constructor_is_the_next_in_class_order(base, args):
    card = type("Mixed", (base, Tracked), {})(*args)
    assert card.tracked == ("n", True) and (card.name, card.optional) == ("n", True)
    assert card.generate()["card"] == base.__name__


def test_routing_reaches_file_inputs_through_nested_containers(scratch):
    table, data = FileCard("table", file_type="table"), FileCard("data", file_type=".json")
    tree = BoxCard(Group("form", [BoxCard(table, name="inner"), Group(None, [data])]), name="page")
    assert tree.get_child_by_name("table") is table and tree.get_input_child_by_name("data") is data
    submitted = {"table": Upload(b"a,b\n", "a.csv"), "data": Upload(b'{"k": 1}', "d.json"), "stray": 1}
    assert tree.parse_all(submitted) == {"table": [["a", "b"]], "data": {"k": 1}}
    submitted = {"table": Upload(b"a,b\n", "a.csv"), "data": Upload(b'{"k": 1}', "d.json")}
    assert asyncio.run(tree.aparse_all(submitted)) == {"table": [["a", "b"]], "data": {"k": 1}}
    assert tree.generate()["content"]["card"] == "Group"
    tree.fill({"data": {"accept": ".json"}}, inplace=True, generate=False)
    assert data.accept == ".json"


# ---------------------------------------------------------------------------
# Real uploads through the page runtime
# ---------------------------------------------------------------------------


def test_form_posted_over_http(tmp_path, scratch):
    aiohttp = pytest.importorskip("aiohttp")
    from aiohttp import web

    from quorvel.async_page import AsyncPage
    from quorvel.fastweb import Web
    from quorvel.fields.common.hidden import HiddenCard

    seen = {}

    class Keep(FileCard):
        def parse(self, data):
            seen[self.name] = result = super().parse(data)
            return result if not isinstance(result, pd.DataFrame) else result.to_dict("list")

    page = AsyncPage()
    page.fields = BoxCard(
        Group("form", [Keep("sheet", file_type="table"), Keep("rows", file_type="table"),
                       BoxCard(Keep("doc", file_type=".json"), name="inner"), TupleCard("pair", [int, float]),
                       HiddenCard("state"), Keep("raw")]),
        name="page",
    )
    app = Web({"form": page}, max_upload_size=1 << 20)

    async def run():
        runner = web.AppRunner(app.make_app())
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        try:
            async with aiohttp.ClientSession() as session:
                form = aiohttp.FormData()
                form.add_field("sheet", xlsx_bytes([["a"], [1]]), filename="s.xlsx")
                form.add_field("rows", b'x,"y\r\nz"\r\n', filename="r.csv", content_type="text/csv")
                form.add_field("doc", '{"é": [1]}'.encode(), filename="../d.json")
                form.add_field("pair", "3\r\n2.5")
                form.add_field("state", '{"step": 1}')
                form.add_field("raw", b"\x00\x01", filename="blob.bin")
                form.add_field("unknown", "dropped")
                async with session.post(f"http://127.0.0.1:{port}/api/pages/form", data=form) as r:
                    first = (r.status, await r.json())
                big = aiohttp.FormData()
                big.add_field("doc", b"[" + b"1," * (1 << 20) + b"1]", filename="big.json")
                async with session.post(f"http://127.0.0.1:{port}/api/pages/form", data=big) as r:
                    second = r.status
                async with session.post(f"http://127.0.0.1:{port}/api/pages/form", data={"pair": "1\n2"}) as r:
                    third = (r.status, await r.json())
            return first, second, third
        finally:
            await runner.cleanup()

    (status, body), too_big, (status3, body3) = asyncio.run(run())
    assert status == 200
    assert body == {
        "sheet": {"a": [1]},
        "rows": [["x", "y\r\nz"]],
        "doc": {"é": [1]},
        "pair": [3, 2.5],
        "state": {"step": 1},
        "raw": "<SubmittedFile 'blob.bin' ('application/octet-stream')>",
    }
    assert isinstance(seen["sheet"], pd.DataFrame) and seen["raw"].filename == "blob.bin"
    assert too_big == 413
    assert (status3, body3) == (200, {"pair": [1, 2.0]})
    assert list(scratch.iterdir()) == []


def test_module_needs_pandas_and_loads_it_for_the_first_workbook():
    import subprocess
    import sys

    code = "import sys, quorvel.fields.common.file; print('pandas' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"
    code = "import sys; sys.modules['pandas'] = None; import quorvel.fields.common.file"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 1 and "No module named 'pandas'" in run.stderr
