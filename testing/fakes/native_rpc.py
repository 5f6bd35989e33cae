#!/usr/bin/python3
"""The RPC framework's native protocol (zelno_std), written independently for fakes of servers.

A frame is b"RERO", the body size (meta size + payload size) and the meta size as big-endian
unsigned 32-bit numbers, the meta (an RpcMeta of zelno/rpc/policy/zelno_rpc_meta.proto) and the
payload: the message, compressed as the meta's compress_type says (0 none, 1 snappy, 2 gzip,
3 zlib), followed by the raw attachment whose length the meta's attachment_size gives.

As a library (fake cluster servers build on it):

    import native_rpc
    schemas = native_rpc.load_schemas("zelno/rpc/testing/echo.proto", "master.proto")
    server = native_rpc.NativeRpcServer(port=0)
    server.register("zelno.rpc.testing.EchoService", "Echo",
                    schemas["zelno.rpc.testing.EchoRequest"], my_handler)
    native_rpc.serve_commands(server)        # port line, then JSON commands until stdin ends

A handler gets a Call (request message, attachment, meta, connection) and returns the response
message, or raises RpcError(code, text) to fail the call; it may set call.response_attachment,
call.response_compress_type or call.no_reply. Handlers run in a thread per request, so one slow
call does not hold up the others of its connection.

Faults and records common to every server, as JSON commands on standard input (one per line, one
JSON answer per line; see serve_commands):

  ping                       -> {"ok": true}
  stats                      -> {"ok": true, "accepted": connections, "open": open connections,
                                 "requests": requests received}
  requests                   -> {"ok": true, "requests": [meta summary of every request so far]}
  clear                      -> forgets the recorded requests
  silent      on             -> reads requests but never answers them (true) or answers (false)
  delay_ms    ms [first_try_only]
                             -> waits this long before answering every request, or only first
                                tries (retried_count 0), so that a retry or backup answers first
  fail_first_try code [text] -> fails every first try (retried_count 0) with the code; 0 stops
  corrupt     mode [bytes]   -> mangles the message part of later compressed responses: "cut"
                                drops its last `bytes` (default 4), "flip" inverts one byte in its
                                middle, "off" stops
  close                      -> closes every open connection

The same port also serves every registered method over HTTP/1.1 with JSON bodies, as the RPC
framework's HTTP support does: POST /<service full name>/<method> with the request message as JSON
(parsed strictly: unknown fields and missing required fields answer 400), answered with 200 and the
response as JSON (proto field names, enum values by name, 64-bit numbers as numbers). A failed
call answers 500 (404 for an unknown service or method) with the error text as body and the code
in the header x-zl-error-code. A connection speaks HTTP when its first bytes are an HTTP method;
http.server's request handler reads it.

Run as a program it is the echo peer: EchoService.Echo answers with the request's message and
attachment, compressed like the request; sleep_ms and error_code/error_text of the request ask
for a slow answer or a failure. Options: --port N, --name NAME (put into served_by).
"""

import argparse
import atexit
import gzip
import http.server
import importlib
import io
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import command_loop

try:
    import snappy
except ImportError:  # snappy bodies are refused without the module
    snappy = None

MAGIC = b"RERO"
HEADER = struct.Struct(">4sII")
COMPRESS_NONE, COMPRESS_SNAPPY, COMPRESS_GZIP, COMPRESS_ZLIB = 0, 1, 2, 3

# Error codes of the framework the fakes answer with.
ENOSERVICE, ENOMETHOD, EREQUEST, EINTERNAL = 1001, 1002, 1003, 2001

PROTO_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "..", "..", "proto"))
NATIVE_SCHEMAS = ("zelno/rpc/options.proto", "zelno/rpc/policy/streaming_rpc_meta.proto",
                  "zelno/rpc/policy/zelno_rpc_meta.proto")

_schema_lock = threading.Lock()
_schema_dir = None


