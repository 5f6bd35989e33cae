#!/usr/bin/python3
"""Fake servers of the cluster (master, metadata server, data server, metrics agent) over the
native protocol (native_rpc.py), for the tests of the client's cluster calls.

    cluster_server.py --kind master|metadata|data|metrics [--port N] [--host A] [--name NAME]

--host is the loopback address to listen on (default 127.0.0.1).

Every kind answers RaftControlService.check_leader (as the leader: errcode 0; as a follower:
ENOTLEADER 100001 with the configured leader hint) and records every request it sees. Product
methods of a follower answer ENOTLEADER with the hint, except the data server's and the metrics
agent's, which have no leader.

Commands common to every kind (besides those of native_rpc.py), one JSON object per line:

  {"cmd": "role", "leader": false, "hint": "127.0.0.1:8001"}
        -> leader or follower; a follower hints at `hint` ("" or absent: no hint)
  {"cmd": "script", "method": "query_bg", "errcode": 100001, "errmsg": "not leader",
   "hint": "127.0.0.1:8001", "times": 1, "delay_ms": 0, "rpc_error": false}
        -> the next `times` calls of the method (-1: every call) answer with this status instead
           of the normal answer, after `delay_ms`; with "rpc_error": true the call fails in the
           framework (error code and text in the RPC meta) instead. Several scripts of one method
           queue up in order. "errcode": 0 with only "delay_ms" delays normal answers.
  {"cmd": "unscript"}                   -> forgets every script
  {"cmd": "seen", "method": "query_bg"} -> {"ok": true, "seen": [{"method", "request", "time"}]}
        the requests seen (all methods without "method"), each request as JSON of its fields
  {"cmd": "clear_seen"}
  {"cmd": "set_reply", "method": "list_node", "fields": {...response fields...}}
        -> later successful answers of the method carry these fields (status 0 unless given);
           for a method with its own answer (query_pool, query_namespace, ...) they replace it
  {"cmd": "set_peers", "peers": ["127.0.0.1:8000", ...]} -> the members check_leader lists
        RaftControlService.add_peer, remove_peer and bootstrap change that list (the leader's
        view of its group); {"cmd": "peers"} -> {"ok": true, "peers": [...]}

Every method is also served over HTTP/JSON on the same port (see native_rpc.py), as the
administration tool calls them.

Master (--kind master): DataControlService.query_pool/query_bg, NamespaceManagerService
.query_namespace, ClientControlService.client_report, NamespaceConfigService.query/revalidate;
the administration methods (MasterClientService, the rest of NamespaceManagerService,
AuthorizationService) answer 0 with the fields of "set_reply".
  {"cmd": "set_pool", "name": "default", "bg_num": 8, "status": 1, "usage": {"quota_mb": 1}}
  {"cmd": "set_bg", "id": 3, "node": "127.0.0.1:9000", "node_status": 2, "version": 1}
        node_status is the NodeStatus value (2 NORMAL, 4 DEAD); {"cmd": "remove_bg", "id": 3}
  {"cmd": "set_bgs", "bg_num": 12, "nodes": ["127.0.0.1:9000", "127.0.0.1:9001"],
   "name": "default"} -> the pool's block-group count, and groups 1..bg_num served by the nodes
        in turn (group g on nodes[(g - 1) % len(nodes)], node_status 2)
  {"cmd": "set_namespace", "name": "ns1", "nsid": 7, "fields": {...QueryNamespaceWithNameResponse
        fields...}, "config": {...NamespaceConfig fields...}, "zlb": "10.0.0.1:80"}
        query_namespace finds a namespace by its name, or with zlb_mode by its "zlb" address (the
        reply then carries the namespace's name unless "fields" sets one)
  {"cmd": "remove_namespace", "nsid": 7} -> the namespace and its configuration are gone (a
        revalidation then names it deleted); a configuration whose "version" differs from the
        revalidated one is returned as changed
  {"cmd": "set_client_report", "fields": {...ClientReportResponse fields...}}
  A missing pool, block group or namespace answers ENOPOOL 200005, ENOBG 200001 or ENOENT 2.

Metadata server (--kind metadata): NamespaceService lookup, getattr, setattr, readdir, create,
mkdir, delete_path and rename over an in-memory tree shared by nothing (each member keeps its own).
readdir lists the names after the request's marker in byte order, at most max_count of them, with
next_marker the last name given and is_eof once none is left.
  {"cmd": "tree"} -> {"ok": true, "tree": {path: attr JSON}}
  {"cmd": "set_tree", "tree": {path: attr JSON}} -> takes over the tree another member reported
        with "tree" (what a new leader holds of the replicated log); pair it with "set_leases"
  {"cmd": "add_entries", "dir": "/d", "prefix": "f", "count": 10000} -> regular files
        <prefix><i> (i from 0) in the existing directory dir, without a request each
  {"cmd": "readdir_stuck", "times": 1} -> the next `times` readdir replies claim more entries
        (is_eof false) with the request's own marker as next_marker
File leases (FileLeases): acquire_lease, release_lease, renew_lease and allocate_unique_id (ids
from the tree's inode numbers). A lease is held in memory (volatile, released) until the next
renewal records it (persistent) or forgets it; a client whose record was not renewed for
timeout_s (30) lapses with all its leases and is answered 300002.
  {"cmd": "leases"} -> {"ok": true, "grace", "clients": {id: alive}, "memory": {ino: {st, client,
        path}}, "persisted": {ino: client}}
  {"cmd": "set_leases", "clients": {...}, "persisted": {...}, "next_inode": n} -> takes over
        another member's recorded state and allocator (as a new leader reads them); memory is
        emptied
  {"cmd": "expire_client", "client_id": 5} -> the client lapses now, its leases end
  {"cmd": "lease_config", "grace": true, "timeout_s": 30, "auto_persist": true}
        grace: the new leader's grace period (acquisitions answered 16, renewals rebuild memory)

Data server (--kind data): DataService.read returns the object's bytes in the attachment (objects
set with {"cmd": "set_object", "key": "dir/file", "data": "text"}; an unknown key reads a fixed
pattern: byte i of the object is i % 251, as zobs_store.py's "pattern_size" objects); write stores the request attachment at the request's
offset of the object; remove drops the object; fetch returns the object's bytes from the offset on
(ENOBLK 200002 for an unknown key). warm, evict, stat, query_warm_state, query_evict_state and
NodeControlService.list_block/query_migrate_state answer 0 with the fields set by
  {"cmd": "set_reply", "method": "stat", "fields": {"data_size": 10}}
  {"cmd": "object", "key": "dir/file"} -> {"ok": true, "data": text} (bytes as latin-1)
Warm-up and eviction as jobs (off until a plan is set; scripts still come first, and a
"set_reply" of the method replaces the plan):
  {"cmd": "job_plan", "method": "warm" | "evict", "in_progress": 2, "data_size": 4096,
   "data_sizes": {"3": 100}}
        -> a new job (a request with a uuid not seen before; a request under a known uuid
           counts as a re-send of it) answers EINPROGRESS 115 while in_progress > 0, else 0; each
           state query (query_warm_state / query_evict_state) of a running job answers 115 and
           counts in_progress down, the query that finds it at 0 answers 0 (an evict query then
           carries the group's data_size: data_sizes[bg_id], else data_size); a query of an
           unknown uuid answers ENOENT 2
  {"cmd": "jobs", "method": "warm"} -> {"ok": true, "jobs": [{"uuid", "bg_id", "keys",
        "base_path", "nsid", "requests", "queries", "done"}]} in the order first seen

Metrics agent (--kind metrics): MetricsService.report_metrics answers 0 with
{"cmd": "set_back_pressure", "seconds": 2} as back_pressure_delay_s.
"""

