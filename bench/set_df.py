"""TableCard.set_df on a 10,000 x 20 data frame against the same in Python with pandas.

Both baselines normalise every cell with a Python process_cell (NaN to "", integers to
text, other values as pandas gives them) and must give the same headers, rows and row
addresses, value types included: one reads the frame a column at a time (each column's
values as df[c][i] gives them, then the rows put together with zip), the other cell by
cell, by column label and then row label (df[c][i]), as the method reads plainly.

    python bench/set_df.py [--rows N] [--rounds R] [--quick]
"""

import math

import numpy as np
import pandas as pd
from _rounds import Table, arguments, baseline, compare, ours, parse

from quorvel.fields.containers.table import TableCard


def py_process_cell(value):
    if isinstance(value, list):
        return [py_process_cell(v) for v in value]
    if pd.isna(value):
        return ""
    if isinstance(value, (np.int64, np.int32, int)):
        return str(value)
    return value


def headers_of(df):
    """The header rows: one per column level, each label once in order of first use."""
    if not isinstance(df.columns, pd.MultiIndex):
        return [df.columns.tolist()]
    headers = [[] for _ in range(df.columns.nlevels)]
    for label in df.columns:
        for k, part in enumerate(label):
            if part not in headers[k]:
                headers[k].append(part)
    return headers


def plain_set_df(card, df, column_with_urls=None):
    df = df.copy(deep=True)
    urls = None
    if column_with_urls is not None:
        urls = df[[column_with_urls]]
        df = df.drop(columns=[column_with_urls])
    card.headers = headers_of(df)
    n = len(df)
    card.rows = [[py_process_cell(df[c][i]) for c in df.columns] for i in range(n)]
    card.row_urls = [urls[column_with_urls][i] for i in range(n)] if urls is not None else [None] * n


def columnwise_set_df(card, df, column_with_urls=None):
    """The same, a column at a time: each column's values (as df[c][i] gives them) through
    process_cell, then the rows put together with zip."""
    urls = None
    if column_with_urls is not None:
        urls = list(df[column_with_urls].array)
        df = df.drop(columns=[column_with_urls])
    card.headers = headers_of(df)
    columns = [[py_process_cell(v) for v in df[c].array] for c in df.columns]
    card.rows = [list(row) for row in zip(*columns)]
    card.row_urls = urls if urls is not None else [None] * len(df)


def make_frame(n, random_state=7):
    rng = np.random.default_rng(random_state)
    cols = {}
    for k in range(5):
        cols[f"int{k}"] = rng.integers(-1000, 1000, n)
    for k in range(5):
        f = rng.normal(size=n)
        f[rng.random(n) < 0.1] = np.nan
        cols[f"float{k}"] = f
    words = np.array(["alpha", "beta", "gamma", "delta", None], dtype=object)
    for k in range(6):
        cols[f"text{k}"] = words[rng.integers(0, len(words), n)]
    for k in range(2):
        cols[f"flag{k}"] = rng.random(n) < 0.5
    for k in range(2):
        cols[f"date{k}"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 1000, n), unit="D")
    cols["url"] = [f"/item/{i}" for i in range(n)]
    return pd.DataFrame(cols)


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def main():
    parser = arguments(__doc__, rounds=7)
    parser.add_argument("--rows", type=int, default=10_000)
    args = parse(parser, quick=dict(rows=1000, rounds=3))
    df = make_frame(args.rows)

    def route(make, name, set_df):
        card = TableCard(name="t")
        return make(name, lambda: set_df(card, df, column_with_urls="url") or card,
                    view=lambda c: (c.headers, c.rows, c.row_urls))

    compare(f"frame {len(df)} x {len(df.columns) - 1} (+ URL column)", [
        route(ours, "TableCard.set_df", lambda card, *a, **k: card.set_df(*a, **k)),
        route(baseline, "by column: df[c].array through process_cell, rows by zip", columnwise_set_df),
        route(baseline, "by cell: df[c][i] through process_cell", plain_set_df),
    ], args.rounds, same=same, table=Table("TableCard.set_df (ratio < 1: ours faster)"))


if __name__ == "__main__":
    main()
