#!/usr/bin/python3
"""A fake of the local naming agent: the 20-byte little-endian header (id u16, version u16,
log_id u32, magic u32, reserved u32, body_len u32; magic 0xfb709394) before a protobuf body of
proto/naminglib.proto, one request and one answer per connection, on 127.0.0.1.

Usage: naming_agent.py [--port N]. Prints its port, then answers JSON commands, one per line:

  {"cmd": "ping"}
  {"cmd": "set_service", "name": s, "instances": [instance...], "retcode": n?, "threshold": n?,
   "stale": b?, "answer_name": s?}
      instance: {"host_name", "host_ip" (dotted text), "port", "status", "tags", "extra",
                 "multi_port", "container_id", "deploy_path", "load", "offset", "service_name"}
      every key optional; the answer to type 1/30 and the list entries for s. "answer_name"
      overrides the service_name the answer carries (default s).
  {"cmd": "remove_service", "name": s}
  {"cmd": "set_auth", "name": s, "trusted": [{"service_name", "hosts": [[host_name, ip]...]}],
   "retcode": n?}
  {"cmd": "set_conf", "name": s, "service_conf"?, "flowctlconf"?, "tarsi_info"?, "su_type"?,
   "version"?, "retcode"?, "no_service_info"?}
  {"cmd": "fault", "mode": m, "times": n}   the next n connections (default 1) get the fault:
      "zero_body" (header with body_len 0), "bad_magic", "close_before_header",
      "close_after_header" (header announcing 10 bytes, then close), "huge_body" (header
      announcing "body_len" bytes, then close), "delay" ("delay_ms" before answering),
      "wrong_type" (answer type 99).
  {"cmd": "requests"}   every request seen: {"type", "header_body_len", "body" (as JSON)}
  {"cmd": "clear"}      forgets the requests and pending faults
  {"cmd": "parse", "message": name, "hex": h}   parses the bytes as the named message of
      naming.proto / naminglib.proto / service.proto: {"ok", "json", "initialized"}
  {"cmd": "serialize", "message": name, "json": obj}   {"ok", "hex"}
Unknown services are answered with retcode -1.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

from command_loop import serve_commands

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_rpc  # noqa: E402

from google.protobuf import json_format  # noqa: E402

MAGIC = 0xFB709394
HEADER = struct.Struct("<HHIIII")

CLASSES = native_rpc.load_schemas("service.proto", "naminglib.proto", "naming.proto")


def ip_number(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


class Agent:
    def __init__(self):
        self.lock = threading.Lock()
        self.services = {}
        self.auth = {}
        self.conf = {}
        self.faults = []
        self.requests = []

    # ---- answers -------------------------------------------------------------------------
    def naming_response(self, name):
        response = CLASSES["LocalNamingResponse"]()
        entry = self.services.get(name)
        if entry is None:
            response.service_name = name
            response.retcode = -1
            return response
        response.service_name = entry.get("answer_name", name)
        if "retcode" in entry:
            response.retcode = entry["retcode"]
        if "threshold" in entry:
            response.threshold = entry["threshold"]
        if "stale" in entry:
            response.stale = entry["stale"]
        for instance in entry.get("instances", []):
            info = response.instance_info.add()
            info.host_name = instance.get("host_name", "")
            info.service_name = instance.get("service_name", name)
            info.host_ip = ip_number(instance.get("host_ip", "127.0.0.1"))
            if "offset" in instance:
                info.offset = instance["offset"]
            if "load" in instance:
                info.instance_load.load = instance["load"]
            status = info.instance_status
            status.port = instance.get("port", 0)
            status.status = instance.get("status", 0)
            for key in ("tags", "extra", "multi_port", "container_id", "deploy_path"):
                if key in instance:
                    setattr(status, key, instance[key])
        return response

    def auth_response(self, name):
        response = CLASSES["LocalNamingAuthResponse"]()
        response.service_name = name
        entry = self.auth.get(name)
        if entry is None:
            response.retcode = -1
            return response
        if "retcode" in entry:
            response.retcode = entry["retcode"]
        for trusted in entry.get("trusted", []):
            host_list = response.trusted_services.add()
            host_list.service_name = trusted.get("service_name", "")
            for host_name, ip in trusted.get("hosts", []):
                pair = host_list.host_ip_pair.add()
                pair.host_name = host_name
                pair.host_ip = ip_number(ip)
        return response

    def conf_response(self, name):
        response = CLASSES["LocalServiceConfResponse"]()
        entry = self.conf.get(name)
        if entry is None:
            response.retcode = -1
            return response
        if "retcode" in entry:
            response.retcode = entry["retcode"]
        if "version" in entry:
            response.server_tag_version = entry["version"]
        if not entry.get("no_service_info"):
            info = response.service_info
            info.service_name = name
            for key in ("service_conf", "flowctlconf", "tarsi_info", "su_type"):
                if key in entry:
                    setattr(info, key, entry[key])
        return response

    def answer(self, msg_type, body):
        """(answer type, answer message) for a request."""
        if msg_type in (1, 30):
            request = CLASSES["LocalNamingRequest"].FromString(body)
            return request, 3, self.naming_response(request.service_name)
        if msg_type == 2:
            request = CLASSES["LocalNamingAuthRequest"].FromString(body)
            return request, 4, self.auth_response(request.service_name)
        if msg_type == 9:
            request = CLASSES["LocalNamingListRequest"].FromString(body)
            response = CLASSES["LocalNamingListResponse"]()
            for element in request.request_list:
                if element.service_name in self.services:
                    response.naming_list.add().CopyFrom(self.naming_response(element.service_name))
            return request, 11, response
        if msg_type == 10:
            request = CLASSES["LocalNamingAuthListRequest"].FromString(body)
            response = CLASSES["LocalNamingAuthListResponse"]()
            for element in request.request_list:
                if element.service_name in self.auth:
                    response.naming_auth_list.add().CopyFrom(self.auth_response(element.service_name))
            return request, 12, response
        if msg_type == 15:
            request = CLASSES["LocalServiceConfRequest"].FromString(body)
            return request, 16, self.conf_response(request.service_name)
        raise ValueError("unknown request type %d" % msg_type)

    # ---- connections ---------------------------------------------------------------------
    def serve_connection(self, conn):
        with conn:
            conn.settimeout(10)
            header = read_exact(conn, HEADER.size)
            if header is None:
                return
            msg_type, _version, _log_id, magic, _reserved, body_len = HEADER.unpack(header)
            body = read_exact(conn, body_len) if body_len else b""
            if body is None:
                return
            with self.lock:
                fault = self.faults.pop(0) if self.faults else None
                try:
                    request, answer_type, response = self.answer(msg_type, body)
                    parsed = json_format.MessageToDict(request, preserving_proto_field_name=True)
                except Exception as error:  # an unparsable request is recorded, not answered
                    self.requests.append({"type": msg_type, "magic": magic,
                                          "header_body_len": body_len, "error": str(error)})
                    return
                self.requests.append({"type": msg_type, "magic": magic,
                                      "header_body_len": body_len, "body": parsed})
            payload = response.SerializeToString()
            mode = fault["mode"] if fault else None
            if mode == "delay":
                time.sleep(fault.get("delay_ms", 0) / 1000.0)
            if mode == "close_before_header":
                return
            if mode == "zero_body":
                conn.sendall(HEADER.pack(answer_type, 0, 0, MAGIC, 0, 0))
                return
            if mode == "bad_magic":
                conn.sendall(HEADER.pack(answer_type, 0, 0, 0x12345678, 0, len(payload)) + payload)
                return
            if mode == "close_after_header":
                conn.sendall(HEADER.pack(answer_type, 0, 0, MAGIC, 0, 10))
                return
            if mode == "huge_body":
                conn.sendall(HEADER.pack(answer_type, 0, 0, MAGIC, 0, fault["body_len"]))
                return
            if mode == "wrong_type":
                answer_type = 99
            conn.sendall(HEADER.pack(answer_type, 0, 0, MAGIC, 0, len(payload)) + payload)

    # ---- commands ------------------------------------------------------------------------
    def command(self, command):
        cmd = command.get("cmd")
        with self.lock:
            if cmd == "ping":
                return {"ok": True}
            if cmd == "set_service":
                self.services[command["name"]] = command
                return {"ok": True}
            if cmd == "remove_service":
                self.services.pop(command["name"], None)
                return {"ok": True}
            if cmd == "set_auth":
                self.auth[command["name"]] = command
                return {"ok": True}
            if cmd == "set_conf":
                self.conf[command["name"]] = command
                return {"ok": True}
            if cmd == "fault":
                for _ in range(command.get("times", 1)):
                    self.faults.append(command)
                return {"ok": True}
            if cmd == "requests":
                return {"ok": True, "requests": self.requests}
            if cmd == "clear":
                self.requests = []
                self.faults = []
                return {"ok": True}
            if cmd == "parse":
                message = CLASSES[command["message"]]()
                try:
                    message.ParseFromString(bytes.fromhex(command["hex"]))
                except Exception as error:
                    return {"ok": False, "error": str(error)}
                return {"ok": True, "initialized": message.IsInitialized(),
                        "json": json_format.MessageToDict(message,
                                                          preserving_proto_field_name=True)}
            if cmd == "serialize":
                message = CLASSES[command["message"]]()
                json_format.ParseDict(command["json"], message)
                return {"ok": True, "hex": message.SerializePartialToString().hex()}
        return {"ok": False, "error": "unknown command %r" % cmd}


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        try:
            chunk = conn.recv(count - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    agent = Agent()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=agent.serve_connection, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    serve_commands(agent.command)


if __name__ == "__main__":
    main()
