#!/usr/bin/python3
"""A peer of the kolu, mavo and public pbrpc protocols, written from their frame layouts, for the tests of our
client and server. The metas come from the tree's schemas (compiled by protoc through
testing/fakes/native_rpc.py); the headers are packed with `struct`.

`legacy_pbrpc_peer.py serve kolu|mavo|public`: listens on 127.0.0.1, prints its port, serves
zelno.rpc.testing.EchoService.Echo (message back, attachment back for kolu, served_by "python";
an unknown method is answered with 1002) until its standard input ends. Each command line on stdin
gets one JSON line back: {"requests": N}.

`legacy_pbrpc_peer.py call kolu|mavo|public PORT MESSAGE [ATTACHMENT] [--method-index N]`: sends one
Echo request (kolu and public: by service "EchoService" and index, default 0) and prints the answer as one
JSON line {"error_code", "error_text", "message", "attachment", "served_by"}; a peer failure is
printed as {"error": "..."} with exit status 1.
"""

import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "fakes"))
import native_rpc  # noqa: E402  (schema loading shared with the native peer)

CLASSES = native_rpc.load_schemas("zelno/rpc/policy/kolu_pbrpc_meta.proto",
                                  "zelno/rpc/policy/mavo_pbrpc_meta.proto",
                                  "zelno/rpc/policy/public_pbrpc_meta.proto",
                                  "zelno/rpc/testing/echo.proto")
KoluRequestMeta = CLASSES["zelno.rpc.KoluRpcRequestMeta"]
KoluResponseMeta = CLASSES["zelno.rpc.KoluRpcResponseMeta"]
MavoRpcMeta = CLASSES["zelno.rpc.MavoRpcMeta"]
PublicPbrpcRequest = CLASSES["zelno.rpc.PublicPbrpcRequest"]
PublicPbrpcResponse = CLASSES["zelno.rpc.PublicPbrpcResponse"]
EchoRequest = CLASSES["zelno.rpc.testing.EchoRequest"]
EchoResponse = CLASSES["zelno.rpc.testing.EchoResponse"]

ENOMETHOD = 1002
ECHO_FULL_NAME = "zelno.rpc.testing.EchoService.Echo"


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


# ---- kolu: "KOLU", body size, meta size (little-endian uint32), meta, payload ----

def kolu_frame(meta, payload):
    meta_bytes = meta.SerializeToString()
    return b"KOLU" + struct.pack("<II", len(meta_bytes) + len(payload), len(meta_bytes)) + \
        meta_bytes + payload


def read_kolu(conn):
    magic, body_size, meta_size = struct.unpack("<4sII", read_exactly(conn, 12))
    if magic != b"KOLU" or meta_size > body_size:
        raise ValueError("bad kolu header")
    body = read_exactly(conn, body_size)
    return body[:meta_size], body[meta_size:]


def split_message(meta, payload):
    if meta.HasField("user_message_size"):
        return payload[:meta.user_message_size], payload[meta.user_message_size:]
    return payload, b""


# ---- mavo: "MAVO", meta size (uint32), data size, message size (uint64), meta, payload ----

def mavo_frame(meta, payload):
    meta_bytes = meta.SerializeToString()
    return b"MAVO" + struct.pack("<IQQ", len(meta_bytes), len(payload),
                                 len(meta_bytes) + len(payload)) + meta_bytes + payload


def read_mavo(conn):
    magic, meta_size, data_size, message_size = struct.unpack("<4sIQQ", read_exactly(conn, 24))
    if magic != b"MAVO" or meta_size + data_size != message_size:
        raise ValueError("bad mavo header")
    body = read_exactly(conn, message_size)
    return body[:meta_size], body[meta_size:]


# ---- public pbrpc: a zhead head (id, version, log_id, provider[16], magic, reserved, body_len;
# little-endian) and a PublicPbrpcRequest / PublicPbrpcResponse as the body ----

ZHEAD = struct.Struct("<HHI16sIII")
ZHEAD_MAGIC = 0xfb709394


def zhead_frame(head, body):
    ident, version, log_id, provider, _, reserved, _ = head
    return ZHEAD.pack(ident, version, log_id, provider, ZHEAD_MAGIC, reserved, len(body)) + body


def read_zhead(conn):
    head = ZHEAD.unpack(read_exactly(conn, ZHEAD.size))
    if head[4] != ZHEAD_MAGIC:
        raise ValueError("bad zhead magic")
    return head, read_exactly(conn, head[6])


def echo(request_bytes):
    request = EchoRequest()
    request.ParseFromString(request_bytes)
    return EchoResponse(message=request.message, served_by="python").SerializeToString()