import argparse
import posixpath
import socket
import struct
import threading
import time

from google.protobuf import json_format

import native_rpc

ENOENT, EBUSY, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY = 2, 16, 17, 20, 21, 39
EINPROGRESS = 115
ENOTLEADER = 100001
ELEASEEXPIRED = 300002
ENOBG, ENOBLK, ENOPOOL = 200001, 200002, 200005

SCHEMAS = ("common.proto", "authorization.proto", "block_meta.proto", "disk_meta.proto",
           "raft.proto", "master.proto", "dataserver.proto", "namespace.proto",
           "namespace_config.proto", "namespace_manager.proto", "metrics.proto")


PATTERN = bytes(range(251))


def pattern_bytes(offset, size):
    """Bytes [offset, offset + size) of the pattern object: byte i is i % 251."""
    start = offset % 251
    repeats = (start + size) // 251 + 1
    return (PATTERN * repeats)[start:start + size]


def ip_to_node(ip):
    """The NodeId.ip of dotted text: the s_addr read as a little-endian integer."""
    return struct.unpack("<I", socket.inet_aton(ip))[0]


def node_to_text(node):
    return "%s:%d" % (socket.inet_ntoa(struct.pack("<I", node.ip)), node.port)


def set_node(node, text):
    host, port = text.rsplit(":", 1)
    node.ip = ip_to_node(host)
    node.port = int(port)


class ClusterFake:
    """What every kind shares: roles, scripted answers and the record of requests."""

    def __init__(self, server, classes, has_leader=True):
        self.server = server
        self.classes = classes
        self.has_leader = has_leader
        self.lock = threading.Lock()
        self.leader = True
        self.hint = ""
        self.scripts = {}
        self.seen = []
        self.replies = {}
        self.peers = []
        server.add_command("set_reply", self._cmd_set_reply)
        server.add_command("set_peers", self._cmd_set_peers)
        server.add_command("peers", self._cmd_peers)
        server.add_command("role", self._cmd_role)
        server.add_command("script", self._cmd_script)
        server.add_command("unscript", self._cmd_unscript)
        server.add_command("seen", self._cmd_seen)
        server.add_command("clear_seen", self._cmd_clear_seen)
        self.serve("tovrafs.RaftControlService", "check_leader", "tovrafs.CheckLeaderRequest",
                   "tovrafs.CheckLeaderResponse", self.check_leader)
        self.serve("tovrafs.RaftControlService", "add_peer", "tovrafs.AddPeerRequest",
                   "tovrafs.AddPeerResponse", self.add_peer)
        self.serve("tovrafs.RaftControlService", "remove_peer", "tovrafs.RemovePeerRequest",
                   "tovrafs.RemovePeerResponse", self.remove_peer)
        self.serve("tovrafs.RaftControlService", "bootstrap", "tovrafs.BootstrapRequest",
                   "tovrafs.BootstrapResponse", self.bootstrap)

    def check_leader(self, call, response):
        with self.lock:
            peers = list(self.peers)
        if call.request.get_all_peers:
            for peer in peers:
                set_node(response.peers.add(), peer)

    def add_peer(self, call, response):
        text = node_to_text(call.request.peer)
        with self.lock:
            if text not in self.peers:
                self.peers.append(text)
            peers = list(self.peers)
        for peer in peers:
            set_node(response.peers.add(), peer)

    def remove_peer(self, call, response):
        text = node_to_text(call.request.peer)
        with self.lock:
            self.peers = [peer for peer in self.peers if peer != text]
            peers = list(self.peers)
        for peer in peers:
            set_node(response.peers.add(), peer)

    def bootstrap(self, call, response):
        with self.lock:
            if self.peers:
                response.status.errcode = EEXIST
                response.status.errmsg = "group already formed"
                return
            self.peers = [node_to_text(peer) for peer in call.request.peers]

    def reply(self, call, response):
        with self.lock:
            fields = self.replies.get(call.meta.request.method_name, {})
        json_format.ParseDict(fields, response)

    def _cmd_set_reply(self, command):
        with self.lock:
            self.replies[command["method"]] = dict(command.get("fields", {}))
        return {"ok": True}

    def _cmd_set_peers(self, command):
        with self.lock:
            self.peers = list(command.get("peers", []))
        return {"ok": True}

    def _cmd_peers(self, command):
        with self.lock:
            return {"ok": True, "peers": list(self.peers)}

    def serve(self, service, method, request_name, response_name, handler):
        """Registers handler(call, response), which fills the response (status 0 preset) or
        raises native_rpc.RpcError; scripts, roles and the record wrap it."""
        response_class = self.classes[response_name]

        def wrapped(call):
            with self.lock:
                self.seen.append({"method": method, "time": time.time(),
                                  "request": json_format.MessageToDict(
                                      call.request, preserving_proto_field_name=True)})
                script = self._next_script(method)
                leader, hint = self.leader, self.hint
            response = response_class()
            if script is not None:
                if script.get("delay_ms", 0) > 0:
                    time.sleep(script["delay_ms"] / 1000.0)
                if script.get("rpc_error"):
                    raise native_rpc.RpcError(int(script["errcode"]), script.get("errmsg", ""))
                if int(script.get("errcode", 0)) != 0:
                    response.status.errcode = int(script["errcode"])
                    response.status.errmsg = script.get("errmsg", "")
                    if script.get("hint"):
                        set_node(response.status.leader_hint, script["hint"])
                    return response
            if (self.has_leader or method == "check_leader") and not leader:
                response.status.errcode = ENOTLEADER
                response.status.errmsg = "not leader"
                if hint:
                    set_node(response.status.leader_hint, hint)
                return response
            response.status.errcode = 0
            with self.lock:
                fields = self.replies.get(method)
            if fields is not None and handler != self.reply:
                json_format.ParseDict(fields, response)
            else:
                handler(call, response)
            return response

        self.server.register(service, method, self.classes[request_name], wrapped)

    def _next_script(self, method):
        queue = self.scripts.get(method)
        if not queue:
            return None
        script = queue[0]
        if script["times"] > 0:
            script["times"] -= 1
            if script["times"] == 0:
                queue.pop(0)
        return script

    def _cmd_role(self, command):
        with self.lock:
            self.leader = bool(command.get("leader", True))
            self.hint = command.get("hint") or ""
        return {"ok": True}

    def _cmd_script(self, command):
        script = dict(command)
        script["times"] = int(command.get("times", 1))
        with self.lock:
            self.scripts.setdefault(command["method"], []).append(script)
        return {"ok": True}

    def _cmd_unscript(self, command):
        with self.lock:
            self.scripts = {}
        return {"ok": True}

    def _cmd_seen(self, command):
        method = command.get("method")
        with self.lock:
            seen = [s for s in self.seen if method is None or s["method"] == method]
        return {"ok": True, "seen": seen}

    def _cmd_clear_seen(self, command):
        with self.lock:
            self.seen = []
        return {"ok": True}


