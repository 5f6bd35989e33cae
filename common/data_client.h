// The data-server client: its start and stop, the data pool's block-group count, and the routed
// data calls. A call maps its data to a block group (from the object key and the offset's chunk,
// or the block group the request names), finds the serving data server through BgRouterCache,
// sends the request and, on failure, drops stale routes, black-lists failing block groups and
// moves to the next replica within tovrafs_client_data_total_timeout_ms.
//
// Request, response, data buffer and done stay the caller's and must live until done has run.
// done runs exactly once, in any thread (possibly before the entry function returns); the outcome
// is the response's status.

#pragma once

#include <gflags/gflags.h>
#include <google/protobuf/service.h>
#include <stdint.h>

#include <string>

#include "base/iobuf.h"
#include "base/status.h"
#include "common/bg_router_cache.h"
#include "common/config.h"  // tovrafs_dataserver_block_size, tovrafs_max_connections_per_node
#include "common/rpc_stub.h"
#include "proto/dataserver.pb.h"

DECLARE_int64(tovrafs_client_data_total_timeout_ms);
DECLARE_int64(tovrafs_client_data_rpc_timeout_ms);
DECLARE_bool(tovrafs_client_try_once_on_each_replica);
DECLARE_int32(tovrafs_client_data_rpc_retry_interval_ms);
DECLARE_int32(tovrafs_client_chunk_size);

namespace tovrafs {

// Starts the master tracker (already started counts as success), initialises the router cache
// and learns the block-group count. 0, or -1 with the reason logged and the start undone.
int start_data_client();
// Stops the master tracker, then empties the router cache. Safe when nothing was started.
void stop_data_client();

// Asks the master for the pool's block-group count. OK after storing a non-zero count into
// *bg_num; ENOTREADY "cluster not ready" for a count of 0; the call's failure otherwise.
base::Status query_bg_num(uint32_t* bg_num);
// The cached count, learnt from the master while it is 0 (or always with force); 0 when unknown.
uint32_t pool_bg_num(bool force);

// The block group (1..n) of replica replica_index of the chunk of key at offset, for n block
// groups. n must not be 0.
uint32_t chunk_bg_id(const std::string& key, int64_t offset, uint32_t replica_index, uint32_t n);

// Reads request->size bytes into data from the data server of the chunk's block group, starting
// with replica replica_index of replica_size and trying the others on failure. Each attempt writes
// its block group into request->bg_id. Fails with ENOTREADY when the block-group count is unknown
// and EINVAL unless 1 <= replica_size <= count.
void read_data(ReadDataRequest* request, ReadDataResponse* response, uint32_t replica_index,
               uint32_t replica_size, base::IOBuf* data, google::protobuf::Closure* done);
// Sends the warm-up to the data server of request->bg_id.
void warm_data(WarmDataRequest* request, WarmDataResponse* response,
               google::protobuf::Closure* done);

// The data service's stub on the caller's node endpoint.
class DataServerStub : public RpcStub {
public:
    explicit DataServerStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}
    // Bytes arrive in data; spread over tovrafs_max_connections_per_node connections.
    void read_data(const base::EndPoint& remote, ReadDataRequest* request,
                   ReadDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done, const RpcCallOptions* options);
    void warm_data(const base::EndPoint& remote, WarmDataRequest* request,
                   WarmDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done, const RpcCallOptions* options);
};

// Senders: one attempt of an operation to server, with the default options of a data call.
void read_data_rpc(const base::EndPoint& server, ReadDataRequest* request,
                   ReadDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done);
void warm_data_rpc(const base::EndPoint& server, WarmDataRequest* request,
                   WarmDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done);

}  // namespace tovrafs
