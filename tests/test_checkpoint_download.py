"""HTTP, Yandex Disk and local-path checkpoint back-ends against real servers and files."""

import errno
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
import zlib

import pytest
import requests
from requests.exceptions import ChunkedEncodingError, ContentDecodingError, InvalidHeader

from support.file_server import CHECKPOINT, FileServer, RawServer, json_reply
from quorvel.hub import yandex_links
from quorvel.hub.checkpoint import cloudvault, path as path_backend, url as url_backend
from quorvel.hub.checkpoint.model_weights import FileLocation, ModelWeights

BODY = CHECKPOINT
DIGEST = hashlib.sha256(BODY).hexdigest()


def leftovers(folder):
    return sorted(os.listdir(folder))


# --- url: download_url_to_file -------------------------------------------------------


@pytest.mark.parametrize("kind", ["plain", "unsized", "empty-length", "slow"])
def test_whole_bodies(checkpoint_server, tmp_path, kind):
    dst = tmp_path / "w.pt"
    url_backend.download_url_to_file(f"{checkpoint_server.url}/{kind}/w.pt", str(dst), progress=False)
    assert dst.read_bytes() == BODY and leftovers(tmp_path) == ["w.pt"]
    path, headers = checkpoint_server.requests[-1]
    assert path == f"/{kind}/w.pt" and headers["User-Agent"] == "torch.hub"


@pytest.mark.parametrize("prefix", ["", DIGEST[:10], DIGEST])
def test_hash_prefix_accepted(checkpoint_server, tmp_path, prefix):
    url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", str(tmp_path / "w.pt"), prefix, False)
    assert (tmp_path / "w.pt").read_bytes() == BODY


@pytest.mark.parametrize("prefix", [DIGEST[:10].upper(), DIGEST + "0", "0" * 8])
def test_hash_prefix_refused_keeps_the_old_file(checkpoint_server, tmp_path, prefix):
    if prefix == DIGEST[:10].upper() and prefix == DIGEST[:10]:
        pytest.skip("a digest prefix without letters")
    dst = tmp_path / "w.pt"
    dst.write_bytes(b"old")
    with pytest.raises(RuntimeError) as caught:
        url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", str(dst), hash_prefix=prefix, progress=False)
    assert str(caught.value) == f'invalid hash value (expected "{prefix}", got "{DIGEST}")'
    assert dst.read_bytes() == b"old" and leftovers(tmp_path) == ["w.pt"]


@pytest.mark.parametrize("kind, error", [
    ("missing", requests.HTTPError),
    ("cut", requests.exceptions.ChunkedEncodingError),
    ("stall", requests.exceptions.ConnectionError),
])
def test_failed_transfers_leave_nothing(checkpoint_server, tmp_path, monkeypatch, kind, error):
    monkeypatch.setattr(url_backend, "TIMEOUT", (5, 0.5))
    dst = tmp_path / "w.pt"
    dst.write_bytes(b"old")
    name = "nothing.pt" if kind == "missing" else "w.pt"
    with pytest.raises(error):
        url_backend.download_url_to_file(f"{checkpoint_server.url}/{kind}/{name}", str(dst), progress=False)
    assert dst.read_bytes() == b"old" and leftovers(tmp_path) == ["w.pt"]


# --- content codings and odd lengths ----------------------------------------------------


@pytest.mark.parametrize("kind", ["gzip", "gzip-unsized", "deflate", "deflate-unsized"])
def test_coded_bodies_are_decoded(checkpoint_server, tmp_path, kind):
    dst = tmp_path / "w.pt"
    url_backend.download_url_to_file(f"{checkpoint_server.url}/{kind}/w.pt", str(dst), DIGEST, progress=False)
    assert dst.read_bytes() == BODY and leftovers(tmp_path) == ["w.pt"]


