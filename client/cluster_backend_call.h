// Pieces shared by the cluster backend's files (client/cluster_backend*.cpp) and their tests: the
// issuing of one namespace-service request and the completion of a caller's closure from a reply.

#pragma once

#include <errno.h>
#include <stdint.h>

#include <google/protobuf/stubs/callback.h>

#include "base/endpoint.h"
#include "client/backend_client.h"
#include "client/metadata_group.h"
#include "common/objectstore/object_client.h"
#include "common/rpc_stub.h"
#include "proto/common.pb.h"
#include "raft/util.h"

namespace tovrafs {

// Sends req to the leader of nsid's metadata group (every member as a backup) through the stub's
// method, reply running once with the outcome in resp->status(). A namespace that cannot be served
// answers EIO "ns not found" in resp and runs reply in the calling thread before returning. The
// caller touches neither req, resp nor reply after the call.
template <typename Req, typename Resp>
void issue_namespace_request(NamespaceServiceStub* stub, uint64_t nsid,
                             void (NamespaceServiceStub::*method)(
                                 const base::EndPoint&, Req*, Resp*, google::protobuf::Closure*,
                                 const RpcCallOptions*),
                             Req* req, Resp* resp, google::protobuf::Closure* reply) {
    base::EndPoint leader;
    RpcCallOptions options;
    if (!find_metadata_group(nsid, &leader, &options).ok()) {
        resp->mutable_status()->set_errcode(EIO);
        resp->mutable_status()->set_errmsg("ns not found");
        reply->Run();
        return;
    }
    (stub->*method)(leader, req, resp, reply, &options);
}

// A failed reply status becomes done's status, its code mapped by map_cluster_reply_code and its
// message kept; a success leaves done's status alone.
void set_mapped_status(const Status& status, raft::Closure* done);

// The file-system statistics of a bucket's statistics (sizes there in KiB).
void fill_filesystem_stats(const ZOBSBucketStats& bucket, BackendFilesystemStats* stats);

// Exposes the data-read metric variables (the backend's constructor calls it).
void register_read_metrics();

}  // namespace tovrafs
