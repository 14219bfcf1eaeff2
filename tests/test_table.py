"""The table card: output, cells, filling from data frames, process_cell and row events."""

import datetime as dt
import decimal
import math
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pandas as pd
import pytest

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.table import TableCard, process_cell
from quorvel.hookwire import SocketIOEvent

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
NO_REALTIME = "Required socketio support (enable it by use_centrifuge_support, use_socketio_support, use_mitt_support) !"


@dataclass
class Leaf(Card):
    name: Optional[str] = None
    value: Any = None


def users_frame():
    return pd.DataFrame(
        {"Name": ["Alice", "Bob"], "Age": [30, 25], "profile_url": ["/user/alice", "/user/bob"]}
    )


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------


def test_default_output_and_key_order():
    out = TableCard(name="t").generate()
    assert out == {
        "card": "TableCard",
        "data": {
            "name": "t",
            "headers": [],
            "rows": [],
            "rowUrls": [],
            "sx": {},
            "sxMap": {},
            "useSocketioSupport": False,
            "useCentrifugeSupport": False,
            "useMittSupport": False,
            "centrifugeChannel": None,
        },
    }
    assert list(out) == ["card", "data"]
    assert list(out["data"]) == [
        "name", "headers", "rows", "rowUrls", "sx", "sxMap",
        "useSocketioSupport", "useCentrifugeSupport", "useMittSupport", "centrifugeChannel",
    ]


def test_output_shares_settings_and_builds_new_row_lists():
    table = TableCard("t", [["H"]], [["a"]], ["/a"], {"p": 1}, {"row": {}}, True, False, True, "ch")
    data = table.generate()["data"]
    assert data["rowUrls"] is table.row_urls
    assert data["sx"] is table.sx and data["sxMap"] is table.sxMap
    assert data["rows"] == table.rows and data["rows"] is not table.rows
    assert data["rows"][0] is not table.rows[0]
    assert (data["useSocketioSupport"], data["useMittSupport"], data["centrifugeChannel"]) == (True, True, "ch")


def test_text_and_card_cells():
    leaf, box = Leaf(name="x", value=1), BoxCard(child=Leaf(), name="b")
    table = TableCard(name="t", headers=[("Name", leaf)], rows=(["Alice", box], ("Bob", leaf)))
    data = table.generate()["data"]
    assert data["headers"] == [["Name", leaf.generate()]]
    assert data["rows"] == [["Alice", box.generate()], ["Bob", leaf.generate()]]
    assert type(data["rows"][1]) is list


def test_subtype_writes_table_card():
    class Custom(TableCard):
        pass

    assert Custom(name="c").generate()["card"] == "TableCard"


@pytest.mark.parametrize(
    "cell, shown",
    [
        (7, 7),
        (2.5, 2.5),
        (None, ""),
        (float("nan"), ""),
        (float("inf"), "inf"),
        (True, "True"),
        (np.bool_(False), "False"),
        (np.int16(4), 4),
        (np.uint64(5), 5),
        (np.float32(1.5), 1.5),
        (np.float64("nan"), ""),
        (pd.NaT, ""),
        (pd.NA, ""),
        (pd.Timestamp("2024-01-02"), "2024-01-02 00:00:00"),
        (dt.date(2024, 1, 2), "2024-01-02"),
        (decimal.Decimal("1.10"), "1.10"),
        ((1, 2), "(1, 2)"),
        (np.array([1.0, 2.0]), "[1. 2.]"),
    ],
    ids=repr,
)
def test_cells_that_are_neither_text_nor_cards_are_shown_as_values(cell, shown):
    data = TableCard(name="t", headers=[[cell]], rows=[[cell, "x"]]).generate()["data"]
    assert data["rows"] == [[shown, "x"]]
    assert data["headers"] == [[shown]]
    assert type(data["rows"][0][0]) is type(shown)


def test_frame_with_floats_and_integer_labels_generates():
    df = pd.DataFrame([[1.5, np.nan, True], [2.0, 3.0, False]])
    table = TableCard(name="t")
    table.set_df(df)
    data = table.generate()["data"]
    assert data["headers"] == [[0, 1, 2]]
    assert data["rows"] == [[1.5, "", "True"], [2.0, 3.0, "False"]]


@dataclass
class RowEraser(Card):
    """A card cell whose output empties the list that holds it."""

    target: Any = None

    def generate(self):
        self.target.clear()
        return {"card": "RowEraser"}


def test_cell_whose_output_empties_its_row_or_rows():
    row = []
    row.extend([RowEraser(row)] + ["x"] * 50)
    assert TableCard(name="t", rows=[row]).generate()["data"]["rows"] == [[{"card": "RowEraser"}]]
    rows = []
    rows.extend([[RowEraser(rows)]] + [["y"]] * 50)
    assert TableCard(name="t", rows=rows).generate()["data"]["rows"] == [[{"card": "RowEraser"}]]


