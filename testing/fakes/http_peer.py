"""An HTTP/1.x server of Python's own (http.server), the independent peer of the tests of our http
client: prints its port, then serves until its input ends. It takes no commands.

Paths: GET /hello -> "hello"; POST /echo -> the body back (content type kept); /auth -> the
Authorization header it got (or "none"); /big404 -> 404 with a 3000-byte body; /empty500 -> 500
without body; /slow-chunks -> chunked body "ab", "cd", "ef" a moment apart (HTTP/1.1);
/close -> "bye" with "Connection: close"; anything else -> 404 from send_error.
"""
import http.server
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self._reply(200, b"hello")
        elif self.path == "/auth":
            self._reply(200, self.headers.get("Authorization", "none").encode())
        elif self.path == "/big404":
            self._reply(404, b"x" * 3000)
        elif self.path == "/empty500":
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/close":
            self._reply(200, b"bye", extra=[("Connection", "close")])
            self.close_connection = True
        elif self.path == "/slow-chunks":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"ab", b"cd", b"ef"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/echo":
            self._reply(200, body, self.headers.get("Content-Type", "text/plain"))
        else:
            self.send_error(404)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