def load_schemas(*schema_files):
    """Compiles the native metas and `schema_files` (paths below proto/) with protoc into a
    temporary folder and returns {full message name: message class} of every message in them."""
    global _schema_dir
    with _schema_lock:
        if _schema_dir is None:
            _schema_dir = tempfile.mkdtemp(prefix="native_rpc_schemas_")
            atexit.register(shutil.rmtree, _schema_dir, True)
            sys.path.insert(0, _schema_dir)
        files = list(NATIVE_SCHEMAS) + [f for f in schema_files if f not in NATIVE_SCHEMAS]
        compiled = subprocess.run(
            ["protoc", "-I", PROTO_ROOT, "--python_out=" + _schema_dir] + files,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if compiled.returncode != 0:
            raise RuntimeError("protoc failed: " + compiled.stderr.decode(errors="replace"))
        classes = {}
        for name in files:
            module = importlib.import_module(name[:-len(".proto")].replace("/", ".")
                                             .replace("-", "_") + "_pb2")
            for message_name in module.DESCRIPTOR.message_types_by_name:
                cls = getattr(module, message_name)
                classes[cls.DESCRIPTOR.full_name] = cls
        return classes


def compress(compress_type, data):
    if compress_type == COMPRESS_NONE:
        return data
    if compress_type == COMPRESS_GZIP:
        return gzip.compress(data)
    if compress_type == COMPRESS_ZLIB:
        return zlib.compress(data)
    if compress_type == COMPRESS_SNAPPY and snappy is not None:
        return snappy.compress(data)
    raise ValueError("unsupported compress type %d" % compress_type)


def decompress(compress_type, data):
    """The plain bytes; raises ValueError for an unknown type or bad data."""
    try:
        if compress_type == COMPRESS_NONE:
            return data
        if compress_type == COMPRESS_GZIP:
            return gzip.decompress(data)
        if compress_type == COMPRESS_ZLIB:
            return zlib.decompress(data)
        if compress_type == COMPRESS_SNAPPY and snappy is not None:
            return snappy.uncompress(data)
    except Exception as error:  # each library raises its own kind
        raise ValueError("bad compressed data: %s" % error)
    raise ValueError("unsupported compress type %d" % compress_type)


def pack_frame(meta_bytes, payload=b""):
    return HEADER.pack(MAGIC, len(meta_bytes) + len(payload), len(meta_bytes)) + meta_bytes + payload


class FrameReader:
    """Cuts frames from a byte stream: feed() bytes, then frames() yields (meta, payload)."""

    def __init__(self, max_body_size=64 << 20):
        self.buffer = bytearray()
        self.max_body_size = max_body_size

    def feed(self, data):
        self.buffer += data

    def frames(self):
        while len(self.buffer) >= HEADER.size:
            magic, body_size, meta_size = HEADER.unpack_from(self.buffer)
            if magic != MAGIC:
                raise ValueError("not a native frame: %r" % bytes(self.buffer[:4]))
            if body_size > self.max_body_size or meta_size > body_size:
                raise ValueError("bad frame sizes body=%d meta=%d" % (body_size, meta_size))
            if len(self.buffer) < HEADER.size + body_size:
                return
            start = HEADER.size
            meta = bytes(self.buffer[start:start + meta_size])
            payload = bytes(self.buffer[start + meta_size:start + body_size])
            del self.buffer[:start + body_size]
            yield meta, payload


class RpcError(Exception):
    def __init__(self, code, text):
        Exception.__init__(self, text)
        self.code = code
        self.text = text


class Call:
    """One request as a handler sees it."""

    def __init__(self, meta, request, attachment, connection):
        self.meta = meta
        self.request = request
        self.attachment = attachment
        self.connection = connection
        self.response_attachment = b""
        self.response_compress_type = meta.compress_type
        self.no_reply = False


HTTP_METHODS = (b"GET", b"POST", b"PUT", b"DELETE", b"HEAD", b"OPTIONS", b"PATCH")


class PrefixedSocketReader(io.RawIOBase):
    """The bytes already read from a connection, then the rest of the connection."""

    def __init__(self, prefix, sock):
        self.prefix = prefix
        self.sock = sock

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.prefix:
            count = min(len(buffer), len(self.prefix))
            buffer[:count] = self.prefix[:count]
            self.prefix = self.prefix[count:]
            return count
        try:
            data = self.sock.recv(len(buffer))
        except OSError:
            return 0
        buffer[:len(data)] = data
        return len(data)


class JsonHttpHandler(http.server.BaseHTTPRequestHandler):
    """http.server's handler on a connection the native server accepted; keeps it alive."""

    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # the fake's output is its command channel
        pass


def message_to_json(message):
    """A message as a JSON-ready dict: proto field names, enums by name, numbers as numbers,
    maps as objects."""
    result = {}
    for field, value in message.ListFields():
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            value_field = field.message_type.fields_by_name["value"]
            result[field.name] = {str(k): _field_value(value_field, v) for k, v in value.items()}
        elif field.label == field.LABEL_REPEATED:
            result[field.name] = [_field_value(field, v) for v in value]
        else:
            result[field.name] = _field_value(field, value)
    return result


def _field_value(field, value):
    if field.type == field.TYPE_MESSAGE or field.type == field.TYPE_GROUP:
        return message_to_json(value)
    if field.type == field.TYPE_ENUM:
        enum_value = field.enum_type.values_by_number.get(value)
        return enum_value.name if enum_value is not None else value
    if field.type == field.TYPE_BYTES:
        return value.decode("latin-1")
    return value


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.write_lock = threading.Lock()
        self.open = True

    def send(self, data):
        with self.write_lock:
            if not self.open:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()

    def close(self):
        if self.open:
            self.open = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class NativeRpcServer:
    """A threaded server of the native protocol on 127.0.0.1."""

    def __init__(self, port=0, host="127.0.0.1"):
        classes = load_schemas()
        self.RpcMeta = classes["zelno.rpc.RpcMeta"]
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(128)
        self.methods = {}
        self.lock = threading.Lock()
        self.connections = []
        self.recorded = []
        self.request_count = 0
        self.silent = False
        self.delay_ms = 0
        self.delay_first_try_only = False
        self.fail_first_try = None  # (code, text) for requests with retried_count 0
        self.corrupt_mode = "off"
        self.corrupt_bytes = 4
        self.extra_commands = {}

    def port(self):
        return self.listener.getsockname()[1]

    def register(self, service_full_name, method_name, request_class, handler):
        """handler(call) -> response message; raises RpcError to fail the call."""
        self.methods[(service_full_name, method_name)] = (request_class, handler)

    def add_command(self, name, function):
        """function(command dict) -> answer dict, for commands of a particular fake."""
        self.extra_commands[name] = function

    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection = Connection(sock)
            with self.lock:
                self.connections.append(connection)
            threading.Thread(target=self._read_loop, args=(connection,), daemon=True).start()

    def _read_loop(self, connection):
        reader = FrameReader()
        first = True
        while connection.open:
            try:
                data = connection.sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                break
            if first:
                first = False
                if data.split(b" ", 1)[0] in HTTP_METHODS:
                    self._serve_http(connection, data)
                    break
            reader.feed(data)
            try:
                for meta_bytes, payload in reader.frames():
                    self._on_frame(connection, meta_bytes, payload)
            except ValueError:
                break
        connection.close()

    def _serve_http(self, connection, prefix):
        server = self

        class Handler(JsonHttpHandler):
            def setup(self):
                self.connection = connection.sock
                self.rfile = io.BufferedReader(PrefixedSocketReader(prefix, connection.sock))
                self.wfile = connection.sock.makefile("wb", buffering=0)

            def do_POST(self):
                server._on_http_post(self)

        try:
            Handler(connection.sock, ("127.0.0.1", 0), None)
        except Exception:  # a peer that goes away mid-request
            pass

    def _on_http_post(self, handler):
        from google.protobuf import json_format
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        parts = handler.path.split("?", 1)[0].strip("/").split("/")
        meta = self.RpcMeta()
        if len(parts) == 2:
            meta.request.service_name, meta.request.method_name = parts
        with self.lock:
            self.request_count += 1
            summary = self._summary(meta, body)
            summary["http_path"] = handler.path
            summary["http_body"] = body.decode("utf-8", "replace")
            summary["user_agent"] = handler.headers.get("User-Agent")
            self.recorded.append(summary)
        key = (meta.request.service_name, meta.request.method_name)
        try:
            if self.delay_ms > 0:
                time.sleep(self.delay_ms / 1000.0)
            if key not in self.methods:
                raise RpcError(ENOMETHOD, "Fail to find method=%s" % handler.path)
            request_class, method_handler = self.methods[key]
            request = request_class()
            try:
                json_format.Parse(body.decode("utf-8"), request)
            except Exception as error:
                raise RpcError(EREQUEST, "Fail to parse request: %s" % error)
            if not request.IsInitialized():
                raise RpcError(EREQUEST, "Missing required fields in request: %s"
                               % ", ".join(request.FindInitializationErrors()))
            response = method_handler(Call(meta, request, b"", None))
            reply = json.dumps(message_to_json(response), separators=(",", ":")).encode()
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
        except Exception as error:
            if not isinstance(error, RpcError):
                error = RpcError(EINTERNAL, "%s: %s" % (type(error).__name__, str(error)[:200]))
            reply = error.text.encode()
            handler.send_response(404 if error.code in (ENOSERVICE, ENOMETHOD) else 500)
            handler.send_header("Content-Type", "text/plain")
            handler.send_header("x-zl-error-code", str(error.code))
        handler.send_header("Content-Length", str(len(reply)))
        handler.end_headers()
        handler.wfile.write(reply)

    def _summary(self, meta, payload):
        request = meta.request
        return {"service": request.service_name, "method": request.method_name,
                "correlation_id": meta.correlation_id, "compress_type": meta.compress_type,
                "attachment_size": meta.attachment_size, "payload_size": len(payload),
                "log_id": request.log_id, "retried_count": request.retried_count,
                "timeout_ms": request.timeout_ms if request.HasField("timeout_ms") else None,
                "has_authentication_data": meta.HasField("authentication_data"),
                "ext_fields": {f.key: f.value for f in request.ext_fields},
                "time": time.time()}

    def _on_frame(self, connection, meta_bytes, payload):
        meta = self.RpcMeta()
        try:
            meta.ParseFromString(meta_bytes)
        except Exception:
            # A request that cannot be attributed to a call closes the connection.
            connection.close()
            return
        with self.lock:
            self.request_count += 1
            self.recorded.append(self._summary(meta, payload))
            silent = self.silent
        if silent:
            return
        threading.Thread(target=self._serve, args=(connection, meta, payload),
                         daemon=True).start()

    def _serve(self, connection, meta, payload):
        if self.delay_ms > 0 and not (self.delay_first_try_only and meta.request.retried_count):
            time.sleep(self.delay_ms / 1000.0)
        response_meta = self.RpcMeta()
        response_meta.correlation_id = meta.correlation_id
        body = b""
        attachment = b""
        compress_type = meta.compress_type
        try:
            if self.fail_first_try is not None and not meta.request.retried_count:
                raise RpcError(*self.fail_first_try)
            key = (meta.request.service_name, meta.request.method_name)
            if key not in self.methods:
                known = {s for s, _ in self.methods}
                if key[0] not in known:
                    raise RpcError(ENOSERVICE, "Fail to find service=%s" % key[0])
                raise RpcError(ENOMETHOD, "Fail to find method=%s" % key[1])
            request_class, handler = self.methods[key]
            attachment_size = meta.attachment_size
            if attachment_size > len(payload):
                raise RpcError(EREQUEST, "attachment_size is larger than the payload")
            message_bytes = payload[:len(payload) - attachment_size]
            request = request_class()
            try:
                request.ParseFromString(decompress(meta.compress_type, message_bytes))
            except Exception as error:
                raise RpcError(EREQUEST, "Fail to parse request: %s" % error)
            call = Call(meta, request, payload[len(payload) - attachment_size:], connection)
            response = handler(call)
            if call.no_reply:
                return
            compress_type = call.response_compress_type
            body = compress(compress_type, response.SerializeToString())
            body = self._mangle(body, compress_type)
            attachment = call.response_attachment
        except Exception as error:
            # A handler that breaks still answers, so that the caller is not left to time out.
            if not isinstance(error, RpcError):
                error = RpcError(EINTERNAL, "%s: %s" % (type(error).__name__, str(error)[:200]))
            response_meta.response.error_code = error.code
            response_meta.response.error_text = error.text
            body = b""
            attachment = b""
        response_meta.compress_type = compress_type if body else 0
        if attachment:
            response_meta.attachment_size = len(attachment)
        connection.send(pack_frame(response_meta.SerializeToString(), body + attachment))

    def _mangle(self, body, compress_type):
        if compress_type == COMPRESS_NONE or self.corrupt_mode == "off" or not body:
            return body
        if self.corrupt_mode == "cut":
            return body[:max(0, len(body) - self.corrupt_bytes)]
        if self.corrupt_mode == "flip":
            middle = len(body) // 2
            return body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
        return body

    def handle_command(self, command):
        cmd = command.get("cmd")
        if cmd == "ping":
            return {"ok": True}
        if cmd == "stats":
            with self.lock:
                return {"ok": True, "accepted": len(self.connections),
                        "open": sum(1 for c in self.connections if c.open),
                        "requests": self.request_count}
        if cmd == "requests":
            with self.lock:
                return {"ok": True, "requests": list(self.recorded)}
        if cmd == "clear":
            with self.lock:
                self.recorded = []
            return {"ok": True}
        if cmd == "silent":
            self.silent = bool(command.get("on", True))
            return {"ok": True}
        if cmd == "delay_ms":
            self.delay_ms = int(command.get("ms", 0))
            self.delay_first_try_only = bool(command.get("first_try_only", False))
            return {"ok": True}
        if cmd == "fail_first_try":
            code = int(command.get("code", 0))
            self.fail_first_try = (code, command.get("text", "")) if code else None
            return {"ok": True}
        if cmd == "corrupt":
            self.corrupt_mode = command.get("mode", "off")
            self.corrupt_bytes = int(command.get("bytes", 4))
            return {"ok": True}
        if cmd == "close":
            with self.lock:
                connections = list(self.connections)
            for connection in connections:
                connection.close()
            return {"ok": True}
        if cmd in self.extra_commands:
            return self.extra_commands[cmd](command)
        return {"ok": False, "error": "unknown command %r" % cmd}


def serve_commands(server):
    """Starts `server`, prints its port, then answers JSON commands on stdin until it ends."""
    server.start()
    print(server.port(), flush=True)
    command_loop.serve_commands(server.handle_command)


def run_echo_peer(port, name):
    classes = load_schemas("zelno/rpc/testing/echo.proto")
    server = NativeRpcServer(port)
    response_class = classes["zelno.rpc.testing.EchoResponse"]

    def echo(call):
        if call.request.sleep_ms > 0:
            time.sleep(call.request.sleep_ms / 1000.0)
        if call.request.error_code != 0:
            raise RpcError(call.request.error_code, call.request.error_text)
        call.response_attachment = call.attachment
        return response_class(message=call.request.message, served_by=name)

    server.register("zelno.rpc.testing.EchoService", "Echo",
                    classes["zelno.rpc.testing.EchoRequest"], echo)
    serve_commands(server)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--name", default="echo")
    arguments = parser.parse_args()
    run_echo_peer(arguments.port, arguments.name)
