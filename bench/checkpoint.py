"""Checkpoint unpacking and key rewriting against what a user would write instead.

    python bench/checkpoint.py [--size-mb 1024] [--files 10000] [--keys 1000000] [--rounds 7] [--quick]

Unpacking (GeneralArchiveMember entered: a new temporary directory filled with the
archive) of
- a zip of one --size-mb MB member (weights-like float32 data, deflated at level 1),
  against zipfile's extractall and `unzip -q`;
- a gzip-compressed tar of --files small files in folders of 100, and one of a single
  --size-mb MB member, against tarfile's extractall(filter="data") and `tar -xzf`.
Every route's tree of files is checked equal to ours first; files are removed and the
file system synced between calls, untimed. The floors are measured in the same run: inflating the data with
its CRC-32 check (zlib, in memory, nothing written), and writing the same files from
memory into the page cache.

Key rewriting: the three rewriters on a state dict of --keys keys against the dict
comprehensions a user writes for the same (str.removeprefix, concatenation,
str.replace), and PyTorch's consume_prefix_in_state_dict_if_present (in place, on a copy
made untimed) where PyTorch is installed.

The archives are made in $TMPDIR/quorvel-bench and removed at the end (kept with --keep).
"""

import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile
import zlib
from pathlib import Path

from _rounds import Table, arguments, baseline, clear, compare, floor, ours, parse, tree

from quorvel.hub.checkpoint.archive import GeneralArchiveMember
from quorvel.hub.checkpoint.model_weights import ModelWeights

HERE = Path(tempfile.gettempdir()) / "quorvel-bench"
OUT = HERE / "out"
PIECE = 1 << 20


