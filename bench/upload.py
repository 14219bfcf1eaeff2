"""FileCard.parse on CSV and JSON uploads against what a user would write instead.

    python bench/upload.py [--sizes 1 10 100] [--rounds R] [--quick]

Every route gets the same upload object (the page runtime's SubmittedFile over a file on
disk, as a large upload arrives) and must give the same value. parse saves the upload to
a file in a temporary directory and reads it with csv.reader (every row into a list) or
json.load, with the cycle collector paused while the rows or values are built. The
baselines: the same save-and-read route in Python, with the collector on (as written
plainly) and paused (gc.disable() around the read); for CSV, pandas.read_csv(upload,
dtype=str, keep_default_na=False), into a DataFrame and into the same lists; for JSON,
json.loads(upload.read()) with the collector paused, without saving. Each call's time
includes a young collection made while its value is alive: the work that a route which
paused the collector leaves for the caller's next allocations (parse lets the collector
run again before it returns and pays it inside). The floors, measured in the same run: the page-cache write of the upload's bytes (the save alone) and one
memory copy of its bytes. Then the peak of memory that the Python allocator saw during
one call of ours and of the plain route (tracemalloc).
"""

import csv
import gc
import json
import os
import random
import tempfile
import tracemalloc

import pandas as pd
from _rounds import Table, arguments, baseline, compare, floor, ours, parse

from quorvel.fastweb import SubmittedFile
from quorvel.fields.common.file import FileCard


def write_csv(path, size):
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "épsilon", "zeta, eta", 'say "hi"', "two\nlines"]
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["id", "name", "score", "note", "city", "flag"])
        i = 0
        while f.tell() < size:
            w.writerow([i, rng.choice(words), f"{rng.random():.6f}", rng.choice(words), rng.choice(words), i % 2])
            i += 1


def write_json(path, size):
    rng = random.Random(7)
    with open(path, "w", encoding="utf-8") as f:
        f.write("[")
        i = 0
        while f.tell() < size:
            if i:
                f.write(", ")
            item = {"id": i, "name": rng.choice(["alpha", "beta", "ünï"]), "score": rng.random(),
                    "tags": ["x", "y"][: i % 3], "ok": bool(i % 2), "none": None}
            f.write(json.dumps(item))
            i += 1
        f.write("]")


def save_and_read(upload, kind):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "temp." + kind)
        upload.save(path)
        with open(path, newline="", encoding="utf-8") as f:
            return list(csv.reader(f)) if kind == "csv" else json.load(f)


def paused(fn):
    """fn with the cycle collector off while it runs."""
    def run():
        was_on = gc.isenabled()
        gc.disable()
        try:
            return fn()
        finally:
            if was_on:
                gc.enable()
    return run


def read_frame(upload):
    upload.seek(0)
    return pd.read_csv(upload, dtype=str, keep_default_na=False)


def frame_rows(frame):
    return [list(frame.columns)] + frame.values.tolist()


def save_only(upload, work):
    path = os.path.join(work, "saved")
    upload.save(path)
    os.unlink(path)


def peak(fn):
    gc.collect()
    tracemalloc.start()
    value = fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del value
    return top


def main():
    parser = arguments(__doc__, rounds=7)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1, 10, 100], help="upload sizes in MB")
    args = parse(parser, quick=dict(sizes=[1], rounds=3))
    table = Table("FileCard.parse (ratio < 1: ours faster)")
    peaks = []
    with tempfile.TemporaryDirectory() as work:
        for kind, write, card in (("csv", write_csv, FileCard("t", file_type="table")),
                                  ("json", write_json, FileCard("j", file_type=".json"))):
            for mb in args.sizes:
                path = os.path.join(work, f"upload-{mb}.{kind}")
                write(path, mb << 20)
                with open(path, "rb") as f:
                    text = bytearray(f.read())
                with open(path, "rb") as stream:
                    upload = SubmittedFile(stream, f"upload.{kind}")
                    reader = "csv.reader" if kind == "csv" else "json.load"
                    routes = [
                        ours("FileCard.parse", lambda: card.parse(upload)),
                        baseline(f"save + {reader}", lambda: save_and_read(upload, kind)),
                        baseline(f"save + {reader}, collector paused", paused(lambda: save_and_read(upload, kind))),
                    ]
                    if kind == "csv":
                        routes += [
                            baseline("pandas.read_csv(dtype=str) into a DataFrame", lambda: read_frame(upload),
                                     view=frame_rows),
                            baseline("pandas.read_csv(dtype=str) into the same lists",
                                     lambda: frame_rows(read_frame(upload))),
                        ]
                    else:
                        routes.append(baseline("json.loads(upload.read()), collector paused, no save",
                                               paused(lambda: (upload.seek(0), json.loads(upload.read()))[1])))
                    routes += [floor("page-cache write (the save alone)", lambda: save_only(upload, work)),
                               floor("one memory copy of the bytes", lambda: bytes(text))]
                    compare(f"{kind} {mb} MB", routes, args.rounds, young=True, table=table)
                    peaks.append((f"{kind} {mb} MB", peak(lambda: card.parse(upload)),
                                  peak(lambda: save_and_read(upload, kind))))
                del text
                os.remove(path)
    print("\npeak memory seen by tracemalloc during one call")
    for label, ours_peak, plain_peak in peaks:
        print(f"  {label:>12}: FileCard.parse {ours_peak / 2**20:7.1f} MB, save + read {plain_peak / 2**20:7.1f} MB, "
              f"ratio {ours_peak / plain_peak:.3f}")


if __name__ == "__main__":
    main()
