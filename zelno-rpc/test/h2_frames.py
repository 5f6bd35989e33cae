"""Frame-level cases against an h2 server on 127.0.0.1:<port>, one connection per case.

Frames are made by hand with hyperframe and hpack (the python3-h2 stack), so that broken ones can
be sent too. Prints one line per case whose outcome is the expected one; the caller compares.
"""

import json
import socket
import struct
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, PriorityFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 3: "FLOW_CONTROL_ERROR", 5: "STREAM_CLOSED",
          6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM"}


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.serialize())

    def handshake(self):
        self.send(PREFACE + SettingsFrame(0).serialize())
        self.wait_for(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
        self.send(SettingsFrame(0, flags=["ACK"]))

    def frames(self, deadline):
        """Frames as they arrive, until the deadline or the end of the connection."""
        while True:
            while len(self.buf) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) < 9 + length:
                    break
                frame.parse_body(memoryview(self.buf[9:9 + length]))
                self.buf = self.buf[9 + length:]
                yield frame
            left = deadline - time.time()
            if left <= 0:
                return
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return
            if not chunk:
                return
            self.buf += chunk

    def wait_for(self, predicate, seconds=5):
        for frame in self.frames(time.time() + seconds):
            if predicate(frame):
                return frame
        return None

    def goaway_error(self):
        f = self.wait_for(lambda f: isinstance(f, GoAwayFrame))
        return None if f is None else ERRORS.get(f.error_code, f.error_code)

    def request_block(self, message):
        return self.encoder.encode([(":method", "POST"), (":scheme", "http"),
                                    (":path", "/EchoService/Echo"), (":authority", "x"),
                                    ("content-type", "application/json")])

    def call(self, stream_id, message):
        body = json.dumps({"message": message}).encode()
        self.send(HeadersFrame(stream_id, self.request_block(message), flags=["END_HEADERS"]))
        self.send(DataFrame(stream_id, body, flags=["END_STREAM"]))

    def answer(self, stream_id, seconds=5):
        """The body of the response on stream_id, or None."""
        body = b""
        for frame in self.frames(time.time() + seconds):
            if frame.stream_id != stream_id:
                continue
            if isinstance(frame, HeadersFrame):
                self.decoder.decode(frame.data)
            if isinstance(frame, DataFrame):
                body += frame.data
            if isinstance(frame, RstStreamFrame):
                return None
            if "END_STREAM" in frame.flags:
                return body
        return None


def case(name, ok):
    if ok:
        print(name)
    else:
        print("FAILED: " + name)


def limited(port):
    """Against a server whose max_concurrent_streams is 1."""
    p = Peer(port)
    p.handshake()
    p.send(HeadersFrame(1, p.request_block("first"), flags=["END_HEADERS"]))
    p.send(HeadersFrame(3, p.request_block("second"), flags=["END_HEADERS", "END_STREAM"]))
    rst = p.wait_for(lambda f: isinstance(f, RstStreamFrame))
    case("max_concurrent_streams: second stream " +
         (ERRORS.get(rst.error_code, str(rst.error_code)) if rst else "answered"),
         rst is not None and rst.stream_id == 3)
    p.send(DataFrame(1, json.dumps({"message": "first"}).encode(), flags=["END_STREAM"]))
    answered = p.answer(1)
    case("max_concurrent_streams: first stream answered",
         answered is not None and b"first" in answered)
    p.call(5, "third")
    answered = p.answer(5)
    case("max_concurrent_streams: next stream after the first ended answered",
         answered is not None and b"third" in answered)


def main():
    port = int(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "limited":
        limited(port)
        return

    p = Peer(port)
    p.send(PREFACE[:10])
    early = p.wait_for(lambda f: True, seconds=0.3)
    p.send(PREFACE[10:] + SettingsFrame(0).serialize())
    settings = p.wait_for(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
    case("preface split: settings after the second part", early is None and settings is not None)

    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"POST /EchoService/Echo HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n"
              b'{"message":"a"}')
    got = s.recv(4096)
    case("http/1 bytes: answered as http/1", got.startswith(b"HTTP/1.1 200"))
    s.close()

    p = Peer(port)
    p.handshake()
    p.send(PingFrame(0, b"12345678"))
    ack = p.wait_for(lambda f: isinstance(f, PingFrame))
    case("ping 8 bytes: ack with the same bytes",
         ack is not None and "ACK" in ack.flags and ack.opaque_data == b"12345678")
    p.send(struct.pack(">I", 7)[1:] + b"\x06\x00\x00\x00\x00\x00" + b"1234567")
    case("ping 7 bytes: goaway " + str(p.goaway_error()), True)

    p = Peer(port)
    p.handshake()
    p.send(struct.pack(">I", 4)[1:] + b"\x08\x00\x00\x00\x00\x00" + b"\x00\x00\x00\x00")
    case("window_update 0: goaway " + str(p.goaway_error()), True)

    p = Peer(port)
    p.handshake()
    p.send(DataFrame(7, b"abc"))
    rst = p.wait_for(lambda f: isinstance(f, RstStreamFrame))
    case("data on unknown stream: rst_stream " +
         (ERRORS.get(rst.error_code, str(rst.error_code)) if rst else "none"), rst and rst.stream_id == 7)
    p.call(9, "after rst")
    answered = p.answer(9)
    if answered is None or b"after rst" not in answered:
        print("FAILED: the connection serves on after a stream error")

    p = Peer(port)
    p.handshake()
    p.send(struct.pack(">I", 3)[1:] + b"\x00\x00\x00\x00\x00\x00" + b"abc")
    case("data on stream 0: goaway " + str(p.goaway_error()), True)

    p = Peer(port)
    p.handshake()
    p.send(struct.pack(">I", 5)[1:] + b"\x20\x00\x00\x00\x00\x01" + b"hello")
    p.send(PriorityFrame(1, depends_on=0, stream_weight=16))
    p.call(1, "extensions")
    answered = p.answer(1)
    case("unknown frame type and priority: ignored, call answered",
         answered is not None and b"extensions" in answered)

    p = Peer(port)
    p.handshake()
    p.send(struct.pack(">I", 6)[1:] + b"\x04\x01\x00\x00\x00\x00" + b"\x00\x03\x00\x00\x00\x01")
    case("settings ack with payload: goaway " + str(p.goaway_error()), True)

    p = Peer(port)
    p.handshake()
    p.send(HeadersFrame(2, p.request_block("even"), flags=["END_HEADERS", "END_STREAM"]))
    case("headers on even stream: goaway " + str(p.goaway_error()), True)

    p = Peer(port)
    p.handshake()
    block = p.request_block("continued")
    body = json.dumps({"message": "continued"}).encode()
    p.send(HeadersFrame(1, block[:5]))
    p.send(ContinuationFrame(1, block[5:11]))
    p.send(ContinuationFrame(1, block[11:], flags=["END_HEADERS"]))
    p.send(DataFrame(1, body, flags=["END_STREAM"]))
    answered = p.answer(1)
    case("continuation: call answered", answered is not None and b"continued" in answered)

    p = Peer(port)
    p.handshake()
    p.send(struct.pack(">I", 4)[1:] + b"\x08\x00\x00\x00\x00\x00" + b"\x00\x00\x00\x00")
    p.goaway_error()
    p.call(1, "too late")
    case("goaway: nothing more is read", p.answer(1, seconds=1) is None)


if __name__ == "__main__":
    main()
