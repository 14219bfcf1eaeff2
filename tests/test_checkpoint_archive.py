"""Archive members: kinds, extraction into temporary directories, listing, safety."""

import bz2
import io
import os
import re
import signal
import subprocess
import sys
import tarfile
import threading
import time
import zipfile
import shutil
from pathlib import Path

import pytest

from quorvel.hub.checkpoint.archive import GeneralArchiveMember

TREE = {"model.pt": b"weights" * 100, "x/model.pt": b"inner", "a/b.pt": b"\x00\x01" * 5000}


def make_zip(path, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return path


def tar_info(name, data=b"", kind=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.linkname = linkname
    info.mode = 0o644
    return info


def make_tar(path, entries, fmt=tarfile.PAX_FORMAT):
    """entries: name -> bytes, or name -> (type, linkname)."""
    with tarfile.open(path, "w:gz", format=fmt) as t:
        for name, data in entries.items():
            if isinstance(data, tuple):
                t.addfile(tar_info(name, kind=data[0], linkname=data[1]))
            elif name.endswith("/"):
                t.addfile(tar_info(name.rstrip("/"), kind=tarfile.DIRTYPE))
            else:
                t.addfile(tar_info(name, data), io.BytesIO(data))
    return path


@pytest.fixture(params=["zip", "tar.gz"])
def packed(request, tmp_path):
    path = tmp_path / f"ckpt.{request.param}"
    (make_zip if request.param == "zip" else make_tar)(path, TREE)
    return path


def read_tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in Path(root).rglob("*") if p.is_file()}


# --- kinds ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, opener", [
    ("Weights.ZIP", zipfile.ZipFile),
    ("weights.tar.bz2", bz2.BZ2File),
    ("m.pt.BZ2", bz2.BZ2File),
])
def test_kind_by_last_suffix(name, opener):
    member = GeneralArchiveMember(name)
    assert member.ArchiveFile is opener
    assert (member.archive_path, member.rel_path, member.temp_dir, member.archive_file) == (Path(name), "all", None, None)


@pytest.mark.parametrize("name", ["weights.TAR.GZ", "w.best.tar.gz"])
def test_gzip_tar_kind_has_an_opener_of_its_own(name, tmp_path):
    member = GeneralArchiveMember(name)
    assert member.ArchiveFile.__name__ == "ArchiveFile"
    assert member.ArchiveFile is not GeneralArchiveMember(name).ArchiveFile
    path = make_tar(tmp_path / "t.tar.gz", {"a": b"1"})
    with member.ArchiveFile(str(path)) as handle:
        assert isinstance(handle, tarfile.TarFile) and handle.getnames() == ["a"]


@pytest.mark.parametrize("name", ["weights.tgz", "weights.tar", "weights.gz", "weights", ".bz2"])
def test_other_names_are_refused(name):
    with pytest.raises(NotImplementedError, match=f"^archive_path={re.escape(name)}$"):
        GeneralArchiveMember(name)


@pytest.mark.parametrize("name, expected", [
    ("a.zip", True), ("A.Zip", True), ("w.tar.bz2", True), ("w.best.tar.gz", True), ("W.TAR.GZ", True),
    ("w.tgz", False), ("w.tar", False), ("w.pt", False), ("dir/", False), (Path("x.zip"), True),
])
def test_is_archive_by_name(name, expected):
    assert GeneralArchiveMember.is_archive(name) is expected


def test_directory_named_like_an_archive_is_a_directory(tmp_path):
    folder = tmp_path / "run.zip"
    (folder / "a").mkdir(parents=True)
    (folder / "a" / "b.pt").write_bytes(b"x")
    member = GeneralArchiveMember(folder)
    assert member.ArchiveFile is Path and GeneralArchiveMember.is_archive(folder)
    assert sorted(member.listarchive()) == ["a", "a/b.pt"]
    with member as path:
        assert path == folder and member.archive_file == folder
    with member / "a/b.pt" as path:
        assert path == folder / "a/b.pt"
    assert member.temp_dir is None and folder.exists()


# --- extraction ----------------------------------------------------------------------


def test_whole_archive_into_a_temporary_directory(packed, scratch):
    member = GeneralArchiveMember(packed)
    with member.temporary_extract() as root:
        assert root.parent == scratch and read_tree(root) == TREE
        assert member.temp_dir is not None and member.archive_file is not None
    assert not root.exists() and member.temp_dir is None and member.archive_file is None
    assert list(scratch.iterdir()) == []


