#!/usr/bin/python3
"""A peer of the zhead family of protocols, written from their frame layouts alone, to check ours
from the other side of a loopback connection.

Every message is a 36-byte head, little-endian: id u16, version u16, log_id u32, provider 16
bytes, magic_num u32 (0xfb709394), reserved u32, body_len u32; then body_len body bytes.

  zhead     the body is opaque; the server answers with the request's head and the same body.
  vendi     reserved is the method index in zelno.rpc.testing.ZheadEchoService, bit 0 of version
            marks a snappy body (not spoken here); the body is a protobuf message.
  velpack   the body is the message as one velpack document; the first method is always meant.
  kurpc     the body is a velpack envelope {header:{connection}, content:[{service_name, id,
            method, params}]}, answered by {content:[{id, result, result_params}]} or
            {content:[{id, error:{code, message}}]}; the head's version is 1000.

Run: zhead_peer.py --kind KIND. It serves KIND on a loopback port, prints the port, then reads one
JSON command per line on standard input and answers one JSON line:

  {"cmd": "call", "port": P, "text": T, "blob_hex": H, "method_index": I, "method": M}
      sends one request of KIND to our server on port P and answers
      {"ok": true, "closed": bool, "head": {...}, "response": {...}} with the decoded response
  {"cmd": "requests"}   the heads of the requests served so far
  {"cmd": "ping"}

Requests to the server whose text is "trailing" get a response body with bytes behind the
message (velpack), so that the client's strict parse is seen.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "testing", "fakes"))
import native_rpc  # noqa: E402  (schema loading)

HEAD = struct.Struct("<HHI16sIII")
MAGIC = 0xFB709394
KURPC_VERSION = 1000
SERVICE = "zelno.rpc.testing.ZheadEchoService"
METHODS = ["Echo", "Reverse"]

# ---- velpack ----------------------------------------------------------------------------------

OBJECT, ARRAY, STRING, BINARY = 0x10, 0x20, 0x50, 0x60
INT32, INT64, BOOL, DOUBLE = 0x14, 0x18, 0x31, 0x48
PACKED = {0x11: "<b", 0x12: "<h", 0x14: "<i", 0x18: "<q", 0x21: "<B", 0x22: "<H", 0x24: "<I",
          0x28: "<Q", 0x31: "<B", 0x44: "<f", 0x48: "<d"}


class Value:
    """A typed velpack value: objects hold [(name, Value)], arrays [Value]."""

    def __init__(self, code, value):
        self.code = code
        self.value = value

    def get(self, name):
        for item_name, item in self.value:
            if item_name == name:
                return item
        return None


def item(name, code, value_bytes):
    name_bytes = name.encode() + b"\0" if name else b""
    if code & 0x0F:
        return bytes([code, len(name_bytes)]) + name_bytes + value_bytes
    return struct.pack("<BBI", code, len(name_bytes), len(value_bytes)) + name_bytes + value_bytes


def encode(name, value):
    if value.code == OBJECT:
        items = b"".join(encode(n, v) for n, v in value.value)
        return item(name, OBJECT, struct.pack("<I", len(value.value)) + items)
    if value.code == ARRAY:
        items = b"".join(encode("", v) for v in value.value)
        return item(name, ARRAY, struct.pack("<I", len(value.value)) + items)
    if value.code == STRING:
        return item(name, STRING, value.value.encode() + b"\0")
    if value.code == BINARY:
        return item(name, BINARY, value.value)
    return item(name, value.code, struct.pack(PACKED[value.code], value.value))


def document(value):
    """A document: the unnamed outer object with a long head."""
    return encode("", value)


def read_items(data, named):
    if len(data) < 4:
        raise ValueError("group without its count")
    pos, items = 4, []
    while pos < len(data):
        code, name_size = data[pos], data[pos + 1]
        if code & 0x0F:
            head, size = 2, code & 0x0F
        elif code & 0x80:
            head, size = 3, data[pos + 2]
        else:
            head, size = 6, struct.unpack_from("<I", data, pos + 2)[0]
        name = data[pos + head:pos + head + name_size].rstrip(b"\0").decode()
        start = pos + head + name_size
        raw = data[start:start + size]
        if len(raw) != size:
            raise ValueError("value past its group")
        pos = start + size
        if code & 0x70:
            items.append((name, decode(code & 0x7F, raw)))
    return items if named else [v for _, v in items]


def decode(code, raw):
    if code == OBJECT:
        return Value(OBJECT, read_items(raw, True))
    if code == ARRAY:
        return Value(ARRAY, read_items(raw, False))
    if code == STRING:
        return Value(STRING, raw[:-1].decode())
    if code == BINARY:
        return Value(BINARY, raw)
    return Value(code, struct.unpack(PACKED[code], raw)[0])


def parse_document(data):
    if len(data) < 6 or data[0] != OBJECT or data[1] != 0:
        raise ValueError("not a document")
    size = struct.unpack_from("<I", data, 2)[0]
    if size + 6 != len(data):
        raise ValueError("document of %d bytes in %d" % (size + 6, len(data)))
    return decode(OBJECT, data[6:])


def unwrap(params):
    """The message's fields: params itself, or its one field when that holds an object (the
    message under an IDL name). Returns (fields, the IDL name or None)."""
    if len(params.value) == 1 and params.value[0][1].code == OBJECT:
        return params.value[0][1], params.value[0][0]
    return params, None


def echo_fields(fields):
    """{text, blob} of a message's velpack fields."""
    text = fields.get("text")
    blob = fields.get("blob")
    return {"text": text.value if text else "", "blob": blob.value if blob else b""}