class Master(ClusterFake):
    def __init__(self, server, classes):
        ClusterFake.__init__(self, server, classes)
        self.pools = {}
        self.bgs = {}
        self.namespaces = {}
        self.configs = {}
        self.client_report = {}
        server.add_command("set_pool", self._cmd_set_pool)
        server.add_command("set_bg", self._cmd_set_bg)
        server.add_command("remove_bg", self._cmd_remove_bg)
        server.add_command("set_bgs", self._cmd_set_bgs)
        server.add_command("set_namespace", self._cmd_set_namespace)
        server.add_command("set_client_report", self._cmd_set_client_report)
        server.add_command("remove_namespace", self._cmd_remove_namespace)
        self.serve("tovrafs.DataControlService", "query_pool", "tovrafs.QueryPoolRequest",
                   "tovrafs.QueryPoolResponse", self.query_pool)
        self.serve("tovrafs.DataControlService", "query_bg", "tovrafs.QueryBgRequest",
                   "tovrafs.QueryBgResponse", self.query_bg)
        self.serve("tovrafs.NamespaceManagerService", "query_namespace",
                   "tovrafs.QueryNamespaceWithNameRequest",
                   "tovrafs.QueryNamespaceWithNameResponse", self.query_namespace)
        self.serve("tovrafs.ClientControlService", "client_report", "tovrafs.ClientReportRequest",
                   "tovrafs.ClientReportResponse", self.client_report_call)
        self.serve("tovrafs.NamespaceConfigService", "query", "tovrafs.QueryNamespaceRequest",
                   "tovrafs.QueryNamespaceResponse", self.query_config)
        self.serve("tovrafs.NamespaceConfigService", "revalidate",
                   "tovrafs.RevalidateNamespaceRequest", "tovrafs.RevalidateNamespaceResponse",
                   self.revalidate)
        for service, methods in self.ADMIN_METHODS:
            for method, name in methods:
                self.serve(service, method, "tovrafs.%sRequest" % name,
                           "tovrafs.%sResponse" % name, self.reply)

    # The administration methods: (service, [(method, message name without Request/Response)]).
    ADMIN_METHODS = (
        ("tovrafs.MasterClientService",
         [("rebuild_cluster", "RebuildCluster"), ("add_node", "AddNode"),
          ("recover_node", "RecoverNode"), ("clean_node", "CleanNode"), ("drop_node", "DropNode"),
          ("list_node", "ListNode")]),
        ("tovrafs.NamespaceManagerService",
         [("create_group", "CreateNamespaceGroup"), ("update_group", "UpdateNamespaceGroup"),
          ("delete_group", "DeleteNamespaceGroup"), ("query_group", "QueryNamespaceGroup"),
          ("create_namespace", "CreateNamespace"), ("update_namespace", "UpdateNamespace"),
          ("delete_namespace", "DeleteNamespace"), ("list_namespace", "ListNamespaceWithName"),
          ("warmup_dataset", "WarmupDataset"), ("evict_dataset", "EvictDataset"),
          ("meta_sync_dataset", "MetaSyncDataset"),
          ("create_meta_sync_policy", "CreateMetaSyncPolicy"),
          ("delete_meta_sync_policy", "DeleteMetaSyncPolicy"),
          ("update_meta_sync_policy", "UpdateMetaSyncPolicy"),
          ("stat_meta_sync_policy", "StatMetaSyncPolicy"),
          ("list_meta_sync_policies", "ListMetaSyncPolicies"),
          ("cancel_dataset_job", "CancelDatasetJob"), ("stat_dataset_job", "StatDatasetJob"),
          ("list_dataset_job", "ListDatasetJob")]),
        ("tovrafs.AuthorizationService",
         [("create_authgroup", "CreateAuthGroup"), ("update_authgroup", "UpdateAuthGroup"),
          ("query_authgroup", "QueryAuthGroup"), ("delete_authgroup", "DeleteAuthGroup"),
          ("create_auth", "CreateAuth"), ("update_auth", "UpdateAuth"),
          ("query_auth", "QueryAuth"), ("delete_auth", "DeleteAuth")]),
    )

    def _pool(self, name):
        if not self.pools:
            return None
        if name and name in self.pools:
            return self.pools[name]
        return None if name else next(iter(self.pools.values()))

    def query_pool(self, call, response):
        with self.lock:
            pool = self._pool(call.request.pool if call.request.HasField("pool") else "")
        if pool is None:
            response.status.errcode = ENOPOOL
            response.status.errmsg = "no such pool"
            return
        response.pool_info.name = pool["name"]
        response.pool_info.status = pool.get("status", 1)
        response.pool_info.bg_num = pool["bg_num"]
        if pool.get("usage"):
            json_format.ParseDict(pool["usage"], response.pool_info.usage)

    def query_bg(self, call, response):
        with self.lock:
            bg = self.bgs.get(call.request.bg_id)
        if bg is None:
            response.status.errcode = ENOBG
            response.status.errmsg = "no such bg"
            return
        response.record.id = call.request.bg_id
        response.record.version = bg.get("version", 1)
        if bg.get("node"):
            set_node(response.record.node, bg["node"])
        response.node_status = bg.get("node_status", 2)

    def query_namespace(self, call, response):
        request = call.request
        with self.lock:
            if request.zlb_mode:
                found = [(name, ns) for name, ns in self.namespaces.items()
                         if ns.get("zlb") == request.name]
                name, ns = found[0] if found else (None, None)
            else:
                name, ns = request.name, self.namespaces.get(request.name)
        if ns is None:
            response.status.errcode = ENOENT
            response.status.errmsg = "namespace not found"
            return
        if request.zlb_mode:
            response.namespace_name = name
        json_format.ParseDict(ns.get("fields", {}), response)
        response.nsid = ns["nsid"]

    def client_report_call(self, call, response):
        with self.lock:
            fields = dict(self.client_report)
        json_format.ParseDict(fields, response)

    def query_config(self, call, response):
        with self.lock:
            config = self.configs.get(call.request.nsid)
        if config is None:
            response.status.errcode = ENOENT
            response.status.errmsg = "namespace not found"
            return
        json_format.ParseDict(config, response.config)

    def revalidate(self, call, response):
        with self.lock:
            for item in call.request.namespaces:
                config = self.configs.get(item.nsid)
                if config is None:
                    response.deleted_namespaces.append(item.nsid)
                elif int(config.get("version", 0)) != item.version:
                    json_format.ParseDict(config, response.changed_namespaces.add())

    def _cmd_set_pool(self, command):
        with self.lock:
            name = command.get("name", "default")
            self.pools[name] = {"name": name, "bg_num": int(command.get("bg_num", 0)),
                                "status": int(command.get("status", 1)),
                                "usage": command.get("usage")}
        return {"ok": True}

    def _cmd_set_bg(self, command):
        with self.lock:
            self.bgs[int(command["id"])] = dict(command)
        return {"ok": True}

    def _cmd_set_bgs(self, command):
        nodes = list(command.get("nodes", []))
        bg_num = int(command.get("bg_num", 0))
        with self.lock:
            name = command.get("name", "default")
            pool = self.pools.setdefault(name, {"name": name, "status": 1, "usage": None})
            pool["bg_num"] = bg_num
            for bg in range(1, bg_num + 1):
                entry = {"id": bg, "node_status": 2}
                if nodes:
                    entry["node"] = nodes[(bg - 1) % len(nodes)]
                self.bgs[bg] = entry
        return {"ok": True}

    def _cmd_remove_bg(self, command):
        with self.lock:
            self.bgs.pop(int(command["id"]), None)
        return {"ok": True}

    def _cmd_set_namespace(self, command):
        with self.lock:
            nsid = int(command["nsid"])
            self.namespaces[command["name"]] = {"nsid": nsid,
                                                "fields": command.get("fields", {}),
                                                "zlb": command.get("zlb")}
            if "config" in command:
                config = dict(command["config"])
                config.setdefault("nsid", nsid)
                self.configs[nsid] = config
        return {"ok": True}

    def _cmd_remove_namespace(self, command):
        with self.lock:
            nsid = int(command["nsid"])
            self.configs.pop(nsid, None)
            self.namespaces = {name: ns for name, ns in self.namespaces.items()
                               if ns["nsid"] != nsid}
        return {"ok": True}

    def _cmd_set_client_report(self, command):
        with self.lock:
            self.client_report = dict(command.get("fields", {}))
        return {"ok": True}


