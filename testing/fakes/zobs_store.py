#!/usr/bin/python3
"""A fake of the zobs object store for tests, on loopback.

It speaks the store's HTTP API as the object-storage SDK does: path-style addresses
("/<bucket>/<key>"), "x-zce-" headers, requests signed with "zce-auth-v1" (checked; a wrong
signature is refused with 403), JSON error bodies {"code", "message", "requestId"}, objects with
user metadata, appendable objects, multipart uploads, listings with a delimiter, server-side
copies, renames and symlink objects.

Started as `zobs_store.py [--port N] [--access-key AK --secret-key SK | --keys-file PATH]
[--sts-token T] [--bucket NAME ...] [--min-part-size BYTES]`, it prints its port as its first
line of output. A keys file holds the access key on its first line and the secret key on its
second, so that they do not show in the process list.
Then it reads one JSON command per line on standard input and answers one JSON line on standard
output; it ends when its input ends. Commands ({"cmd": ...}):

  ping                      -> {"ok": true}
  digest         bucket key -> {"ok": true, "size": N, "md5": HEX}: the stored bytes' MD5 (whatever
                               the etag, which a multipart upload does not make from the bytes)
  create_bucket  bucket     -> creates a bucket
  fault          a fault (below); appended to the list of faults
  clear_faults
  requests                  -> {"ok": true, "requests": [...]}: every request seen, in order
                               (method, op, bucket, key, query, status, signature_ok, headers;
                               the authorization and token headers left out)
  clear_requests
  state                     -> {"ok": true, "state": {...}}: buckets, objects and uploads
  put            bucket key|keys [data user_meta pattern_size etag]
                            -> stores an object (or one per name of the list keys) directly,
                               with pattern_size: pattern_size bytes, byte i being i % 251 (the
                               cluster data server's pattern), with etag: that etag instead of
                               the bytes' MD5 (as a multipart upload leaves one),
                               without a request: quick to fill, and keys no client can send
                               (dot segments, which HTTP clients fold away) can be made

A fault matches requests by "op" (put_object, get_object, head_object, delete_object,
append_object, copy_object, rename_object, put_symlink, get_symlink, list_objects, head_bucket,
init_multipart, upload_part, copy_part, list_parts, complete_multipart, abort_multipart),
"method" and "key", each optional, and fires "times" times (-1: always). Its "action":

  error              reply "status" with an error body of "code" without applying the request
  error_after_apply  apply the request, then reply the error anyway
  reset              drop the connection without a reply and without applying the request
  reset_after_apply  apply the request, then drop the connection
  delay              wait "delay_ms" before handling the request as usual
  copy_error_body    (copies) reply 200 with an error body of "code" and no "eTag"

The store's own contract, which the SDK relies on: a 503 reply means the request was turned away
before it was applied.
"""

import argparse
import base64
import calendar
import hashlib
import hmac
import http.client
import json
import os
import socket
import struct
import sys
import threading
import time
import uuid
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_to_bytes

from command_loop import serve_commands

# Requests carry a header per user-metadata entry; the standard limit of 100 is too low.
http.client._MAXHEADERS = 1000

EMPTY_CHARS = b" \n\t\r\v\f"
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-~.")
SECRET_HEADERS = ("authorization", "x-zce-security-token")
MAX_CLOCK_SKEW_S = 900
MAX_RECORDED_REQUESTS = 100000


def url_encode(data, encode_slash):
    out = []
    for byte in data:
        if byte in UNRESERVED or (byte == 0x2F and not encode_slash):
            out.append(chr(byte))
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def hmac_sha256_hex(key, data):
    return hmac.new(key.encode(), data.encode(), hashlib.sha256).hexdigest()


def http_date(seconds):
    return formatdate(seconds, usegmt=True)