@pytest.mark.parametrize("kind", ["gzip-cut", "gzip-cut-unsized", "deflate-cut", "deflate-cut-unsized"])
def test_a_body_cut_inside_its_coding_is_refused(checkpoint_server, tmp_path, kind):
    """All the bytes announced arrived (or none were announced): only the end of the coded
    stream tells that the body is not whole."""
    dst = tmp_path / "w.pt"
    dst.write_bytes(b"old")
    with pytest.raises(ContentDecodingError, match="incomplete or truncated stream"):
        url_backend.download_url_to_file(f"{checkpoint_server.url}/{kind}/w.pt", str(dst), progress=False)
    assert dst.read_bytes() == b"old" and leftovers(tmp_path) == ["w.pt"]


def test_a_cut_coded_checkpoint_is_not_cached(checkpoint_server, tmp_path):
    record = ModelWeights("w.pt", url=f"{checkpoint_server.url}/gzip-cut-unsized/w.pt",
                          load_function=lambda p, map_location: open(p, "rb").read())
    with pytest.raises(ContentDecodingError):
        record.load(model_dir=str(tmp_path), progress=False)
    assert leftovers(tmp_path) == []
    record.location_path = f"{checkpoint_server.url}/gzip-unsized/w.pt"
    assert record.load(model_dir=str(tmp_path), progress=False) == BODY


def answer(headers, body):
    return b"HTTP/1.1 200 OK\r\nConnection: close\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body


TEXT = b"checkpoint " * 2000
GZ = gzip.compress(TEXT, mtime=0)
# path: (headers, body, what the download gives: the body, or the error)
ODD = {
    "/negative": ([b"Content-Length: -5"], b"abc", b"abc"),
    "/twice": ([b"Content-Length: 3", b"Content-Length: 3"], b"abc", b"abc"),
    "/joined": ([b"Content-Length: 3, 3"], b"abc", b"abc"),
    "/signed": ([b"Content-Length: +3"], b"abc", b"abc"),
    "/words": ([b"Content-Length: three"], b"abc", b"abc"),
    "/unequal": ([b"Content-Length: 3", b"Content-Length: 4"], b"abc", InvalidHeader),
    "/huge": ([b"Content-Length: 99999999999999999999999"], b"abc", ChunkedEncodingError),
    "/short": ([b"Content-Length: 10"], b"abc", ChunkedEncodingError),
    "/members": ([b"Content-Encoding: gzip"], GZ + GZ, TEXT + TEXT),
    "/trailing-zeros": ([b"Content-Encoding: x-gzip"], GZ + b"\0" * 8, TEXT),
    "/raw-deflate": ([b"Content-Encoding: deflate"], zlib.compress(TEXT)[2:-4], TEXT),
    "/chain": ([b"Content-Encoding: deflate, gzip"], gzip.compress(zlib.compress(TEXT)), TEXT),
    "/not-gzip": ([b"Content-Encoding: gzip"], b"plain", ContentDecodingError),
    "/unknown-coding": ([b"Content-Encoding: compress"], b"abc", b"abc"),
    "/coded-short": ([b"Content-Encoding: gzip", f"Content-Length: {len(GZ) + 5}".encode()], GZ,
                     ChunkedEncodingError),
}


@pytest.fixture(scope="module")
def raw_server():
    s = RawServer({path: answer(headers, body) for path, (headers, body, _) in ODD.items()} | {
        "/second-member-cut": answer([b"Content-Encoding: gzip"], GZ + GZ[:20]),
        "/chain-cut": answer([b"Content-Encoding: deflate, gzip"], gzip.compress(zlib.compress(TEXT)[:-10])),
    })
    yield s
    s.close()


def outcome(fetch):
    try:
        return fetch()
    except requests.RequestException as error:
        return type(error), str(error)


