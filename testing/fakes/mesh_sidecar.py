#!/usr/bin/python3
"""A fake of the mesh sidecar's HTTP side and of the naming agent's HTTP side, on 127.0.0.1
(Python's http.server, HTTP/1.1).

Paths:
  /ready                      statuses from the "ready" script (the last one repeats; 200 at start)
  /mesh_service_discovery     ?zns_name=&last_mesh_version=: the "discovery" entry of zns_name
                              (default 404); the body is sent as given (a JSON value is dumped)
  /zns_service_conf           ?zns_name=: the "zns_conf" entry of zns_name (default 404)
  /mesh/envoy/list            the "envoy_list" body (default {})

Usage: mesh_sidecar.py [--port N]. Prints its port, then answers JSON commands, one per line:
  {"cmd": "ping"}
  {"cmd": "ready", "statuses": [503, 200]}
  {"cmd": "discovery", "name": s, "status": n, "body": v, "delay_ms": n?}
  {"cmd": "zns_conf", "name": s, "status": n, "body": v, "delay_ms": n?}
  {"cmd": "envoy_list", "body": v}
  {"cmd": "seen"}    every request: {"path", "query": {key: value}}
  {"cmd": "clear"}   forgets the requests
"""

import argparse
import http.server
import json
import threading
import time
import urllib.parse

from command_loop import serve_commands

STATE = {
    "lock": threading.Lock(),
    "ready": [200],
    "discovery": {},
    "zns_conf": {},
    "envoy_list": {},
    "seen": [],
}


def body_bytes(body):
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", delay_ms=0):
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with STATE["lock"]:
            STATE["seen"].append({"path": url.path, "query": query})
            if url.path == "/ready":
                ready = STATE["ready"]
                status = ready.pop(0) if len(ready) > 1 else ready[0]
                entry = {"status": status, "body": ""}
            elif url.path == "/mesh_service_discovery":
                entry = STATE["discovery"].get(query.get("zns_name", ""), {"status": 404})
            elif url.path == "/zns_service_conf":
                entry = STATE["zns_conf"].get(query.get("zns_name", ""), {"status": 404})
            elif url.path == "/mesh/envoy/list":
                entry = {"status": 200, "body": STATE["envoy_list"]}
            else:
                entry = {"status": 404}
        self.answer(entry["status"], body_bytes(entry.get("body", "")), entry.get("delay_ms", 0))


def command(cmd):
    name = cmd.get("cmd")
    with STATE["lock"]:
        if name == "ping":
            return {"ok": True}
        if name == "ready":
            STATE["ready"] = list(cmd["statuses"]) or [200]
            return {"ok": True}
        if name in ("discovery", "zns_conf"):
            STATE[name][cmd["name"]] = cmd
            return {"ok": True}
        if name == "envoy_list":
            STATE["envoy_list"] = cmd["body"]
            return {"ok": True}
        if name == "seen":
            return {"ok": True, "seen": STATE["seen"]}
        if name == "clear":
            STATE["seen"] = []
            return {"ok": True}
    return {"ok": False, "error": "unknown command %r" % name}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    serve_commands(command)


if __name__ == "__main__":
    main()
