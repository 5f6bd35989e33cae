#include "common/data_client.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/master_tracker.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int64(tovrafs_client_data_total_timeout_ms, 15000, "data total call timeout in ms");
DEFINE_int64(tovrafs_client_data_rpc_timeout_ms, 15000, "data rpc call timeout in ms");
DEFINE_bool(tovrafs_client_try_once_on_each_replica, false,
            "if data rpc call try only once on each replica");
DEFINE_int32(tovrafs_client_data_rpc_retry_interval_ms, 1000,
             "duration between each retry of data rpc");
DEFINE_int32(tovrafs_client_chunk_size, 4194304,
             "max size of each chunk, the data of the same chunk is cached in the same node");

namespace {
const bool g_data_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_total_timeout_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_rpc_timeout_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_try_once_on_each_replica,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_rpc_retry_interval_ms,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

std::string ep_text(const base::EndPoint& ep) { return base::endpoint2str(ep).c_str(); }

uint64_t fmix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t chunk_hash(const std::string& key, int64_t offset) {
    const int64_t chunk = offset / static_cast<int64_t>(FLAGS_tovrafs_client_chunk_size);
    // The standard library's string hash: every client sharing the data servers must agree.
    const uint64_t hk = std::hash<std::string>()(key);
    return fmix64(hk) ^ fmix64(static_cast<uint64_t>(chunk));
}

bool is_route_stale(int code) {
    switch (code) {
    case EBUSY:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOBG:
    case ENONODE:
    case EBADBG:
    case EBADNODE:
        return true;
    default:
        return false;
    }
}

template <typename Req, typename Resp>
struct DataClientContext {
    typedef void (*RpcFunc)(const base::EndPoint&, Req*, Resp*, base::IOBuf*,
                            google::protobuf::Closure*);
    BgId leader_bg_id = 0;
    BgId bg_id = 0;
    uint32_t replica_size = 1;
    uint32_t bg_num = 0;
    std::vector<BgId> replica_retry_orders;
    std::set<BgId> black_list;
    scoped_router_t router;
    uint64_t start_time = 0;
    int32_t retry_times = 0;
    bool first_query = true;
    uint32_t tried_replicas = 0;

    Req* request = nullptr;
    Resp* response = nullptr;
    base::IOBuf* data = nullptr;
    google::protobuf::Closure* done = nullptr;
    RpcFunc rpc_func = nullptr;

    std::string desc() const {
        return request->GetDescriptor()->full_name() + "{" +
               request->ShortDebugString().substr(0, 1024) + "}";
    }

