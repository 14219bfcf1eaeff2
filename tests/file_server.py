"""A file server on 127.0.0.1 for the download tests: whole, cut, unsized, missing, slow."""

import http.server
import json
import ssl
import threading
import time
from urllib.parse import parse_qs, urlsplit


class FileServer:
    """Serves `files` (path -> bytes) and records every request (path, headers).

    Paths under /cut/ send half the body they announce and close; /unsized/ sends no
    Content-Length; /empty-length/ an empty one; /slow/ trickles the body; /stall/ sends
    half and then waits; /gzip/ is sent with a content coding. `routes` (path -> function of
    the query, giving (status, headers, body)) answer before the files.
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


def json_reply(value, status=200):
    return status, {"Content-Type": "application/json"}, json.dumps(value).encode()
