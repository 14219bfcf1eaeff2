"""Hostile archives: what this reader lists, extracts and refuses, against the standard
library's tar and zip readers over the same bytes.

Every archive is built here byte by byte (or taken from the interpreter's own test
archives). For each one the listing, the whole extraction, the extraction of each entry
and the errors are compared with tarfile / zipfile. Where this reader refuses on purpose
what the standard reader reads (or reads differently between versions), the case says so
and the refusal is checked instead.
"""

import gzip
import io
import os
import struct
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

from quorvel.hub.checkpoint.archive import GeneralArchiveMember

# --- tar building blocks --------------------------------------------------------------


def header(name, kind=tarfile.REGTYPE, size=0, linkname="", fmt=tarfile.USTAR_FORMAT):
    info = tarfile.TarInfo(name)
    info.type, info.size, info.linkname, info.mode = kind, size, linkname, 0o644
    return bytearray(info.tobuf(format=fmt))


def rechecksum(h):
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h[:512])
    return h


def patched(h, offset, value):
    """A header with `value` written at `offset` and its checksum made right again."""
    h[offset:offset + len(value)] = value
    return rechecksum(h)


def blocks(data):
    return bytes(data) + b"\0" * (-len(data) % 512)


def member(name, data=b"", kind=tarfile.REGTYPE, linkname=""):
    return bytes(header(name, kind, len(data), linkname)) + blocks(data)


def record(key, value):
    """One extended-header record, its length counting itself."""
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d%s" % (length, body)


def extended(records, kind=tarfile.XHDTYPE):
    data = records if isinstance(records, bytes) else b"".join(record(k, v) for k, v in records)
    return bytes(header("././@PaxHeader", kind, len(data))) + blocks(data)


def long_name(name, kind=tarfile.GNUTYPE_LONGNAME):
    data = name + b"\0"
    return bytes(header("././@LongLink", kind, len(data))) + blocks(data)


def sized(kind, size, name="d"):
    """A member of `kind` whose size field says `size` (the tar reader reads no data for it)."""
    return bytes(header(name, kind, size))


END = b"\0" * 1024
HIDDEN = member("payload.bin", b"not a model")  # a header and data, hidden in another member's data


def smuggled(before):
    return before + member("notes.txt", HIDDEN) + END


def base256_size(name, data, value):
    h = header(name, size=len(data))
    return bytes(patched(h, 124, b"\x80" + value.to_bytes(11, "big"))) + blocks(data)


def octal_size(name, data, text):
    h = header(name, size=len(data))
    return bytes(patched(h, 124, text.ljust(12, b"\0"))) + blocks(data)


def old_gnu_sparse(name, data):
    h = header(name, tarfile.GNUTYPE_SPARSE, len(data), fmt=tarfile.GNU_FORMAT)
    h[386:398] = b"%011o\0" % 0  # one map entry: the data at 0
    h[398:410] = b"%011o\0" % len(data)
    h[483:495] = b"%011o\0" % len(data)
    return bytes(rechecksum(h)) + blocks(data)


def sparse_1_0(name, data):
    stored = blocks(b"1\n0\n%d\n" % len(data)) + data
    return (extended([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"), (b"GNU.sparse.name", name),
                      (b"GNU.sparse.realsize", b"%d" % len(data))])
            + bytes(header("GNUSparseFile.0/x", size=len(stored))) + blocks(stored))


def chain(n):
    """n GNU long-name headers before one member."""
    return b"".join(long_name(b"name%d" % i) for i in range(n)) + member("short", b"x") + END


def gz(raw):
    return gzip.compress(raw, mtime=0)


def split_gz(raw, between=b"", after=b"", damage=None):
    """raw as two gzip members (the first ending inside a member's data), with `between`
    and `after` them; `damage`: the byte of the first member's trailer to flip."""
    first = bytearray(gz(raw[:1000]))
    if damage is not None:
        first[damage] ^= 0xFF
    return bytes(first) + between + gz(raw[1000:]) + after