    bool switch_to_next_replica() {
        router = nullptr;
        const uint32_t t = ++tried_replicas;
        const uint32_t r = replica_size;
        if (t < r) {
            if (replica_retry_orders.size() == 1) {
                for (uint32_t i = 0; i < r; ++i) {
                    const BgId candidate = ((leader_bg_id + i - 1) % bg_num) + 1;
                    if (candidate != bg_id) {
                        replica_retry_orders.push_back(candidate);
                    }
                }
                std::random_device device("default");
                std::mt19937 generator(device());
                std::shuffle(replica_retry_orders.begin() + 1, replica_retry_orders.end(),
                             generator);
            }
            bg_id = replica_retry_orders[t];
            first_query = true;
            return true;
        }
        if (black_list.size() >= r) {
            return false;
        }
        bg_id = replica_retry_orders[t % replica_retry_orders.size()];
        while (black_list.count(bg_id) != 0) {
            ++tried_replicas;
            bg_id = replica_retry_orders[tried_replicas % replica_retry_orders.size()];
        }
        return true;
    }
};

template <typename Req, typename Resp>
void finish(DataClientContext<Req, Resp>* c) {
    google::protobuf::Closure* done = c->done;
    delete c;
    done->Run();
}

template <typename Req, typename Resp>
void fail_call(DataClientContext<Req, Resp>* c, int code, const std::string& text) {
    c->response->mutable_status()->set_errcode(code);
    c->response->mutable_status()->set_errmsg(text);
    finish(c);
}

template <typename Req, typename Resp>
void query_data_router_done(DataClientContext<Req, Resp>* c, const base::Status& st);

template <typename Req, typename Resp>
raft::Closure* route_continuation(DataClientContext<Req, Resp>* c) {
    return create_closure([c](base::Status& st) { query_data_router_done(c, st); });
}

// Releases the route and looks it up again: at once the first time for a replica, else after the
// retry interval and afresh from the master.
template <typename Req, typename Resp>
void schedule_lookup(DataClientContext<Req, Resp>* c, raft::Closure* continuation) {
    c->router = nullptr;
    if (c->first_query) {
        c->first_query = false;
        BgRouterCache::GetInstance()->query(c->bg_id, c->tried_replicas >= c->replica_size,
                                            &c->router, continuation);
        return;
    }
    const int interval = FLAGS_tovrafs_client_data_rpc_retry_interval_ms;
    delay_execute(interval > 0 ? static_cast<unsigned>(interval) : 0u, [c, continuation]() {
        if (c->router != nullptr) {
            continuation->Run();
        } else {
            BgRouterCache::GetInstance()->query(c->bg_id, true, &c->router, continuation);
        }
    });
}

template <typename Req, typename Resp>
void on_reply(DataClientContext<Req, Resp>* c, const base::EndPoint& ep);

template <typename Req, typename Resp>
void start_data_rpc(DataClientContext<Req, Resp>* c) {
    CHECK(c->router != nullptr);
    c->request->set_bg_id(c->bg_id);
    const base::EndPoint ep = c->router->server;
    c->rpc_func(ep, c->request, c->response, c->data,
                create_pb_closure([c, ep]() { on_reply(c, ep); }));
}

template <typename Req, typename Resp>
void query_data_router_done(DataClientContext<Req, Resp>* c, const base::Status& st) {
    if (st.ok()) {
        CHECK(c->router != nullptr);
        VLOG(87) << "succeed to get data router when issue " << c->desc() << ", server "
                 << ep_text(c->router->server);
        start_data_rpc(c);
        return;
    }
    LOG(WARNING) << "fail to get data router when issue " << c->desc()
                 << " error: " << st.error_cstr();
    const uint64_t now = base::cpuwide_time_us();
    if (c->start_time + FLAGS_tovrafs_client_data_total_timeout_ms * 1000 < now) {
        return fail_call(c, EIO, "fail to get data router");
    }
    c->black_list.insert(c->bg_id);
    if (!c->switch_to_next_replica()) {
        return fail_call(c, EIO, "fail to get data router");
    }
    schedule_lookup(c, route_continuation(c));
}

template <typename Req, typename Resp>
void on_reply(DataClientContext<Req, Resp>* c, const base::EndPoint& ep) {
    const int64_t latency = static_cast<int64_t>(base::cpuwide_time_us() - c->start_time);
    const int code = c->response->status().errcode();
    const std::string line = "Issue " + c->desc() + " : {" +
                             c->response->ShortDebugString().substr(0, 1024) + "} to " +
                             ep_text(ep);
    if (code == 0) {
        VLOG(87) << line << " errcode 0 latency_us " << latency;
        return finish(c);
    }
    const std::string& type = c->request->GetDescriptor()->full_name();
    if (!(code == EINPROGRESS &&
          (type == "tovrafs.WarmDataRequest" || type == "tovrafs.EvictDataRequest"))) {
        LOG(WARNING) << line << " errcode " << code << " latency_us " << latency;
    }
    if (c->request->has_server()) {
        return finish(c);  // a call aimed at a named server is never retried
    }
    const BgId m = c->bg_id;
    const bool once = FLAGS_tovrafs_client_try_once_on_each_replica;
    bool give_up = false;
    if (is_route_stale(code)) {
        BgRouterCache::GetInstance()->remove(m);
        c->switch_to_next_replica();
        give_up = once && (c->bg_id == m || c->tried_replicas >= c->replica_size);
    } else {
        c->black_list.insert(m);
        c->switch_to_next_replica();
        if (c->bg_id == m) {
            return finish(c);
        }
        give_up = once && c->tried_replicas >= c->replica_size;
    }
    if (give_up || latency > FLAGS_tovrafs_client_data_total_timeout_ms * 1000) {
        LOG(WARNING) << line << " timeout! latency_us " << latency;
        if (c->retry_times == 0) {
            BgRouterCache::GetInstance()->remove(c->bg_id);
        }
        return finish(c);
    }
    LOG(WARNING) << "delay query data server and try again when Issue " << c->desc();
    ++c->retry_times;
    schedule_lookup(c, create_closure([c, ep, m](base::Status& st) {
        if (c->router != nullptr && same_endpoint(c->router->server, ep) && c->bg_id == m) {
            LOG(WARNING) << "query same router with former when Issue " << c->desc()
                         << ", stop retrying";
            BgRouterCache::GetInstance()->remove(c->bg_id);
            return finish(c);
        }
        query_data_router_done(c, st);
    }));
}

template <typename Req, typename Resp>
void begin(DataClientContext<Req, Resp>* c) {
    c->start_time = base::cpuwide_time_us();
    c->replica_retry_orders.push_back(c->bg_id);
    if (c->request->has_server()) {
        c->router = new BgRouter;
        c->router->server = base::EndPoint(base::int2ip(c->request->server().ip()),
                                           c->request->server().port());
    }
    if (c->router != nullptr) {
        query_data_router_done(c, base::Status::OK());
        return;
    }
    BgRouterCache::GetInstance()->query(c->bg_id, false, &c->router, route_continuation(c));
}

template <typename Req, typename Resp>
void single_data_rpc(Req* request, Resp* response, base::IOBuf* data,
                     google::protobuf::Closure* done,
                     typename DataClientContext<Req, Resp>::RpcFunc rpc_func,
                     uint32_t replica_index, uint32_t replica_size) {
    auto* c = new DataClientContext<Req, Resp>;
    c->request = request;
    c->response = response;
    c->data = data;
    c->done = done;
    c->rpc_func = rpc_func;
    if (request->has_bg_id() && request->bg_id() != 0) {
        c->bg_id = request->bg_id();
        c->replica_size = 1;
    } else {
        const uint32_t n = pool_bg_num(false);
        if (n == 0) {
            // No block group to map to: dividing by the count would be undefined.
            return fail_call(c, ENOTREADY, "cluster not ready");
        }
        if (replica_size < 1 || replica_size > n) {
            return fail_call(c, EINVAL, "replica count " + std::to_string(replica_size) +
                                            " outside 1.." + std::to_string(n));
        }
        c->bg_num = n;
        c->replica_size = replica_size;
        const uint64_t h = chunk_hash(request->key(), request->offset());
        c->leader_bg_id = static_cast<BgId>(h % n) + 1;
        c->bg_id = chunk_bg_id(request->key(), request->offset(), replica_index, n);
    }
    begin(c);
}

template <typename Req, typename Resp>
void multi_data_rpc(Req* request, Resp* response, google::protobuf::Closure* done,
                    typename DataClientContext<Req, Resp>::RpcFunc rpc_func) {
    auto* c = new DataClientContext<Req, Resp>;
    c->request = request;
    c->response = response;
    c->done = done;
    c->rpc_func = rpc_func;
    c->bg_id = request->bg_id();
    c->replica_size = 1;
    begin(c);
}

template <typename Req>
std::string generate_data_op_rpc_desc(const Req& request) {
    char text[64];
    snprintf(text, sizeof(text), "bg: %u log_id: %" PRIu64, request.bg_id(),
             request.req_id().log_id());
    return text;
}

template <typename Req>
RpcCallOptions generate_data_op_call_options(const RpcCallOptions* options, const Req& request,
                                             bool capped) {
    RpcCallOptions opts = RpcStub::generate_common_call_options(
        options, capped ? FLAGS_tovrafs_max_connections_per_node : -1);
    if (opts.log_id == static_cast<uint64_t>(-1) && request.req_id().log_id() != 0) {
        opts.log_id = request.req_id().log_id();
    }
    return opts;
}

// One attempt of a data operation: the options of a data call (with the per-node connection cap
// when capped) and the operation's accepted answers.
template <typename Req, typename Resp, typename Stub>
void issue_data_op(const base::EndPoint& local, const base::EndPoint& remote,
                   typename RpcCall<Req, Resp, Stub>::CallMethod method, Req* request,
                   Resp* response, google::protobuf::Closure* done, const RpcCallOptions* options,
                   const ErrorPolicy* policy, bool capped, const std::string& desc,
                   const base::IOBuf* request_attachment = nullptr,
                   base::IOBuf* response_attachment = nullptr) {
    RpcCallOptions opts = generate_data_op_call_options(options, *request, capped);
    opts.error_policy = policy;
    issue_rpc<Req, Resp, Stub>(local, remote, method, request, response, done, desc, &opts,
                               nullptr, nullptr, request_attachment, response_attachment);
}

}  // namespace

