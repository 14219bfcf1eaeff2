"""A checkpoint download over loopback against curl and PyTorch's hub downloader.

    python bench/download.py [--size-mb 1024] [--repeat 3]

A server in a process of its own sends a --size-mb MB file from disk with sendfile on
127.0.0.1. Timed, best of --repeat: `curl -o /dev/null` (the floor: no file is written),
quorvel's download_url_to_file into a file without and with the SHA-256 check, and
torch.hub.download_url_to_file into a file (when PyTorch is installed). Prints the times
and ratios against curl and against PyTorch.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    here = Path(tempfile.gettempdir()) / "quorvel-bench"
    here.mkdir(exist_ok=True)
    source = here / f"download-{args.size_mb}.bin"
    if not source.exists() or source.stat().st_size != args.size_mb << 20:
        with open(source, "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(1 << 20))
    digest = hashlib.sha256(source.read_bytes()).hexdigest()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(source)], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/w.bin"
        target = here / "downloaded.bin"

        def ours(prefix=None):
            download_url_to_file(url, str(target), hash_prefix=prefix, progress=False)
            target.unlink()

        curl = best(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=True), args.repeat)
        plain = best(ours, args.repeat)
        hashed = best(lambda: ours(digest[:16]), args.repeat)
        print(f"curl -o /dev/null            {curl:7.3f} s")
        print(f"ours, no hash check          {plain:7.3f} s   {plain / curl:5.2f}x curl")
        print(f"ours, SHA-256 prefix check   {hashed:7.3f} s   {hashed / curl:5.2f}x curl")
        try:
            from torch.hub import download_url_to_file as torch_download
        except ImportError:
            print("torch.hub                    (PyTorch not installed)")
            return

        def theirs():
            torch_download(url, str(target), progress=False)
            target.unlink()

        torch_time = best(theirs, args.repeat)
        print(f"torch.hub.download_url_to_file {torch_time:5.3f} s   ours (no hash) is {torch_time / plain:5.2f}x faster")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
