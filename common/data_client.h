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
// The other operations on one chunk: a single replica, the block group taken from the request's
// bg_id when set, else from the chunk hash. write sends data as the request attachment; fetch
// receives the block's bytes into data.
void write_data(WriteDataRequest* request, WriteDataResponse* response, base::IOBuf* data,
                google::protobuf::Closure* done);
void fetch_data(FetchDataRequest* request, FetchDataResponse* response, base::IOBuf* data,
                google::protobuf::Closure* done);
void remove_data(RemoveDataRequest* request, RemoveDataResponse* response,
                 google::protobuf::Closure* done);
// Job and state operations of one block group: sent to the data server of request->bg_id (or to
// request->server alone when set).
void warm_data(WarmDataRequest* request, WarmDataResponse* response,
               google::protobuf::Closure* done);
void evict_data(EvictDataRequest* request, EvictDataResponse* response,
                google::protobuf::Closure* done);
void stat_data(StatDataRequest* request, StatDataResponse* response,
               google::protobuf::Closure* done);
void query_warm_state(QueryWarmStateRequest* request, QueryWarmStateResponse* response,
                      google::protobuf::Closure* done);
void query_evict_state(QueryEvictStateRequest* request, QueryEvictStateResponse* response,
                       google::protobuf::Closure* done);
void list_block(ListBlockRequest* request, ListBlockResponse* response,
                google::protobuf::Closure* done);
void query_migrate_state(QueryMigrateStateRequest* request, QueryMigrateStateResponse* response,
                         google::protobuf::Closure* done);

// The data servers' DataService and NodeControlService on the caller's node endpoint. Each method
// is one RpcCall with the operation's accepted answers (codes that end the call at once, left for
// the routing engine to judge) and the description "bg: <bg_id> log_id: <log_id>" (empty for the
// NodeControlService methods). Reads, writes and fetches spread over
// tovrafs_max_connections_per_node connections unless the options set their own count.
class DataServerStub : public RpcStub {
public:
    explicit DataServerStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}
    // Bytes arrive in data.
    void read_data(const base::EndPoint& remote, ReadDataRequest* request,
                   ReadDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done, const RpcCallOptions* options);
    // data travels as the request attachment; it must stay unchanged until done runs.
    void write_data(const base::EndPoint& remote, WriteDataRequest* request,
                    WriteDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done, const RpcCallOptions* options);
    // Bytes arrive in data.
    void fetch_data(const base::EndPoint& remote, FetchDataRequest* request,
                    FetchDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done, const RpcCallOptions* options);
    void remove_data(const base::EndPoint& remote, RemoveDataRequest* request,
                     RemoveDataResponse* response, google::protobuf::Closure* done,
                     const RpcCallOptions* options);
    // data is not used by the job and state operations.
    void warm_data(const base::EndPoint& remote, WarmDataRequest* request,
                   WarmDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done, const RpcCallOptions* options);
    void evict_data(const base::EndPoint& remote, EvictDataRequest* request,
                    EvictDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done, const RpcCallOptions* options);
    void stat_data(const base::EndPoint& remote, StatDataRequest* request,
                   StatDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done, const RpcCallOptions* options);
    void query_warm_state(const base::EndPoint& remote, QueryWarmStateRequest* request,
                          QueryWarmStateResponse* response, base::IOBuf* data,
                          google::protobuf::Closure* done, const RpcCallOptions* options);
    void query_evict_state(const base::EndPoint& remote, QueryEvictStateRequest* request,
                           QueryEvictStateResponse* response, base::IOBuf* data,
                           google::protobuf::Closure* done, const RpcCallOptions* options);
    void list_block(const base::EndPoint& remote, ListBlockRequest* request,
                    ListBlockResponse* response, google::protobuf::Closure* done,
                    const RpcCallOptions* options);
    void query_migrate_state(const base::EndPoint& remote, QueryMigrateStateRequest* request,
                             QueryMigrateStateResponse* response,
                             google::protobuf::Closure* done, const RpcCallOptions* options);
};

// Senders: one attempt of an operation to server, with the default options of a data call (reads
// take tovrafs_client_data_rpc_timeout_ms per attempt). data is ignored by operations without
// bytes. These are what the routing engine calls for each attempt.
void read_data_rpc(const base::EndPoint& server, ReadDataRequest* request,
                   ReadDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done);
void write_data_rpc(const base::EndPoint& server, WriteDataRequest* request,
                    WriteDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done);
void fetch_data_rpc(const base::EndPoint& server, FetchDataRequest* request,
                    FetchDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done);
void remove_data_rpc(const base::EndPoint& server, RemoveDataRequest* request,
                     RemoveDataResponse* response, base::IOBuf* data,
                     google::protobuf::Closure* done);
void warm_data_rpc(const base::EndPoint& server, WarmDataRequest* request,
                   WarmDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done);
void evict_data_rpc(const base::EndPoint& server, EvictDataRequest* request,
                    EvictDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done);
void stat_data_rpc(const base::EndPoint& server, StatDataRequest* request,
                   StatDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done);
void query_warm_state_rpc(const base::EndPoint& server, QueryWarmStateRequest* request,
                          QueryWarmStateResponse* response, base::IOBuf* data,
                          google::protobuf::Closure* done);
void query_evict_state_rpc(const base::EndPoint& server, QueryEvictStateRequest* request,
                           QueryEvictStateResponse* response, base::IOBuf* data,
                           google::protobuf::Closure* done);
void list_block_rpc(const base::EndPoint& server, ListBlockRequest* request,
                    ListBlockResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done);
void query_migrate_state_rpc(const base::EndPoint& server, QueryMigrateStateRequest* request,
                             QueryMigrateStateResponse* response, base::IOBuf* data,
                             google::protobuf::Closure* done);

}  // namespace tovrafs