uint32_t chunk_bg_id(const std::string& key, int64_t offset, uint32_t replica_index, uint32_t n) {
    const uint32_t base_index = static_cast<uint32_t>(chunk_hash(key, offset) % n);
    return (base_index + replica_index) % n + 1;
}

void DataServerStub::read_data(const base::EndPoint& remote, ReadDataRequest* request,
                               ReadDataResponse* response, base::IOBuf* data,
                               google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({EINVAL, ENOBG, EBADBG, ENOBLK, EREQZOBSFORBID, ENOZOBSOBJ, EEXPIRE});
    issue_data_op<ReadDataRequest, ReadDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::read, request, response, done, options, policy,
        true, generate_data_op_rpc_desc(*request), nullptr, data);
}

void DataServerStub::write_data(const base::EndPoint& remote, WriteDataRequest* request,
                                WriteDataResponse* response, base::IOBuf* data,
                                google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, EBADBG});
    issue_data_op<WriteDataRequest, WriteDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::write, request, response, done, options, policy,
        true, generate_data_op_rpc_desc(*request), data, nullptr);
}

void DataServerStub::fetch_data(const base::EndPoint& remote, FetchDataRequest* request,
                                FetchDataResponse* response, base::IOBuf* data,
                                google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({EINVAL, ENOBG, EBADBG, ENOBLK, EBUSY});
    issue_data_op<FetchDataRequest, FetchDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::fetch, request, response, done, options, policy,
        true, generate_data_op_rpc_desc(*request), nullptr, data);
}