class MetadataServer(ClusterFake):
    """NamespaceService over an in-memory tree keyed by absolute path."""

    def __init__(self, server, classes):
        ClusterFake.__init__(self, server, classes)
        self.next_inode = 2
        self.tree = {"/": {"inode": 1, "mode": 0o40755, "nlinks": 2}}
        self.readdir_stuck = 0
        server.add_command("tree", lambda command: {"ok": True, "tree": dict(self.tree)})
        server.add_command("set_tree", self._cmd_set_tree)
        server.add_command("add_entries", self._cmd_add_entries)
        server.add_command("readdir_stuck", self._cmd_readdir_stuck)
        for method, request, response, handler in (
                ("lookup", "LookupRequest", "LookupResponse", self.getattr),
                ("getattr", "GetAttrRequest", "GetAttrResponse", self.getattr),
                ("setattr", "SetAttrRequest", "SetAttrResponse", self.setattr),
                ("readdir", "ReaddirRequest", "ReaddirResponse", self.readdir),
                ("create", "CreateRequest", "CreateResponse", self.create),
                ("mkdir", "MkdirRequest", "MkdirResponse", self.mkdir),
                ("delete_path", "DeletePathRequest", "DeletePathResponse", self.delete_path),
                ("rename", "RenameRequest", "RenameResponse", self.rename)):
            if ("tovrafs." + request) in classes:
                self.serve("tovrafs.NamespaceService", method, "tovrafs." + request,
                           "tovrafs." + response, handler)
        self.leases = FileLeases(self, server)

    @staticmethod
    def _path(request, field="path"):
        return posixpath.normpath("/" + getattr(request, field).lstrip("/"))

    @staticmethod
    def _fail(response, code, text):
        response.status.errcode = code
        response.status.errmsg = text

    def _fill_attr(self, response, path):
        if "inode_attr" in response.DESCRIPTOR.fields_by_name:
            json_format.ParseDict(self.tree[path], response.inode_attr)

    def getattr(self, call, response):
        path = self._path(call.request)
        with self.lock:
            if path not in self.tree:
                return self._fail(response, ENOENT, "no such entry")
            self._fill_attr(response, path)

    def setattr(self, call, response):
        path = self._path(call.request)
        with self.lock:
            if path not in self.tree:
                return self._fail(response, ENOENT, "no such entry")
            if call.request.HasField("inode_attr"):
                changes = json_format.MessageToDict(call.request.inode_attr,
                                                    preserving_proto_field_name=True)
                changes.pop("inode", None)
                # A chmod names the permission bits alone; the entry keeps its type.
                if "mode" in changes and int(changes["mode"]) & 0o170000 == 0:
                    changes["mode"] = (int(self.tree[path].get("mode", 0)) & 0o170000) | int(changes["mode"])
                self.tree[path].update(changes)
            self._fill_attr(response, path)

    def _children(self, path):
        prefix = path.rstrip("/") + "/"
        return sorted(p for p in self.tree if p != path and p.startswith(prefix)
                      and "/" not in p[len(prefix):])

    def readdir(self, call, response):
        request = call.request
        path = self._path(request)
        with self.lock:
            if path not in self.tree:
                return self._fail(response, ENOENT, "no such entry")
            if self.readdir_stuck > 0:
                self.readdir_stuck -= 1
                response.is_eof = False
                response.next_marker = request.marker
                return
            # Byte order of the UTF-8 names, as the service keeps its entries.
            names = sorted((posixpath.basename(p) for p in self._children(path)),
                           key=lambda name: name.encode())
            marker = request.marker.encode()
            names = [name for name in names if name.encode() > marker]
            limit = request.max_count if request.max_count > 0 else len(names)
            for name in names[:limit]:
                entry = response.dentries.add()
                entry.name = name
                json_format.ParseDict(self.tree[posixpath.join(path, name)], entry.inode_attr)
        response.is_eof = len(names) <= limit
        if names[:limit]:
            response.next_marker = names[:limit][-1]

    def _cmd_set_tree(self, command):
        with self.lock:
            self.tree = {path: dict(attr) for path, attr in command["tree"].items()}
            self.next_inode = max([self.next_inode] + [int(a.get("inode", 0)) + 1 for a in self.tree.values()])
        return {"ok": True}

    def _cmd_add_entries(self, command):
        directory = posixpath.normpath(command["dir"])
        with self.lock:
            if directory not in self.tree:
                return {"ok": False, "error": "no directory %s" % directory}
            for i in range(int(command["count"])):
                self.tree[posixpath.join(directory, "%s%d" % (command.get("prefix", ""), i))] = {
                    "inode": self.next_inode, "mode": 0o100644, "nlinks": 1}
                self.next_inode += 1
        return {"ok": True}

    def _cmd_readdir_stuck(self, command):
        with self.lock:
            self.readdir_stuck = int(command.get("times", 1))
        return {"ok": True}

    def _make(self, call, response, mode):
        path = self._path(call.request)
        with self.lock:
            if path in self.tree:
                return self._fail(response, EEXIST, "entry exists")
            if posixpath.dirname(path) not in self.tree:
                return self._fail(response, ENOENT, "no parent")
            self.tree[path] = {"inode": self.next_inode, "mode": mode,
                               "nlinks": 2 if mode & 0o40000 else 1}
            self.next_inode += 1
            self._fill_attr(response, path)

    def create(self, call, response):
        self._make(call, response, 0o100644)

    def mkdir(self, call, response):
        self._make(call, response, 0o40755)

    def delete_path(self, call, response):
        path = self._path(call.request)
        with self.lock:
            if path not in self.tree or path == "/":
                return self._fail(response, ENOENT, "no such entry")
            if self._children(path):
                return self._fail(response, ENOTEMPTY, "directory not empty")
            del self.tree[path]

    def rename(self, call, response):
        source = self._path(call.request, "old_path")
        target = self._path(call.request, "new_path")
        with self.lock:
            if source not in self.tree:
                return self._fail(response, ENOENT, "no such entry")
            moved = {p: a for p, a in self.tree.items()
                     if p == source or p.startswith(source.rstrip("/") + "/")}
            for p in moved:
                del self.tree[p]
            for p, a in moved.items():
                self.tree[target + p[len(source):]] = a


