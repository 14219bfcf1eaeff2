"""Hostile archives: what this reader lists, extracts and refuses, against the standard
library's zip reader over the same bytes.

Every archive is built here byte by byte (or taken from the interpreter's own test
archives). For each one the listing, the whole extraction, the extraction of each entry
and the errors are compared with zipfile. Where this reader refuses on purpose what the
standard reader reads (or reads differently between versions), the case says so and the
refusal is checked instead.
"""

import io
import os
import struct
import subprocess
import sys
import sysconfig
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

from quorvel.hub.checkpoint.archive import GeneralArchiveMember

@dataclass
class Case:
    id: str
    raw: bytes  # the archive
    # What this reader gives where the standard reader reads on (or its versions differ):
    refused: tuple = None  # an error of every extraction, and of the listing unless `listed`
    listed: bool = False  # the listing is the standard reader's own (zip)


# --- zip building blocks --------------------------------------------------------------


@dataclass
class Entry:
    name: bytes
    stored: bytes = b""  # the bytes as they lie in the archive
    method: int = zipfile.ZIP_STORED
    flags: int = 0
    crc: int = None  # of the data (default: of `stored`)
    size: int = None  # of the data (default: the stored length)
    csize: int = None  # in the central directory, where it differs from the stored length
    local_name: bytes = None  # in the local header, where it differs
    local_flags: int = None
    offset: int = None  # of the local header named in the central directory, where it differs


def zip_of(*entries):
    """A zip written record by record, as told."""
    out, central = bytearray(), bytearray()
    for e in entries:
        crc = zlib.crc32(e.stored) if e.crc is None else e.crc
        size = len(e.stored) if e.size is None else e.size
        name = e.name if e.local_name is None else e.local_name
        flags = e.flags if e.local_flags is None else e.local_flags
        offset = len(out) if e.offset is None else e.offset
        out += struct.pack("<4s5H3I2H", b"PK\x03\x04", 20, flags, e.method, 0, 0x21, crc, len(e.stored), size,
                           len(name), 0) + name + e.stored
        csize = len(e.stored) if e.csize is None else e.csize
        central += struct.pack("<4s6H3I5H2I", b"PK\x01\x02", 20, 20, e.flags, e.method, 0, 0x21, crc, csize, size,
                               len(e.name), 0, 0, 0, 0, 0, offset) + e.name
    n = len(entries)
    return bytes(out + central + struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, n, n, len(central), len(out), 0))


def deflated(data, end=True):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FINISH if end else zlib.Z_SYNC_FLUSH)


