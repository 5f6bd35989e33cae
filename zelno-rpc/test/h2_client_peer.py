"""An HTTP/2 server that ends streams the hard ways, for the h2 client tests (python3-h2).

  h2_client_peer.py goaway   waits for four requests on a connection, sends GOAWAY with last
                             stream id 3, then answers streams 1 and 3 with an EchoResponse
                             whose message is "s<stream id>"
  h2_client_peer.py reset    answers the first request of a connection with RST_STREAM CANCEL,
                             the next ones with :status 200 and then RST_STREAM NO_ERROR

Prints its port, serves until its standard input closes.
"""

import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events
from hyperframe.frame import GoAwayFrame

CANCEL = 8
NO_ERROR = 0


def echo_response(text):
    data = text.encode()
    return b"\x0a" + bytes([len(data)]) + data


def serve(sock, case):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    ended = []
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                ended.append(event.stream_id)
                if case == "reset":
                    if len(ended) == 1:
                        conn.reset_stream(event.stream_id, CANCEL)
                    else:
                        conn.send_headers(event.stream_id, [(":status", "200")])
                        conn.reset_stream(event.stream_id, NO_ERROR)
        if case == "goaway" and len(ended) == 4:
            # Written by hand: the library would refuse to answer streams after its own GOAWAY.
            sock.sendall(conn.data_to_send() +
                         GoAwayFrame(0, last_stream_id=3, error_code=NO_ERROR).serialize())
            for stream_id in (1, 3):
                conn.send_headers(stream_id, [(":status", "200"),
                                              ("content-type", "application/proto")])
                conn.send_data(stream_id, echo_response("s%d" % stream_id), end_stream=True)
            ended.append(0)
        sock.sendall(conn.data_to_send())


def main():
    case = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=serve, args=(sock, case), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