class FileLeases:
    """The file leases of one metadata server: client records, the leases held in memory (volatile
    or released, not yet recorded), the recorded (persistent) leases, the grace period of a new
    leader, and allocate_unique_id from the tree's inode numbers. Shares the server's lock."""

    def __init__(self, owner, server):
        self.owner = owner
        self.clients = {}      # client id -> {"ts": last renewal, "expired": bool}
        self.memory = {}       # inode -> {"st": "volatile"|"released", "client": id, "path": p}
        self.persisted = {}    # inode -> client id
        self.grace = False
        self.timeout_s = 30.0
        self.auto_persist = True
        server.add_command("leases", self._cmd_leases)
        server.add_command("set_leases", self._cmd_set_leases)
        server.add_command("expire_client", self._cmd_expire_client)
        server.add_command("lease_config", self._cmd_lease_config)
        for method, request, response, handler in (
                ("acquire_lease", "AcquireLeaseRequest", "AcquireLeaseResponse", self.acquire),
                ("release_lease", "ReleaseLeaseRequest", "ReleaseLeaseResponse", self.release),
                ("renew_lease", "RenewLeaseRequest", "RenewLeaseResponse", self.renew),
                ("allocate_unique_id", "AllocateUniqueIdRequest", "AllocateUniqueIdResponse",
                 self.allocate)):
            owner.serve("tovrafs.NamespaceService", method, "tovrafs." + request,
                        "tovrafs." + response, handler)

    def _alive(self, client_id):
        record = self.clients.get(client_id)
        return (record is not None and not record["expired"]
                and time.time() - record["ts"] <= self.timeout_s)

    def _drop_client_leases(self, client_id):
        for ino in [i for i, e in self.memory.items() if e["client"] == client_id]:
            del self.memory[ino]
        for ino in [i for i, c in self.persisted.items() if c == client_id]:
            del self.persisted[ino]

    def _expire_lapsed(self):
        for client_id in list(self.clients):
            record = self.clients[client_id]
            if not record["expired"] and not self._alive(client_id):
                record["expired"] = True
                self._drop_client_leases(client_id)

    def _persist(self):
        """Records every lease change held in memory, as the store write would."""
        for ino, entry in list(self.memory.items()):
            if entry["st"] == "volatile":
                self.persisted[ino] = entry["client"]
            elif self.persisted.get(ino) == entry["client"]:
                del self.persisted[ino]
            del self.memory[ino]

    def _holder(self, ino):
        entry = self.memory.get(ino)
        if entry is not None:
            return None if entry["st"] == "released" else entry["client"]
        return self.persisted.get(ino)

    def _file(self, request, response):
        path = MetadataServer._path(request.key)
        attr = self.owner.tree.get(path)
        if attr is None:
            MetadataServer._fail(response, ENOENT, "no such entry")
        elif attr.get("mode", 0) & 0o40000:
            MetadataServer._fail(response, EISDIR, "acquire_lease for dir")
        return path, attr

    def acquire(self, call, response):
        request = call.request
        with self.owner.lock:
            self._expire_lapsed()
            if self.grace:
                return MetadataServer._fail(response, EBUSY, "in grace period")
            path, attr = self._file(request, response)
            if response.status.errcode:
                return
            client_id = request.client_id
            if not self._alive(client_id):
                if not request.first_lease:
                    return MetadataServer._fail(response, ELEASEEXPIRED, "client lease expired")
                self.clients[client_id] = {"ts": time.time(), "expired": False}
            ino = attr["inode"]
            holder = self._holder(ino)
            if holder is not None and holder != client_id:
                return MetadataServer._fail(response, EBUSY, "lease owned by others")
            self.memory[ino] = {"st": "volatile", "client": client_id, "path": path}
            json_format.ParseDict(attr, response.attr)

    def release(self, call, response):
        request = call.request
        with self.owner.lock:
            self._expire_lapsed()
            path, attr = self._file(request, response)
            if response.status.errcode == ENOENT:
                response.status.errcode = 0
                response.status.errmsg = ""
                return
            if response.status.errcode or attr["inode"] != request.key.inode:
                return
            ino, client_id = attr["inode"], request.client_id
            if self._holder(ino) == client_id:
                self.memory[ino] = {"st": "released", "client": client_id, "path": path}

    def renew(self, call, response):
        request = call.request
        client_id = request.client_id
        with self.owner.lock:
            self._expire_lapsed()
            if client_id not in self.clients and not self.grace:
                return MetadataServer._fail(response, ELEASEEXPIRED,
                                            "client renew lease after grace period")
            if client_id in self.clients and not self._alive(client_id):
                return MetadataServer._fail(response, ELEASEEXPIRED, "client lease expired")
            self.clients[client_id] = {"ts": time.time(), "expired": False}
            if self.grace:
                for key in request.volatile_files:
                    self.memory[key.inode] = {"st": "volatile", "client": client_id,
                                              "path": key.path}
                for key in request.released_files:
                    if self._holder(key.inode) not in (None, client_id):
                        response.removed_files.add().CopyFrom(key)
                    else:
                        self.memory[key.inode] = {"st": "released", "client": client_id,
                                                  "path": key.path}
                return
            if self.auto_persist:
                self._persist()
            for key in request.volatile_files:
                if key.inode not in self.memory:
                    response.persistent_files.add().CopyFrom(key)
            for key in request.released_files:
                entry = self.memory.get(key.inode)
                if entry is None or entry["client"] != client_id:
                    response.removed_files.add().CopyFrom(key)

    def allocate(self, call, response):
        with self.owner.lock:
            response.unique_id = self.owner.next_inode
            self.owner.next_inode += 1

    def _cmd_leases(self, command):
        with self.owner.lock:
            self._expire_lapsed()
            return {"ok": True, "grace": self.grace, "next_inode": self.owner.next_inode,
                    "clients": {str(c): self._alive(c) for c in self.clients},
                    "memory": {str(i): e for i, e in self.memory.items()},
                    "persisted": {str(i): c for i, c in self.persisted.items()}}

    def _cmd_set_leases(self, command):
        """Takes over the recorded leases, client records and inode allocator another member
        reported with "leases" (what a new leader reads from the replicated store)."""
        with self.owner.lock:
            self.persisted = {int(i): int(c) for i, c in command.get("persisted", {}).items()}
            now = time.time()
            self.clients = {int(c): {"ts": now, "expired": not alive}
                            for c, alive in command.get("clients", {}).items()}
            self.memory = {}
            if "next_inode" in command:
                self.owner.next_inode = max(self.owner.next_inode, int(command["next_inode"]))
        return {"ok": True}

    def _cmd_expire_client(self, command):
        with self.owner.lock:
            client_id = int(command["client_id"])
            self.clients[client_id] = {"ts": 0, "expired": True}
            self._drop_client_leases(client_id)
        return {"ok": True}

    def _cmd_lease_config(self, command):
        with self.owner.lock:
            self.grace = bool(command.get("grace", self.grace))
            self.timeout_s = float(command.get("timeout_s", self.timeout_s))
            self.auto_persist = bool(command.get("auto_persist", self.auto_persist))
        return {"ok": True}


