"""TableCard.set_df on a 10,000 x 20 data frame against the plain pandas loop.

The plain loop reads every cell by column label and then by row label (df[c][i]) and
normalises it with a Python process_cell; set_df must give the same headers, rows and
row addresses. Prints both times and their ratio (plain loop time / set_df time).

    python bench/set_df.py [--rows N] [--repeat R]
"""

import argparse
import math
import time

import numpy as np
import pandas as pd

from quorvel.fields.containers.table import TableCard


def py_process_cell(value):
    if isinstance(value, list):
        return [py_process_cell(v) for v in value]
    if pd.isna(value):
        return ""
    if isinstance(value, (np.int64, np.int32, int)):
        return str(value)
    return value


def plain_set_df(card, df, column_with_urls=None):
    df = df.copy(deep=True)
    urls = None
    if column_with_urls is not None:
        urls = df[[column_with_urls]]
        df = df.drop(columns=[column_with_urls])
    if isinstance(df.columns, pd.MultiIndex):
        headers = [[] for _ in range(df.columns.nlevels)]
        for label in df.columns:
            for k, part in enumerate(label):
                if part not in headers[k]:
                    headers[k].append(part)
    else:
        headers = [df.columns.tolist()]
    card.headers = headers
    n = len(df)
    card.rows = [[py_process_cell(df[c][i]) for c in df.columns] for i in range(n)]
    card.row_urls = [urls[column_with_urls][i] for i in range(n)] if urls is not None else [None] * n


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


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    df = make_frame(args.rows)
    fast, plain = TableCard(name="t"), TableCard(name="t")
    t_fast = best(lambda: fast.set_df(df, column_with_urls="url"), args.repeat)
    t_plain = best(lambda: plain_set_df(plain, df, column_with_urls="url"), args.repeat)
    for field in ("headers", "rows", "row_urls"):
        assert same(getattr(fast, field), getattr(plain, field)), field
    shape = f"{len(df)} x {len(df.columns) - 1} (+ URL column)"
    print(f"frame {shape}: set_df {t_fast * 1000:.1f} ms, plain loop {t_plain * 1000:.1f} ms, "
          f"ratio {t_plain / t_fast:.1f}x")


if __name__ == "__main__":
    main()