void DataServerStub::remove_data(const base::EndPoint& remote, RemoveDataRequest* request,
                                 RemoveDataResponse* response, google::protobuf::Closure* done,
                                 const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, EBADBG});
    issue_data_op<RemoveDataRequest, RemoveDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::remove, request, response, done, options,
        policy, false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::warm_data(const base::EndPoint& remote, WarmDataRequest* request,
                               WarmDataResponse* response, base::IOBuf*,
                               google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({EINVAL, ENOBG, EBADBG, EDQUOT, EINPROGRESS});
    issue_data_op<WarmDataRequest, WarmDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::warm, request, response, done, options, policy,
        false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::evict_data(const base::EndPoint& remote, EvictDataRequest* request,
                                EvictDataResponse* response, base::IOBuf*,
                                google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, EBADBG, EINPROGRESS});
    issue_data_op<EvictDataRequest, EvictDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::evict, request, response, done, options, policy,
        false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::stat_data(const base::EndPoint& remote, StatDataRequest* request,
                               StatDataResponse* response, base::IOBuf*,
                               google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, EBADBG, EINPROGRESS});
    issue_data_op<StatDataRequest, StatDataResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::stat, request, response, done, options, policy,
        false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::query_warm_state(const base::EndPoint& remote,
                                      QueryWarmStateRequest* request,
                                      QueryWarmStateResponse* response, base::IOBuf*,
                                      google::protobuf::Closure* done,
                                      const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({EINVAL, ENOBG, EBADBG, EDQUOT, EINPROGRESS});
    issue_data_op<QueryWarmStateRequest, QueryWarmStateResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::query_warm_state, request, response, done,
        options, policy, false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::query_evict_state(const base::EndPoint& remote,
                                       QueryEvictStateRequest* request,
                                       QueryEvictStateResponse* response, base::IOBuf*,
                                       google::protobuf::Closure* done,
                                       const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, EBADBG, EINPROGRESS});
    issue_data_op<QueryEvictStateRequest, QueryEvictStateResponse, DataService_Stub>(
        _local_addr, remote, &DataService_Stub::query_evict_state, request, response, done,
        options, policy, false, generate_data_op_rpc_desc(*request));
}

