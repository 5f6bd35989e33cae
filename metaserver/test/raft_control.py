#!/usr/bin/python3
"""A client of the metadata server's RaftControlService over the RPC framework's native protocol,
written apart from the server with the shared fakes' framing (testing/fakes/native_rpc.py).

    raft_control.py <ip:port> check_leader <group>
    raft_control.py <ip:port> bootstrap <group> <ip:port:index,...>
    raft_control.py <ip:port> add_peer|remove_peer <group> <ip:port:index>

Prints one JSON line: {"rpc_error": code, "rpc_text": text} when the call failed in the
framework, else {"errcode": ..., "errmsg": ..., "leader_hint": "ip:port" or "", "peers": [...]}.
Exits 0 when it printed an answer, 1 when the server could not be reached within the time-out.
"""

import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "fakes"))
import native_rpc  # noqa: E402

TIMEOUT_S = 10


def ip_of(value):
    return socket.inet_ntoa(struct.pack("<I", value))


def int_of(ip):
    return struct.unpack("<I", socket.inet_aton(ip))[0]


def node_of(message, text):
    ip, port = text.split(":")[:2]
    message.ip = int_of(ip)
    message.port = int(port)


def call(address, method, request, response_class):
    schemas = native_rpc.load_schemas()
    meta = schemas["zelno.rpc.RpcMeta"]()
    meta.request.service_name = "tovrafs.RaftControlService"
    meta.request.method_name = method
    meta.correlation_id = 1
    host, port = address.split(":")
    with socket.create_connection((host, int(port)), timeout=TIMEOUT_S) as sock:
        sock.sendall(native_rpc.pack_frame(meta.SerializeToString(), request.SerializeToString()))
        reader = native_rpc.FrameReader()
        while True:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed before the answer")
            reader.feed(data)
            for meta_bytes, payload in reader.frames():
                answer_meta = schemas["zelno.rpc.RpcMeta"]()
                answer_meta.ParseFromString(meta_bytes)
                if answer_meta.response.error_code != 0:
                    return {"rpc_error": answer_meta.response.error_code,
                            "rpc_text": answer_meta.response.error_text}
                response = response_class()
                response.ParseFromString(payload[:len(payload) - answer_meta.attachment_size]
                                         if answer_meta.attachment_size else payload)
                status = response.status
                return {"errcode": status.errcode, "errmsg": status.errmsg,
                        "leader_hint": ("%s:%d" % (ip_of(status.leader_hint.ip),
                                                   status.leader_hint.port)
                                        if status.HasField("leader_hint") else ""),
                        "peers": ["%s:%d" % (ip_of(p.ip), p.port)
                                  for p in getattr(response, "peers", [])]}


def main():
    address, method, group = sys.argv[1], sys.argv[2], sys.argv[3]
    schemas = native_rpc.load_schemas("common.proto", "raft.proto")
    names = {"check_leader": "CheckLeader", "bootstrap": "Bootstrap", "add_peer": "AddPeer",
             "remove_peer": "RemovePeer"}
    request = schemas["tovrafs.%sRequest" % names[method]]()
    node_of(request.req_id.node, "127.0.0.1:0")
    request.req_id.log_id = os.getpid()
    request.rg_id = group
    if method == "check_leader":
        request.get_all_peers = True
    elif method == "bootstrap":
        for text in sys.argv[4].split(","):
            node_of(request.peers.add(), text)
            request.idxs.append(int(text.split(":")[2]) if text.count(":") == 2 else 0)
    else:
        node_of(request.peer, sys.argv[4])
        request.idx = int(sys.argv[4].split(":")[2]) if sys.argv[4].count(":") == 2 else 0
    try:
        answer = call(address, method, request, schemas["tovrafs.%sResponse" % names[method]])
    except OSError as error:
        print(json.dumps({"unreachable": str(error)}))
        return 1
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