def test_one_entry(packed, scratch):
    with GeneralArchiveMember(packed, "a/b.pt") as path:
        assert path.parent.parent.parent == scratch and path.relative_to(path.parent.parent) == Path("a/b.pt")
        assert path.read_bytes() == TREE["a/b.pt"]
        assert read_tree(path.parent.parent) == {"a/b.pt": TREE["a/b.pt"]}


def test_missing_entry_prints_the_listing(packed, scratch, capsys):
    member = GeneralArchiveMember(packed, "nope.pt")
    with pytest.raises(KeyError):
        member.__enter__()
    assert capsys.readouterr().out == repr(member.listarchive()) + "\n"
    member.__exit__(None, None, None)
    assert list(scratch.iterdir()) == []


def test_an_error_in_the_block_still_cleans_up(packed, scratch):
    member = GeneralArchiveMember(packed)
    with pytest.raises(ZeroDivisionError):
        with member as root:
            handle = member.archive_file
            1 / 0
    assert not root.exists() and member.temp_dir is None
    if isinstance(handle, zipfile.ZipFile):
        assert handle.fp is None
    else:
        assert handle.closed


def test_member_can_be_entered_again(packed):
    member = GeneralArchiveMember(packed, "model.pt")
    with member as first:
        pass
    with member as second:
        assert second.read_bytes() == TREE["model.pt"] and second != first


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_zip_methods(tmp_path, method):
    path = make_zip(tmp_path / "m.zip", TREE, method)
    with GeneralArchiveMember(path) as root:
        assert read_tree(root) == TREE


def test_large_zip_entry_crosses_buffers(tmp_path):
    data = os.urandom(3 << 20) + bytes(4 << 20)
    path = make_zip(tmp_path / "big.zip", {"w.bin": data})
    with GeneralArchiveMember(path, "w.bin") as p:
        assert p.read_bytes() == data


def test_bzip2_is_decompressed_beside_nothing(tmp_path, scratch):
    source = tmp_path / "ckpt"
    source.mkdir()
    data = os.urandom(1 << 16) * 40
    (source / "model.pt.bz2").write_bytes(bz2.compress(data))
    member = GeneralArchiveMember(source / "model.pt.bz2")
    assert member.listarchive() == ["model.pt"]
    with member as root:
        assert [p.name for p in root.iterdir()] == ["model.pt"] and (root / "model.pt").read_bytes() == data
    with GeneralArchiveMember(source / "model.pt.bz2", "anything") as path:
        assert path.name == "model.pt" and path.read_bytes() == data
    assert [p.name for p in source.iterdir()] == ["model.pt.bz2"]


def test_tar_bz2_is_not_unpacked_further(tmp_path):
    inner = make_tar(tmp_path / "w.tar", {})
    (tmp_path / "weights.tar.bz2").write_bytes(bz2.compress(inner.read_bytes()))
    with GeneralArchiveMember(tmp_path / "weights.tar.bz2") as root:
        assert [p.name for p in root.iterdir()] == ["weights.tar"]


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT])
def test_tar_formats_names_and_links(tmp_path, fmt):
    long_dir = "d" * 80 + "/" + "e" * 60
    entries = {
        "./top.pt": b"top",
        f"{long_dir}/": None,
        f"{long_dir}/w.pt": b"deep",
        "x/": None,
        "x/exe.sh": b"#!/bin/sh\n",
        "hard.pt": (tarfile.LNKTYPE, "./top.pt"),
    }
    if fmt != tarfile.USTAR_FORMAT:
        entries["n" * 120 + ".pt"] = b"long name"
        entries["ünï.pt"] = b"text"
    entries = {k: (b"" if v is None else v) for k, v in entries.items()}
    path = make_tar(tmp_path / "f.tar.gz", entries, fmt)
    member = GeneralArchiveMember(path)
    assert member.listarchive() == tarfile.open(path).getnames()
    with member as root:
        tree = read_tree(root)
        assert tree["top.pt"] == b"top" and tree["hard.pt"] == b"top"
        assert tree[f"{long_dir}/w.pt"] == b"deep"
        if fmt != tarfile.USTAR_FORMAT:
            assert tree["n" * 120 + ".pt"] == b"long name" and tree["ünï.pt"] == b"text"
    with GeneralArchiveMember(path, "hard.pt") as p:
        assert p.read_bytes() == b"top"


