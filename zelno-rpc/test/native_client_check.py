#!/usr/bin/python3
"""Calls a native-protocol echo server (zelno.rpc.testing.EchoService, max_concurrency=1) from the
independent Python side of the protocol and checks its answers: echo with a 4 MiB attachment in
every compression, and the error table. Prints one line per failed check and exits 1 on any.

Usage: native_client_check.py PORT
"""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "fakes"))
import native_rpc  # noqa: E402

SERVICE = "zelno.rpc.testing.EchoService"
ENOSERVICE, ENOMETHOD, EREQUEST, EINTERNAL, ELIMIT = 1001, 1002, 1003, 2001, 2004

classes = native_rpc.load_schemas("zelno/rpc/testing/echo.proto")
RpcMeta = classes["zelno.rpc.RpcMeta"]
EchoRequest = classes["zelno.rpc.testing.EchoRequest"]
EchoResponse = classes["zelno.rpc.testing.EchoResponse"]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def call(port, service, method, body, attachment=b"", compress_type=0, attachment_size=None,
         correlation_id=1):
    """One call on a fresh connection: (response meta, message bytes, attachment)."""
    meta = RpcMeta()
    meta.request.service_name = service
    meta.request.method_name = method
    meta.correlation_id = correlation_id
    meta.compress_type = compress_type
    if attachment_size is not None:
        meta.attachment_size = attachment_size
    elif attachment:
        meta.attachment_size = len(attachment)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(native_rpc.pack_frame(meta.SerializeToString(), body + attachment))
        reader = native_rpc.FrameReader()
        while True:
            data = sock.recv(1 << 20)
            if not data:
                raise RuntimeError("connection closed without an answer")
            reader.feed(data)
            for meta_bytes, payload in reader.frames():
                answer = RpcMeta()
                answer.ParseFromString(meta_bytes)
                cut = len(payload) - answer.attachment_size
                return answer, payload[:cut], payload[cut:]


def admitted_call(port, *args, **kwargs):
    """call(), again while the server still counts the previous call against its limit of one
    (its unit is given back just after that call's answer went out)."""
    for _ in range(200):
        answer = call(port, *args, **kwargs)
        if answer[0].response.error_code != ELIMIT:
            return answer
        threading.Event().wait(0.01)
    return answer


def echo_body(message, compress_type=0, **fields):
    request = EchoRequest(message=message, **fields)
    return native_rpc.compress(compress_type, request.SerializeToString())


def main():
    port = int(sys.argv[1])
    attachment = bytes((i * 131 + (i >> 12)) & 0xFF for i in range(4 << 20))
    for compress_type in (0, 1, 2, 3):
        meta, body, got = admitted_call(port, SERVICE, "Echo",
                                        echo_body("hello" * 1000, compress_type),
                                        attachment, compress_type)
        name = "compress_type=%d" % compress_type
        check(meta.response.error_code == 0, name + ": " + meta.response.error_text)
        check(meta.compress_type == compress_type, name + ": answered in another compression")
        response = EchoResponse()
        response.ParseFromString(native_rpc.decompress(meta.compress_type, body))
        check(response.message == "hello" * 1000, name + ": message differs")
        check(got == attachment, name + ": attachment differs")
        check(meta.correlation_id == 1, name + ": correlation id differs")

    def expect_error(case, code, text, *args, **kwargs):
        meta, body, got = admitted_call(port, *args, **kwargs)
        check(meta.response.error_code == code,
              "%s: code %d, expected %d" % (case, meta.response.error_code, code))
        check(text in meta.response.error_text,
              "%s: text %r lacks %r" % (case, meta.response.error_text, text))
        check(body == b"" and got == b"" and not meta.HasField("attachment_size"),
              case + ": a failed call carries a body")

    expect_error("short unknown service", ENOSERVICE, "Fail to find service=Nope",
                 "Nope", "Echo", echo_body("x"))
    expect_error("unknown method", ENOMETHOD, "Fail to find method=%s/Nope" % SERVICE,
                 SERVICE, "Nope", echo_body("x"))
    expect_error("full name of no service", ENOMETHOD, "Fail to find method=a.B/Echo",
                 "a.B", "Echo", echo_body("x"))
    expect_error("method failure", 5001, "broken", SERVICE, "Echo",
                 echo_body("x", error_code=5001, error_text="broken"), b"attached")
    expect_error("failure -1", EINTERNAL, "minus one", SERVICE, "Echo",
                 echo_body("x", error_code=-1, error_text="minus one"))
    expect_error("attachment_size too large", EREQUEST,
                 "attachment_size=100 is larger than request_size=", SERVICE, "Echo",
                 echo_body("x"), attachment_size=100)
    expect_error("corrupt gzip", EREQUEST,
                 "Fail to parse request message, CompressType=gzip", SERVICE, "Echo",
                 b"\x1f\x8b not gzip", compress_type=2)

    # The server admits one call at a time: a second call during a slow one is refused. A probe
    # that holds the one slot when the slow call arrives gets the slow call refused instead; on a
    # loaded machine that can happen, so such a round is tried again.
    refused = False
    for _ in range(5):
        slow_answer = []
        slow = threading.Thread(target=lambda: slow_answer.append(
            call(port, SERVICE, "Echo", echo_body("slow", sleep_ms=2000))[0]))
        slow.start()
        while slow.is_alive():
            meta, _, _ = call(port, SERVICE, "Echo", echo_body("x"))
            if meta.response.error_code == ELIMIT:
                refused = "Reached server's max_concurrency=1" in meta.response.error_text
                break
            threading.Event().wait(0.01)
        slow.join()
        if refused or not slow_answer or slow_answer[0].response.error_code != ELIMIT:
            break
    check(refused, "no ELIMIT while a slow call runs")

    for failure in failures:
        print(failure)
    print("checked, %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
