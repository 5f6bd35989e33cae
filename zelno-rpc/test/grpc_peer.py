"""A python3-grpcio peer of the echo service (zelno.rpc.testing.EchoService).

  grpc_peer.py client <port>   unary calls against a server on 127.0.0.1:<port>, one line each
  grpc_peer.py server          serves zelno.rpc.testing.StreamEchoService/Echo (bidirectional)
                               and zelno.rpc.testing.EchoService/Echo (unary: a request with
                               error_code N fails with gRPC status N and error_text as details,
                               "bytes:N" answers with N bytes of pattern) on a free port, prints
                               the port and runs until stdin closes

Messages are encoded by hand (the echo messages have string and int32 fields only), so no
generated code is needed.
"""

import sys

import grpc

METHOD = "/zelno.rpc.testing.EchoService/Echo"


def varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def field_bytes(number, value):
    return varint(number << 3 | 2) + varint(len(value)) + value


def echo_request(message, error_code=0, error_text=""):
    out = field_bytes(1, message.encode())
    if error_code:
        out += varint(3 << 3) + varint(error_code)
        out += field_bytes(4, error_text.encode())
    return out


def read_varint(data, i):
    """The varint at data[i] and the index after it."""
    value, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def read_fields(data):
    """The fields of a message as (number, value): an int for varints, bytes for the rest."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        if key & 7 == 0:
            value, i = read_varint(data, i)
        elif key & 7 == 2:
            length, i = read_varint(data, i)
            value, i = data[i:i + length], i + length
        else:
            raise ValueError("unexpected wire type")
        yield key >> 3, value


def read_int_field(data, number):
    """The first varint field `number` of a message, 0 when absent."""
    return next((v for n, v in read_fields(data) if n == number and isinstance(v, int)), 0)


def read_string_field(data, number):
    """The first length-delimited field `number` of a message, as bytes."""
    return next((v for n, v in read_fields(data) if n == number and isinstance(v, bytes)), b"")


def client(port):
    options = [("grpc.max_receive_message_length", 64 << 20),
               ("grpc.max_send_message_length", 64 << 20)]
    with grpc.insecure_channel("127.0.0.1:%d" % port, options=options) as channel:
        echo = channel.unary_unary(METHOD)
        reply = echo(echo_request("hello grpc"), timeout=10)
        print("unary: " + read_string_field(reply, 1).decode())

        ok = all(read_string_field(echo(echo_request("m%d" % i), timeout=10), 1) ==
                 ("m%d" % i).encode() for i in range(100))
        print("unary x100: " + ("ok" if ok else "mismatch"))

        reply = echo(echo_request("y" * 3000000), timeout=20)
        print("large: %d" % len(read_string_field(reply, 1)))

        try:
            echo(echo_request("x", 2004, "100% busy"), timeout=10)
            print("error: none")
        except grpc.RpcError as e:
            print("error: %s %s" % (e.code(), e.details()))

        try:
            channel.unary_unary("/zelno.rpc.testing.EchoService/Nope")(b"", timeout=10)
            print("no method: none")
        except grpc.RpcError as e:
            print("no method: %s" % e.code())

        # The call carries grpc-timeout; the server turns it into the controller's deadline.
        echo(echo_request("deadline"), timeout=30)
        print("deadline set: yes")


def pattern(n):
    """n bytes of a pattern the reader can check: 'a' + (i / 997) % 26 every 997 bytes."""
    out = bytearray(b"x" * n)
    for i in range(0, n, 997):
        out[i] = ord("a") + (i // 997) % 26
    return bytes(out)


def stream_echo(request_iterator, context):
    for request in request_iterator:
        message = read_string_field(request, 1)
        if message.startswith(b"bytes:"):
            yield field_bytes(1, pattern(int(message[6:])))
        else:
            yield field_bytes(1, message)


def unary_echo(request, context):
    code = read_int_field(request, 3)
    if code:
        status = [s for s in grpc.StatusCode if s.value[0] == code][0]
        context.abort(status, read_string_field(request, 4).decode())
    message = read_string_field(request, 1)
    if message.startswith(b"bytes:"):
        return field_bytes(1, pattern(int(message[6:])))
    return field_bytes(1, message)


def server():
    from concurrent import futures
    handler = grpc.method_handlers_generic_handler(
        "zelno.rpc.testing.StreamEchoService",
        {"Echo": grpc.stream_stream_rpc_method_handler(stream_echo)})
    unary = grpc.method_handlers_generic_handler(
        "zelno.rpc.testing.EchoService",
        {"Echo": grpc.unary_unary_rpc_method_handler(unary_echo)})
    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                      options=[("grpc.max_receive_message_length", 64 << 20),
                               ("grpc.max_send_message_length", 64 << 20)])
    srv.add_generic_rpc_handlers((handler, unary))
    port = srv.add_insecure_port("127.0.0.1:0")
    srv.start()
    print(port, flush=True)
    sys.stdin.read()
    srv.stop(0)


def main():
    if sys.argv[1] == "client":
        client(int(sys.argv[2]))
    elif sys.argv[1] == "server":
        server()
    else:
        raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
