"""A checkpoint download over loopback against what a user would write instead.

    python bench/download.py [--size-mb 1024] [--rounds 7] [--quick]

A server in a process of its own sends a --size-mb MB file from the page cache with
sendfile on 127.0.0.1. Every route writes the body into a file, which is checked equal to
the source before timing and removed (then the file system synced) after every call,
untimed.

With a hash check, quorvel's download_url_to_file(hash_prefix=...) against
`curl -s URL | tee FILE | sha256sum`, requests streaming in 1 MiB pieces into the file
and hashlib.sha256, and torch.hub.download_url_to_file(hash_prefix=...) (where PyTorch
is installed). Without one, download_url_to_file against `curl -s -o FILE URL`, requests
into the file, urllib.request with shutil.copyfileobj, and torch.hub. The floors, measured
in the same run: the transfer alone (the body received over a plain socket into one
reused buffer), SHA-256 over the same bytes in memory, and the page-cache write of as many
bytes from one reused 1 MiB buffer.
"""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

import requests
from _rounds import Table, arguments, baseline, clear, compare, floor, ours, parse

from quorvel.hub.checkpoint.url import download_url_to_file

SERVER = r"""
import http.server, os, sys
path = sys.argv[1]
size = os.path.getsize(path)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.flush()
            self.connection.sendfile(f)

httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
"""

PIECE = 1 << 20


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(PIECE):
            digest.update(chunk)
    return digest.hexdigest()


def receive(port, size):
    """The body received over a plain socket into one reused buffer, nothing kept."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /w.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        view = memoryview(bytearray(PIECE))
        got = 0
        while n := s.recv_into(view):
            got += n
    if got < size:
        raise RuntimeError("short body")
    return got


def write_hot(path, size):
    """size bytes written into a new file from one 1 MiB buffer (kept in the CPU's cache, as a
    downloader's receive buffers are)."""
    piece = bytes(PIECE)
    with open(path, "wb", buffering=0) as f:
        for _ in range(size // PIECE):
            f.write(piece)
        f.write(piece[:size % PIECE])
    return path


def main():
    parser = arguments(__doc__, rounds=7)
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--keep", action="store_true", help="keep the source file for the next run")
    args = parse(parser, quick=dict(size_mb=32, rounds=3))
    here = Path(tempfile.gettempdir()) / "quorvel-bench"
    here.mkdir(exist_ok=True)
    source = here / f"download-{args.size_mb}.bin"
    if not source.exists() or source.stat().st_size != args.size_mb << 20:
        with open(source, "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(PIECE))
    data = source.read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    prefix = digest[:16]
    target = here / "downloaded.bin"
    clear(target)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(source)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}/w.bin"
        into = str(target)

        def route(make, name, run):
            return make(name, lambda: run() or target, view=file_digest, after=lambda _: clear(target))

        def by_requests(check):
            h = hashlib.sha256() if check else None
            with requests.get(url, stream=True) as r, open(into, "wb") as f:
                r.raise_for_status()
                for chunk in r.iter_content(PIECE):
                    f.write(chunk)
                    if h:
                        h.update(chunk)
            if h and not h.hexdigest().startswith(prefix):
                raise RuntimeError("hash mismatch")

        def curl_tee():
            out = subprocess.run(["bash", "-o", "pipefail", "-c", 'curl -s "$1" | tee "$2" | sha256sum', "-", url,
                                  into], check=True, capture_output=True, text=True).stdout
            if not out.startswith(prefix):
                raise RuntimeError("hash mismatch")

        def by_urllib():
            with urllib.request.urlopen(url) as r, open(into, "wb") as f:
                shutil.copyfileobj(r, f, PIECE)

        try:
            from torch.hub import download_url_to_file as torch_download
        except ImportError:
            torch_download = None
            print("(PyTorch is not installed: no torch.hub rows)")

        transfer = floor("loopback transfer alone (recv_into one buffer)", lambda: receive(port, len(data)))
        write = floor("page-cache write of as many bytes (one 1 MiB buffer)", lambda: write_hot(into, len(data)),
                      after=lambda _: clear(target))
        hashed = [
            route(ours, "download_url_to_file(hash_prefix=...)",
                  lambda: download_url_to_file(url, into, hash_prefix=prefix, progress=False)),
            route(baseline, "curl -s URL | tee FILE | sha256sum", curl_tee),
            route(baseline, "requests + hashlib.sha256", lambda: by_requests(True)),
        ]
        if torch_download:
            hashed.append(route(baseline, "torch.hub.download_url_to_file(hash_prefix=...)",
                                lambda: torch_download(url, into, hash_prefix=prefix, progress=False)))
        hashed += [transfer, floor("SHA-256 of the same bytes in memory", lambda: hashlib.sha256(data).digest()),
                   write]
        plain = [
            route(ours, "download_url_to_file", lambda: download_url_to_file(url, into, progress=False)),
            route(baseline, "curl -s -o FILE URL", lambda: subprocess.run(["curl", "-s", "-o", into, url], check=True)
                  and None),
            route(baseline, "requests, iter_content into the file", lambda: by_requests(False)),
            route(baseline, "urllib.request + shutil.copyfileobj", by_urllib),
        ]
        if torch_download:
            plain.append(route(baseline, "torch.hub.download_url_to_file",
                               lambda: torch_download(url, into, progress=False)))
        plain += [transfer, write]
        table = Table(f"{args.size_mb} MB over loopback HTTP into a file (ratio < 1: ours faster)")
        size = f"{args.size_mb} MB"
        compare(f"download {size} with a SHA-256 check", hashed, args.rounds, table=table)
        compare(f"download {size}, no hash check", plain, args.rounds, table=table)
    finally:
        server.terminate()
        server.wait()
        clear(target)
        if not args.keep:
            source.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
