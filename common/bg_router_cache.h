// BgRouterCache: which data server serves a block group. Answers from a read-mostly map; on a miss
// asks the master leader (DataControlService.query_bg) once, however many callers wait for the same
// block group. Only healthy answers (a node that is NORMAL or CLEANING, with a record naming it)
// are cached; a failure reaches every waiter and is forgotten.
//
// Calling order: GetInstance, init() once the master tracker runs, then query/remove/clear from any
// thread. A query's done runs exactly once: in the caller's thread on a cache hit (before query
// returns), else in a new zthread.

#pragma once

#include <gflags/gflags.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <unordered_map>

#include "base/containers/doubly_buffered_data.h"
#include "base/endpoint.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "common/rpc_call.h"
#include "proto/master.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_client_bg_router_map_size);

namespace tovrafs {

typedef uint32_t BgId;

// The route of one block group; filled before anyone sees it and never changed afterwards.
struct BgRouter : public base::RefCountedThreadSafe<BgRouter> {
    base::EndPoint server;
    int32_t error = 0;

private:
    friend class base::RefCountedThreadSafe<BgRouter>;
    ~BgRouter() {}
};
typedef scoped_refptr<BgRouter> scoped_router_t;

class BgRouterCache {
public:
    static BgRouterCache* GetInstance();

    // 0 once usable. -1 when the master tracker is not started (logged); the map is sized only
    // once, so calling init again after such a failure is safe. A second init of a usable cache
    // logs a NOTICE and returns 0.
    int init();
    bool is_initialized() const { return _initialized.load(); }

    // Sets *router to the route of id and runs done. On failure *router is untouched and done's
    // status carries the code with the text "query router failed". force drops the cached entry
    // first (or joins the lookup in flight). On a cache that is not initialised, done fails at
    // once with EINVAL.
    void query(BgId id, bool force, scoped_router_t* router, raft::Closure* done);
    // Blocks: the route's server, or 0.0.0.0:0 when the lookup failed.
    base::EndPoint query(BgId id);

    bool get_router_from_local_cache(BgId id, scoped_router_t* router);
    void update(BgId id, scoped_router_t router);
    void remove(BgId id);
    // Drops every entry; lookups in flight are not touched. Nothing before init.
    void clear();

    BgRouterCache();

private:
    struct RouterQuery {
        scoped_router_t* router;
        raft::Closure* done;
    };
    typedef std::unordered_map<BgId, scoped_router_t> RouterMap;

    void do_query(BgId id);
    void do_query_done(QueryBgRequest* request, QueryBgResponse* response, int64_t start_us);

    base::DoublyBufferedData<RouterMap> _router_map;
    std::unordered_map<BgId, std::list<RouterQuery>> _router_queries;
    std::atomic<bool> _initialized;
    std::atomic<bool> _map_sized;
    zthread::Mutex _mutex;
    RpcCallOptions _rpc_call_options;
};

}  // namespace tovrafs