def test_table_reaches_no_cell_card():
    inner = Leaf(name="inner")
    table = TableCard(name="t", rows=[[inner]])
    assert table.children() == [table]
    assert table.get_child_by_name("inner") is None
    table.clear()
    assert table.rows == [[inner]]


# ---------------------------------------------------------------------------
# set_df
# ---------------------------------------------------------------------------


def test_set_df_with_url_column():
    df = users_frame()
    table = TableCard(name="users")
    assert table.set_df(df, column_with_urls="profile_url") is None
    assert table.headers == [["Name", "Age"]]
    assert table.rows == [["Alice", "30"], ["Bob", "25"]]
    assert table.row_urls == ["/user/alice", "/user/bob"]
    assert list(df.columns) == ["Name", "Age", "profile_url"]


def test_set_df_without_url_column():
    table = TableCard(name="users")
    table.set_df(users_frame())
    assert table.headers == [["Name", "Age", "profile_url"]]
    assert table.rows == [["Alice", "30", "/user/alice"], ["Bob", "25", "/user/bob"]]
    assert table.row_urls == [None, None]


def test_set_df_multi_level_headers():
    columns = pd.MultiIndex.from_tuples([("A", "x"), ("A", "y"), ("B", "x")])
    df = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=columns)
    table = TableCard(name="t")
    table.set_df(df)
    assert table.headers == [["A", "B"], ["x", "y"]]
    assert table.rows == [["1", "2", "3"], ["4", "5", "6"]]


@pytest.mark.filterwarnings("ignore::pandas.errors.PerformanceWarning")
def test_set_df_multi_level_with_url_column():
    columns = pd.MultiIndex.from_tuples([("A", "x"), ("link", ""), ("B", "y")])
    df = pd.DataFrame([[1, "/a", 2]], columns=columns)
    table = TableCard(name="t")
    table.set_df(df, "link")
    assert table.headers == [["A", "B"], ["x", "y"]]
    assert table.rows == [["1", "2"]]
    assert table.row_urls == ["/a"]


def test_set_df_url_name_selecting_several_columns_is_refused():
    columns = pd.MultiIndex.from_tuples([("A", "x"), ("A", "y")])
    table = TableCard(name="t", rows=[["keep"]])
    with pytest.raises(ValueError, match="column_with_urls 'A' names 2 columns"):
        table.set_df(pd.DataFrame([[1, 2]], columns=columns), "A")
    assert table.rows == [["keep"]] and table.headers == []


@pytest.mark.parametrize(
    "df, headers, rows",
    [
        (pd.DataFrame({"a": [], "b": []}), [["a", "b"]], []),
        (pd.DataFrame(index=range(3)), [[]], [[], [], []]),
    ],
    ids=["no-rows", "no-columns"],
)
def test_set_df_empty_frames(df, headers, rows):
    table = TableCard(name="t")
    table.set_df(df)
    assert (table.headers, table.rows, table.row_urls) == (headers, rows, [None] * len(rows))


def test_set_df_missing_url_column_changes_nothing():
    table = TableCard(name="t", headers=[["old"]], rows=[["r"]], row_urls=["/r"])
    with pytest.raises(KeyError):
        table.set_df(users_frame(), column_with_urls="nope")
    assert (table.headers, table.rows, table.row_urls) == ([["old"]], [["r"]], ["/r"])


@pytest.mark.parametrize("bad", [1, b"url", ["profile_url"]])
def test_set_df_url_argument_is_text_or_none(bad):
    with pytest.raises(TypeError) as info:
        TableCard(name="t").set_df(users_frame(), bad)
    assert str(info.value) == ARG_TYPE.format("column_with_urls", "str", type(bad).__name__)


def test_set_df_reads_rows_in_frame_order():
    df = users_frame()
    adults = df[df["Age"] < 28]  # row label 1 only
    table = TableCard(name="t")
    table.set_df(adults, "profile_url")
    assert table.rows == [["Bob", "25"]]
    assert table.row_urls == ["/user/bob"]
    table.set_df(df.iloc[::-1], "profile_url")
    assert table.rows == [["Bob", "25"], ["Alice", "30"]]
    assert table.row_urls == ["/user/bob", "/user/alice"]
    table.set_df(df.set_index("Name"))
    assert table.rows == [["30", "/user/alice"], ["25", "/user/bob"]]