@pytest.mark.parametrize("path", ODD)
def test_lengths_and_codings_are_read_as_requests_reads_them(raw_server, tmp_path, path):
    """A negative, doubled or malformed Content-Length, several gzip members, a chain of
    codings: the download gives what requests' own reading of the body gives."""
    url = raw_server.url + path
    dst = tmp_path / "w.pt"

    def ours():
        url_backend.download_url_to_file(url, str(dst), progress=False)
        return dst.read_bytes()

    def theirs():
        return b"".join(requests.get(url, stream=True).iter_content(8192))

    got, expected = outcome(ours), ODD[path][2]
    assert got == outcome(theirs)
    if isinstance(expected, bytes):
        assert got == expected and leftovers(tmp_path) == ["w.pt"]
    else:
        assert got[0] is expected and leftovers(tmp_path) == []


@pytest.mark.parametrize("path", ["/second-member-cut", "/chain-cut"])
def test_every_coded_stream_must_end(raw_server, tmp_path, path):
    with pytest.raises(ContentDecodingError, match="incomplete or truncated stream"):
        url_backend.download_url_to_file(raw_server.url + path, str(tmp_path / "w.pt"), progress=False)
    assert leftovers(tmp_path) == []


SURROGATE_PREFIX = r"""
import sys
from quorvel.hub.checkpoint import cloudvault, url
module = {"url": url, "cloudvault": cloudvault}[sys.argv[1]]
try:
    module.download_url_to_file(sys.argv[2], sys.argv[3], hash_prefix="\ud800", progress=False)
except RuntimeError as e:
    print(ascii(str(e)))
"""


