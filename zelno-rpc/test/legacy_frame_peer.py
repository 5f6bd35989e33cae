#!/usr/bin/python3
"""An independent peer of the ulp and quhead frames, written from their layouts with `struct`.

Started as `legacy_frame_peer.py PROTOCOL [VELPACK_READER_DIR]` (ulp, quhead or jtp; jtp reads
velpack documents with velpack_reader.py from the given folder), it listens on 127.0.0.1 and prints its
port as its first line. Every frame a connection sends is answered on that connection:

  ulp     the 8-byte credential in front of a connection's first head is dropped; the answer is
          the request's 32-byte head with body_len set to the answer's length, and the body
          b"py:" + the request body.
  jtp     a zhead frame (36-byte head, magic 0xfb709394) whose body is a JtpRequestHeader and an
          echo request ({"text": ...}) as velpack documents, the request uncompressed or zlib'd
          as its header's compress_type says; the answer is the request's zhead head with its
          own body_len, a JtpResponseHeader {status (0, or the mode's), route "py-route",
          compress_type 0, user_pack_size} and {"text": "py:" + text}.
  quhead  the answer is a head (body length, mark 4) and the body b"py:" + the request body, cut
          to the 65535 bytes a quhead body can hold.

A frame that does not fit the layout (a quhead mark other than 4, a length above 16 MiB, a zhead
head without its magic, a velpack document that does not read) closes the connection. Then it reads one JSON command per line on standard input and answers one JSON
line; it ends when its input ends. Commands ({"cmd": ...}):

  ping                    -> {"ok": true}
  seen                    -> {"ok": true, "frames": [{"credential": bool, "head": {...},
                              "body_hex": ...}, ...]} every request frame received so far
  mode MODE               -> answers from now on: "echo" (default), "bad_mark" (a quhead head
                              with mark 5), "cut" (half a head, then the connection is closed),
                              "msg N" (a ulp answer whose msg is N), "status N" (a jtp answer
                              whose header status is N)
  call PORT HEAD BODY_HEX -> sends one request (with the ulp credential first) to a server on
                              127.0.0.1:PORT and returns {"ok": true, "head": {...},
                              "body_hex": ...} of its answer; HEAD holds the head fields. For jtp
                              BODY_HEX is the request's text; the answer adds "header" and
                              "message", the decoded documents
"""

import json
import os
import socket
import socketserver
import struct
import sys
import threading
import zlib

ULP_MARK = bytes.fromhex("554c507ea15c")
ULP_CREDENTIAL = ULP_MARK + b"\x00\x00"
# from.addr, to.addr, msg, msg_id, body_len: packed, little-endian.
ULP_HEAD = struct.Struct("<QQIQi")
QUHEAD_HEAD = struct.Struct("<HH")
QUHEAD_MAGICNUM = 4
MAX_BODY = 16 << 20
# id, version, log_id, provider, magic_num, reserved, body_len.
ZHEAD_HEAD = struct.Struct("<HHI16sIII")
ZHEAD_MAGICNUM = 0xfb709394
VELPACK_OBJECT = 0x10
VELPACK_STRING = 0x50
VELPACK_UINT8 = 0x21
VELPACK_UINT32 = 0x24
velpack_reader = None


def velpack_item(code, name, value):
    """One named item; fixed-width values have a 2-byte head, the others a long one."""
    name_bytes = name.encode() + b"\0"
    if code & 0x0F:
        return bytes([code, len(name_bytes)]) + name_bytes + value
    return bytes([code, len(name_bytes)]) + struct.pack("<I", len(value)) + name_bytes + value


def velpack_document(fields):
    """An unnamed object of (name, kind, value) items: kind "u8", "u32" or "str"."""
    items = b""
    for name, kind, value in fields:
        if kind == "u8":
            items += velpack_item(VELPACK_UINT8, name, struct.pack("<B", value))
        elif kind == "u32":
            items += velpack_item(VELPACK_UINT32, name, struct.pack("<I", value))
        else:
            items += velpack_item(VELPACK_STRING, name, value + b"\0")
    content = struct.pack("<I", len(fields)) + items
    return bytes([VELPACK_OBJECT, 0]) + struct.pack("<I", len(content)) + content


def read_document(data):
    """(decoded object as a dict of name -> value, bytes taken) of the document at data[0:]."""
    if len(data) < 6:
        raise velpack_reader.FormatError("no document head")
    size = struct.unpack_from("<I", data, 2)[0] + 6
    tree = velpack_reader.decode_document(bytes(data[:size]))
    fields = {}
    for name, value in tree["object"]:
        kind, content = list(value.items())[0]
        fields[name] = bytes.fromhex(content).decode("latin-1") if kind == "string" else content
    return fields, size


def jtp_body(header_fields, text):
    message = velpack_document([("text", "str", text)])
    header = velpack_document(header_fields + [("compress_type", "u8", 0),
                                               ("user_pack_size", "u32", len(message))])
    return header + message


def decode_jtp_body(body):
    header, taken = read_document(body)
    rest = body[taken:]
    if header.get("compress_type", 0) == 1:
        rest = zlib.decompress(rest)
    elif header.get("compress_type", 0) != 0:
        raise velpack_reader.FormatError("compress_type %s" % header["compress_type"])
    message = read_document(rest)[0] if rest else {}
    return header, message


class State:
    def __init__(self, protocol):
        self.protocol = protocol
        self.lock = threading.Lock()
        self.frames = []
        self.mode = "echo"


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def ulp_head_dict(raw):
    from_addr, to_addr, msg, msg_id, body_len = ULP_HEAD.unpack(raw)
    return {"from": from_addr, "to": to_addr, "msg": msg, "msg_id": msg_id,
            "body_len": body_len}