def test_set_df_missing_urls_stay_as_stored():
    df = pd.DataFrame({"v": [1, 2], "u": pd.Series([None, 3], dtype=object)})
    table = TableCard(name="t")
    table.set_df(df, "u")
    assert table.row_urls == [None, 3]
    df = pd.DataFrame({"v": [1, 2], "u": [np.nan, 1.5]})
    table.set_df(df, "u")
    assert math.isnan(table.row_urls[0]) and table.row_urls[1] == 1.5


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if a is b:
        return True
    if pd.isna(a) is True:
        return pd.isna(b) is True
    return a == b and getattr(a, "unit", None) == getattr(b, "unit", None)


def test_set_df_gives_each_cell_as_the_frame_does():
    n = 4
    df = pd.DataFrame(
        {
            "i64": np.arange(n, dtype=np.int64),
            "i32": np.arange(n, dtype=np.int32),
            "i16": np.arange(n, dtype=np.int16),
            "u8": np.arange(n, dtype=np.uint8),
            "f64": [1.5, np.nan, -0.0, np.inf],
            "f32": np.array([1.5, np.nan, 2, 3], dtype=np.float32),
            "bool": [True, False, True, False],
            "text": ["a", None, "c", "d"],
            "string": pd.array(["a", None, "c", "d"], dtype="string"),
            "date": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"]),
            "tz": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"]).tz_localize("UTC"),
            "delta": pd.to_timedelta([1, None, 3, 4], unit="s"),
            "nullable": pd.array([1, None, 3, 4], dtype="Int64"),
            "category": pd.Categorical(["x", "y", None, "x"]),
            "period": pd.period_range("2024-01", periods=n, freq="M"),
            "object": pd.Series([dt.date(2024, 1, 1), decimal.Decimal("1.5"), (1, 2), [1, None]], dtype=object),
        }
    )
    table = TableCard(name="t")
    table.set_df(df)
    expected = [[process_cell(df[c][i]) for c in df.columns] for i in range(n)]
    assert same(table.rows, expected)
    assert table.rows[0][:4] == ["0", "0", np.int16(0), np.uint8(0)]
    assert type(table.rows[0][2]) is np.int16
    assert table.rows[1][4] == "" and table.rows[1][7] == "" and table.rows[1][9] == ""
    assert table.rows[3][-1] == ["1", ""]
    # every cell can be written out
    table.generate()


# ---------------------------------------------------------------------------
# process_cell
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, None, ["a", 2]], ["1", "", ["a", "2"]]),
        ([[[np.nan]], [pd.NaT, [np.int64(3)]]], [[[""]], ["", ["3"]]]),
        ([], []),
        (True, "True"),
        (-5, "-5"),
        (np.int64(30), "30"),
        (np.int32(-7), "-7"),
        (None, ""),
        (float("nan"), ""),
        (np.float32("nan"), ""),
        (pd.NA, ""),
        (pd.NaT, ""),
        (np.datetime64("NaT"), ""),
        ("text", "text"),
        ("", ""),
    ],
    ids=repr,
)
def test_process_cell(value, expected):
    result = process_cell(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "value",
    [2.5, float("inf"), np.int16(3), np.uint32(4), np.float64(1.25), np.bool_(True), pd.Timestamp("2024-01-01"),
     dt.date(2024, 1, 1), (1, None), Leaf(name="c"), np.array([np.nan, 1.0])],
    ids=repr,
)
def test_process_cell_leaves_other_values_unchanged(value):
    assert process_cell(value) is value


def test_process_cell_makes_new_lists():
    class Cells(list):
        pass

    value = Cells([1, [2]])
    result = process_cell(value)
    assert type(result) is list and result == ["1", ["2"]]
    assert value == [1, [2]]


# ---------------------------------------------------------------------------
# Row events
# ---------------------------------------------------------------------------


def realtime_table(**kw):
    return TableCard(name="grid", use_mitt_support=True, **kw)


def test_insert_row_event_payload():
    table = realtime_table()
    event = table.create_insert_row_event(1, ["a"])
    assert isinstance(event, SocketIOEvent)
    assert event.event == "qorinsertrow_grid"
    assert event.data == {"row": ["a"], "url": None, "idx": 1}
    assert list(event.data) == ["row", "url", "idx"]


