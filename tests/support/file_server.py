"""Servers on 127.0.0.1 for the download tests: a file server (whole, cut, unsized, missing,
slow, content-coded bodies) and a raw one that sends fixed bytes."""

import gzip
import http.server
import json
import os
import socket
import ssl
import threading
import time
import zlib
from urllib.parse import parse_qs, urlsplit

# The body of the checkpoint that the `checkpoint_server` fixture serves at /w.pt.
CHECKPOINT = os.urandom(300_000)


class FileServer:
    """Serves `files` (path -> bytes) and records every request (path, headers).

    Paths under /cut/ send half the body they announce and close; /unsized/ sends no
    Content-Length; /empty-length/ an empty one; /slow/ trickles the body; /stall/ sends
    half and then waits. /gzip/ and /deflate/ send it with that content coding, and
    Content-Length of the coded bytes; "-cut" after the coding sends only the first half of
    the coded bytes (a stored file cut short), "-unsized" no Content-Length (the end of the
    body is the end of the connection): /gzip-cut-unsized/w.pt. `routes` (path -> function
    of the query, giving (status, headers, body)) answer before the files.
    """

    def __init__(self, files=None, routes=None, tls=None):
        self.files = dict(files or {})
        self.routes = dict(routes or {})
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.do_GET()

            def do_GET(self):
                url = urlsplit(self.path)
                server.requests.append((self.path, dict(self.headers)))
                if url.path in server.routes:
                    status, headers, body = server.routes[url.path](parse_qs(url.query))
                    return self.reply(status, headers, body)
                kind, _, name = url.path.lstrip("/").partition("/")
                body = server.files.get("/" + name)
                if body is None:
                    return self.reply(404, {}, b"<html>Not Found</html>")
                coding, _, how = kind.partition("-")
                if coding in ("gzip", "deflate"):
                    return self.coded(body, coding, how)
                if kind == "unsized":
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                    self.close_connection = True
                    return
                headers = {"Content-Length": "" if kind == "empty-length" else str(len(body))}
                if kind == "empty-length":
                    headers["Connection"] = "close"
                    self.close_connection = True
                self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                if kind == "cut":
                    self.wfile.write(body[: len(body) // 2])
                    self.close_connection = True
                elif kind == "slow":
                    for i in range(0, len(body), max(1, len(body) // 5)):
                        self.wfile.write(body[i:i + max(1, len(body) // 5)])
                        self.wfile.flush()
                        time.sleep(0.05)
                elif kind == "stall":
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    time.sleep(3)
                    self.close_connection = True
                else:
                    self.wfile.write(body)

            def coded(self, body, coding, how):
                data = gzip.compress(body, mtime=0) if coding == "gzip" else zlib.compress(body)
                if "cut" in how:
                    data = data[: len(data) // 2]
                self.send_response(200)
                self.send_header("Content-Encoding", coding)
                if "unsized" in how:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def reply(self, status, headers, body):
                self.send_response(status)
                headers = {"Content-Length": str(len(body)), **headers}
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        scheme = "http"
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.configure_cert(context)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RawServer:
    """Answers a request for a path with the bytes `answers[path]` as they are (status line,
    headers, body: what http.server cannot send, such as a header given twice), then closes
    the connection."""

    def __init__(self, answers):
        self.answers = dict(answers)
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.socket.settimeout(0.1)
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}"
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing.is_set():
            try:
                connection, _ = self.socket.accept()
            except TimeoutError:
                continue
            with connection:
                connection.settimeout(10)
                request = b""
                while b"\r\n\r\n" not in request:
                    data = connection.recv(65536)
                    if not data:
                        break
                    request += data
                path = request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else ""
                connection.sendall(self.answers.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))

    def close(self):
        self.closing.set()
        self.thread.join(10)
        self.socket.close()


def json_reply(value, status=200):
    return status, {"Content-Type": "application/json"}, json.dumps(value).encode()