void DataServerStub::list_block(const base::EndPoint& remote, ListBlockRequest* request,
                                ListBlockResponse* response, google::protobuf::Closure* done,
                                const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, ENONODE});
    issue_data_op<ListBlockRequest, ListBlockResponse, NodeControlService_Stub>(
        _local_addr, remote, &NodeControlService_Stub::list_block, request, response, done,
        options, policy, false, std::string());
}

void DataServerStub::query_migrate_state(const base::EndPoint& remote,
                                         QueryMigrateStateRequest* request,
                                         QueryMigrateStateResponse* response,
                                         google::protobuf::Closure* done,
                                         const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, ENOENT, EINPROGRESS});
    issue_data_op<QueryMigrateStateRequest, QueryMigrateStateResponse, NodeControlService_Stub>(
        _local_addr, remote, &NodeControlService_Stub::query_migrate_state, request, response,
        done, options, policy, false, std::string());
}

void read_data_rpc(const base::EndPoint& server, ReadDataRequest* request,
                   ReadDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done) {
    RpcCallOptions options;
    options.call_rpc_timeout_ms = static_cast<int32_t>(FLAGS_tovrafs_client_data_rpc_timeout_ms);
    DataServerStub(get_local_addr()).read_data(server, request, response, data, done, &options);
}

void write_data_rpc(const base::EndPoint& server, WriteDataRequest* request,
                    WriteDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).write_data(server, request, response, data, done, &options);
}

void fetch_data_rpc(const base::EndPoint& server, FetchDataRequest* request,
                    FetchDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).fetch_data(server, request, response, data, done, &options);
}

void remove_data_rpc(const base::EndPoint& server, RemoveDataRequest* request,
                     RemoveDataResponse* response, base::IOBuf*,
                     google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).remove_data(server, request, response, done, &options);
}

void warm_data_rpc(const base::EndPoint& server, WarmDataRequest* request,
                   WarmDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).warm_data(server, request, response, data, done, &options);
}

void evict_data_rpc(const base::EndPoint& server, EvictDataRequest* request,
                    EvictDataResponse* response, base::IOBuf* data,
                    google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).evict_data(server, request, response, data, done, &options);
}

void stat_data_rpc(const base::EndPoint& server, StatDataRequest* request,
                   StatDataResponse* response, base::IOBuf* data,
                   google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).stat_data(server, request, response, data, done, &options);
}

void query_warm_state_rpc(const base::EndPoint& server, QueryWarmStateRequest* request,
                          QueryWarmStateResponse* response, base::IOBuf* data,
                          google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr())
        .query_warm_state(server, request, response, data, done, &options);
}

void query_evict_state_rpc(const base::EndPoint& server, QueryEvictStateRequest* request,
                           QueryEvictStateResponse* response, base::IOBuf* data,
                           google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr())
        .query_evict_state(server, request, response, data, done, &options);
}

void list_block_rpc(const base::EndPoint& server, ListBlockRequest* request,
                    ListBlockResponse* response, base::IOBuf*, google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr()).list_block(server, request, response, done, &options);
}

void query_migrate_state_rpc(const base::EndPoint& server, QueryMigrateStateRequest* request,
                             QueryMigrateStateResponse* response, base::IOBuf*,
                             google::protobuf::Closure* done) {
    RpcCallOptions options;
    DataServerStub(get_local_addr())
        .query_migrate_state(server, request, response, done, &options);
}

void read_data(ReadDataRequest* request, ReadDataResponse* response, uint32_t replica_index,
               uint32_t replica_size, base::IOBuf* data, google::protobuf::Closure* done) {
    single_data_rpc(request, response, data, done, &read_data_rpc, replica_index, replica_size);
}