class DataServer(ClusterFake):
    # The job and state methods: they answer 0 with the fields given by "set_reply".
    REPLY_ONLY = (("tovrafs.DataService", "stat", "StatData"),
                  ("tovrafs.NodeControlService", "list_block", "ListBlock"),
                  ("tovrafs.NodeControlService", "query_migrate_state", "QueryMigrateState"))

    def __init__(self, server, classes):
        ClusterFake.__init__(self, server, classes, has_leader=False)
        self.objects = {}
        self.plans = {}
        self.jobs = {"warm": {}, "evict": {}}
        self.job_order = {"warm": [], "evict": []}
        server.add_command("set_object", self._cmd_set_object)
        server.add_command("object", self._cmd_object)
        server.add_command("job_plan", self._cmd_job_plan)
        server.add_command("jobs", self._cmd_jobs)
        for method, handler in (("read", self.read), ("write", self.write),
                                ("remove", self.remove), ("fetch", self.fetch),
                                ("warm", self.job_request), ("evict", self.job_request),
                                ("query_warm_state", self.job_query),
                                ("query_evict_state", self.job_query)):
            name = {"warm": "WarmData", "query_warm_state": "QueryWarmState",
                    "query_evict_state": "QueryEvictState"}.get(
                        method, method.capitalize() + "Data")
            self.serve("tovrafs.DataService", method, "tovrafs.%sRequest" % name,
                       "tovrafs.%sResponse" % name, handler)
        for service, method, name in self.REPLY_ONLY:
            self.serve(service, method, "tovrafs.%sRequest" % name,
                       "tovrafs.%sResponse" % name, self.reply)

    def read(self, call, response):
        request = call.request
        with self.lock:
            data = self.objects.get(request.key)
        offset, size = request.offset, request.size
        if data is None:
            call.response_attachment = pattern_bytes(offset, size)
        else:
            call.response_attachment = data[offset:offset + size]

    def write(self, call, response):
        request = call.request
        with self.lock:
            data = self.objects.get(request.key, b"")
            if len(data) < request.offset:
                data += bytes(request.offset - len(data))
            attachment = bytes(call.attachment)
            self.objects[request.key] = (data[:request.offset] + attachment +
                                         data[request.offset + len(attachment):])

    def remove(self, call, response):
        with self.lock:
            self.objects.pop(call.request.key, None)

    def fetch(self, call, response):
        request = call.request
        with self.lock:
            data = self.objects.get(request.key)
        if data is None:
            response.status.errcode = ENOBLK
            response.status.errmsg = "no such block"
            return
        call.response_attachment = data[request.offset:]

    def job_request(self, call, response):
        kind = call.meta.request.method_name
        request = call.request
        with self.lock:
            plan = self.plans.get(kind)
        if plan is None:
            return self.reply(call, response)
        with self.lock:
            job = self.jobs[kind].get(request.uuid)
            if job is None:
                job = {"uuid": request.uuid, "bg_id": request.bg_id, "nsid": request.nsid,
                       "base_path": request.base_path,
                       "keys": list(getattr(request, "keys", [])), "requests": 0,
                       "queries": 0, "left": int(plan.get("in_progress", 0)), "done": False}
                self.jobs[kind][request.uuid] = job
                self.job_order[kind].append(request.uuid)
            job["requests"] += 1
            if job["left"] > 0:
                response.status.errcode = EINPROGRESS
                response.status.errmsg = "in progress"
            else:
                job["done"] = True

    def job_query(self, call, response):
        kind = "warm" if call.meta.request.method_name == "query_warm_state" else "evict"
        request = call.request
        with self.lock:
            plan = self.plans.get(kind)
        if plan is None:
            return self.reply(call, response)
        with self.lock:
            job = self.jobs[kind].get(request.uuid)
            if job is None:
                response.status.errcode = ENOENT
                response.status.errmsg = "no such job"
                return
            job["queries"] += 1
            if job["left"] > 0:
                job["left"] -= 1
                response.status.errcode = EINPROGRESS
                response.status.errmsg = "in progress"
                return
            job["done"] = True
            if kind == "evict":
                sizes = plan.get("data_sizes", {})
                response.data_size = int(sizes.get(str(request.bg_id),
                                                   plan.get("data_size", 0)))

    def _cmd_job_plan(self, command):
        with self.lock:
            self.plans[command["method"]] = dict(command)
        return {"ok": True}

    def _cmd_jobs(self, command):
        kind = command["method"]
        with self.lock:
            jobs = [dict(self.jobs[kind][uuid]) for uuid in self.job_order[kind]]
        for job in jobs:
            job.pop("left", None)
        return {"ok": True, "jobs": jobs}

    def _cmd_set_object(self, command):
        with self.lock:
            self.objects[command["key"]] = command.get("data", "").encode()
        return {"ok": True}

    def _cmd_object(self, command):
        with self.lock:
            data = self.objects.get(command["key"])
        if data is None:
            return {"ok": False, "error": "no such object"}
        return {"ok": True, "data": data.decode("latin-1")}

