#!/usr/bin/python3
"""The platform's control-plane address provider: one HTTP(S) GET path on 127.0.0.1 answering a
scripted reply, with every request recorded (path, query, the Authorization header, whether it
came over TLS).

Options: --tls-cert/--tls-key (serve HTTPS with that certificate; plain HTTP otherwise).

Commands (one JSON object a line; the answer is one JSON line):
  {"cmd": "ping"}
  {"cmd": "reply", "status": 200, "body": "..."}   the answer to every later request
  {"cmd": "seen"}    every request: path, query, authorization (null when absent), tls
"""

import argparse
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

from command_loop import serve_commands

lock = threading.Lock()
seen = []
reply = {"status": 200, "body": "{}"}
is_tls = False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = urlsplit(self.path)
        with lock:
            seen.append({"path": parts.path,
                         "query": {k: v[0] for k, v in parse_qs(parts.query,
                                                                keep_blank_values=True).items()},
                         "authorization": self.headers.get("Authorization"),
                         "tls": is_tls})
            status, body = reply["status"], reply["body"].encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    global is_tls
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        is_tls = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    def handle(command):
        name = command.get("cmd")
        with lock:
            if name == "ping":
                return {"ok": True}
            if name == "reply":
                reply["status"] = int(command.get("status", 200))
                reply["body"] = command.get("body", "")
                return {"ok": True}
            if name == "seen":
                return {"ok": True, "seen": list(seen)}
        return {"ok": False, "error": "unknown command"}

    serve_commands(handle)
    server.shutdown()


if __name__ == "__main__":
    main()