def iso_date(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def strip_quotes(etag):
    if len(etag) >= 2 and etag[0] == '"' and etag[-1] == '"':
        return etag[1:-1]
    return etag


def decode_key(raw):
    return unquote_to_bytes(raw).decode("utf-8", "surrogateescape")


class StoreError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message or code


class StoredObject:
    def __init__(self, data, meta, user_meta, object_type="Normal"):
        self.data = data
        self.meta = meta
        self.user_meta = user_meta
        self.object_type = object_type
        self.symlink_target = ""
        self.last_modified = int(time.time())
        self.etag = hashlib.md5(data).hexdigest()

    def describe(self):
        return {"size": len(self.data), "etag": self.etag, "type": self.object_type,
                "meta": self.meta, "user_meta": self.user_meta,
                "symlink_target": self.symlink_target}


class Upload:
    def __init__(self, bucket, key, meta):
        self.bucket = bucket
        self.key = key
        self.meta = meta
        self.parts = {}
        self.initiated = int(time.time())


class Store:
    """Buckets, objects and uploads, with every request recorded; guarded by one lock."""

    def __init__(self, args):
        self.access_key = args.access_key
        self.secret_key = args.secret_key
        self.sts_token = args.sts_token
        self.min_part_size = args.min_part_size
        self.lock = threading.Lock()
        self.buckets = {name: {} for name in args.bucket}
        self.uploads = {}
        self.faults = []
        self.requests = []

    def take_fault(self, op, method, key):
        with self.lock:
            for fault in self.faults:
                if fault.get("times", 1) == 0:
                    continue
                if fault.get("op") not in (None, "", op):
                    continue
                if fault.get("method") not in (None, "", method):
                    continue
                if fault.get("key") not in (None, "", key):
                    continue
                if fault.get("times", 1) > 0:
                    fault["times"] = fault.get("times", 1) - 1
                return dict(fault)
        return None

    def record(self, entry):
        with self.lock:
            if len(self.requests) < MAX_RECORDED_REQUESTS:
                self.requests.append(entry)

    def state(self):
        with self.lock:
            return {
                "buckets": {name: {key: obj.describe() for key, obj in objects.items()}
                            for name, objects in self.buckets.items()},
                "uploads": {upload_id: {"bucket": upload.bucket, "key": upload.key,
                                        "parts": {str(number): {"size": len(part[0]),
                                                                "etag": part[1]}
                                                  for number, part in upload.parts.items()}}
                            for upload_id, upload in self.uploads.items()},
            }

    def put_directly(self, command):
        data = command.get("data", "").encode("utf-8", "surrogateescape")
        if "pattern_size" in command:
            size = int(command["pattern_size"])
            data = (bytes(range(251)) * (size // 251 + 1))[:size]
        keys = command["keys"] if "keys" in command else [command["key"]]
        with self.lock:
            objects = self.buckets.get(command.get("bucket", ""))
            if objects is None:
                return {"ok": False, "error": "no bucket %r" % command.get("bucket")}
            for key in keys:
                objects[key] = StoredObject(data, {}, dict(command.get("user_meta", {})))
                if "etag" in command:
                    objects[key].etag = str(command["etag"])
        return {"ok": True}

    def command(self, command):
        name = command.get("cmd")
        if name == "ping":
            return {"ok": True}
        if name == "create_bucket":
            with self.lock:
                self.buckets.setdefault(command["bucket"], {})
            return {"ok": True}
        if name == "fault":
            fault = {key: value for key, value in command.items() if key != "cmd"}
            with self.lock:
                self.faults.append(fault)
            return {"ok": True}
        if name == "clear_faults":
            with self.lock:
                self.faults = []
            return {"ok": True}
        if name == "requests":
            with self.lock:
                return {"ok": True, "requests": list(self.requests)}
        if name == "clear_requests":
            with self.lock:
                self.requests = []
            return {"ok": True}
        if name == "state":
            return {"ok": True, "state": self.state()}
        if name == "put":
            return self.put_directly(command)
        if name == "digest":
            with self.lock:
                obj = self.buckets.get(command.get("bucket", ""), {}).get(command.get("key", ""))
                if obj is None:
                    return {"ok": False, "error": "no object"}
                return {"ok": True, "size": len(obj.data), "md5": hashlib.md5(obj.data).hexdigest()}
        return {"ok": False, "error": "unknown command %r" % name}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zobs-fake"

    def log_message(self, format, *args):
        pass

    # --- the request as received ---

    def parse_target(self):
        raw_path, _, raw_query = self.path.partition("?")
        self.path_bytes = unquote_to_bytes(raw_path)
        self.query = []
        if raw_query:
            for item in raw_query.split("&"):
                name, _, value = item.partition("=")
                self.query.append((unquote_to_bytes(name), unquote_to_bytes(value)))
        self.params = {name.decode("utf-8", "surrogateescape"):
                       value.decode("utf-8", "surrogateescape") for name, value in self.query}
        parts = raw_path.lstrip("/").split("/", 1)
        self.bucket = decode_key(parts[0]) if parts[0] else ""
        self.key = decode_key(parts[1]) if len(parts) > 1 else ""

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def classify(self):
        method, params, headers = self.command, self.params, self.headers
        if not self.key:
            if method == "HEAD":
                return "head_bucket"
            if method == "GET":
                return "list_objects"
            return "unknown"
        if method == "PUT":
            if "symlink" in params:
                return "put_symlink"
            if "partNumber" in params and "uploadId" in params:
                return "copy_part" if "x-zce-copy-source" in headers else "upload_part"
            return "copy_object" if "x-zce-copy-source" in headers else "put_object"
        if method == "GET":
            if "symlink" in params:
                return "get_symlink"
            if "uploadId" in params:
                return "list_parts"
            return "get_object"
        if method == "HEAD":
            return "head_object"
        if method == "DELETE":
            return "abort_multipart" if "uploadId" in params else "delete_object"
        if method == "POST":
            if "append" in params:
                return "append_object"
            if "uploads" in params:
                return "init_multipart"
            if "uploadId" in params:
                return "complete_multipart"
            if "x-zce-rename-key" in headers:
                return "rename_object"
        return "unknown"

    # --- signature ---

    def check_signature(self):
        store = self.server.store
        authorization = self.headers.get("Authorization")
        query = self.query
        if authorization is None:
            presigned = [value for name, value in query if name == b"authorization"]
            if not presigned:
                raise StoreError(403, "AccessDenied", "the request is not signed")
            authorization = presigned[0].decode("utf-8", "surrogateescape")
            query = [(name, value) for name, value in query if name != b"authorization"]
        fields = authorization.split("/")
        if len(fields) != 6 or fields[0] != "zce-auth-v1":
            raise StoreError(403, "AccessDenied", "malformed authorization")
        _, access_key, signing_time, expire, signed_headers, signature = fields
        if access_key != store.access_key:
            raise StoreError(403, "InvalidAccessKeyId", "unknown access key")
        try:
            signed_at = calendar.timegm(time.strptime(signing_time, "%Y-%m-%dT%H:%M:%SZ"))
            expire_seconds = int(expire)
        except ValueError:
            raise StoreError(403, "AccessDenied", "malformed authorization")
        now = time.time()
        if signed_at > now + MAX_CLOCK_SKEW_S or now > signed_at + expire_seconds:
            raise StoreError(403, "RequestTimeTooSkewed", "the signature is not valid now")
        token = self.headers.get("x-zce-security-token")
        if store.sts_token and token != store.sts_token:
            raise StoreError(403, "InvalidToken", "missing or wrong security token")
        expected_headers = "host;x-zce-security-token" if token else "host"
        if signed_headers != expected_headers:
            raise StoreError(403, "SignatureDoesNotMatch", "unexpected signed headers")
        items = sorted({url_encode(name.strip(EMPTY_CHARS), True) + "=" +
                        url_encode(value.strip(EMPTY_CHARS), True) for name, value in query})
        canonical = "\n".join([
            self.command,
            url_encode(self.path_bytes, False),
            "&".join(items),
            "host:" + url_encode(self.headers.get("Host", "").encode(), True),
        ])
        if token:
            canonical += "\nx-zce-security-token:" + url_encode(token.encode(), True)
        prefix = "/".join(fields[:4])
        signing_key = hmac_sha256_hex(store.secret_key, prefix)
        if not hmac.compare_digest(hmac_sha256_hex(signing_key, canonical), signature):
            raise StoreError(403, "SignatureDoesNotMatch", "the signature does not match")

    # --- replies ---

    def record(self, status):
        """Records the request once, before its outcome reaches the client: a test that asks
        for the requests right after its call must find it."""
        if self.entry is not None:
            self.entry["status"] = status
            self.server.store.record(self.entry)
            self.entry = None

    def reply(self, status, headers=None, body=b"", content_length=None):
        self.record(status)
        self.send_response(status)
        self.send_header("x-zce-request-id",
                         self.headers.get("x-zce-request-id") or str(uuid.uuid4()))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        length = len(body) if content_length is None else content_length
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, document, headers=None):
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        self.reply(200, all_headers, json.dumps(document).encode())

    def reply_error(self, status, code, message):
        body = b""
        if self.command != "HEAD":
            body = json.dumps({"code": code, "message": message,
                               "requestId": self.headers.get("x-zce-request-id", "")}).encode()
        self.reply(status, {"Content-Type": "application/json"}, body)

    def reset_connection(self):
        self.record(0)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    # --- the request's life ---

    def handle_any(self):
        store = self.server.store
        self.entry = None
        self.parse_target()
        body = self.read_body()
        op = self.classify()
        self.entry = {"method": self.command, "op": op, "bucket": self.bucket, "key": self.key,
                      "query": self.params, "body_size": len(body),
                      "headers": {name.lower(): value for name, value in self.headers.items()
                                  if name.lower() not in SECRET_HEADERS},
                      "signature_ok": False, "status": 0}
        try:
            fault = store.take_fault(op, self.command, self.key)
            self.check_signature()
            self.entry["signature_ok"] = True
            action = fault.get("action") if fault else None
            if action == "delay":
                time.sleep(fault.get("delay_ms", 0) / 1000.0)
            elif action == "reset":
                self.reset_connection()
                return
            elif action == "error":
                raise StoreError(fault.get("status", 503), fault.get("code", "ServiceUnavailable"),
                                 "injected fault")
            elif action == "copy_error_body" and op in ("copy_object", "copy_part"):
                self.reply_json({"code": fault.get("code", "InternalError"),
                                 "message": "injected fault", "requestId": ""})
                return
            if action in ("error_after_apply", "reset_after_apply"):
                self.apply(op, body, silent=True)
                if action == "reset_after_apply":
                    self.reset_connection()
                    return
                raise StoreError(fault.get("status", 500), fault.get("code", "InternalError"),
                                 "injected fault after the request applied")
            self.apply(op, body)
        except StoreError as error:
            self.reply_error(error.status, error.code, error.message)
        finally:
            self.record(0)

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = handle_any

    def apply(self, op, body, silent=False):
        """Runs the operation; silent applies it without replying (for faults after it)."""
        handler = getattr(self, "op_" + op, None)
        if handler is None:
            raise StoreError(400, "InvalidRequest", "unsupported request")
        with self.server.store.lock:
            result = handler(body)
        if not silent:
            result()

    # Each op_ runs under the store's lock and returns the function that sends its reply, so
    # that no reply is written while the lock is held.

    def objects(self):
        objects = self.server.store.buckets.get(self.bucket)
        if objects is None:
            raise StoreError(404, "NoSuchBucket", "no bucket %s" % self.bucket)
        return objects

    def existing(self, key=None):
        obj = self.objects().get(self.key if key is None else key)
        if obj is None:
            raise StoreError(404, "NoSuchKey", "no object %s" % (self.key if key is None else key))
        return obj

    def request_meta(self):
        meta = {}
        for name in ("Content-Type", "Content-Disposition", "Content-Encoding", "Cache-Control",
                     "Expires", "x-zce-storage-class"):
            if name in self.headers:
                meta[name] = self.headers[name]
        user_meta = {name.lower()[len("x-zce-meta-"):]: value
                     for name, value in self.headers.items()
                     if name.lower().startswith("x-zce-meta-") and len(name) > len("x-zce-meta-")}
        return meta, user_meta

    def check_md5(self, body):
        digest = self.headers.get("Content-MD5")
        if digest is not None and digest != base64.b64encode(hashlib.md5(body).digest()).decode():
            raise StoreError(400, "BadDigest", "Content-MD5 does not match the body")

    def object_headers(self, obj):
        headers = {"ETag": '"%s"' % obj.etag, "Last-Modified": http_date(obj.last_modified),
                   "x-zce-object-type": obj.object_type}
        headers.setdefault("Content-Type", "application/octet-stream")
        headers.update(obj.meta)
        for key, value in obj.user_meta.items():
            headers["x-zce-meta-" + key] = value
        if obj.object_type == "Appendable":
            headers["x-zce-next-append-offset"] = str(len(obj.data))
        if obj.object_type == "Symlink":
            headers["x-zce-symlink-target"] = obj.symlink_target
        return headers

    def op_head_bucket(self, body):
        self.objects()
        return lambda: self.reply(200)

    def op_list_objects(self, body):
        objects = self.objects()
        prefix = self.params.get("prefix", "")
        marker = self.params.get("marker", "")
        delimiter = self.params.get("delimiter", "")
        max_keys = int(self.params.get("maxKeys", "1000"))
        contents, prefixes, truncated, next_marker = [], [], False, ""
        for key in sorted(objects):
            if not key.startswith(prefix) or key <= marker:
                continue
            rolled = ""
            if delimiter:
                cut = key.find(delimiter, len(prefix))
                if cut >= 0:
                    rolled = key[:cut + len(delimiter)]
            if rolled and (rolled in prefixes or rolled <= marker):
                continue
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            if rolled:
                prefixes.append(rolled)
                next_marker = rolled
            else:
                obj = objects[key]
                contents.append({"key": key, "lastModified": iso_date(obj.last_modified),
                                 "eTag": obj.etag, "size": len(obj.data),
                                 "storageClass": obj.meta.get("x-zce-storage-class", "STANDARD"),
                                 "owner": {"id": "owner", "displayName": "owner"}})
                next_marker = key
        document = {"name": self.bucket, "prefix": prefix, "delimiter": delimiter,
                    "marker": self.params.get("marker", ""),
                    "nextMarker": next_marker if truncated else "", "maxKeys": max_keys,
                    "isTruncated": truncated,
                    "commonPrefixes": [{"prefix": rolled} for rolled in prefixes],
                    "contents": contents}
        return lambda: self.reply_json(document)

    def op_put_object(self, body):
        objects = self.objects()
        self.check_md5(body)
        meta, user_meta = self.request_meta()
        obj = StoredObject(body, meta, user_meta)
        objects[self.key] = obj
        return lambda: self.reply(200, {"ETag": '"%s"' % obj.etag})

    def op_get_object(self, body):
        obj = self.existing()
        if obj.object_type == "Symlink":
            obj = self.existing(obj.symlink_target)
        data = memoryview(obj.data)
        headers = self.object_headers(obj)
        status = 200
        requested = self.headers.get("Range")
        if requested:
            first, last = self.parse_range(requested, len(data))
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            data = data[first:last + 1]
            status = 206
        # An appendable object may grow once the lock is released; other contents never change.
        snapshot = data if isinstance(obj.data, bytes) else bytes(data)
        return lambda: self.reply(status, headers, snapshot)

    @staticmethod
    def parse_range(text, size):
        if not text.startswith("bytes="):
            raise StoreError(416, "InvalidRange", "bad range %s" % text)
        first_text, _, last_text = text[len("bytes="):].partition("-")
        try:
            if first_text == "":
                count = int(last_text)
                first, last = max(size - count, 0), size - 1
            else:
                first = int(first_text)
                last = int(last_text) if last_text else size - 1
        except ValueError:
            raise StoreError(416, "InvalidRange", "bad range %s" % text)
        last = min(last, size - 1)
        if first >= size or first > last:
            raise StoreError(416, "InvalidRange", "range %s outside %d bytes" % (text, size))
        return first, last

    def op_head_object(self, body):
        objects = self.objects()
        obj = objects.get(self.key)
        if obj is None:
            directory = self.key if self.key.endswith("/") else self.key + "/"
            if self.headers.get("x-zce-head-prefix") == "true" and any(
                    key.startswith(directory) for key in objects):
                return lambda: self.reply(200, {"x-zce-object-type": "Prefix"})
            raise StoreError(404, "NoSuchKey", "no object %s" % self.key)
        headers = self.object_headers(obj)
        return lambda: self.reply(200, headers, content_length=len(obj.data))

    def op_delete_object(self, body):
        objects = self.objects()
        if self.headers.get("x-zce-delete-recursive") == "true":
            doomed = [key for key in objects if key.startswith(self.key)]
            for key in doomed:
                del objects[key]
            document = {"nextDeleteToken": "", "isTruncated": False, "deleteNumber": len(doomed)}
            return lambda: self.reply_json(document)
        self.existing()
        del objects[self.key]
        return lambda: self.reply(204)

    def op_append_object(self, body):
        objects = self.objects()
        self.check_md5(body)
        obj = objects.get(self.key)
        current = len(obj.data) if obj is not None else 0
        if obj is not None and obj.object_type != "Appendable":
            raise StoreError(409, "ObjectNotAppendable", "%s is not appendable" % self.key)
        if "offset" in self.params and int(self.params["offset"]) != current:
            raise StoreError(409, "PositionNotEqualToLength",
                             "offset %s, length %d" % (self.params["offset"], current))
        if obj is None:
            meta, user_meta = self.request_meta()
            obj = StoredObject(b"", meta, user_meta, "Appendable")
            obj.data = bytearray()
            obj.hasher = hashlib.md5()
            objects[self.key] = obj
        obj.data += body
        obj.hasher.update(body)
        obj.etag = obj.hasher.hexdigest()
        obj.last_modified = int(time.time())
        headers = {"ETag": '"%s"' % obj.etag, "x-zce-next-append-offset": str(len(obj.data))}
        return lambda: self.reply(200, headers)

    def copy_source(self):
        source = unquote_to_bytes(self.headers["x-zce-copy-source"]).decode(
            "utf-8", "surrogateescape")
        source, _, _version = source.partition("?versionId=")
        bucket, _, key = source.lstrip("/").partition("/")
        objects = self.server.store.buckets.get(bucket)
        obj = objects.get(key) if objects is not None else None
        if obj is None:
            raise StoreError(404, "NoSuchKey", "no source object %s/%s" % (bucket, key))
        if_match = self.headers.get("x-zce-copy-source-if-match")
        if if_match is not None and strip_quotes(if_match) != obj.etag:
            raise StoreError(412, "PreconditionFailed", "the source changed")
        return obj

    def op_copy_object(self, body):
        objects = self.objects()
        source = self.copy_source()
        if self.headers.get("x-zce-metadata-directive", "").lower() == "replace":
            meta, user_meta = self.request_meta()
        else:
            meta, user_meta = dict(source.meta), dict(source.user_meta)
            if "x-zce-storage-class" in self.headers:
                meta["x-zce-storage-class"] = self.headers["x-zce-storage-class"]
        obj = StoredObject(bytes(source.data), meta, user_meta)
        objects[self.key] = obj
        document = {"eTag": obj.etag, "lastModified": iso_date(obj.last_modified)}
        return lambda: self.reply_json(document)

    def op_rename_object(self, body):
        objects = self.objects()
        source_key = decode_key(self.headers["x-zce-rename-key"])
        obj = self.existing(source_key)
        del objects[source_key]
        objects[self.key] = obj
        return lambda: self.reply(200)

    def op_put_symlink(self, body):
        objects = self.objects()
        target = self.headers.get("x-zce-symlink-target", "")
        if not target:
            raise StoreError(400, "InvalidArgument", "no symlink target")
        if self.headers.get("x-zce-forbid-overwrite") == "true" and self.key in objects:
            raise StoreError(409, "ObjectAlreadyExists", "%s exists" % self.key)
        meta, user_meta = self.request_meta()
        obj = StoredObject(b"", meta, user_meta, "Symlink")
        obj.symlink_target = target
        objects[self.key] = obj
        return lambda: self.reply(200)

    def op_get_symlink(self, body):
        obj = self.existing()
        if obj.object_type != "Symlink":
            raise StoreError(400, "NotSymlink", "%s is not a symlink" % self.key)
        return lambda: self.reply(200, {"x-zce-symlink-target": obj.symlink_target})

    def upload(self):
        upload = self.server.store.uploads.get(self.params.get("uploadId", ""))
        if upload is None or upload.bucket != self.bucket or upload.key != self.key:
            raise StoreError(404, "NoSuchUpload", "no upload %s" % self.params.get("uploadId"))
        return upload

    def part_number(self):
        try:
            number = int(self.params.get("partNumber", ""))
        except ValueError:
            number = 0
        if number < 1 or number > 10000:
            raise StoreError(400, "InvalidArgument", "bad part number")
        return number

    def op_init_multipart(self, body):
        self.objects()
        meta, _ = self.request_meta()
        upload_id = uuid.uuid4().hex
        self.server.store.uploads[upload_id] = Upload(self.bucket, self.key, meta)
        document = {"bucket": self.bucket, "key": self.key, "uploadId": upload_id}
        return lambda: self.reply_json(document)

    def op_upload_part(self, body):
        upload = self.upload()
        number = self.part_number()
        self.check_md5(body)
        etag = hashlib.md5(body).hexdigest()
        upload.parts[number] = (body, etag, int(time.time()))
        return lambda: self.reply(200, {"ETag": '"%s"' % etag})

    def op_copy_part(self, body):
        upload = self.upload()
        number = self.part_number()
        source = self.copy_source()
        data = bytes(source.data)
        requested = self.headers.get("x-zce-copy-source-range")
        if requested:
            first, last = self.parse_range(requested, len(data))
            data = data[first:last + 1]
        etag = hashlib.md5(data).hexdigest()
        upload.parts[number] = (data, etag, int(time.time()))
        document = {"eTag": etag, "lastModified": iso_date(time.time())}
        return lambda: self.reply_json(document)

    def op_list_parts(self, body):
        upload = self.upload()
        marker = int(self.params.get("partNumberMarker", "0") or "0")
        max_parts = int(self.params.get("maxParts", "1000"))
        numbers = [number for number in sorted(upload.parts) if number > marker]
        shown = numbers[:max_parts]
        document = {"bucket": upload.bucket, "key": upload.key,
                    "uploadId": self.params["uploadId"], "initiated": iso_date(upload.initiated),
                    "owner": {"id": "owner", "displayName": "owner"},
                    "partNumberMarker": marker,
                    "nextPartNumberMarker": shown[-1] if shown else 0,
                    "maxParts": max_parts, "isTruncated": len(numbers) > len(shown),
                    "storageClass": upload.meta.get("x-zce-storage-class", "STANDARD"),
                    "parts": [{"partNumber": number,
                               "lastModified": iso_date(upload.parts[number][2]),
                               "eTag": upload.parts[number][1],
                               "size": len(upload.parts[number][0])} for number in shown]}
        return lambda: self.reply_json(document)

    def op_complete_multipart(self, body):
        upload = self.upload()
        try:
            listed = json.loads(body.decode())["parts"]
            chosen = [(int(part["partNumber"]), strip_quotes(str(part["eTag"])))
                      for part in listed]
        except (ValueError, KeyError, TypeError):
            raise StoreError(400, "MalformedJSON", "the part list does not parse")
        if not chosen:
            raise StoreError(400, "MalformedJSON", "no parts")
        numbers = [number for number, _ in chosen]
        if numbers != sorted(set(numbers)):
            raise StoreError(400, "InvalidPartOrder", "parts out of order")
        for index, (number, etag) in enumerate(chosen):
            part = upload.parts.get(number)
            if part is None or part[1] != etag:
                raise StoreError(400, "InvalidPart", "part %d is not the one uploaded" % number)
            if index + 1 < len(chosen) and len(part[0]) < self.server.store.min_part_size:
                raise StoreError(400, "EntityTooSmall", "part %d is too small" % number)
        data = b"".join(upload.parts[number][0] for number, _ in chosen)
        _, user_meta = self.request_meta()
        obj = StoredObject(data, dict(upload.meta), user_meta)
        obj.etag = "%s-%d" % (hashlib.md5(b"".join(
            bytes.fromhex(etag) for _, etag in chosen)).hexdigest(), len(chosen))
        self.objects()[self.key] = obj
        del self.server.store.uploads[self.params["uploadId"]]
        document = {"location": "/%s/%s" % (self.bucket, self.key), "bucket": self.bucket,
                    "key": self.key, "eTag": obj.etag}
        return lambda: self.reply_json(document)

    def op_abort_multipart(self, body):
        self.upload()
        del self.server.store.uploads[self.params["uploadId"]]
        return lambda: self.reply(204)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A connection the client or a fault dropped is no failure of the fake.
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, OSError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="A fake of the zobs object store.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--access-key", default="test-ak")
    parser.add_argument("--secret-key", default="test-sk")
    parser.add_argument("--sts-token", default="")
    parser.add_argument("--bucket", action="append", default=[])
    parser.add_argument("--min-part-size", type=int, default=5 * 1024 * 1024)
    parser.add_argument("--keys-file", default="")
    args = parser.parse_args()
    if args.keys_file:
        with open(args.keys_file, encoding="ascii") as keys:
            lines = keys.read().splitlines()
        if len(lines) < 2 or not lines[0] or not lines[1]:
            parser.error("--keys-file needs the access key and the secret key on two lines")
        args.access_key, args.secret_key = lines[0], lines[1]

    server = Server(("127.0.0.1", args.port), Handler)
    server.store = Store(args)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    serve_commands(server.store.command)
    # The end of the input ends the fake at once, replies in progress or not: a test waits for it.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
