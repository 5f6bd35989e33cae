// raft::RaftServiceImpl: the server side of RaftService for one listen address. It holds no node:
// each request finds its node in the node registry by group id and peer id and is handed to that
// node's handler. A request that speaks for a member (server_id) from another host than the one
// that member's id names is refused, so that no host can speak for a member it is not.
//
// Created by the node registry's add_service and owned by the RPC server; its methods run on the
// server's zthreads, any number at once, and take no lock of their own. A subclass may inspect a
// request before handing it on (tests inject faults that way).

#pragma once

#include "base/endpoint.h"
#include "proto/raft/raft.pb.h"

namespace raft {

class RaftServiceImpl : public RaftService {
public:
    explicit RaftServiceImpl(const base::EndPoint& addr) : _addr(addr) {}
    // The address is no longer served: nodes can no longer register under it.
    ~RaftServiceImpl() override;

    void pre_vote(google::protobuf::RpcController* controller, const RequestVoteRequest* request,
                  RequestVoteResponse* response, google::protobuf::Closure* done) override;
    void request_vote(google::protobuf::RpcController* controller,
                      const RequestVoteRequest* request, RequestVoteResponse* response,
                      google::protobuf::Closure* done) override;
    void append_entries(google::protobuf::RpcController* controller,
                        const AppendEntriesRequest* request, AppendEntriesResponse* response,
                        google::protobuf::Closure* done) override;
    void install_snapshot(google::protobuf::RpcController* controller,
                          const InstallSnapshotRequest* request,
                          InstallSnapshotResponse* response,
                          google::protobuf::Closure* done) override;
    void timeout_now(google::protobuf::RpcController* controller,
                     const TimeoutNowRequest* request, TimeoutNowResponse* response,
                     google::protobuf::Closure* done) override;
    // Answered only to callers on a member's host.
    void explore(google::protobuf::RpcController* controller, const ExploreRequest* request,
                 ExploreResponse* response, google::protobuf::Closure* done) override;
    void read_committed_logs(google::protobuf::RpcController* controller,
                             const ReadCommittedLogsRequest* request,
                             ReadCommittedLogsResponse* response,
                             google::protobuf::Closure* done) override;

private:
    base::EndPoint _addr;
};

}  // namespace raft
