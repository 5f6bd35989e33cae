#!/usr/bin/python3
"""A generic TCP peer for tests of connections, on loopback.

It speaks no protocol of its own: it accepts connections, records the bytes each one sends, and
on command echoes them back, sends given bytes, stops reading (so that the sender's backlog grows)
or closes connections. Tests of any wire format drive it with their own frames.

Started as `loopback_peer.py [--port N] [--echo] [--paused] [--no-record]`, it listens on
127.0.0.1 (SO_REUSEADDR, so a peer killed and started again gets its port back) and prints its
port as its first line of output. Then it reads one JSON command per line on standard input and
answers one JSON line on standard output; it ends when its input ends. Commands ({"cmd": ...}):

  ping                        -> {"ok": true}
  stats                       -> {"ok": true, "accepted": connections accepted so far,
                                  "open": connections open now, "received_bytes": bytes read}
  received  [connection] [offset] [length]
                              -> {"ok": true, "hex": ...}: the bytes recorded from the connection
                                 (its index in accept order), or from all of them in accept order;
                                 with offset and length only that part of them
  clear                       -> forgets the recorded bytes (the counts stay)
  record    on                -> records received bytes (true) or only counts them (false)
  echo      on                -> sends every received byte back on its connection (true) or not
  pause / resume              -> stops / starts reading from the connections
  send      connection hex    -> writes the bytes to the connection
  close     [connection]      -> closes the connection, or all of them
"""

import argparse
import json
import os
import selectors
import socket
import sys


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.received = bytearray()
        self.open = True


class Peer:
    def __init__(self, port, echo, paused, record):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(128)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ, "listener")
        self.stdin_fd = sys.stdin.fileno()
        self.selector.register(self.stdin_fd, selectors.EVENT_READ, "stdin")
        self.connections = []
        self.echo = echo
        self.paused = paused
        self.record = record
        self.received_bytes = 0
        self.pending_input = b""
        self.running = True

    def port(self):
        return self.listener.getsockname()[1]

    def reading(self, conn):
        try:
            self.selector.get_key(conn.sock)
            return True
        except KeyError:
            return False

    def set_reading(self, conn, on):
        if on and conn.open and not self.reading(conn):
            self.selector.register(conn.sock, selectors.EVENT_READ, conn)
        elif not on and self.reading(conn):
            self.selector.unregister(conn.sock)

    def close(self, conn):
        if conn.open:
            self.set_reading(conn, False)
            conn.sock.close()
            conn.open = False

    def accept(self):
        sock, _ = self.listener.accept()
        conn = Connection(sock)
        self.connections.append(conn)
        self.set_reading(conn, not self.paused)

    def read(self, conn):
        try:
            data = conn.sock.recv(1 << 20)
        except OSError:
            data = b""
        if not data:
            self.close(conn)
            return
        self.received_bytes += len(data)
        if self.record:
            conn.received += data
        if self.echo:
            try:
                conn.sock.sendall(data)
            except OSError:
                self.close(conn)

    def selected(self, command):
        index = command.get("connection")
        if index is None:
            return list(self.connections)
        return [self.connections[index]]

    def handle(self, command):
        cmd = command.get("cmd")
        if cmd == "ping":
            return {"ok": True}
        if cmd == "stats":
            return {"ok": True, "accepted": len(self.connections),
                    "open": sum(1 for c in self.connections if c.open),
                    "received_bytes": self.received_bytes}
        if cmd == "received":
            data = b"".join(bytes(c.received) for c in self.selected(command))
            offset = command.get("offset", 0)
            length = command.get("length", len(data))
            return {"ok": True, "hex": data[offset:offset + length].hex()}
        if cmd == "clear":
            for conn in self.connections:
                conn.received = bytearray()
            return {"ok": True}
        if cmd == "record":
            self.record = bool(command.get("on", True))
            return {"ok": True}
        if cmd == "echo":
            self.echo = bool(command.get("on", True))
            return {"ok": True}
        if cmd in ("pause", "resume"):
            self.paused = cmd == "pause"
            for conn in self.connections:
                self.set_reading(conn, not self.paused)
            return {"ok": True}
        if cmd == "send":
            conn = self.connections[command["connection"]]
            conn.sock.sendall(bytes.fromhex(command["hex"]))
            return {"ok": True}
        if cmd == "close":
            for conn in self.selected(command):
                self.close(conn)
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}

    def read_commands(self):
        data = os.read(self.stdin_fd, 65536)
        if not data:
            self.running = False
            return
        self.pending_input += data
        while b"\n" in self.pending_input:
            line, self.pending_input = self.pending_input.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                reply = self.handle(json.loads(line))
            except (KeyError, IndexError, ValueError, OSError) as error:
                reply = {"ok": False, "error": str(error)}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()

    def run(self):
        print(self.port(), flush=True)
        while self.running:
            for key, _ in self.selector.select():
                if key.data == "listener":
                    self.accept()
                elif key.data == "stdin":
                    self.read_commands()
                elif self.reading(key.data):
                    self.read(key.data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--paused", action="store_true")
    parser.add_argument("--no-record", action="store_true")
    args = parser.parse_args()
    Peer(args.port, args.echo, args.paused, not args.no_record).run()


if __name__ == "__main__":
    main()