class MetricsAgent(ClusterFake):
    def __init__(self, server, classes):
        ClusterFake.__init__(self, server, classes, has_leader=False)
        self.back_pressure = 0
        server.add_command("set_back_pressure", self._cmd_back_pressure)
        self.serve("tovfsprod.agent.proto.MetricsService", "report_metrics",
                   "tovfsprod.agent.proto.ReportMetricsRequest",
                   "tovfsprod.agent.proto.ReportMetricsResponse", self.report)

    def report(self, call, response):
        if self.back_pressure:
            response.back_pressure_delay_s = self.back_pressure

    def _cmd_back_pressure(self, command):
        self.back_pressure = int(command.get("seconds", 0))
        return {"ok": True}


KINDS = {"master": Master, "metadata": MetadataServer, "data": DataServer,
         "metrics": MetricsAgent}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kind", choices=sorted(KINDS), required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--name", default="")
    args = parser.parse_args()
    classes = native_rpc.load_schemas(*SCHEMAS)
    server = native_rpc.NativeRpcServer(args.port, args.host)
    KINDS[args.kind](server, classes)
    native_rpc.serve_commands(server)


# ---- The master with metadata groups (appended) ----
#
# The master (--kind master) also knows the metadata-server groups and relays a namespace's
# creation and deletion to the leader of its group's NamespaceControlService, over HTTP/JSON.
# Without a known group (or for a namespace not created through one) these methods answer as the
# other administration methods do (0 with the fields of "set_reply").
#   {"cmd": "set_group", "name": "g1", "id": 1, "addrs": ["127.0.0.1:8200", ...],
#    "inode_range": 5}
#        -> the group's members (tried in turn until one does not answer ENOTLEADER)
# NamespaceManagerService.create_namespace (name, group, endpoint, source_prefix, type,
# block_mode, zobs_config, authgroup_id) gives the namespace the next free id (from 1000, or the
# "nsid" of {"cmd": "next_nsid", "nsid": 7}), records its configuration (namespace_endpoint: the
# group's addresses, group: its id, inode_range: the group's, status IN_SERVICE, version 1) as
# set_namespace does, then relays create_ns and answers its status (when no member takes it, with
# ENOTLEADER or 112, the namespace and its id are forgotten again); a namespace already known
# answers EEXIST. delete_namespace relays delete_ns and, on success, forgets the namespace.
# list_namespace lists the namespaces with their access group ("authgroup" of set_namespace's
# "fields"), unless set_reply gives the answer.