def make_weights(size_mb):
    import numpy as np

    raw = HERE / "model.pt"
    rng = np.random.default_rng(0)
    with open(raw, "wb") as f:
        for _ in range(max(1, size_mb // 16)):
            f.write(rng.standard_normal(4 << 20, dtype=np.float32).tobytes())
    return raw


def make_single(size_mb):
    """A zip and a tar.gz of one member of float32 data, both deflated at level 1."""
    zip_path, tar_path = HERE / f"single-{size_mb}.zip", HERE / f"single-{size_mb}.tar.gz"
    if not zip_path.exists() or not tar_path.exists():
        raw = make_weights(size_mb)
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.write(raw, "model.pt")
        with tarfile.open(tar_path, "w:gz", compresslevel=1) as t:
            t.add(raw, arcname="model.pt")
        raw.unlink()
    return zip_path, tar_path


def make_many(files):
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


# -- the routes ---------------------------------------------------------------------------


def ours_route(archive):
    def run():
        member = GeneralArchiveMember(archive)
        return member, member.__enter__()

    def after(out):
        out[0].__exit__(None, None, None)
        os.sync()

    return ours("GeneralArchiveMember", run, view=lambda out: tree(out[1]), after=after)


def out_route(make, name, run):
    """A route unpacking into OUT: its tree is compared, then synced and removed."""
    return make(name, lambda: run() or OUT, view=tree, after=lambda _: clear(OUT))


def zip_member_data(archive):
    """The offset and size of the first member's deflated data, and its CRC-32."""
    with zipfile.ZipFile(archive) as z:
        info = z.infolist()[0]
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    name_len, extra_len = int.from_bytes(header[26:28], "little"), int.from_bytes(header[28:30], "little")
    return info.header_offset + 30 + name_len + extra_len, info.compress_size, info.CRC


def inflate(archive, offset, size, wbits):
    """Inflate size bytes from offset with the CRC-32 of what comes out; nothing is written."""
    d = zlib.decompressobj(wbits)
    crc = 0
    with open(archive, "rb", buffering=0) as f:
        f.seek(offset)
        left = size
        while left > 0:
            chunk = f.read(min(PIECE, left))
            if not chunk:
                break
            left -= len(chunk)
            crc = zlib.crc32(d.decompress(chunk), crc)
        crc = zlib.crc32(d.flush(), crc)
    return crc


def files_in(root):
    """The folders below root, and every file with its bytes: for the write floor."""
    folders, files = [], []
    for folder, _, names in os.walk(root):
        folders.append(os.path.relpath(folder, root))
        for name in sorted(names):
            full = os.path.join(folder, name)
            files.append((os.path.relpath(full, root), Path(full).read_bytes()))
    return folders, files


def write_files(found):
    """The same folders and files made from memory: os.mkdir, os.open, os.write, os.close."""
    folders, files = found
    out = str(OUT)
    for rel in folders:
        os.mkdir(os.path.join(out, rel) if rel != "." else out)
    for rel, data in files:
        fd = os.open(os.path.join(out, rel), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            view, done = memoryview(data), 0
            while done < len(view):
                done += os.write(fd, view[done:done + PIECE])
        finally:
            os.close(fd)
    return OUT


def unpacking(table, label, archive, kind, rounds):
    with GeneralArchiveMember(archive) as root:
        files = files_in(root)
    routes = [ours_route(archive)]
    if kind == "zip":
        def extract():
            with zipfile.ZipFile(archive) as z:
                z.extractall(OUT)

        routes += [out_route(baseline, "zipfile extractall", extract),
                   out_route(baseline, "unzip -q", lambda: subprocess.run(
                       ["unzip", "-q", "-o", str(archive), "-d", str(OUT)], check=True) and None)]
        offset, size, crc = zip_member_data(archive)
        wbits = -15
    else:
        def extract():
            with tarfile.open(archive, "r:gz") as t:
                t.extractall(OUT, filter="data")

        def tar():
            OUT.mkdir()
            subprocess.run(["tar", "-xzf", str(archive), "-C", str(OUT)], check=True)

        routes += [out_route(baseline, 'tarfile extractall(filter="data")', extract),
                   out_route(baseline, "tar -xzf", tar)]
        offset, size, crc = 0, archive.stat().st_size, None
        wbits = 31
    found = inflate(archive, offset, size, wbits)
    assert crc is None or found == crc
    routes += [floor("inflate + CRC-32", lambda: inflate(archive, offset, size, wbits)),
               floor("write the same files", lambda: write_files(files), after=lambda _: clear(OUT))]
    compare(label, routes, rounds, table=table)


def rewriting(table, keys, rounds):
    state = {f"module.encoder.layers.{i // 16}.block{i % 16}.attention.weight": i for i in range(keys)}
    p = "module."
    try:
        from torch.nn.modules.utils import consume_prefix_in_state_dict_if_present
    except ImportError:
        consume_prefix_in_state_dict_if_present = None
    n = f"{keys:,} keys"
    remove = [ours("ModelWeights.to_remove_prefix", lambda: ModelWeights.to_remove_prefix(state, p)),
              baseline("{k.removeprefix(p): v ...}", lambda: {k.removeprefix(p): v for k, v in state.items()}),
              baseline("{k[len(p):] if k.startswith(p) else k: v ...}",
                       lambda: {(k[len(p):] if k.startswith(p) else k): v for k, v in state.items()})]
    if consume_prefix_in_state_dict_if_present:
        copies = []

        def consume():
            consume_prefix_in_state_dict_if_present(copies[-1], p)
            return copies.pop()

        remove.append(baseline("torch consume_prefix_in_state_dict_if_present (in place)", consume,
                               before=lambda: copies.append(dict(state))))
    compare(f"to_remove_prefix, {n}", remove, rounds, table=table)
    compare(f"to_add_prefix, {n}", [
        ours("ModelWeights.to_add_prefix", lambda: ModelWeights.to_add_prefix(state, "net.")),
        baseline('{"net." + k: v ...}', lambda: {"net." + k: v for k, v in state.items()}),
    ], rounds, table=table)
    compare(f"to_replace_prefix, {n}", [
        ours("ModelWeights.to_replace_prefix", lambda: ModelWeights.to_replace_prefix(state, [("encoder", "enc")])),
        baseline('{k.replace("encoder", "enc"): v ...}', lambda: {k.replace("encoder", "enc"): v for k, v in state.items()}),
    ], rounds, table=table)
    compare(f"postprocess_state_dict remove + add, {n}", [
        ours("ModelWeights.postprocess_state_dict", lambda: ModelWeights.postprocess_state_dict(
            state, remove_prefix="module", add_prefix="net")),
        baseline('{"net." + k.removeprefix(p): v ...}', lambda: {"net." + k.removeprefix(p): v for k, v in state.items()}),
    ], rounds, table=table)


def main():
    parser = arguments(__doc__, rounds=7)
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--keep", action="store_true", help="keep the archives for the next run")
    args = parse(parser, quick=dict(size_mb=32, files=1000, keys=100_000, rounds=3))
    HERE.mkdir(exist_ok=True)
    tempfile.tempdir = str(HERE)  # ours unpacks on the same file system as the others
    clear(OUT)
    made = []
    try:
        table = Table("unpacking: ours = GeneralArchiveMember.__enter__ (ratio < 1: ours faster)")
        zip_path, tar_path = make_single(args.size_mb)
        many = make_many(args.files)
        made += [zip_path, tar_path, many]
        unpacking(table, f"zip, one {args.size_mb} MB member", zip_path, "zip", args.rounds)
        unpacking(table, f"tar.gz, one {args.size_mb} MB member", tar_path, "tar", args.rounds)
        unpacking(table, f"tar.gz, {args.files:,} files", many, "tar", args.rounds)
        print()
        rewriting(Table("key rewriting (ratio < 1: ours faster)"), args.keys, args.rounds)
    finally:
        clear(OUT)
        if not args.keep:
            for path in made:
                path.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