def response_fields(text, blob, method):
    return Value(OBJECT, [("text", Value(STRING, text)), ("blob", Value(BINARY, blob)),
                          ("method", Value(STRING, method))])


# ---- frames -----------------------------------------------------------------------------------

def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = read_exactly(conn, HEAD.size)
    if head is None:
        return None, None
    fields = list(HEAD.unpack(head))
    if fields[4] != MAGIC:
        raise ValueError("bad magic")
    body = read_exactly(conn, fields[6])
    if body is None:
        return None, None
    return fields, body


def frame(fields, body):
    fields = list(fields)
    fields[4] = MAGIC
    fields[6] = len(body)
    return HEAD.pack(*fields) + body


def head_json(fields):
    return {"id": fields[0], "version": fields[1], "log_id": fields[2],
            "provider": fields[3].hex(), "reserved": fields[5], "body_len": fields[6]}


# ---- server -----------------------------------------------------------------------------------

class Peer:
    def __init__(self, kind):
        self.kind = kind
        self.classes = native_rpc.load_schemas("idl_options.proto",
                                              "zelno/rpc/testing/zhead_echo.proto")
        self.request_class = self.classes["zelno.rpc.testing.ZheadEchoRequest"]
        self.response_class = self.classes["zelno.rpc.testing.ZheadEchoResponse"]
        self.heads = []
        self.lock = threading.Lock()

    def answer(self, fields, body):
        """The response body, or None to close the connection."""
        if self.kind == "zhead":
            return body
        if self.kind == "vendi":
            index = fields[5]
            if fields[1] & 1 or index >= len(METHODS):
                return None
            request = self.request_class()
            request.ParseFromString(body)
            fields[1] = 0
            return self.response_class(text=request.text, blob=request.blob,
                                       method=METHODS[index]).SerializeToString()
        if self.kind == "velpack":
            request = echo_fields(parse_document(body))
            out = document(response_fields(request["text"], request["blob"], METHODS[0]))
            return out + b"extra" if request["text"] == "trailing" else out
        envelope = parse_document(body)
        content = envelope.get("content").value[0]
        call_id = content.get("id").value
        method = content.get("method").value
        if content.get("service_name").value != "ZheadEchoService" or method not in METHODS:
            error = Value(OBJECT, [("code", Value(INT32, 1002)),
                                   ("message", Value(STRING, "no method " + method))])
            return document(Value(OBJECT, [("content", Value(ARRAY, [Value(OBJECT, [
                ("id", Value(INT64, call_id)), ("error", error)])]))]))
        params, idl_name = unwrap(content.get("params"))
        request = echo_fields(params)
        result = response_fields(request["text"], request["blob"], method)
        if idl_name is not None:
            # A client that names its request is answered under the usual response name.
            result = Value(OBJECT, [("res", result)])
        return document(Value(OBJECT, [("content", Value(ARRAY, [Value(OBJECT, [
            ("id", Value(INT64, call_id)), ("result", Value(INT64, 7)),
            ("result_params", result)])]))]))

    def serve_connection(self, conn):
        with conn:
            while True:
                try:
                    fields, body = read_frame(conn)
                except ValueError:
                    return
                if fields is None:
                    return
                with self.lock:
                    self.heads.append(head_json(fields))
                answer = self.answer(fields, body)
                if answer is None:
                    return
                conn.sendall(frame(fields, answer))

    def serve(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()

    # ---- client -------------------------------------------------------------------------------

    def call(self, command):
        text = command.get("text", "")
        blob = bytes.fromhex(command.get("blob_hex", ""))
        index = command.get("method_index", 0)
        method = command.get("method", METHODS[index] if index < len(METHODS) else "")
        fields = [0, 0, 0, b"\0" * 16, MAGIC, 0, 0]
        if self.kind == "zhead":
            fields = [7, 3, 42, b"python-peer".ljust(16, b"\0"), MAGIC, 9, 0]
            body = text.encode() + blob
        elif self.kind == "vendi":
            fields[5] = index
            body = self.request_class(text=text, blob=blob).SerializeToString()
        elif self.kind == "velpack":
            body = document(Value(OBJECT, [("text", Value(STRING, text)),
                                           ("blob", Value(BINARY, blob))]))
        else:
            fields[1] = KURPC_VERSION
            params = Value(OBJECT, [("text", Value(STRING, text)), ("blob", Value(BINARY, blob))])
            body = document(Value(OBJECT, [
                ("header", Value(OBJECT, [("connection", Value(BOOL, 1))])),
                ("content", Value(ARRAY, [Value(OBJECT, [
                    ("service_name", Value(STRING, command.get("service", "ZheadEchoService"))),
                    ("id", Value(INT64, 99)), ("method", Value(STRING, method)),
                    ("params", params)])]))]))
        with socket.create_connection(("127.0.0.1", command["port"]), timeout=10) as conn:
            conn.sendall(frame(fields, body))
            answer, payload = read_frame(conn)
        if answer is None:
            return {"ok": True, "closed": True}
        return {"ok": True, "closed": False, "head": head_json(answer),
                "response": self.decode_response(payload)}

    def decode_response(self, payload):
        if self.kind == "zhead":
            return {"body_hex": payload.hex()}
        if self.kind == "vendi":
            response = self.response_class()
            response.ParseFromString(payload)
            return {"text": response.text, "blob_hex": response.blob.hex(),
                    "method": response.method}
        if self.kind == "velpack":
            fields = parse_document(payload)
            out = echo_fields(fields)
            return {"text": out["text"], "blob_hex": out["blob"].hex(),
                    "method": fields.get("method").value}
        content = parse_document(payload).get("content").value[0]
        out = {"id": content.get("id").value}
        error = content.get("error")
        if error is not None:
            out["code"] = error.get("code").value
            out["message"] = error.get("message").value
            return out
        fields, _ = unwrap(content.get("result_params"))
        values = echo_fields(fields)
        out.update({"text": values["text"], "blob_hex": values["blob"].hex(),
                    "method": fields.get("method").value})
        if content.get("result") is not None:
            out["result"] = content.get("result").value
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", required=True, choices=["zhead", "vendi", "velpack", "kurpc"])
    args = parser.parse_args()
    peer = Peer(args.kind)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=peer.serve, args=(listener,), daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        try:
            command = json.loads(line)
            if command["cmd"] == "call":
                reply = peer.call(command)
            elif command["cmd"] == "requests":
                with peer.lock:
                    reply = {"ok": True, "requests": list(peer.heads)}
            else:
                reply = {"ok": True}
        except Exception as error:  # the test reads the failure from the reply
            reply = {"ok": False, "error": repr(error)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