def serve_ulp(state, sock):
    first = True
    while True:
        head = read_exactly(sock, ULP_HEAD.size)
        if head is None:
            return
        credential = False
        if first and head[:6] == ULP_MARK:
            credential = True
            head = head[8:] + read_exactly(sock, 8)
        first = False
        fields = ulp_head_dict(head)
        if fields["body_len"] < 0 or fields["body_len"] > MAX_BODY:
            return
        body = read_exactly(sock, fields["body_len"])
        if body is None:
            return
        with state.lock:
            state.frames.append({"credential": credential, "head": fields, "body_hex": body.hex()})
            mode = state.mode
        answer = b"py:" + body
        msg = fields["msg"]
        if mode.startswith("msg "):
            msg = int(mode.split()[1])
        if mode == "cut":
            sock.sendall(head[:16])
            return
        sock.sendall(ULP_HEAD.pack(fields["from"], fields["to"], msg, fields["msg_id"],
                                   len(answer)) + answer)


def serve_quhead(state, sock):
    while True:
        head = read_exactly(sock, QUHEAD_HEAD.size)
        if head is None:
            return
        body_len, magic = QUHEAD_HEAD.unpack(head)
        if magic != QUHEAD_MAGICNUM:
            return
        body = read_exactly(sock, body_len)
        if body is None:
            return
        with state.lock:
            state.frames.append({"head": {"body_len": body_len, "magic_num": magic},
                                 "body_hex": body.hex()})
            mode = state.mode
        answer = (b"py:" + body)[:65535]
        if mode == "cut":
            sock.sendall(QUHEAD_HEAD.pack(len(answer), QUHEAD_MAGICNUM)[:2])
            return
        mark = 5 if mode == "bad_mark" else QUHEAD_MAGICNUM
        sock.sendall(QUHEAD_HEAD.pack(len(answer), mark) + answer)


def serve_jtp(state, sock):
    while True:
        raw = read_exactly(sock, ZHEAD_HEAD.size)
        if raw is None:
            return
        fields = ZHEAD_HEAD.unpack(raw)
        if fields[4] != ZHEAD_MAGICNUM or fields[6] > MAX_BODY:
            return
        body = read_exactly(sock, fields[6])
        if body is None:
            return
        try:
            header, message = decode_jtp_body(body)
        except (velpack_reader.FormatError, zlib.error, struct.error):
            return
        with state.lock:
            state.frames.append({"header": header, "message": message})
            mode = state.mode
        status = int(mode.split()[1]) if mode.startswith("status ") else 0
        answer = jtp_body([("status", "u32", status), ("route", "str", b"py-route")],
                          b"py:" + message.get("text", "").encode("latin-1"))
        sock.sendall(ZHEAD_HEAD.pack(*fields[:6], len(answer)) + answer)


def call_jtp(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        body = jtp_body([("cmd", "u32", 7)], text)
        sock.sendall(ZHEAD_HEAD.pack(1, 2, 3, b"python", ZHEAD_MAGICNUM, 0, len(body)) + body)
        raw = read_exactly(sock, ZHEAD_HEAD.size)
        if raw is None:
            return {"ok": False, "error": "closed before the head"}
        fields = ZHEAD_HEAD.unpack(raw)
        answer = read_exactly(sock, fields[6])
        if answer is None:
            return {"ok": False, "error": "closed before the body"}
        header, message = decode_jtp_body(answer)
        return {"ok": True, "head": {"id": fields[0], "version": fields[1], "log_id": fields[2],
                                     "magic_num": fields[4], "body_len": fields[6]},
                "header": header, "message": message}


def call(state, port, head, body):
    if state.protocol == "jtp":
        return call_jtp(port, body)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        if state.protocol == "ulp":
            sock.sendall(ULP_CREDENTIAL + ULP_HEAD.pack(
                head.get("from", 0), head.get("to", 0), head.get("msg", 0),
                head.get("msg_id", 0), len(body)) + body)
            raw = read_exactly(sock, ULP_HEAD.size)
            if raw is None:
                return {"ok": False, "error": "closed before the head"}
            fields = ulp_head_dict(raw)
        else:
            sock.sendall(QUHEAD_HEAD.pack(len(body), QUHEAD_MAGICNUM) + body)
            raw = read_exactly(sock, QUHEAD_HEAD.size)
            if raw is None:
                return {"ok": False, "error": "closed before the head"}
            body_len, magic = QUHEAD_HEAD.unpack(raw)
            fields = {"body_len": body_len, "magic_num": magic}
        answer = read_exactly(sock, fields["body_len"])
        if answer is None:
            return {"ok": False, "error": "closed before the body"}
        return {"ok": True, "head": fields, "body_hex": answer.hex()}


def main():
    global velpack_reader
    state = State(sys.argv[1])
    serve = {"ulp": serve_ulp, "quhead": serve_quhead, "jtp": serve_jtp}[state.protocol]
    if state.protocol == "jtp":
        sys.path.insert(0, sys.argv[2])
        import velpack_reader as reader
        velpack_reader = reader

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                serve(state, self.request)
            except OSError:
                pass

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        name = command.get("cmd")
        try:
            if name == "ping":
                reply = {"ok": True}
            elif name == "seen":
                with state.lock:
                    reply = {"ok": True, "frames": list(state.frames)}
            elif name == "mode":
                with state.lock:
                    state.mode = command["mode"]
                reply = {"ok": True}
            elif name == "call":
                reply = call(state, command["port"], command.get("head", {}),
                             bytes.fromhex(command.get("body_hex", "")))
            else:
                reply = {"ok": False, "error": "unknown command " + str(name)}
        except (OSError, ValueError, KeyError) as error:
            reply = {"ok": False, "error": repr(error)}
        print(json.dumps(reply), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