def written(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def data_cut_out():
    """A zip whose file data was cut out, its central directory kept: offsets below zero."""
    raw = written([("x.bin", os.urandom(1000) + b"a" * 100000)])
    return raw[:60] + raw[raw.find(b"PK\x01\x02"):]


A = b"A" * 50
HELLO = b"hello world"


def shared_local_header(names):
    """Central records of the names, all pointing at the first one's local header."""
    data = bytes(100000)
    packed = deflated(data)
    return zip_of(Entry(names[0], packed, 8, crc=zlib.crc32(data), size=len(data)),
                  *[Entry(n, b"", 8, crc=zlib.crc32(data), size=len(data), csize=len(packed), offset=0)
                    for n in names[1:]])


def data_over_next():
    """Entry a's data said to run over entry b's local header and data (the CRC-32 fits)."""
    entries = [Entry(b"a", A), Entry(b"b", b"B" * 50)]
    raw = zip_of(*entries)
    span = raw[31:raw.find(b"PK\x01\x02")]
    entries[0] = Entry(b"a", A, crc=zlib.crc32(span), size=len(span), csize=len(span))
    return zip_of(*entries)


def zip_cases():
    hello = zlib.crc32(HELLO)
    overlapped = (zipfile.BadZipFile, "Overlapped entries: %r (possible zip bomb)")
    return [
        # Central-directory records pointing at one local header, or data running over another's.
        Case("records sharing a local header", shared_local_header([b"m0.bin", b"m1.bin", b"m2.bin"])),
        Case("records of one name sharing a local header", shared_local_header([b"m.bin"] * 3),
             refused=(overlapped[0], overlapped[1] % "m.bin"), listed=True),
        Case("data running over the next entry", data_over_next(), refused=(overlapped[0], overlapped[1] % "a"),
             listed=True),
        Case("data running into the central directory", zip_of(Entry(b"a", A, size=80, csize=80)),
             refused=(overlapped[0], overlapped[1] % "a"), listed=True),
        # Local headers checked as the zip reader checks them.
        Case("local name differs", zip_of(Entry(b"a.txt", b"A", local_name=b"b.txt"))),
        Case("local name in UTF-8", zip_of(Entry(b"\xc3\xa9", b"e", local_flags=0x800))),
        Case("local name not UTF-8", zip_of(Entry(b"\xff", b"e", local_flags=0x800))),
        Case("flag bit 5", zip_of(Entry(b"x", deflated(HELLO), 8, 0x20, hello, len(HELLO)))),
        Case("flag bit 6", zip_of(Entry(b"x", deflated(HELLO), 8, 0x40, hello, len(HELLO)))),
        Case("flag bit 6 on a directory", zip_of(Entry(b"d/", flags=0x40), Entry(b"d/x", b"x"))),
        Case("encrypted", zip_of(Entry(b"x", b"\0" * 12 + HELLO, flags=1))),
        Case("header offset below zero", data_cut_out(), refused=(zipfile.BadZipFile, "Bad offset for file header"),
             listed=True),
        Case("header offset past the end", zip_of(Entry(b"x", HELLO, offset=0xFFFFFFF0))),
        Case("header offset in the central directory", zip_of(Entry(b"x", HELLO, offset=30 + 1 + len(HELLO)))),
        # Directory entries are directories, whatever their method.
        *[Case(f"directory entry, method {m}", written([("d/", b""), ("d/x.txt", b"data")], m))
          for m in (zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)],
        Case("directory entry with data", zip_of(Entry(b"d/", deflated(HELLO), 8, crc=1, size=5),
                                                 Entry(b"d/x", b"x"))),
        # The data as the zip reader gives it: at most the size, checked by its CRC-32.
        Case("stored size below the stored bytes", zip_of(Entry(b"x", HELLO, crc=zlib.crc32(b"hel"), size=3))),
        Case("stored size past the stored bytes", zip_of(Entry(b"x", b"hel", size=30))),
        Case("deflated size below the data", zip_of(Entry(b"x", deflated(HELLO), 8, crc=zlib.crc32(b"hello"),
                                                                          size=5))),
        Case("deflate stream without its end", zip_of(Entry(b"x", deflated(HELLO, end=False), 8, 0, hello,
                                                            len(HELLO)))),
        Case("damaged deflate data", zip_of(Entry(b"x", b"\xff" * 20, 8, crc=0, size=100))),
        Case("bad CRC", zip_of(Entry(b"x", HELLO, crc=1))),
        Case("no entries", written([])),
        Case("cut short", written([("x", HELLO)])[:-10]),
    ]


# --- the two readers -----------------------------------------------------------------

DIR = "<directory>"
NOT_EXTRACTED = "<not extracted>"  # links, special and sparse files: refused here


@dataclass(frozen=True)
class Error:
    type: type
    message: str


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        if isinstance(e, ValueError) and "not extracted" in str(e):
            return NOT_EXTRACTED
        return Error(type(e), str(e))


def same(theirs, ours):
    if isinstance(theirs, Error) and isinstance(ours, Error):
        return (theirs.type, theirs.message) == (ours.type, ours.message)
    return theirs == ours


def tree_of(root):
    return {p.relative_to(root).as_posix(): DIR if p.is_dir() else p.read_bytes() for p in Path(root).rglob("*")}


def ours_listing(path):
    return GeneralArchiveMember(path).listarchive()


def ours_all(path):
    with GeneralArchiveMember(path) as root:
        return tree_of(root)


def ours_entry(path, name):
    with GeneralArchiveMember(path, name) as found:
        return DIR if found.is_dir() else found.read_bytes()


def zip_names(path):
    with zipfile.ZipFile(path) as z:
        return z.namelist()


def zip_entry(path, name, tmp):
    with zipfile.ZipFile(path) as z:
        found = Path(z.extract(name, tmp))
    return DIR if found.is_dir() else found.read_bytes()


def zip_all(path, tmp):
    with zipfile.ZipFile(path) as z:
        z.extractall(tmp)
    return tree_of(tmp)


def compare(path, case, theirs, tmp_path):
    """The listing, every entry and the whole extraction of `path` by both readers."""
    names_of, entry_of, all_of = theirs
    listing = outcome(lambda: names_of(path))
    ours = outcome(lambda: ours_listing(path))
    refusal = case.refused and Error(*case.refused)
    if case.refused and not case.listed:
        assert ours == refusal
    else:
        assert same(listing, ours), (listing, ours)
    names = sorted(set(listing) if isinstance(listing, list) else {"a"}) + ["missing.pt"]
    for name in names:
        mine = outcome(lambda: ours_entry(path, name))
        theirs = outcome(lambda: entry_of(path, name, tmp_path / "one"))
        assert same(theirs, mine) or mine == refusal, (name, theirs, mine)
    mine = outcome(lambda: ours_all(path))
    if case.refused:
        assert mine == refusal
    else:
        reference = outcome(lambda: all_of(path, tmp_path / "reference"))
        assert same(reference, mine), (reference, mine)


@pytest.mark.parametrize("case", zip_cases(), ids=lambda c: c.id)
def test_zip_against_zipfile(tmp_path, case):
    path = tmp_path / "hostile.zip"
    path.write_bytes(case.raw)
    compare(path, case, (zip_names, zip_entry, zip_all), tmp_path)


# --- the interpreter's own test archives ----------------------------------------------


def shipped(patterns):
    root = Path(sysconfig.get_paths()["stdlib"]) / "test"
    found = sorted({p for pattern in patterns for p in root.glob(pattern) if p.is_file()})
    return found or [pytest.param(None, marks=pytest.mark.skip(reason="no test archives with this interpreter"))]


@pytest.mark.parametrize("source", [p for p in shipped(["*.zip", "archivetestdata/*", "ziptestdata/*"])
                                    if not isinstance(p, Path) or zipfile.is_zipfile(p)],
                         ids=lambda p: p and p.name)
def test_shipped_zip_archives(tmp_path, source):
    path = tmp_path / "shipped.zip"
    path.write_bytes(source.read_bytes())
    compare(path, Case(source.name, b""), (zip_names, zip_entry, zip_all), tmp_path)
