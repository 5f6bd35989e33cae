#!/usr/bin/python3
"""A mesh control plane: the Aggregated Discovery Service stream
(envoy.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources) over gRPC with
python3-grpcio's generic bidirectional handler, messages from the project's xDS schemas.

It answers every request that carries no nonce (a first request of its type on a stream) with
the current resources of that type: clusters c1 and c2, listener l1 naming route configuration
r1, and r1 with one virtual host. Acknowledgements and refusals are recorded, not answered.

Options: --port (0: the kernel chooses), --tls-cert/--tls-key (serve TLS), --ping-ms (HTTP/2
PING period; 0: none).

Commands (one JSON object a line; the answer is one JSON line):
  {"cmd": "ping"}
  {"cmd": "seen"}        every request: stream number, type_url, version_info, response_nonce,
                         resource_names, node id
  {"cmd": "streams"}     number of streams opened so far
  {"cmd": "bad_clusters", "on": true}   cluster responses carry one resource packed with a
                         wrong type name
  {"cmd": "push_clusters", "version": "v"}   sends a cluster response on every open stream
"""

import argparse
import itertools
import json
import os
import queue
import sys
import threading
from concurrent import futures

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_rpc  # noqa: E402

def xds_schema_files():
    """Every schema the xDS messages import, as paths below proto/."""
    files = []
    for folder in ("envoy", "zelno/protobuf", "mesh"):
        top = os.path.join(native_rpc.PROTO_ROOT, folder)
        for directory, _, names in os.walk(top):
            files += [os.path.relpath(os.path.join(directory, name), native_rpc.PROTO_ROOT)
                      for name in names if name.endswith(".proto")]
    return sorted(files)


CLASSES = native_rpc.load_schemas(*xds_schema_files())
Request = CLASSES["envoy.api.v2.DiscoveryRequest"]
Response = CLASSES["envoy.api.v2.DiscoveryResponse"]
Cluster = CLASSES["envoy.api.v2.Cluster"]
Listener = CLASSES["envoy.api.v2.Listener"]
RouteConfiguration = CLASSES["envoy.api.v2.RouteConfiguration"]
Manager = CLASSES[
    "envoy.config.filter.network.http_connection_manager.v2.HttpConnectionManager"]

PREFIX = "type.googleapis.com/"
CLUSTER = PREFIX + "envoy.api.v2.Cluster"
LISTENER = PREFIX + "envoy.api.v2.Listener"
ROUTE = PREFIX + "envoy.api.v2.RouteConfiguration"
METHOD = "/envoy.service.discovery.v2.AggregatedDiscoveryService/StreamAggregatedResources"

lock = threading.Lock()
seen = []
streams = []          # one queue of pending responses per open stream
stream_count = itertools.count(1)
nonce_count = itertools.count(1)
state = {"bad_clusters": False, "opened": 0}


def pack(response, message, type_name=None):
    any_ = response.resources.add()
    any_.type_url = PREFIX + (type_name or message.DESCRIPTOR.full_name)
    any_.value = message.SerializeToString()


def clusters_response(version):
    response = Response(version_info=version, type_url=CLUSTER, nonce=str(next(nonce_count)))
    for name in ("c1", "c2"):
        pack(response, Cluster(name=name))
    if state["bad_clusters"]:
        pack(response, Cluster(name="bad"), type_name="envoy.api.v2.Listener")
    return response


def listeners_response():
    response = Response(version_info="l-v1", type_url=LISTENER, nonce=str(next(nonce_count)))
    listener = Listener(name="l1")
    listener.address.socket_address.address = "0.0.0.0"
    listener.address.socket_address.port_value = 80
    manager = Manager()
    manager.rds.route_config_name = "r1"
    filter_ = listener.filter_chains.add().filters.add()
    filter_.name = "envoy.http_connection_manager"
    filter_.typed_config.type_url = PREFIX + manager.DESCRIPTOR.full_name
    filter_.typed_config.value = manager.SerializeToString()
    pack(response, listener)
    return response


def routes_response(names):
    response = Response(version_info="r-v1", type_url=ROUTE, nonce=str(next(nonce_count)))
    for name in names:
        route = RouteConfiguration(name=name)
        route.virtual_hosts.add(name="vh-" + name)
        pack(response, route)
    return response


def answer(request):
    if request.response_nonce:
        return None  # an acknowledgement or a refusal
    if request.type_url == CLUSTER:
        return clusters_response("c-v1")
    if request.type_url == LISTENER:
        return listeners_response()
    if request.type_url == ROUTE:
        return routes_response(list(request.resource_names))
    return None


def stream_handler(request_iterator, context):
    number = next(stream_count)
    pending = queue.Queue()
    with lock:
        streams.append(pending)
        state["opened"] += 1

    def reader():
        try:
            for request in request_iterator:
                with lock:
                    seen.append({
                        "stream": number,
                        "type_url": request.type_url,
                        "version_info": request.version_info,
                        "has_version_info": request.HasField("version_info"),
                        "response_nonce": request.response_nonce,
                        "resource_names": list(request.resource_names),
                        "node_id": request.node.id,
                    })
                reply = answer(request)
                if reply is not None:
                    pending.put(reply)
        except Exception:
            pass
        pending.put(None)

    threading.Thread(target=reader, daemon=True).start()
    try:
        while context.is_active():
            try:
                reply = pending.get(timeout=0.2)
            except queue.Empty:
                continue
            if reply is None:
                break
            yield reply
    finally:
        with lock:
            streams.remove(pending)


def handle(command):
    name = command.get("cmd")
    with lock:
        if name == "ping":
            return {"ok": True}
        if name == "seen":
            return {"ok": True, "seen": list(seen)}
        if name == "streams":
            return {"ok": True, "streams": state["opened"], "open": len(streams)}
        if name == "bad_clusters":
            state["bad_clusters"] = bool(command.get("on", True))
            return {"ok": True}
        if name == "push_clusters":
            for pending in streams:
                pending.put(clusters_response(command.get("version", "c-v2")))
            return {"ok": True, "streams": len(streams)}
    return {"ok": False, "error": "unknown command"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--ping-ms", type=int, default=0)
    args = parser.parse_args()
    options = []
    if args.ping_ms > 0:
        options += [("grpc.keepalive_time_ms", args.ping_ms),
                    ("grpc.keepalive_permit_without_calls", 1),
                    ("grpc.http2.max_pings_without_data", 0)]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=options)
    handler = grpc.method_handlers_generic_handler(
        "envoy.service.discovery.v2.AggregatedDiscoveryService",
        {"StreamAggregatedResources": grpc.stream_stream_rpc_method_handler(
            stream_handler, request_deserializer=Request.FromString,
            response_serializer=Response.SerializeToString)})
    server.add_generic_rpc_handlers((handler,))
    address = "127.0.0.1:%d" % args.port
    if args.tls_cert:
        with open(args.tls_cert, "rb") as cert, open(args.tls_key, "rb") as key:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        port = server.add_secure_port(address, credentials)
    else:
        port = server.add_insecure_port(address)
    server.start()
    print(port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as error:
            reply = {"ok": False, "error": str(error)}
        print(json.dumps(reply), flush=True)
    server.stop(0)


if __name__ == "__main__":
    main()
