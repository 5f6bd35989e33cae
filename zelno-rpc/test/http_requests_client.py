"""Posts a protobuf EchoRequest, encoded by hand, with python3-requests to our server's
/EchoService/Echo and checks that the same bytes come back as the EchoResponse."""
import sys

import requests


def main():
    port = sys.argv[1]
    message = b"protobuf through requests"
    body = b"\x0a" + bytes([len(message)]) + message
    reply = requests.post("http://127.0.0.1:%s/EchoService/Echo" % port, data=body,
                          headers={"Content-Type": "application/proto"}, timeout=5)
    if reply.status_code != 200:
        sys.exit("status %d: %r" % (reply.status_code, reply.content))
    if reply.headers.get("Content-Type") != "application/proto":
        sys.exit("content type %r" % reply.headers.get("Content-Type"))
    if reply.content != body:
        sys.exit("body %r" % reply.content)
    print("ok")


if __name__ == "__main__":
    main()