@pytest.mark.parametrize(
    "idx, converted", [(1, 1), (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (np.int64(4), 4), (np.float32(3.5), 3)]
)
def test_event_index_conversion(idx, converted):
    table = realtime_table()
    for event in (table.create_insert_row_event(idx, ["a"]), table.create_del_row_event(idx)):
        assert event.data["idx"] == converted
        assert type(event.data["idx"]) is int


@pytest.mark.parametrize("idx", ["2", None, [1], b"1"])
def test_event_index_must_be_a_number(idx):
    table = realtime_table()
    for build in (lambda: table.create_del_row_event(idx), lambda: table.create_insert_row_event(idx, ["a"])):
        with pytest.raises(TypeError) as info:
            build()
        assert str(info.value) == ARG_TYPE.format("idx", "int", type(idx).__name__)


@pytest.mark.parametrize("idx, error", [(float("nan"), ValueError), (float("inf"), OverflowError), (1j, TypeError)])
def test_event_index_without_integer_value(idx, error):
    with pytest.raises(error):
        realtime_table().create_del_row_event(idx)


def test_add_row_event_payload_and_cells():
    leaf = Leaf(name="c", value=2)
    table = realtime_table()
    event = table.create_add_row_event(["x", leaf, 1.5, None], url="/x")
    assert event.event == "qoraddrow_grid"
    assert event.data == {"row": ["x", leaf.generate(), 1.5, ""], "url": "/x"}
    assert list(event.data) == ["row", "url"]
    assert table.create_add_row_event(row=["y"]).data == {"row": ["y"], "url": None}
    assert table.rows == []


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        ({"row": ("a",)}, "row", "list"),
        ({"row": ["a"], "url": 3}, "url", "str"),
        ({"row": "a"}, "row", "list"),
    ],
)
def test_add_row_event_argument_types(kwargs, name, expected):
    with pytest.raises(TypeError) as info:
        realtime_table().create_add_row_event(**kwargs)
    assert str(info.value) == ARG_TYPE.format(name, expected, type(kwargs[name]).__name__)


def test_del_and_clear_events():
    table = realtime_table(rows=[["a"]])
    assert table.create_del_row_event(idx=0).data == {"idx": 0}
    assert table.create_del_row_event(0).event == "qordelrow_grid"
    first, second = table.create_clear_event(), table.create_clear_event()
    assert first.event == "qorclear_grid"
    assert first.data == {} and first.data is not second.data
    assert table.rows == [["a"]]


def test_supported_events():
    table = TableCard(name="t")
    assert table.get_supported_events() == ["addrow", "insertrow", "delrow"]
    table.get_supported_events().append("x")
    assert table.get_supported_events() == ["addrow", "insertrow", "delrow"]


def test_events_need_a_realtime_flag():
    table = TableCard(name="t")
    for build in (table.create_clear_event, lambda: table.create_add_row_event(["a"])):
        with pytest.raises(RuntimeError) as info:
            build()
        assert str(info.value) == NO_REALTIME
    table.use_centrifuge_support = True
    assert table.create_clear_event().event == "qorclear_t"


def test_events_go_through_create_event():
    class Recording(TableCard):
        def create_event(self, event_name, data=None):
            return (event_name, data)

    table = Recording(name="r")
    assert table.create_clear_event() == ("clear", None)
    assert table.create_del_row_event(3) == ("delrow", {"idx": 3})


def test_event_builders_have_no_documentation_of_their_own():
    for name in ("create_add_row_event", "create_clear_event", "create_del_row_event", "create_insert_row_event"):
        assert getattr(TableCard, name).__doc__ is None


# ---------------------------------------------------------------------------
# Without NumPy or pandas
# ---------------------------------------------------------------------------


def run_without(blocked, body):
    code = f"import sys\nfor name in {blocked!r}:\n    sys.modules[name] = None\n" + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_loads_without_numpy_and_pandas():
    out = run_without(
        ["numpy"],
        """
        from quorvel.fields.containers import table
        print("np" in vars(table), "pd" in vars(table))
        card = table.TableCard(name="t", rows=[[1.5, None, "x", float("nan"), 3, True]])
        print(card.generate()["data"]["rows"])
        print(table.process_cell([[]]))
        for call in (lambda: table.process_cell([1]), lambda: card.set_df(None)):
            try:
                call()
            except NameError as e:
                print(e)
        """,
    )
    assert out.splitlines() == [
        "False False",
        "[[1.5, '', 'x', '', 3, 'True']]",
        "[[]]",
        "name 'pd' is not defined",
        "name 'pd' is not defined",
    ]


def test_missing_pandas_leaves_numpy_loaded():
    out = run_without(
        ["pandas"],
        """
        from quorvel.fields.containers import table
        print("np" in vars(table), "pd" in vars(table))
        print(table.TableCard(name="t", rows=[[__import__("numpy").int16(3)]]).generate()["data"]["rows"])
        """,
    )
    assert out.splitlines() == ["True False", "[[3]]"]


def test_process_cell_of_a_list_holding_itself():
    cells = [1]
    cells.append(cells)
    with pytest.raises(RecursionError):
        process_cell(cells)


def test_event_index_complex_fails_with_the_hosts_conversion_error():
    table = TableCard(name="t", use_mitt_support=True)
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        table.create_del_row_event(1j)