class Server:
    def __init__(self, protocol):
        self.protocol = protocol
        self.requests = 0
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)

    def serve_forever(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()

    def serve_connection(self, conn):
        try:
            while True:
                if self.protocol == "kolu":
                    self.serve_kolu(conn)
                elif self.protocol == "public":
                    self.serve_public(conn)
                else:
                    self.serve_mavo(conn)
                with self.lock:
                    self.requests += 1
        except (EOFError, OSError, ValueError):
            conn.close()

    def serve_kolu(self, conn):
        meta_bytes, payload = read_kolu(conn)
        meta = KoluRequestMeta()
        meta.ParseFromString(meta_bytes)
        answer = KoluResponseMeta(correlation_id=meta.correlation_id, compress_type=0)
        if meta.service_name != "EchoService" or meta.method_index != 0:
            answer.error_code = ENOMETHOD
            answer.error_text = "Fail to find method=%d of service=%s" % (meta.method_index,
                                                                            meta.service_name)
            conn.sendall(kolu_frame(answer, b""))
            return
        message, attachment = split_message(meta, payload)
        body = echo(message)
        answer.error_code = 0
        if attachment:
            answer.user_message_size = len(body)
        conn.sendall(kolu_frame(answer, body + attachment))

    def serve_mavo(self, conn):
        meta_bytes, payload = read_mavo(conn)
        meta = MavoRpcMeta()
        meta.ParseFromString(meta_bytes)
        answer = MavoRpcMeta(type=MavoRpcMeta.RESPONSE, sequence_id=meta.sequence_id,
                             compress_type=0)
        if meta.method != ECHO_FULL_NAME:
            answer.failed = True
            answer.error_code = ENOMETHOD
            answer.reason = "Fail to find method=%s" % meta.method
            conn.sendall(mavo_frame(answer, b""))
            return
        answer.failed = False
        answer.error_code = 0
        conn.sendall(mavo_frame(answer, echo(payload)))


    def serve_public(self, conn):
        head, body = read_zhead(conn)
        request = PublicPbrpcRequest()
        request.ParseFromString(body)
        first = request.requestBody[0]
        answer = PublicPbrpcResponse()
        answer.responseHead.from_host = "127.0.0.1"
        reply_body = answer.responseBody.add(id=first.id, version=first.version)
        if first.service != "EchoService" or first.method_id != 0:
            answer.responseHead.code = ENOMETHOD
            answer.responseHead.text = "Fail to find method by service=%s method_id=%u" % (
                first.service, first.method_id)
        else:
            answer.responseHead.code = 0
            answer.responseHead.text = "success"
            reply_body.serialized_response = echo(first.serialized_request)
        conn.sendall(zhead_frame(head, answer.SerializeToString()))


def serve(protocol):
    server = Server(protocol)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.listener.getsockname()[1], flush=True)
    for _ in sys.stdin:
        with server.lock:
            print(json.dumps({"requests": server.requests}), flush=True)


def call(protocol, port, message, attachment, method_index):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    request = EchoRequest(message=message).SerializeToString()
    attachment = attachment.encode()
    reply = {}
    if protocol == "public":
        pbreq = PublicPbrpcRequest()
        pbreq.requestHead.from_host = "127.0.0.1"
        pbreq.requestHead.content_type = 1
        pbreq.requestBody.add(version="pbrpc=1.0", charset="utf-8", service="EchoService",
                              method_id=method_index, id=77, serialized_request=request)
        conn.sendall(zhead_frame((0, 1000, 5, b"__pbrpc__", 0, 0, 0), pbreq.SerializeToString()))
        head, body = read_zhead(conn)
        answer = PublicPbrpcResponse()
        answer.ParseFromString(body)
        first = answer.responseBody[0]
        if first.id != 77 or first.version != "pbrpc=1.0" or head[1] != 1000:
            raise ValueError("id, version or head not echoed")
        reply["error_code"] = answer.responseHead.code
        reply["error_text"] = answer.responseHead.text
        body, reply_attachment = first.serialized_response, b""
    elif protocol == "kolu":
        meta = KoluRequestMeta(service_name="EchoService", method_index=method_index,
                               compress_type=0, correlation_id=77)
        if attachment:
            meta.user_message_size = len(request)
        conn.sendall(kolu_frame(meta, request + attachment))
        meta_bytes, payload = read_kolu(conn)
        answer = KoluResponseMeta()
        answer.ParseFromString(meta_bytes)
        if answer.correlation_id != 77:
            raise ValueError("correlation id %d not echoed" % answer.correlation_id)
        reply["error_code"], reply["error_text"] = answer.error_code, answer.error_text
        body, reply_attachment = split_message(answer, payload)
    else:
        name = ECHO_FULL_NAME if method_index == 0 else "zelno.rpc.testing.EchoService.Nope"
        meta = MavoRpcMeta(type=MavoRpcMeta.REQUEST, sequence_id=77, method=name,
                           compress_type=0)
        conn.sendall(mavo_frame(meta, request))
        meta_bytes, body = read_mavo(conn)
        answer = MavoRpcMeta()
        answer.ParseFromString(meta_bytes)
        if answer.sequence_id != 77 or answer.type != MavoRpcMeta.RESPONSE:
            raise ValueError("sequence id or type not echoed")
        reply["error_code"], reply["error_text"] = answer.error_code, answer.reason
        reply_attachment = b""
    if reply["error_code"] == 0:
        response = EchoResponse()
        response.ParseFromString(body)
        reply["message"], reply["served_by"] = response.message, response.served_by
        reply["attachment"] = reply_attachment.decode()
    conn.close()
    print(json.dumps(reply), flush=True)


def main():
    args = sys.argv[1:]
    method_index = 0
    if "--method-index" in args:
        at = args.index("--method-index")
        method_index = int(args[at + 1])
        del args[at:at + 2]
    if args[0] == "serve":
        serve(args[1])
        return 0
    try:
        call(args[1], int(args[2]), args[3], args[4] if len(args) > 4 else "", method_index)
        return 0
    except Exception as error:  # reported to the test, which shows it
        print(json.dumps({"error": repr(error)}), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