def test_later_entry_of_a_name_wins(tmp_path):
    path = tmp_path / "dup.tar.gz"
    with tarfile.open(path, "w:gz") as t:
        for data in (b"old", b"new"):
            t.addfile(tar_info("w.pt", data), io.BytesIO(data))
    with GeneralArchiveMember(path) as root:
        assert (root / "w.pt").read_bytes() == b"new"
    with GeneralArchiveMember(path, "w.pt") as p:
        assert p.read_bytes() == b"new"


# --- damaged archives ----------------------------------------------------------------


def test_damaged_zip_data_is_refused(tmp_path):
    path = make_zip(tmp_path / "c.zip", {"w.pt": b"A" * 10000}, zipfile.ZIP_STORED)
    raw = bytearray(path.read_bytes())
    raw[raw.index(b"AAAA") + 50] ^= 0xFF
    path.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile, match="CRC"):
        with GeneralArchiveMember(path):
            pass


@pytest.mark.parametrize("cut", [0.5, 0.95])
def test_truncated_tar_is_refused(tmp_path, cut):
    path = make_tar(tmp_path / "t.tar.gz", {"w.pt": os.urandom(200000)})
    raw = path.read_bytes()
    path.write_bytes(raw[: int(len(raw) * cut)])
    with pytest.raises(tarfile.ReadError):
        with GeneralArchiveMember(path):
            pass


def test_not_a_gzip_file(tmp_path):
    (tmp_path / "n.tar.gz").write_bytes(b"plain text, not gzip")
    with pytest.raises(tarfile.ReadError):
        GeneralArchiveMember(tmp_path / "n.tar.gz").__enter__()


# --- listing and patterns ------------------------------------------------------------


def test_listing_orders(tmp_path):
    z = make_zip(tmp_path / "l.zip", {"b/": b"", "b/x.pt": b"1", "a.pt": b"2"})
    assert GeneralArchiveMember(z).listarchive() == ["b/", "b/x.pt", "a.pt"]
    t = make_tar(tmp_path / "l.tar.gz", {"b/": b"", "b/x.pt": b"1", "a.pt": b"2"})
    assert GeneralArchiveMember(t).listarchive() == ["b", "b/x.pt", "a.pt"]


def test_glob_and_rglob(tmp_path):
    member = GeneralArchiveMember(make_zip(tmp_path / "g.zip", {"model.pt": b"", "x/model.pt": b""}))
    assert list(member.glob("mod")) == ["model.pt"]
    assert list(member.rglob("mod")) == ["model.pt", "x/model.pt"]
    assert list(member.rglob("pt")) == []
    found = member.glob(".*")
    assert list(found) == ["model.pt", "x/model.pt"] and list(found) == []


def test_bad_pattern_fails_before_the_listing(tmp_path):
    with pytest.raises(re.error):
        GeneralArchiveMember(tmp_path / "missing.zip").glob("(")


def test_division_builds_sub_paths():
    member = GeneralArchiveMember("w.zip") / "a" / "b"
    assert isinstance(member, GeneralArchiveMember) and member.rel_path == os.path.join("a", "b")
    assert (GeneralArchiveMember("w.zip", "a") / "/abs").rel_path == "/abs"


# --- safety --------------------------------------------------------------------------


def hostile_zip(path, names):
    with zipfile.ZipFile(path, "w") as z:
        for name in names:
            info = zipfile.ZipInfo("x")
            info.filename = name  # ZipInfo would clean the name; a hostile archive does not
            z.writestr(info, b"evil")
    return path


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("name", ["../escaped.pt", "a/../../escaped.pt", "a/../b/../../escaped.pt"])
def test_parent_steps_are_refused(tmp_path, scratch, kind, name):
    path = tmp_path / f"h.{kind}"
    hostile_zip(path, [name]) if kind == "zip" else make_tar(path, {name: b"evil"})
    with pytest.raises(ValueError, match="outside the extraction directory"):
        with GeneralArchiveMember(path):
            pass
    assert not (tmp_path / "escaped.pt").exists() and not (scratch / "escaped.pt").exists()


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
def test_absolute_names_are_written_inside(tmp_path, scratch, kind):
    target = tmp_path / "outside.pt"
    path = tmp_path / f"a.{kind}"
    hostile_zip(path, [str(target)]) if kind == "zip" else make_tar(path, {str(target): b"evil"})
    with GeneralArchiveMember(path) as root:
        assert read_tree(root) == {str(target).lstrip("/"): b"evil"}
    with GeneralArchiveMember(path, str(target)) as p:
        assert scratch in p.parents and p.read_bytes() == b"evil"
    assert not target.exists()


