"""Checkpoint unpacking and key rewriting against the usual tools.

    python bench/checkpoint.py [--size-mb 1024] [--files 10000] [--keys 1000000] [--repeat 3]

- a single-member zip of --size-mb MB (weights-like float32 data) entered with
  GeneralArchiveMember against `unzip -q`;
- a gzip-compressed tar of --files small files in 100 folders against `tar -xzf`;
- the three key rewriters on a state dict of --keys keys against a plain dict
  comprehension doing the same, with the floor below both: building the new dictionary
  from new keys made beforehand.
The archives are made once and kept in $TMPDIR/quorvel-bench. Prints the best time of
--repeat runs of each and the ratio (ours / theirs for unpacking, theirs / ours for
rewriting: higher is better).
"""

import argparse
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

from quorvel.hub.checkpoint.archive import GeneralArchiveMember
from quorvel.hub.checkpoint.model_weights import ModelWeights

HERE = Path(tempfile.gettempdir()) / "quorvel-bench"


def best(fn, repeat, before=None):
    times = []
    for _ in range(repeat):
        if before:
            before()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def make_zip(size_mb):
    path = HERE / f"single-{size_mb}.zip"
    if path.exists():
        return path
    import numpy as np

    rng = np.random.default_rng(0)
    raw = HERE / "model.pt"
    with open(raw, "wb") as f:
        for _ in range(size_mb // 16):
            f.write(rng.standard_normal(4 << 20, dtype=np.float32).tobytes())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.write(raw, "model.pt")
    raw.unlink()
    return path


def make_tar(files):
    path = HERE / f"many-{files}.tar.gz"
    if path.exists():
        return path
    staged = HERE / "many"
    for i in range(files):
        folder = staged / f"d{i // 100:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:05d}.bin").write_bytes(os.urandom(100 + (i * 7919) % 8000))
    with tarfile.open(path, "w:gz") as t:
        t.add(staged, arcname="many")
    shutil.rmtree(staged)
    return path


def unpacking(name, archive, command, repeat):
    out = HERE / "out"

    def clear():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()

    theirs = best(lambda: subprocess.run(command(archive, out), check=True), repeat, clear)
    shutil.rmtree(out, ignore_errors=True)
    member = GeneralArchiveMember(archive)
    ours_times = []
    for _ in range(repeat):
        t = time.perf_counter()
        member.__enter__()
        ours_times.append(time.perf_counter() - t)
        member.__exit__(None, None, None)
    ours = min(ours_times)
    print(f"{name:34} ours {ours:7.3f} s   {command(archive, out)[0]} {theirs:7.3f} s   ratio {ours / theirs:5.2f}")


def rewriting(keys, repeat):
    state = {f"module.encoder.layers.{i // 16}.block{i % 16}.attention.weight": i for i in range(keys)}
    p = "module."
    cases = [
        ("to_remove_prefix", lambda: ModelWeights.to_remove_prefix(state, p),
         lambda: {(k[len(p):] if k.startswith(p) else k): v for k, v in state.items()}),
        ("to_add_prefix", lambda: ModelWeights.to_add_prefix(state, "net."),
         lambda: {"net." + k: v for k, v in state.items()}),
        ("to_replace_prefix", lambda: ModelWeights.to_replace_prefix(state, [("encoder", "enc")]),
         lambda: {k.replace("encoder", "enc"): v for k, v in state.items()}),
        ("postprocess remove+add", lambda: ModelWeights.postprocess_state_dict(state, remove_prefix="module",
                                                                               add_prefix="net"),
         lambda: {"net." + (k[len(p):] if k.startswith(p) else k): v for k, v in state.items()}),
    ]
    # The part no rewriter avoids: a new dictionary of 1,000,000 new keys (made beforehand).
    made = [k[len(p):] for k in state]
    values = list(state.values())
    floor = best(lambda: dict(zip(made, values)), repeat)
    print(f"{'floor: dict of the new keys':34} {floor:7.3f} s")
    for name, ours, theirs in cases:
        assert ours() == theirs()
        o, t = best(ours, repeat), best(theirs, repeat)
        print(f"{name + f' ({keys:,} keys)':34} ours {o:7.3f} s   comprehension {t:7.3f} s   speed-up {t / o:5.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    HERE.mkdir(exist_ok=True)
    unpacking(f"zip, one {args.size_mb} MB member", make_zip(args.size_mb),
              lambda a, o: ["unzip", "-q", "-o", str(a), "-d", str(o)], args.repeat)
    unpacking(f"tar.gz, {args.files:,} files", make_tar(args.files),
              lambda a, o: ["tar", "-xzf", str(a), "-C", str(o)], args.repeat)
    rewriting(args.keys, args.repeat)


if __name__ == "__main__":
    main()