@pytest.mark.parametrize("module", ["url", "cloudvault"])
def test_a_hash_prefix_that_is_no_utf8_is_reported(checkpoint_server, tmp_path, module):
    """A prefix holding a lone surrogate (text from os.fsdecode of other bytes) goes into
    the message as it is."""
    run = subprocess.run([sys.executable, "-c", SURROGATE_PREFIX, module, f"{checkpoint_server.url}/plain/w.pt",
                          str(tmp_path / "w.pt")], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ascii(f'invalid hash value (expected "\ud800", got "{DIGEST}")') + "\n"
    assert leftovers(tmp_path) == []


BROKEN_CHUNKED = r"""
import http.server, json, socket, struct, sys, threading
import requests
from quorvel.hub.checkpoint import url


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(b"80000\r\n" + b"x" * 0x80000 + b"\r\n100000\r\n" + b"y" * 1000)
        self.wfile.flush()
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.wfile.close()
        self.rfile.close()
        self.request.close()
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.handle_error = lambda *args: None
threading.Thread(target=server.serve_forever, daemon=True).start()
try:
    url.download_url_to_file(f"http://127.0.0.1:{server.server_address[1]}/w.pt", sys.argv[1], progress=False)
except requests.RequestException as error:
    views, tb = [], error.__cause__.__traceback__
    while tb is not None:
        views += [v for v in tb.tb_frame.f_locals.values() if isinstance(v, memoryview)]
        tb = tb.tb_next
    seen = set()
    for view in views:
        try:
            seen.update(bytes(view[:100]))
        except ValueError:  # a released view
            pass
    print(json.dumps([type(error).__name__, len(views), sorted(seen - {0})]))
"""


def test_a_broken_transfer_leaves_no_view_of_freed_memory(tmp_path):
    """The reader's views of the piece it was filling live on in the traceback; reading
    them (as a debugger does) must find the bytes, not freed memory."""
    run = subprocess.run([sys.executable, "-c", BROKEN_CHUNKED, str(tmp_path / "w.pt")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    kind, views, seen = json.loads(run.stdout)
    assert kind in ("ConnectionError", "ChunkedEncodingError") and views > 0
    assert set(seen) <= {ord("x"), ord("y")}
    assert leftovers(tmp_path) == []


THREAD_START_FAILS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Threads started by C++ code (their start routine lives in the C++ library) are counted;
   the one numbered FAIL_THREAD_START cannot start. */
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int calls;
    const char *fail = getenv("FAIL_THREAD_START");
    Dl_info info;
    int native = dladdr((void *)f, &info) && info.dli_fname && strstr(info.dli_fname, "libstdc++");
    if (fail && native && ++calls == atoi(fail)) return EAGAIN;
    int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
        (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
    return real(t, a, f, arg);
}
"""


def test_a_helper_thread_that_cannot_start_is_an_error(checkpoint_server, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler on Linux")
    (tmp_path / "fail.c").write_text(THREAD_START_FAILS)
    shim = tmp_path / "fail.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "fail.c"), "-ldl"], check=True)
    dst = tmp_path / "out" / "w.pt"
    dst.parent.mkdir()
    script = ("import sys\nfrom quorvel.hub.checkpoint import url\n"
              "try:\n    url.download_url_to_file(sys.argv[1], sys.argv[2], '', progress=False)\n"
              "except RuntimeError as e:\n    print('RuntimeError', e)\n")
    # The second thread of the download (writing, then hashing) cannot start.
    run = subprocess.run([sys.executable, "-c", script, f"{checkpoint_server.url}/plain/w.pt", str(dst)],
                         env={**os.environ, "LD_PRELOAD": str(shim), "FAIL_THREAD_START": "2"},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("RuntimeError Cannot start a download thread")
    assert leftovers(dst.parent) == []


def test_progress_bar(checkpoint_server, tmp_path, capsys):
    url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", str(tmp_path / "a"), progress=True)
    assert "293k/293k" in capsys.readouterr().err
    url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", str(tmp_path / "b"), progress=False)
    assert capsys.readouterr().err == ""


def test_home_is_expanded(checkpoint_server, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", "~/w.pt", progress=False)
    assert (tmp_path / "w.pt").read_bytes() == BODY and leftovers(tmp_path) == ["w.pt"]


def test_bad_calls_send_nothing(checkpoint_server, tmp_path):
    for call in (lambda: url_backend.download_url_to_file(checkpoint_server.url, str(tmp_path / "w"), 123),
                 lambda: url_backend.download_url_to_file(checkpoint_server.url, str(tmp_path / "w"), type("S", (str,), {})("a")),
                 lambda: url_backend.download_url_to_file(checkpoint_server.url),
                 lambda: url_backend.download_file(checkpoint_server.url, str(tmp_path / "w"), True, 4)):
        with pytest.raises(TypeError):
            call()
    assert checkpoint_server.requests == []


def test_temporary_names_run_out(checkpoint_server, tmp_path, monkeypatch):
    fixed = uuid.UUID(int=7)
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    monkeypatch.setattr(tempfile, "TMP_MAX", 3)
    dst = tmp_path / "w.pt"
    (tmp_path / f"w.pt.{fixed.hex}.partial").write_bytes(b"someone else's")
    with pytest.raises(FileExistsError) as caught:
        url_backend.download_url_to_file(f"{checkpoint_server.url}/plain/w.pt", str(dst), progress=False)
    assert caught.value.errno == errno.EEXIST and caught.value.strerror == "No usable temporary file name found"
    assert not dst.exists()


def test_credentials_are_not_shown(checkpoint_server, tmp_path, capsys):
    secret_url = checkpoint_server.url.replace("http://", "http://reader:s3cret@")
    url_backend.download_file(f"{secret_url}/plain/w.pt", str(tmp_path / "w.pt"), False)
    line = capsys.readouterr().out
    assert line == f"Downloading {checkpoint_server.url.replace('http://', 'http://***@')}/plain/w.pt -> {tmp_path / 'w.pt'}\n"
    with pytest.raises(requests.HTTPError) as caught:
        url_backend.download_file(f"{secret_url}/missing/x.pt", str(tmp_path / "x.pt"), False)
    assert "s3cret" not in str(caught.value) and "404" in str(caught.value)
    assert "s3cret" not in capsys.readouterr().out


def test_download_file_looks_the_function_up_each_call(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(url_backend, "download_url_to_file", lambda *a, **k: calls.append((a, k)))
    assert url_backend.download_file("http://h/w", "/c/w", False) is None
    assert calls == [(("http://h/w", "/c/w"), {"progress": False})]
    assert capsys.readouterr().out == "Downloading http://h/w -> /c/w\n"


def test_url_records_load_through_the_cache(checkpoint_server, tmp_path, capsys):
    record = ModelWeights("w.pt", url=f"{checkpoint_server.url}/plain/w.pt", load_function=lambda p, map_location: open(p, "rb").read())
    assert record.load(model_dir=str(tmp_path), progress=False) == BODY
    assert record.load(model_dir=str(tmp_path)) == BODY and len(checkpoint_server.requests) == 1
    broken = ModelWeights("b.pt", url=f"{checkpoint_server.url}/cut/w.pt")
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        broken.load(model_dir=str(tmp_path), progress=False)
    assert leftovers(tmp_path) == ["w.pt"]


def test_importing_url_registers_only_it():
    out = subprocess.run([sys.executable, "-c",
                          "from quorvel.hub.checkpoint.model_weights import ModelWeights\n"
                          "import quorvel.hub.checkpoint.url\n"
                          "print(list(ModelWeights.DOWNLOADERS), ModelWeights.UPLOADERS)"],
                         capture_output=True, text=True, check=True).stdout
    assert out == "[<FileLocation.URL: 'url'>] {}\n"


# --- Yandex Disk ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def authority():
    trustme = pytest.importorskip("trustme")
    return trustme.CA()


@pytest.fixture
def disk(authority, tmp_path, monkeypatch):
    """An https server that is the disk's API and its file host, trusted by the clients."""
    bundle = tmp_path / "ca.pem"
    authority.cert_pem.write_to_path(str(bundle))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    links = {}

    def resolve(query):
        href = links.get(query.get("public_key", [""])[0])
        return json_reply({"href": href}) if href else json_reply({"error": "DiskNotFoundError"}, 404)

    s = FileServer({"/w.pt": BODY}, {"/v1/disk/public/resources/download": resolve},
                   tls=authority.issue_cert("127.0.0.1"))
    monkeypatch.setattr(yandex_links, "API_HOST", s.url.removeprefix("https://"))
    s.links = links
    yield s
    s.close()


def test_public_links_resolve_over_https(disk):
    disk.links["https://disk.example/d/abc"] = f"{disk.url}/plain/w.pt"
    assert yandex_links.get_real_direct_link("https://disk.example/d/abc") == f"{disk.url}/plain/w.pt"
    path, headers = disk.requests[-1]
    assert path.startswith("/v1/disk/public/resources/download?public_key=https")
    with pytest.raises(requests.HTTPError):
        yandex_links.get_real_direct_link("https://disk.example/d/unknown")


@pytest.mark.parametrize("link, href", [
    ("http://disk.example/d/abc", None),
    ("https://disk.example/d/abc", "http://127.0.0.1:1/w.pt"),
    ("https://disk.example/d/abc", "file:///etc/passwd"),
])
def test_only_https(disk, link, href):
    disk.links[link] = href
    with pytest.raises(ValueError, match="https"):
        yandex_links.get_real_direct_link(link)
    if href is None:
        assert disk.requests == []


def test_importing_cloudvault_loads_no_torch():
    out = subprocess.run([sys.executable, "-c",
                          "import sys, quorvel.hub.checkpoint.cloudvault as c\n"
                          "from quorvel.hub.checkpoint.model_weights import ModelWeights, FileLocation\n"
                          "print('torch' in sys.modules, ModelWeights.DOWNLOADERS[FileLocation.YANDEX_DISK] is c.download_file)"],
                         capture_output=True, text=True, check=True).stdout
    assert out == "False True\n"


def test_yandex_download(disk, tmp_path):
    disk.links["https://disk.example/d/abc"] = f"{disk.url}/plain/w.pt"
    disk.links["https://disk.example/d/gone"] = f"{disk.url}/missing/nothing.pt"
    disk.links["https://disk.example/d/cut"] = f"{disk.url}/cut/w.pt"
    cloudvault.download_file("https://disk.example/d/abc", str(tmp_path / "w.pt"), False)
    assert (tmp_path / "w.pt").read_bytes() == BODY
    assert disk.requests[-1][1]["User-Agent"] == "torch.hub"
    with pytest.raises(requests.HTTPError):
        cloudvault.download_file("https://disk.example/d/gone", str(tmp_path / "g.pt"), False)
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        cloudvault.download_file("https://disk.example/d/cut", str(tmp_path / "c.pt"), False)
    assert leftovers(tmp_path) == ["ca.pem", "w.pt"]


def test_yandex_hands_on_link_and_progress(monkeypatch):
    seen = []
    monkeypatch.setattr(cloudvault, "get_real_direct_link", lambda link: seen.append(link) or "https://h/x")
    monkeypatch.setattr(cloudvault, "download_url_to_file", lambda *a, **k: seen.append((a, k)))
    assert cloudvault.download_file("https://disk/d/1", "/c/w", False) is None
    assert seen == ["https://disk/d/1", (("https://h/x", "/c/w"), {"progress": False})]


def test_refused_link_writes_nothing(disk, tmp_path):
    with pytest.raises(requests.HTTPError):
        cloudvault.download_file("https://disk.example/d/none", str(tmp_path / "w.pt"))
    assert leftovers(tmp_path) == ["ca.pem"]


# --- local paths ---------------------------------------------------------------------


def test_path_copies_both_ways(tmp_path):
    (tmp_path / "store").mkdir()
    (tmp_path / "w.pt").write_bytes(b"weights")
    target = str(tmp_path / "store" / "w.pt")
    assert path_backend.host_file(str(tmp_path / "w.pt"), target) is target
    assert ModelWeights.UPLOADERS[FileLocation.PATH] is path_backend.host_file
    record = ModelWeights("w.pt", path=target, load_function=lambda p, map_location: open(p, "rb").read())
    assert record.load(model_dir=str(tmp_path / "cache"), progress=False) == b"weights"
    (tmp_path / "store" / "w.pt").write_bytes(b"new")
    path_backend.download_file(target, str(tmp_path / "cache" / "w.pt"), False)
    assert (tmp_path / "cache" / "w.pt").read_bytes() == b"new"


def test_path_errors(tmp_path):
    (tmp_path / "w.pt").write_bytes(b"w")
    with pytest.raises(FileNotFoundError):
        path_backend.download_file(str(tmp_path / "missing"), str(tmp_path / "c.pt"))
    with pytest.raises(FileNotFoundError):
        path_backend.host_file(str(tmp_path / "w.pt"), str(tmp_path / "no" / "w.pt"))
    assert not (tmp_path / "no").exists()
    with pytest.raises(shutil.SameFileError):
        path_backend.download_file(str(tmp_path / "w.pt"), str(tmp_path / "w.pt"))
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError):
        path_backend.host_file(str(tmp_path / "w.pt"), str(tmp_path / "dir"))
    assert leftovers(tmp_path) == ["dir", "w.pt"] and (tmp_path / "w.pt").read_bytes() == b"w"


def test_interrupted_copy_leaves_nothing(tmp_path, monkeypatch):
    (tmp_path / "w.pt").write_bytes(b"w" * 1000)

    def half(source, destination):
        with open(destination, "wb") as f:
            f.write(b"w" * 500)
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "copyfile", half)
    with pytest.raises(KeyboardInterrupt):
        path_backend.download_file(str(tmp_path / "w.pt"), str(tmp_path / "c.pt"))
    assert leftovers(tmp_path) == ["w.pt"]
