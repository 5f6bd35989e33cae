// raft::RaftStatImpl: the Raft status page ("/raft_stat", and "/raft_stat/<group>" for one group),
// the description of every local node under one heading per group, as HTML for browsers and
// plain text for command-line clients; also the tab "raft" of the built-in pages. Over the native
// protocol it lists everything in plain text.
//
// Made by the library's service registration, one per served address, owned by the server. No
// state. Served only to loopback or authenticated callers (EPERM otherwise): the page reveals a
// group's members and progress.

#pragma once

#include "proto/raft/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace raft {

class RaftStatImpl : public raft_stat, public zelno::rpc::Tabbed {
public:
    void default_method(google::protobuf::RpcController* controller, const IndexRequest* request,
                        IndexResponse* response, google::protobuf::Closure* done) override;
    void GetTabInfo(zelno::rpc::TabInfoList* info_list) const override;
};

}  // namespace raft
