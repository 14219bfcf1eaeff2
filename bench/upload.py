"""FileCard.parse on CSV and JSON uploads against the plain standard-library route.

The route saves the upload to a file in a temporary directory and reads it with
csv.reader (every row into a list) or json.load. Both get the same upload object (the
page runtime's SubmittedFile over a file on disk, as a large upload arrives) and must
give the same value. Prints, per format and size, the best time of each, their ratio
(card / route) and the peak memory that the Python allocator saw during one call of
each (tracemalloc), with its ratio.

    python bench/upload.py [--sizes 1 10 100] [--repeat R]
"""

import argparse
import csv
import gc
import json
import os
import random
import tempfile
import time
import tracemalloc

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


def route(upload, kind):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "temp." + kind)
        upload.save(path)
        with open(path, newline="", encoding="utf-8") as f:
            return list(csv.reader(f)) if kind == "csv" else json.load(f)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t)
        del value
    return min(times)


def peak(fn):
    gc.collect()
    tracemalloc.start()
    value = fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del value
    return top


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1, 10, 100], help="upload sizes in MB")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    print(f"{'upload':>12} {'card s':>9} {'route s':>9} {'ratio':>6} {'card MB':>9} {'route MB':>9} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as work:
        for kind, write, card in (("csv", write_csv, FileCard("t", file_type="table")),
                                  ("json", write_json, FileCard("j", file_type=".json"))):
            for mb in args.sizes:
                path = os.path.join(work, f"upload-{mb}.{kind}")
                write(path, mb << 20)
                with open(path, "rb") as stream:
                    upload = SubmittedFile(stream, f"upload.{kind}")
                    assert card.parse(upload) == route(upload, kind)
                    repeat = max(1, args.repeat if mb < 100 else args.repeat // 2)
                    t_card = best(lambda: card.parse(upload), repeat)
                    t_route = best(lambda: route(upload, kind), repeat)
                    m_card = peak(lambda: card.parse(upload))
                    m_route = peak(lambda: route(upload, kind))
                os.remove(path)
                print(f"{f'{kind} {mb} MB':>12} {t_card:9.4f} {t_route:9.4f} {t_card / t_route:6.3f} "
                      f"{m_card / 2**20:9.1f} {m_route / 2**20:9.1f} {m_card / m_route:6.3f}")


if __name__ == "__main__":
    main()