@pytest.mark.parametrize("entries", [
    {"link": (tarfile.SYMTYPE, "/etc")},
    {"link": (tarfile.SYMTYPE, "."), "link/x.pt": b"evil"},
    {"fifo": (tarfile.FIFOTYPE, "")},
])
def test_links_and_special_files_are_refused(tmp_path, scratch, entries):
    path = make_tar(tmp_path / "l.tar.gz", entries)
    with pytest.raises(ValueError, match="not extracted"):
        with GeneralArchiveMember(path):
            pass
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("target", ["/etc/passwd", "../outside.pt", "missing.pt"])
def test_hard_links_reach_only_files_of_the_extraction(tmp_path, scratch, target):
    (tmp_path / "outside.pt").write_bytes(b"secret")
    path = make_tar(tmp_path / "h.tar.gz", {"ok.pt": b"1", "hard.pt": (tarfile.LNKTYPE, target)})
    with pytest.raises((ValueError, OSError)):
        with GeneralArchiveMember(path):
            pass
    assert (tmp_path / "outside.pt").read_bytes() == b"secret"


def test_zip_symlink_entry_is_a_plain_file(tmp_path):
    path = tmp_path / "s.zip"
    with zipfile.ZipFile(path, "w") as z:
        info = zipfile.ZipInfo("link")
        info.external_attr = 0o120777 << 16
        z.writestr(info, "/etc/passwd")
    with GeneralArchiveMember(path) as root:
        assert not (root / "link").is_symlink() and (root / "link").read_text() == "/etc/passwd"


def test_names_that_are_no_utf8_reach_the_messages(tmp_path):
    # A lone surrogate, as os.fsdecode gives for bytes that are not UTF-8, once ended the
    # interpreter in an error message: in a child, so that this test can report it.
    path = make_tar(tmp_path / "names.tar.gz", {"a": b"A"})
    code = (
        "import sys, tarfile\n"
        "from quorvel.hub.checkpoint.archive import GeneralArchiveMember as M\n"
        "def show(make):\n"
        "    try:\n"
        "        make()\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, ascii(str(e)))\n"
        "show(lambda: M('no-such-dir/\\udcff.rar'))\n"
        "member = M('\\udcff.zip')\n"
        "member.ArchiveFile = dict\n"
        "show(member.listarchive)\n"
        "show(lambda: M(sys.argv[1], '\\udcff.pt').__enter__())\n"
        "show(lambda: tarfile.open(sys.argv[1]).getmember('\\udcff.pt'))\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "NotImplementedError 'archive_path=no-such-dir/\\udcff.rar'"
    assert lines[1] == "NotImplementedError 'archive_path=\\udcff.zip'"
    assert lines[3].startswith("KeyError") and lines[3] == lines[4]  # the tar reader's message (after the listing)


# --- interruption --------------------------------------------------------------------


class Zeros(io.RawIOBase):
    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


def zeros_archive(path, size):
    if path.suffix == ".zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z, z.open("w.pt", "w") as f:
            shutil.copyfileobj(Zeros(size), f, 1 << 20)
    else:
        with tarfile.open(path, "w:gz", compresslevel=1) as t:
            info = tarfile.TarInfo("w.pt")
            info.size = size
            t.addfile(info, io.BufferedReader(Zeros(size), 1 << 20))
    return path


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
@pytest.mark.parametrize("rel", ["all", "w.pt"])
def test_ctrl_c_stops_a_long_extraction(tmp_path, scratch, capsys, kind, rel):
    size = 512 << 20
    member = GeneralArchiveMember(zeros_archive(tmp_path / f"big.{kind}", size), rel)
    written = []

    def extracted():
        return Path(member.temp_dir.name) / "w.pt" if member.temp_dir is not None else None

    def on_ctrl_c(signum, frame):
        written.append(extracted().stat().st_size)
        raise KeyboardInterrupt

    def press_ctrl_c():
        while extracted() is None or not extracted().exists():
            time.sleep(0.002)
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    try:
        threading.Thread(target=press_ctrl_c, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            member.__enter__()
    finally:
        signal.signal(signal.SIGINT, previous)
    # The handler ran while the entry was being written, not once the whole of it was.
    assert len(written) == 1 and written[0] < size
    assert capsys.readouterr().out == ""
    del member
    assert list(scratch.iterdir()) == []
