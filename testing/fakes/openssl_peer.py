#!/usr/bin/python3
"""A TLS peer for tests: the openssl command's s_server or s_client, run on loopback.

  openssl_peer.py server --cert PEM --key PEM [--port N] [--ca PEM] [-- EXTRA_OPENSSL_ARGS...]
      runs `openssl s_server` on 127.0.0.1 (a free port unless given) and prints its port once it
      accepts connections. It answers nothing of its own; what clients send shows in its output.
  openssl_peer.py client --port N [--servername NAME] [--ca PEM] [-- EXTRA_OPENSSL_ARGS...]
      runs `openssl s_client -quiet` against 127.0.0.1:N and prints N. What the server sends shows
      in its output; the bytes of "send" go to the server.

Then it reads one JSON command per line on standard input and answers one JSON line on standard
output; it ends (and ends openssl) when its input ends. Commands ({"cmd": ...}):

  ping                     -> {"ok": true}
  output                   -> {"ok": true, "hex": everything openssl wrote to its output so far,
                               "running": whether openssl still runs}
  wait_output  text timeout_ms
                           -> {"ok": true, "found": whether the output came to hold text (UTF-8)}
  send  hex                -> writes the bytes to openssl's input (client: to the server)
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

from command_loop import serve_commands


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Openssl:
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = bytearray()
        self.lock = threading.Condition()
        self.reader = threading.Thread(target=self.read_output, daemon=True)
        self.reader.start()

    def read_output(self):
        while True:
            data = os.read(self.process.stdout.fileno(), 65536)
            with self.lock:
                if not data:
                    self.lock.notify_all()
                    return
                self.output += data
                self.lock.notify_all()

    def wait_for(self, text, timeout_s):
        deadline = time.monotonic() + timeout_s
        with self.lock:
            while text not in self.output:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    return text in self.output
                self.lock.wait(min(left, 0.1))
            return True

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["server", "client"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--servername")
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = parser.parse_args(argv)

    if args.mode == "server":
        port = args.port or free_port()
        command = ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", args.cert,
                   "-key", args.key]
        if args.ca:
            command += ["-CAfile", args.ca]
        peer = Openssl(command + extra)
        if not peer.wait_for(b"ACCEPT", 10):
            sys.stderr.write(peer.output.decode(errors="replace"))
            peer.stop()
            sys.exit(1)
    else:
        port = args.port
        command = ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port]
        if args.servername:
            command += ["-servername", args.servername]
        if args.ca:
            command += ["-CAfile", args.ca]
        peer = Openssl(command + extra)
    print(port, flush=True)

    def handle(command):
        cmd = command.get("cmd")
        if cmd == "ping":
            return {"ok": True}
        if cmd == "output":
            with peer.lock:
                return {"ok": True, "hex": bytes(peer.output).hex(),
                        "running": peer.process.poll() is None}
        if cmd == "wait_output":
            found = peer.wait_for(command["text"].encode(),
                                  command.get("timeout_ms", 10000) / 1000.0)
            return {"ok": True, "found": found}
        if cmd == "send":
            peer.send(bytes.fromhex(command["hex"]))
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}

    serve_commands(handle)
    peer.stop()


if __name__ == "__main__":
    main()
