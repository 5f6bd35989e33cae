#include "common/bg_router_cache.h"

#include <mutex>

#include "base/clock.h"
#include "base/logging.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/rpc_stub.h"
#include "proto/error_codes.h"
#include "proto/node_status.h"

DEFINE_int32(tovrafs_client_bg_router_map_size, 10000, "Initial size of bg router map");

namespace tovrafs {

namespace {
// Completion of one master lookup: hands the reply to the cache, then frees itself.
class QueryDone : public google::protobuf::Closure {
public:
    typedef void (BgRouterCache::*Handler)(QueryBgRequest*, QueryBgResponse*, int64_t);
    QueryDone(BgRouterCache* cache, Handler handler, QueryBgRequest* request,
              QueryBgResponse* response, int64_t start_us)
        : _cache(cache), _handler(handler), _request(request), _response(response),
          _start_us(start_us) {}
    void Run() override {
        (_cache->*_handler)(_request, _response, _start_us);
        delete this;
    }

private:
    BgRouterCache* _cache;
    Handler _handler;
    QueryBgRequest* _request;
    QueryBgResponse* _response;
    int64_t _start_us;
};

bool is_serving(uint32_t node_status) {
    return node_status == static_cast<uint32_t>(NodeStatus::NORMAL) ||
           node_status == static_cast<uint32_t>(NodeStatus::CLEANING);
}
}  // namespace

BgRouterCache* BgRouterCache::GetInstance() {
    static BgRouterCache* instance = new BgRouterCache;  // never destroyed
    return instance;
}

BgRouterCache::BgRouterCache() : _initialized(false), _map_sized(false) {
    _rpc_call_options.redirect = true;
}

int BgRouterCache::init() {
    if (_initialized.load()) {
        LOG(NOTICE) << "bg router has been initialized";
        return 0;
    }
    if (!_map_sized.exchange(true)) {
        const size_t buckets = static_cast<size_t>(
            FLAGS_tovrafs_client_bg_router_map_size > 0 ? FLAGS_tovrafs_client_bg_router_map_size
                                                        : 1);
        _router_map.Modify([buckets](RouterMap& map) -> size_t {
            map.max_load_factor(0.8f);
            map.reserve(buckets);
            return 1;
        });
    }
    if (!MasterTracker::GetInstance()->is_started()) {
        LOG(WARNING) << "master tracker is not started";
        return -1;
    }
    _initialized.store(true);
    return 0;
}

bool BgRouterCache::get_router_from_local_cache(BgId id, scoped_router_t* router) {
    base::DoublyBufferedData<RouterMap>::ScopedPtr ptr;
    if (_router_map.Read(&ptr) != 0) {
        LOG(ERROR) << "Fail to read bg router map";
        return false;
    }
    auto it = ptr->find(id);
    if (it == ptr->end()) {
        return false;
    }
    *router = it->second;
    return true;
}

void BgRouterCache::update(BgId id, scoped_router_t router) {
    _router_map.Modify([&](RouterMap& map) -> size_t {
        map[id] = router;
        return 1;
    });
}

void BgRouterCache::remove(BgId id) {
    _router_map.Modify([id](RouterMap& map) -> size_t { return map.erase(id); });
}

void BgRouterCache::clear() {
    if (!_initialized.load()) {
        return;
    }
    _router_map.Modify([](RouterMap& map) -> size_t {
        if (map.empty()) {
            return 0;
        }
        map.clear();
        return 1;
    });
}

void BgRouterCache::query(BgId id, bool force, scoped_router_t* router, raft::Closure* done) {
    if (!_initialized.load()) {
        LOG(ERROR) << "bg router cache is not initialized";
        done->status().set_error(EINVAL, "query router failed");
        done->Run();
        return;
    }
    if (force) {
        remove(id);
    } else if (get_router_from_local_cache(id, router)) {
        done->Run();
        return;
    }
    size_t waiters = 0;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        std::list<RouterQuery>& list = _router_queries[id];
        list.push_back(RouterQuery{router, done});
        waiters = list.size();
    }
    if (waiters == 1) {
        do_query(id);
    }
}

base::EndPoint BgRouterCache::query(BgId id) {
    raft::SynchronizedClosure done;
    scoped_router_t router;
    query(id, false, &router, &done);
    done.wait();
    if (!done.status().ok() || router == nullptr) {
        return base::EndPoint();
    }
    return router->server;
}

void BgRouterCache::do_query(BgId id) {
    MasterStub stub(get_local_addr());
    auto* request = new QueryBgRequest;
    auto* response = new QueryBgResponse;
    request->set_bg_id(id);
    const int64_t start_us = base::cpuwide_time_us();
    MasterTracker* master = MasterTracker::GetInstance();
    if (!master->is_started()) {
        LOG(WARNING) << "master_tracker not ok";
        response->mutable_status()->set_errcode(ENOENT);
        do_query_done(request, response, start_us);
        return;
    }
    auto* completion =
        new QueryDone(this, &BgRouterCache::do_query_done, request, response, start_us);
    stub.query_bg(master->get_leader(), request, response, completion, &_rpc_call_options);
}

void BgRouterCache::do_query_done(QueryBgRequest* request, QueryBgResponse* response,
                                  int64_t start_us) {
    scoped_router_t router(new BgRouter);
    router->error = response->status().errcode();
    const BgId id = request->bg_id();
    const int64_t elapsed_us = base::cpuwide_time_us() - start_us;
    if (router->error == 0) {
        const bool has_node = response->has_record() && response->record().has_node();
        base::EndPoint node;
        if (has_node) {
            node = base::EndPoint(base::int2ip(response->record().node().ip()),
                                  response->record().node().port());
        }
        if (!has_node) {
            // A route without a server would send every data call to 0.0.0.0:0.
            LOG(WARNING) << "router without node, bg_id: " << id
                         << ", time_use_us: " << elapsed_us;
            router->error = ENONODE;
        } else if (!is_serving(response->node_status())) {
            LOG(WARNING) << "router node is abnormal, bg_id: " << id
                         << ", node: " << base::endpoint2str(node).c_str()
                         << ", status: " << response->node_status()
                         << ", time_use_us: " << elapsed_us;
            router->error = EBADNODE;
        } else {
            LOG(INFO) << "query bg router success, bg_id: " << id
                      << ", time_use_us: " << elapsed_us;
            router->server = node;
            update(id, router);
        }
    } else {
        LOG(WARNING) << "query bg router failed, bg_id: " << id << ", error: " << router->error
                     << ", time_use_us: " << elapsed_us;
    }
    delete request;
    delete response;
    std::list<RouterQuery> waiters;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _router_queries.find(id);
        if (it == _router_queries.end()) {
            return;
        }
        waiters.swap(it->second);
        _router_queries.erase(it);
    }
    LOG(INFO) << "wake up pending bg router queries, bg_id: " << id
              << " size: " << waiters.size();
    for (RouterQuery& waiter : waiters) {
        if (router->error != 0) {
            waiter.done->status().set_error(router->error, "query router failed");
        } else {
            *waiter.router = router;
        }
        raft::run_closure_in_zthread(waiter.done, false);
    }
}

}  // namespace tovrafs