import json as _json
import urllib.request as _urlrequest

EEXIST_CODE = 17


class GroupMaster(Master):
    def __init__(self, server, classes):
        Master.__init__(self, server, classes)
        self.groups = {}
        # The namespaces created through a group: only their drops are relayed.
        self.relayed = set()
        self.next_id = 1000
        server.add_command("set_group", self._cmd_set_group)
        server.add_command("next_nsid", self._cmd_next_nsid)
        self.serve("tovrafs.NamespaceManagerService", "create_namespace",
                   "tovrafs.CreateNamespaceRequest", "tovrafs.CreateNamespaceResponse",
                   self.create_namespace)
        self.serve("tovrafs.NamespaceManagerService", "delete_namespace",
                   "tovrafs.DeleteNamespaceRequest", "tovrafs.DeleteNamespaceResponse",
                   self.delete_namespace)
        self.serve("tovrafs.NamespaceManagerService", "list_namespace",
                   "tovrafs.ListNamespaceWithNameRequest",
                   "tovrafs.ListNamespaceWithNameResponse", self.list_namespace)

    def _cmd_set_group(self, command):
        with self.lock:
            self.groups[command["name"]] = {"id": int(command.get("id", 1)),
                                            "addrs": list(command.get("addrs", [])),
                                            "inode_range": int(command.get("inode_range", 1))}
        return {"ok": True}

    def _cmd_next_nsid(self, command):
        with self.lock:
            self.next_id = int(command["nsid"])
        return {"ok": True}

    @staticmethod
    def _relay(addrs, method, body):
        """POSTs body to NamespaceControlService.method of each member in turn; the status of
        the first that is not a follower, or ENOTLEADER when none leads."""
        last = {"errcode": ENOTLEADER, "errmsg": "no leader in the group"}
        for addr in addrs:
            request = _urlrequest.Request(
                "http://%s/tovrafs.NamespaceControlService/%s" % (addr, method),
                data=_json.dumps(body).encode(), headers={"Content-Type": "application/json"})
            try:
                with _urlrequest.urlopen(request, timeout=10) as reply:
                    status = _json.loads(reply.read().decode()).get("status", {})
            except Exception as error:  # a member down or not serving yet: try the next one
                last = {"errcode": 112, "errmsg": "relay to %s failed: %s" % (addr, error)}
                continue
            if int(status.get("errcode", 0)) != ENOTLEADER:
                return status
            last = status
        return last

    @staticmethod
    def _req_id():
        return {"node": {"ip": 0, "port": 0}, "log_id": int(time.time() * 1000)}

    def create_namespace(self, call, response):
        request = call.request
        with self.lock:
            group = self.groups.get(request.group)
            known = request.name in self.namespaces
            if group is not None and not known:
                nsid = self.next_id
                self.next_id += 1
                self.relayed.add(nsid)
                config = {"nsid": nsid, "type": int(request.type), "version": 1,
                          "source_endpoint": request.endpoint,
                          "namespace_endpoint": ",".join(group["addrs"]),
                          "group": group["id"], "inode_range": group["inode_range"],
                          "status": 2, "source_prefix": request.source_prefix,
                          "block_mode": request.block_mode,
                          "replica_size": request.replica_size}
                if request.HasField("zobs_config"):
                    config["zobs_config"] = json_format.MessageToDict(
                        request.zobs_config, preserving_proto_field_name=True)
                self.configs[nsid] = config
                self.namespaces[request.name] = {
                    "nsid": nsid, "zlb": None,
                    "fields": {"ns_type": int(request.type), "ns_status": 2,
                               "block_mode": request.block_mode}}
        if group is None:
            return self.reply(call, response)
        if known:
            response.status.errcode = EEXIST_CODE
            response.status.errmsg = "namespace already exists"
            return
        status = self._relay(group["addrs"], "create_ns",
                             {"req_id": self._req_id(), "nsid": nsid,
                              "block_mode": request.block_mode})
        response.status.errcode = int(status.get("errcode", 0))
        response.status.errmsg = status.get("errmsg", "")
        if response.status.errcode == EINPROGRESS:
            # The group took the creation and builds the namespace in the background: for the
            # master's caller the namespace is created, as the real master answers.
            response.status.errcode = 0
            response.status.errmsg = ""
        if response.status.errcode in (ENOTLEADER, 112):
            # No member took it: the caller may try again under the same name.
            with self.lock:
                self.namespaces.pop(request.name, None)
                self.configs.pop(nsid, None)
                self.relayed.discard(nsid)
                if self.next_id == nsid + 1:
                    self.next_id = nsid

    def delete_namespace(self, call, response):
        request = call.request
        with self.lock:
            ns = self.namespaces.get(request.name)
            if ns is not None and ns["nsid"] not in self.relayed:
                ns = None
            config = self.configs.get(ns["nsid"]) if ns else None
            addrs = config["namespace_endpoint"].split(",") if config else []
        if ns is None:
            return self.reply(call, response)
        status = self._relay(addrs, "delete_ns", {"req_id": self._req_id(), "nsid": ns["nsid"]})
        response.status.errcode = int(status.get("errcode", 0))
        response.status.errmsg = status.get("errmsg", "")
        if response.status.errcode == 0:
            with self.lock:
                self.namespaces.pop(request.name, None)
                self.configs.pop(ns["nsid"], None)
                self.relayed.discard(ns["nsid"])

    def list_namespace(self, call, response):
        with self.lock:
            if not self.groups:
                rows = None
            else:
                rows = [(name, dict(ns)) for name, ns in self.namespaces.items()]
        if rows is None:
            return self.reply(call, response)
        for name, ns in rows:
            row = response.namespace_lists.add()
            row.nsid = ns["nsid"]
            row.ns_name = name
            fields = ns.get("fields", {})
            if "ns_status" in fields:
                row.ns_status = int(fields["ns_status"])
            if call.request.query_authgroup and fields.get("authgroup"):
                json_format.ParseDict(fields["authgroup"], row.authgroup)


KINDS["master"] = GroupMaster


if __name__ == "__main__":
    main()
