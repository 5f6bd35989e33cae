// The process-wide cache of namespace configurations, and the map it keeps them in.
//
// Every component that works on a namespace asks NamespaceConfigCache for that namespace's
// configuration and gets a counted snapshot (NamespaceConfigReadPtr) that never changes while it
// is held. A miss is fetched from the master (NamespaceConfigService.query, one request per
// namespace however many callers wait for it); every
// tovrafs_namespace_config_revalidation_interval_s seconds the cache revalidates what it holds
// (NamespaceConfigService.revalidate): deleted namespaces are
// kept as deleted and answered EINVAL "namespace config invalid" from then on, changed ones get a
// new version. The cache keeps a leader tracker running for the metadata group of every namespace
// it fetched, and holds the built-in super namespace, whose revalidated settings drive the metric
// report it also owns.
//
//   NamespaceConfigReadPtr config;
//   base::Status st = NamespaceConfigCache::GetInstance()->query(nsid, &config);   // may block
//   if (st.ok()) { use(config->group()); }
//
// Thread-safe: queries come from FUSE workers and zthreads at once; the memory path takes no
// shared lock.

#pragma once

#include <gflags/gflags.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/memory/singleton.h"
#include "base/status.h"
#include "common/mvcc_data.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/repeated_timer.h"
#include "common/zvar_reporter.h"
#include "proto/namespace_config.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_bool(tovrafs_enable_namespace_config_revalidation);
DECLARE_int32(tovrafs_namespace_config_revalidation_interval_s);
DECLARE_bool(tovrafs_enable_super_namespace_config);

namespace tovrafs {

typedef MvccData<NamespaceConfig>::ScopedPtr NamespaceConfigReadPtr;

// Namespace id to the versioned configuration, in a double-buffered map: lookups take only the
// calling thread's own lock; changes (rare) wait for the readers of the old copy. Writers must not
// be called from inside a read.
class NamespaceConfigMap {
public:
    NamespaceConfigMap();
    ~NamespaceConfigMap();

    // Inserts the configuration under config.nsid(), or installs it as that id's new version.
    // Always succeeds.
    base::Status put(const NamespaceConfig& config);
    // A snapshot of the id's current configuration into *ptr; ENOENT "No such namespace" (and
    // *ptr untouched) for an id not held.
    base::Status get(uint64_t nsid, NamespaceConfigReadPtr* ptr);
    // Appends one snapshot per namespace held.
    void list_all(std::vector<NamespaceConfigReadPtr>* ptrs);
    // Drops the id (snapshots stay valid); an id not held changes nothing.
    void remove(uint64_t nsid);
    void clear();

private:
    typedef base::FlatMap<uint64_t, MvccData<NamespaceConfig>*> Map;
    typedef base::DoublyBufferedData<Map> DBDMap;
    DBDMap _bucket_map;
};

// Fetches the configuration of nsid into *config instead of the master: success, or the failure
// to hand to the waiting callers. Runs in a zthread and may block. For tests and for processes
// that have no master; without one, misses go to the master.
typedef std::function<base::Status(uint64_t nsid, NamespaceConfig* config)> NamespaceConfigFetcher;

// Installs the fetch function (an empty one removes it). Safe at any time; a fetch already running
// finishes with the function it started with.
void set_namespace_config_fetcher(NamespaceConfigFetcher fetcher);

class NamespaceConfigCache {
public:
    // The process-wide cache, created on first use (which starts the revalidation and report
    // timers) and never destroyed.
    static NamespaceConfigCache* GetInstance();

    // Blocking: success with *ptr filled; EINVAL "namespace config invalid" for a namespace held
    // as deleted (*ptr then shows the deleted configuration); otherwise the fetch's status. A
    // failed fetch is not remembered: the next query asks again.
    base::Status query(uint64_t nsid, NamespaceConfigReadPtr* ptr);
    // The same, asynchronous: done (not null) runs exactly once in another zthread, with the
    // status the blocking form would return; *ptr must live until then.
    void query(uint64_t nsid, NamespaceConfigReadPtr* ptr, raft::Closure* done);
    // The memory lookup alone: success, ENOENT "No such namespace", or EINVAL "namespace config
    // invalid" for a deleted namespace (with *ptr filled all the same).
    base::Status query_local(uint64_t nsid, NamespaceConfigReadPtr* ptr);
    // Joins the fetch of nsid in flight, or starts one; done runs with its status.
    void query_remote(uint64_t nsid, NamespaceConfigReadPtr* ptr, raft::Closure* done);
    // -1 when the blocking query fails, else the configuration's block_mode (0 or 1).
    int block_mode(uint64_t nsid);

    // One revalidation pass (the timer's); sends nothing unless revalidation is on, the master
    // tracker runs and a live namespace is held.
    void revalidate();
    // One report pass (the timer's): reports to the super namespace's metrics agent, if any.
    void report_metrics();
    // Installs the built-in super namespace when tovrafs_enable_super_namespace_config is set.
    void init_super_namespace_config();
    // The namespace id the metric report adds as the "nsid" dimension; 0: none.
    void set_client_nsid(uint64_t nsid) { _nsid = nsid; }
    // The map itself, for a backend that installs a configuration of its own.
    NamespaceConfigMap* config_map() { return &_config_map; }
    // Stops both timers and waits for a run in flight; a second call does nothing. Calls already
    // sent still complete.
    void stop_and_join();

    // Stores a copy of config under config.nsid(), as a new version of a held namespace or as a
    // new one; later queries of that namespace answer from it without a fetch. Always succeeds.
    base::Status put(const NamespaceConfig& config);

private:
    friend struct DefaultSingletonTraits<NamespaceConfigCache>;  // LeakySingletonTraits derives

    struct WaitingEntry {
        NamespaceConfigReadPtr* ptr;
        raft::Closure* done;
    };

    class RevalidateConfigTimer : public RepeatedTimer<NamespaceConfigCache> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    NamespaceConfigCache();
    ~NamespaceConfigCache();
    NamespaceConfigCache(const NamespaceConfigCache&) = delete;
    NamespaceConfigCache& operator=(const NamespaceConfigCache&) = delete;

    // Stores a fetched configuration (or not, on failure) and completes every waiter of nsid.
    void on_fetched(uint64_t nsid, const base::Status& result, const NamespaceConfig* config);
    void on_revalidated(const RevalidateNamespaceResponse& response);
    // Whether a namespace of this cache that is not deleted lives in the metadata group.
    bool is_group_in_use(uint64_t group);

    zthread::Mutex _fetching_mutex;  // guards _waiting_queue
    std::map<uint64_t, std::vector<WaitingEntry>> _waiting_queue;  // an id: its fetch in flight
    NamespaceConfigMap _config_map;
    RevalidateConfigTimer _revalidate_timer;
    MetricsReportTimer<NamespaceConfigCache> _metrics_report_timer;
    uint64_t _nsid = 0;
    bool _inited = false;
};

// The cache as the object-store clients' configuration source (set_namespace_config_source):
// each snapshot handed out holds the cache's version until its last holder lets go. The process
// installs it once at start.
std::shared_ptr<NamespaceConfigSource> namespace_config_cache_source();

}  // namespace tovrafs