def flipped(raw):
    raw = bytearray(raw)
    raw[len(raw) // 2] ^= 0xFF
    return bytes(raw)


def bad_checksum(h):
    return bytes(h).replace(b"\0\0\0\0\0\0\0\0", b"\0\0\0\0\0\0\0\x01", 1)


@dataclass
class Case:
    id: str
    raw: bytes  # the archive (a tar is gzip-compressed in the test unless `packed`)
    packed: bool = False
    # What this reader gives where the standard reader reads on (or its versions differ):
    refused: tuple = None  # an error of every extraction, and of the listing unless `listed`
    listed: bool = False  # the listing is the standard reader's own (zip)
    refused_all: str = None  # a refusal of the whole extraction only, with these words


def tar_cases():
    random = os.urandom(4000)
    return [
        # Sizes past any stream: checked before they are added.
        Case("base-256 size past 2**64", base256_size("a", b"AAAAA", (1 << 64) + 5) + member("b", b"BBB") + END),
        Case("base-256 size of 2**63 - 1", base256_size("a", b"AAAAA", (1 << 63) - 1) + member("b", b"BBB") + END),
        Case("base-256 size within the data", base256_size("a", b"AAAAA", 5) + member("b", b"BBB") + END),
        Case("base-256 size past the data", base256_size("a", b"AAAAA", 1 << 40) + END),
        Case("size past the data", bytes(header("a", size=5000)) + blocks(b"A" * 600)),
        Case("data cut in its last block", bytes(header("a", size=600)) + b"A" * 600),
        Case("extended size past 2**64", extended([(b"size", b"%d" % ((1 << 64) + 5))]) + member("a", b"AAAAA")
             + member("b", b"BBB") + END),
        Case("extended size of 5000 digits", extended([(b"size", b"0" * 4997 + b"512")]) + member("a", b"A" * 512)
             + member("b", b"B") + END),
        Case("extended size not a number", extended([(b"size", b"twelve")]) + member("a") + member("b", b"B") + END),
        Case("extended size with blanks and an underscore", extended([(b"size", b" 1_0 ")]) + member("a", b"A" * 10)
             + member("b", b"B") + END),
        Case("octal size with a sign and a prefix", octal_size("a", b"AAAAA", b"+0o5") + member("b", b"B") + END),
        Case("octal size with an underscore", octal_size("a", b"A" * 9, b"1_1") + member("b", b"B") + END),
        Case("octal size not a number, after a member", member("a", b"A") + octal_size("b", b"B", b"9") + END),
        Case("negative size of less than a block", octal_size("a", b"", b"-7") + member("b", b"B") + END),
        # The size field of a member without data is no length: nothing hides behind it.
        Case("directory with a size", smuggled(sized(tarfile.DIRTYPE, 512))),
        Case("hard link with a size", member("t", b"T") + smuggled(bytes(header("l", tarfile.LNKTYPE, 512, "t")))),
        Case("symbolic link with a size", smuggled(bytes(header("s", tarfile.SYMTYPE, 512, "t")))),
        Case("device with a size", smuggled(sized(tarfile.CHRTYPE, 512))),
        Case("fifo with a size", smuggled(sized(tarfile.FIFOTYPE, 1024))),
        Case("type unknown to the reader, with data", member("v", HIDDEN, b"V") + member("b", b"B") + END),
        Case("contiguous file", member("c", b"contiguous", tarfile.CONTTYPE) + END),
        # Sparse members are refused where they are extracted, not where another one is.
        Case("old GNU sparse member", member("before", b"1") + old_gnu_sparse("sp", b"hello")
             + member("after", b"2") + END),
        Case("sparse map 0.1", extended([(b"GNU.sparse.map", b"0,5"), (b"GNU.sparse.size", b"5")])
             + member("sp", b"hello") + member("after", b"2") + END),
        Case("sparse map 0.0", extended([(b"GNU.sparse.size", b"5"), (b"GNU.sparse.offset", b"0"),
                                         (b"GNU.sparse.numbytes", b"5")]) + member("sp", b"hello")
             + member("after", b"2") + END),
        Case("sparse map 1.0", sparse_1_0(b"real", b"hello") + member("after", b"2") + END),
        Case("sparse name alone", extended([(b"GNU.sparse.name", b"named")]) + member("x", b"X") + END),
        # Hard links, as the tar reader follows them.
        Case("hard link chain", member("a", b"AAA") + member("b", kind=tarfile.LNKTYPE, linkname="a")
             + member("c", kind=tarfile.LNKTYPE, linkname="b") + END),
        Case("hard link to another spelling", member("./d/a", b"A")
             + member("l", kind=tarfile.LNKTYPE, linkname="d//x/../a") + END),
        Case("hard link to the earlier of two", member("a", b"old") + member("l", kind=tarfile.LNKTYPE, linkname="a")
             + member("a", b"new") + END),
        Case("hard link to its own name", member("a", b"A") + member("a", kind=tarfile.LNKTYPE, linkname="a") + END),
        Case("hard link to a later member", member("l", kind=tarfile.LNKTYPE, linkname="a") + member("a", b"A") + END),
        Case("hard link to a directory", member("d", kind=tarfile.DIRTYPE)
             + member("l", kind=tarfile.LNKTYPE, linkname="d") + END),
        Case("hard link to a file another spelling replaced", member("a", b"first") + member("/a", b"second")
             + member("l", kind=tarfile.LNKTYPE, linkname="a") + END, refused_all="replaced"),
        # Names.
        Case("regular file named a/", member("a/") + member("b/x", b"x") + END),
        Case("old-style directory a/", member("a/", kind=tarfile.AREGTYPE) + member("a/x", b"x") + END),
        Case("global path, then a GNU long name", extended([(b"path", b"global.txt")], tarfile.XGLTYPE)
             + long_name(b"the/long/" + b"x" * 120) + member("short", b"abc") + END),
        Case("GNU long name, then an extended path", long_name(b"gnu.txt") + extended([(b"path", b"pax.txt")])
             + member("short", b"abc") + END),
        Case("extended path, then a GNU long name", extended([(b"path", b"pax.txt")]) + long_name(b"gnu.txt")
             + member("short", b"abc") + END),
        Case("GNU long link, then an extended linkpath", member("t1", b"1") + member("t2", b"2")
             + long_name(b"t1", tarfile.GNUTYPE_LONGLINK) + extended([(b"linkpath", b"t2")])
             + member("l", kind=tarfile.LNKTYPE, linkname="zz") + END),
        Case("GNU long name holding a null", long_name(b"cut\0rest") + member("short", b"abc") + END),
        Case("GNU long name of a directory", long_name(b"dir//") + member("d", kind=tarfile.DIRTYPE) + END),
        Case("extended path of a file, with slashes", extended([(b"path", b"f//")]) + member("s", b"abc") + END),
        Case("prefix field of a GNU header", bytes(patched(header("n", size=1, fmt=tarfile.GNU_FORMAT), 345, b"pre"))
             + blocks(b"1") + END),
        Case("global size", extended([(b"size", b"3")], tarfile.XGLTYPE) + member("a", b"AAAAA")
             + member("b", b"BBBBB") + END),
        Case("global size, then a member's own records", extended([(b"size", b"3")], tarfile.XGLTYPE)
             + extended([(b"path", b"p")]) + member("a", b"AAAAA") + member("b", b"BBBBB") + END),
        Case("file name not UTF-8", member(b"caf\xe9".decode("utf-8", "surrogateescape"), b"x") + END),
        Case("many extended headers", chain(40)),
        # Where the archive ends.
        Case("no members", END),
        Case("a single end block", b"\0" * 512),
        Case("empty stream", b""),
        Case("bad checksum after a member", member("a", b"A") + bad_checksum(header("b")) + END),
        Case("header cut short after a member", member("a", b"A") + b"x" * 100),
        Case("no end blocks", member("a", b"A")),
        Case("bad checksum first", bad_checksum(header("a")) + END),
        Case("end block after an extended header", extended([(b"path", b"x")]) + END),
        Case("nothing after a GNU long name", long_name(b"alone")),
        Case("compressed stream cut short", gz(member("a", random) + END)[:-2000], packed=True),
        # A gzip file of several members, read on from one member into the next.
        Case("tar split over two gzip members", split_gz(member("a", random) + member("b", b"B") + END), packed=True),
        Case("zero padding between and after gzip members",
             split_gz(member("a", random) + member("b", b"B") + END, b"\0" * 1000, b"\0" * 100), packed=True),
        Case("no gzip member after the first", split_gz(member("a", random) + member("b", b"B") + END, b"garbage"),
             packed=True),
        Case("gzip member of a wrong length", split_gz(member("a", random) + member("b", b"B") + END, damage=-1),
             packed=True),
        Case("gzip member of a wrong CRC-32", split_gz(member("a", random) + member("b", b"B") + END, damage=-5),
             packed=True),
        # The tar reader stops before the stream's check value; it is checked here.
        Case("damaged compressed stream", flipped(gz(member("a", random) + END)), packed=True,
             refused=(tarfile.ReadError, "zlib error: Error -3 while decompressing data: incorrect data check")),
        # Extended records framed as the current tar reader frames them. Older ones read on
        # over some of these, newer ones end the listing there: here a damaged header is a
        # damaged archive.
        Case("record length wrapping 2**64", member("first", b"hello")
             + extended(b"8 a=bcd\n%d x=y\n" % ((1 << 64) - 8)) + member("second", b"hello") + END,
             refused=(tarfile.ReadError, "invalid header")),
        Case("record length past its header", member("first", b"1") + extended(b"99 path=x\n") + member("s") + END,
             refused=(tarfile.ReadError, "invalid header")),
        Case("record without its newline", member("first", b"1") + extended(b"10 path=xy") + member("s") + END,
             refused=(tarfile.ReadError, "invalid header")),
        Case("record shorter than 5", extended(b"3 a=\n") + member("s") + END,
             refused=(tarfile.ReadError, "invalid header")),
        # A size that sends the reader back: the tar reader re-reads headers (or stops there).
        Case("size going back a block", octal_size("a", b"", b"-1000") + END,
             refused=(tarfile.ReadError, "invalid header")),
    ]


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
NO_SOURCE = "<hard link to nothing before it>"  # refused as an entry of the whole extraction


@dataclass(frozen=True)
class Error:
    type: type
    message: str


class Conflict(Exception):
    """A file where a directory goes, or the other way round."""


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        if isinstance(e, ValueError) and "not extracted" in str(e):
            return NOT_EXTRACTED
        if isinstance(e, ValueError) and "hard link to no entry before it" in str(e):
            return NO_SOURCE
        return Error(type(e), str(e))


def same(theirs, ours):
    if isinstance(theirs, Error) and isinstance(ours, Error):
        if issubclass(theirs.type, (EOFError, zlib.error, gzip.BadGzipFile)) and ours.type is tarfile.ReadError:
            return True  # the compressed stream's errors are the tar reader's own here
        if theirs.type is Conflict:
            return issubclass(ours.type, OSError)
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


def cleaned(name):
    return "/".join(part for part in name.split("/") if part not in ("", "."))


def put(tree, rel, value):
    """`value` at `rel` of a tree that extraction makes (its folders made on the way)."""
    parts = rel.split("/") if rel else []
    for k in range(1, len(parts)):
        if tree.setdefault("/".join(parts[:k]), DIR) != DIR:
            raise Conflict(rel)
    if rel and (tree.get(rel, value) == DIR) != (value == DIR):
        raise Conflict(rel)
    if rel:
        tree[rel] = value


def tar_names(path):
    with tarfile.open(path, "r:gz") as t:
        return t.getnames()


def tar_data(t, m):
    """What tarfile gives of a member, or that this reader does not extract it."""
    if m.isdir():
        return DIR
    if m.issym() or m.ischr() or m.isblk() or m.isfifo() or (m.issparse() and not m.islnk()):
        return NOT_EXTRACTED
    f = t.extractfile(m)
    return NOT_EXTRACTED if f is None else f.read()


def tar_entry(path, name, tmp):
    with tarfile.open(path, "r:gz") as t:
        return tar_data(t, t.getmember(name))


def tar_all(path, tmp):
    with tarfile.open(path, "r:gz") as t:
        tree = {}
        for m in t.getmembers():
            try:
                data = tar_data(t, m)
            except KeyError:  # a hard link's target
                return NO_SOURCE
            if data == NOT_EXTRACTED:
                return data
            put(tree, cleaned(m.name), data)
        return tree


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
        # The standard reader's own refusal, where it gives one, is the same.
        assert not (isinstance(listing, Error) and issubclass(listing.type, tarfile.TarError)) or listing == ours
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
    elif case.refused_all:
        assert isinstance(mine, Error) and mine.type is ValueError and case.refused_all in mine.message
    else:
        reference = outcome(lambda: all_of(path, tmp_path / "reference"))
        assert same(reference, mine), (reference, mine)


@pytest.mark.parametrize("case", tar_cases(), ids=lambda c: c.id)
def test_tar_against_tarfile(tmp_path, case):
    path = tmp_path / "hostile.tar.gz"
    path.write_bytes(case.raw if case.packed else gz(case.raw))
    compare(path, case, (tar_names, tar_entry, tar_all), tmp_path)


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


@pytest.mark.parametrize("source", shipped(["*.tar", "archivetestdata/*.tar"]), ids=lambda p: p and p.name)
def test_shipped_tar_archives(tmp_path, source):
    path = tmp_path / "shipped.tar.gz"
    path.write_bytes(gz(source.read_bytes()))
    compare(path, Case(source.name, b""), (tar_names, tar_entry, tar_all), tmp_path)


@pytest.mark.parametrize("source", [p for p in shipped(["*.zip", "archivetestdata/*", "ziptestdata/*"])
                                    if not isinstance(p, Path) or zipfile.is_zipfile(p)],
                         ids=lambda p: p and p.name)
def test_shipped_zip_archives(tmp_path, source):
    path = tmp_path / "shipped.zip"
    path.write_bytes(source.read_bytes())
    compare(path, Case(source.name, b""), (zip_names, zip_entry, zip_all), tmp_path)


# --- faults that ended the interpreter or never returned ------------------------------


def run_python(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def run_members(path, *names, timeout=60):
    """The listing, the whole and the named entries of the archive, in a child: each
    outcome as one line (the count of the listing, the bytes or that it is a folder)."""
    code = (
        "import sys\n"
        "from quorvel.hub.checkpoint.archive import GeneralArchiveMember as M\n"
        "for name in [None, 'all'] + sys.argv[2:]:\n"
        "    try:\n"
        "        if name is None:\n"
        "            print(len(M(sys.argv[1]).listarchive()))\n"
        "            continue\n"
        "        with M(sys.argv[1], name) as found:\n"
        "            print(found.is_dir() or found.read_bytes())\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(path), *names], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if not line.startswith("[")]  # not the listing printed


@pytest.mark.parametrize("records", [
    b"12 a=\n6 z=w\n%d x=y\n" % ((1 << 64) - 6),  # back to an earlier record, for ever, deaf to Ctrl-C
    b"8 a=bcd\n%d x=y\n" % ((1 << 64) - 8),  # to the byte before the header's buffer
])
def test_record_length_wrapping_2_64_is_a_damaged_archive(tmp_path, records):
    path = tmp_path / "wrapped.tar.gz"
    path.write_bytes(gz(member("first.txt", b"hello") + extended(records) + member("second.txt", b"hello") + END))
    assert run_members(path, "first.txt") == ["ReadError invalid header"] * 3


def test_long_hard_link_chain(tmp_path):
    # Each link names the one before it: followed link by link, the whole walk took the
    # square of their number.
    path = tmp_path / "chain.tar.gz"
    links = 200_000
    path.write_bytes(gz(member("a", b"A") + member("a", kind=tarfile.LNKTYPE, linkname="a") * links + END))
    assert run_members(path, "a") == [str(links + 1), "True", "b'A'"]