void write_data(WriteDataRequest* request, WriteDataResponse* response, base::IOBuf* data,
                google::protobuf::Closure* done) {
    single_data_rpc(request, response, data, done, &write_data_rpc, 0, 1);
}

void fetch_data(FetchDataRequest* request, FetchDataResponse* response, base::IOBuf* data,
                google::protobuf::Closure* done) {
    single_data_rpc(request, response, data, done, &fetch_data_rpc, 0, 1);
}

void remove_data(RemoveDataRequest* request, RemoveDataResponse* response,
                 google::protobuf::Closure* done) {
    single_data_rpc(request, response, static_cast<base::IOBuf*>(nullptr), done,
                    &remove_data_rpc, 0, 1);
}

void warm_data(WarmDataRequest* request, WarmDataResponse* response,
               google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &warm_data_rpc);
}

void evict_data(EvictDataRequest* request, EvictDataResponse* response,
                google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &evict_data_rpc);
}

void stat_data(StatDataRequest* request, StatDataResponse* response,
               google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &stat_data_rpc);
}

void query_warm_state(QueryWarmStateRequest* request, QueryWarmStateResponse* response,
                      google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &query_warm_state_rpc);
}

void query_evict_state(QueryEvictStateRequest* request, QueryEvictStateResponse* response,
                       google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &query_evict_state_rpc);
}

void list_block(ListBlockRequest* request, ListBlockResponse* response,
                google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &list_block_rpc);
}

void query_migrate_state(QueryMigrateStateRequest* request, QueryMigrateStateResponse* response,
                         google::protobuf::Closure* done) {
    multi_data_rpc(request, response, done, &query_migrate_state_rpc);
}

base::Status query_bg_num(uint32_t* bg_num) {
    MasterStub stub(get_local_addr());
    QueryPoolRequest request;
    QueryPoolResponse response;
    RpcCallOptions options;
    const int64_t start_us = base::cpuwide_time_us();
    raft::SynchronizedClosure done;
    stub.query_pool(MasterTracker::GetInstance()->get_leader(), &request, &response, &done,
                    &options);
    done.wait();
    const int64_t latency = base::cpuwide_time_us() - start_us;
    if (response.status().errcode() != 0) {
        LOG(WARNING) << "query pool from master fail, error: " << response.status().errcode()
                     << ", errmsg: " << response.status().errmsg() << ", latency: " << latency;
        return base::Status(response.status().errcode(), response.status().errmsg());
    }
    const uint32_t n = response.pool_info().bg_num();
    if (n == 0) {
        LOG(ERROR) << "master bg cluster not ready, bg_num: " << *bg_num
                   << ", latency: " << latency;
        return base::Status(ENOTREADY, "cluster not ready");
    }
    *bg_num = n;
    LOG(NOTICE) << "query pool from master success, bg_num: " << n << ", latency: " << latency;
    return base::Status::OK();
}

namespace {
std::atomic<uint32_t> g_bg_num{0};
}  // namespace

uint32_t pool_bg_num(bool force) {
    uint32_t n = g_bg_num.load(std::memory_order_relaxed);
    if (n != 0 && !force) {
        return n;
    }
    if (!query_bg_num(&n).ok()) {
        LOG(ERROR) << "fail to query bg num";
        return 0;
    }
    g_bg_num.store(n, std::memory_order_relaxed);
    return n;
}

int start_data_client() {
    MasterTracker* master = MasterTracker::GetInstance();
    base::Status st = master->start();
    if (!st.ok() && st.error_code() != EEXIST) {
        LOG(ERROR) << "fail to start master tracker, err:  " << status2str(st);
        return -1;
    }
    if (BgRouterCache::GetInstance()->init() != 0) {
        LOG(ERROR) << "fail to init bg router cache";
        master->stop();
        return -1;
    }
    if (pool_bg_num(false) == 0) {
        LOG(ERROR) << "pool bg num is invalid";
        stop_data_client();
        return -1;
    }
    return 0;
}

void stop_data_client() {
    MasterTracker::GetInstance()->stop();
    BgRouterCache::GetInstance()->clear();
}

}  // namespace tovrafs
