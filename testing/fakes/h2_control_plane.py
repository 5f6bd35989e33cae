#!/usr/bin/python3
"""A scripted control plane at the HTTP/2 frame level (python3-h2, cleartext): it speaks the ADS
stream by hand so that tests choose how responses are cut into DATA frames and how streams end.

Each first request of a type (no nonce) is answered with the same resources as ads_server.py;
every response message is cut into DATA frames of at most `split` bytes. After the client
acknowledges a cluster response, `end_after_ack` ends the stream once: "rst" (RST_STREAM
CANCEL), "goaway" (GOAWAY, then the connection closes) or "" (nothing).

Commands (one JSON object a line; the answer is one JSON line):
  {"cmd": "ping"}
  {"cmd": "script", "split": 7, "end_after_ack": "rst"}
  {"cmd": "seen"}      every request: stream (connection number), type_url, version_info,
                       response_nonce, resource_names
  {"cmd": "streams"}   number of ADS streams opened
"""

import os
import socket
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ads_server  # noqa: E402  (schemas and canned responses)
from command_loop import serve_commands  # noqa: E402

lock = threading.Lock()
script = {"split": 16384, "end_after_ack": ""}
seen = []
state = {"streams": 0}


def serve(connection_socket, number):
    config = h2.config.H2Configuration(client_side=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    connection_socket.sendall(conn.data_to_send())
    buffers = {}
    closed = False
    while not closed:
        try:
            data = connection_socket.recv(65536)
        except OSError:
            break
        if not data:
            break
        for event in conn.receive_data(data):
            if closed:
                break  # after GOAWAY nothing more is sent on this connection
            if isinstance(event, h2.events.RequestReceived):
                with lock:
                    state["streams"] += 1
                buffers[event.stream_id] = b""
                conn.send_headers(event.stream_id, [(":status", "200"),
                                                    ("content-type", "application/grpc")])
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                buffer = buffers.get(event.stream_id, b"") + event.data
                while len(buffer) >= 5:
                    length = struct.unpack(">I", buffer[1:5])[0]
                    if len(buffer) < 5 + length:
                        break
                    request = ads_server.Request.FromString(buffer[5:5 + length])
                    buffer = buffer[5 + length:]
                    if closed:
                        break
                    with lock:
                        seen.append({"stream": number, "type_url": request.type_url,
                                     "version_info": request.version_info,
                                     "response_nonce": request.response_nonce,
                                     "resource_names": list(request.resource_names)})
                        split, end = script["split"], script["end_after_ack"]
                    reply = ads_server.answer(request)
                    if reply is not None:
                        payload = reply.SerializeToString()
                        message = b"\x00" + struct.pack(">I", len(payload)) + payload
                        try:
                            for start in range(0, len(message), split):
                                conn.send_data(event.stream_id, message[start:start + split])
                        except h2.exceptions.H2Error:
                            pass  # the stream was reset meanwhile
                    elif request.response_nonce and request.type_url == ads_server.CLUSTER:
                        with lock:
                            script["end_after_ack"] = ""  # once: the next stream runs through
                        if end == "rst":
                            conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.CANCEL)
                        elif end == "goaway":
                            conn.close_connection()
                            closed = True
                buffers[event.stream_id] = buffer
            elif isinstance(event, h2.events.ConnectionTerminated):
                closed = True
        try:
            connection_socket.sendall(conn.data_to_send())
        except OSError:
            break
    connection_socket.close()


def accept_loop(listener):
    number = 0
    while True:
        try:
            connection_socket, _ = listener.accept()
        except OSError:
            return
        number += 1
        threading.Thread(target=serve, args=(connection_socket, number), daemon=True).start()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    def handle(command):
        name = command.get("cmd")
        with lock:
            if name == "ping":
                return {"ok": True}
            if name == "script":
                script["split"] = int(command.get("split", script["split"]))
                script["end_after_ack"] = command.get("end_after_ack", "")
                return {"ok": True}
            if name == "seen":
                return {"ok": True, "seen": list(seen)}
            if name == "streams":
                return {"ok": True, "streams": state["streams"]}
        return {"ok": False, "error": "unknown command"}

    serve_commands(handle)
    listener.close()


if __name__ == "__main__":
    main()
