#include "common/namespace_config.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/raft_tracker.h"
#include "common/rpc_stub.h"
#include "common/super_namespace_config.h"
#include "common/text_helpers.h"
#include "common/types.h"
#include "common/zthread_runner.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

DEFINE_bool(tovrafs_enable_namespace_config_revalidation, true,
            "whether revalidate namespace config or not");
DEFINE_int32(tovrafs_namespace_config_revalidation_interval_s, 5,
             "the interval to revalidate namespace config, in seconds");
DEFINE_bool(tovrafs_enable_super_namespace_config, true,
            "whether init super namespace config or not");

namespace {
const bool g_namespace_config_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_enable_namespace_config_revalidation,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_config_revalidation_interval_s,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

// ---- NamespaceConfigMap ----

NamespaceConfigMap::NamespaceConfigMap() {
    CHECK(0 != _bucket_map.Modify([](Map& map) { return map.init(64, 80) == 0 ? 1 : 0; }))
        << "0 != _bucket_map.Modify(init_map, 64)";
}

NamespaceConfigMap::~NamespaceConfigMap() { clear(); }

base::Status NamespaceConfigMap::put(const NamespaceConfig& config) {
    auto put_fn = [](Map& map, const NamespaceConfig& fresh) -> size_t {
        NamespaceConfig* copy = new NamespaceConfig(fresh);
        MvccData<NamespaceConfig>** held = map.seek(fresh.nsid());
        if (held != nullptr) {
            (*held)->write(copy);
        } else {
            map.insert(fresh.nsid(), new MvccData<NamespaceConfig>(copy));
        }
        return 1;
    };
    CHECK(0 != _bucket_map.Modify(put_fn, config)) << "0 != _bucket_map.Modify(put_fn, config)";
    return base::Status::OK();
}

base::Status NamespaceConfigMap::get(uint64_t nsid, NamespaceConfigReadPtr* ptr) {
    DBDMap::ScopedPtr map;
    CHECK_EQ(0, _bucket_map.Read(&map));
    MvccData<NamespaceConfig>* const* held = map->seek(nsid);
    if (held == nullptr) {
        return base::Status(ENOENT, "No such namespace");
    }
    (*held)->read(ptr);
    return base::Status::OK();
}

void NamespaceConfigMap::list_all(std::vector<NamespaceConfigReadPtr>* ptrs) {
    DBDMap::ScopedPtr map;
    CHECK_EQ(0, _bucket_map.Read(&map));
    ptrs->reserve(ptrs->size() + map->size());
    for (auto it = map->begin(); it != map->end(); ++it) {
        ptrs->emplace_back();
        it->second->read(&ptrs->back());
    }
}

void NamespaceConfigMap::remove(uint64_t nsid) {
    auto remove_fn = [](Map& map, uint64_t id) -> size_t {
        MvccData<NamespaceConfig>* held = nullptr;
        if (map.erase(id, &held) != 0) {
            delete held;
        }
        return 1;
    };
    CHECK(0 != _bucket_map.Modify(remove_fn, nsid)) << "0 != _bucket_map.Modify(remove_fn, nsid)";
}

void NamespaceConfigMap::clear() {
    auto destroy_map = [](Map& map) -> size_t {
        for (auto it = map.begin(); it != map.end(); ++it) {
            delete it->second;
        }
        map.clear();
        return 1;
    };
    CHECK(0 != _bucket_map.Modify(destroy_map)) << "0 != _bucket_map.Modify(destroy_map)";
}

// ---- fetch seam ----

namespace {

std::mutex g_fetcher_mutex;
std::shared_ptr<NamespaceConfigFetcher> g_fetcher;  // guarded by g_fetcher_mutex

std::shared_ptr<NamespaceConfigFetcher> current_fetcher() {
    std::lock_guard<std::mutex> guard(g_fetcher_mutex);
    return g_fetcher;
}

bool is_deleted(const NamespaceConfig& config) {
    return config.status() == NAMESPACE_STATUS_DELETED;
}

// The group's tracker key: the group number in decimal under the namespace Raft group id.
std::string group_node_id(const NamespaceConfig& config) { return std::to_string(config.group()); }

// Call options towards the master: the defaults, with every other tracked master as a backup.
RpcCallOptions master_call_options(const base::EndPoint& leader) {
    RpcCallOptions options;
    options.backup_addrs = new std::vector<base::EndPoint>;
    MasterTracker::GetInstance()->get_backup_addrs(leader, options.backup_addrs);
    return options;
}

}  // namespace

void set_namespace_config_fetcher(NamespaceConfigFetcher fetcher) {
    std::shared_ptr<NamespaceConfigFetcher> fresh;
    if (fetcher) {
        fresh = std::make_shared<NamespaceConfigFetcher>(std::move(fetcher));
    }
    std::lock_guard<std::mutex> guard(g_fetcher_mutex);
    g_fetcher.swap(fresh);
}

// ---- NamespaceConfigCache ----

NamespaceConfigCache* NamespaceConfigCache::GetInstance() {
    // Never destroyed: timer runs and replies may still arrive while the process exits.
    return Singleton<NamespaceConfigCache, LeakySingletonTraits<NamespaceConfigCache>>::get();
}

NamespaceConfigCache::NamespaceConfigCache() {
    CHECK(MasterTracker::GetInstance() != nullptr) << "Check failed: _master_tracker. ";
    CHECK_EQ(0, _revalidate_timer.init(
                    this, FLAGS_tovrafs_namespace_config_revalidation_interval_s * 1000));
    _revalidate_timer.start();
    const int64_t interval_ms = FLAGS_tovrafs_metric_report_interval_s * 1000;
    const int64_t first_delay_ms =
        std::max<int64_t>(interval_ms > 0 ? base::fast_rand_less_than(interval_ms) : 0, 1);
    CHECK_EQ(0, _metrics_report_timer.init(this, static_cast<int>(first_delay_ms)));
    _metrics_report_timer.start();
    _inited = true;
}

NamespaceConfigCache::~NamespaceConfigCache() { stop_and_join(); }

void NamespaceConfigCache::stop_and_join() {
    if (!_inited) {
        return;
    }
    _revalidate_timer.destroy();
    _revalidate_timer.join();
    _metrics_report_timer.destroy();
    _metrics_report_timer.join();
    _inited = false;
}

base::Status NamespaceConfigCache::query_local(uint64_t nsid, NamespaceConfigReadPtr* ptr) {
    base::Status st = _config_map.get(nsid, ptr);
    if (st.ok() && is_deleted(**ptr)) {
        return base::Status(EINVAL, "namespace config invalid");
    }
    return st;
}

base::Status NamespaceConfigCache::query(uint64_t nsid, NamespaceConfigReadPtr* ptr) {
    base::Status st = query_local(nsid, ptr);
    if (st.ok() || st.error_code() == EINVAL) {
        return st;
    }
    SynchronizedClosure done;
    query_remote(nsid, ptr, &done);
    done.wait();
    return done.status();
}

void NamespaceConfigCache::query(uint64_t nsid, NamespaceConfigReadPtr* ptr,
                                 raft::Closure* done) {
    base::Status st = query_local(nsid, ptr);
    if (st.ok() || st.error_code() == EINVAL) {
        // A namespace held as deleted answers as the blocking query does.
        if (!st.ok()) {
            done->status() = st;
        }
        raft::run_closure_in_zthread(done);
        return;
    }
    query_remote(nsid, ptr, done);
}

void NamespaceConfigCache::query_remote(uint64_t nsid, NamespaceConfigReadPtr* ptr,
                                        raft::Closure* done) {
    CHECK(done != nullptr) << "Check failed: done. ";
    {
        std::lock_guard<zthread::Mutex> guard(_fetching_mutex);
        auto it = _waiting_queue.find(nsid);
        if (it != _waiting_queue.end()) {
            it->second.push_back(WaitingEntry{ptr, done});  // the fetch in flight completes it
            return;
        }
        _waiting_queue[nsid].push_back(WaitingEntry{ptr, done});
    }
    const std::shared_ptr<NamespaceConfigFetcher> fetcher = current_fetcher();
    if (fetcher != nullptr) {
        run_in_zthread([this, nsid, fetcher]() {
            NamespaceConfig config;
            base::Status st = (*fetcher)(nsid, &config);
            on_fetched(nsid, st, st.ok() ? &config : nullptr);
        });
        return;
    }
    auto* request = new QueryNamespaceRequest;
    auto* response = new QueryNamespaceResponse;
    request->set_nsid(nsid);
    const base::EndPoint leader = MasterTracker::GetInstance()->get_leader();
    const RpcCallOptions options = master_call_options(leader);
    NamespaceConfigStub(get_local_addr())
        .query(leader, request, response, create_pb_closure([this, nsid, request, response]() {
                   std::unique_ptr<QueryNamespaceRequest> request_guard(request);
                   std::unique_ptr<QueryNamespaceResponse> response_guard(response);
                   const Status& status = response->status();
                   if (status.errcode() != 0) {
                       base::Status st(status.errcode(), status.errmsg());
                       LOG(ERROR) << "fail to query namespace config, nsid " << nsid << " error "
                                  << status2str(st);
                       on_fetched(nsid, st, nullptr);
                   } else if (!response->has_config() || response->config().nsid() != nsid) {
                       // Storing it would leave the waiters without the namespace they asked for.
                       base::Status st(EIO, "master answered without the namespace config");
                       LOG(ERROR) << "fail to query namespace config, nsid " << nsid << " error "
                                  << status2str(st);
                       on_fetched(nsid, st, nullptr);
                   } else {
                       on_fetched(nsid, base::Status::OK(), &response->config());
                   }
               }),
               &options);
}

void NamespaceConfigCache::on_fetched(uint64_t nsid, const base::Status& fetched,
                                      const NamespaceConfig* config) {
    base::Status result = fetched;
    NamespaceConfigReadPtr snapshot;
    if (result.ok()) {
        // An already running tracker answers EEXIST and stays as it is.
        RaftTrackerManager::GetInstance()->start_tracker(
            group_node_id(*config), FLAGS_tovrafs_namespace_rg_id, config->namespace_endpoint());
        _config_map.put(*config);
        result = _config_map.get(nsid, &snapshot);
        if (result.ok() && is_deleted(*snapshot)) {
            result = base::Status(EINVAL, "namespace config invalid");
        }
    }
    std::vector<WaitingEntry> waiters;
    {
        std::lock_guard<zthread::Mutex> guard(_fetching_mutex);
        auto iter = _waiting_queue.find(nsid);
        CHECK(iter != _waiting_queue.end()) << "Check failed: iter != _waiting_queue.end(). ";
        waiters.swap(iter->second);
        _waiting_queue.erase(iter);
    }
    for (const WaitingEntry& waiter : waiters) {
        waiter.done->status() = result;
        if (snapshot) {
            *waiter.ptr = snapshot;
        }
        raft::run_closure_in_zthread_nosig(waiter.done);
    }
    zthread_flush();
}

int NamespaceConfigCache::block_mode(uint64_t nsid) {
    NamespaceConfigReadPtr config;
    if (!query(nsid, &config).ok()) {
        return -1;
    }
    return config->block_mode() ? 1 : 0;
}

void NamespaceConfigCache::init_super_namespace_config() {
    if (FLAGS_tovrafs_enable_super_namespace_config) {
        CHECK(_config_map.put(get_super_namespace_config()).ok());
    }
}

void NamespaceConfigCache::revalidate() {
    if (!FLAGS_tovrafs_enable_namespace_config_revalidation ||
        !MasterTracker::GetInstance()->is_started()) {
        return;
    }
    std::unique_ptr<RevalidateNamespaceRequest> request(new RevalidateNamespaceRequest);
    request->set_module(FLAGS_tovrafs_service_module);
    std::vector<NamespaceConfigReadPtr> configs;
    _config_map.list_all(&configs);
    for (const NamespaceConfigReadPtr& config : configs) {
        if (config->status() == NAMESPACE_STATUS_DELETING || is_deleted(*config) ||
            config->revalidation_disabled()) {
            continue;
        }
        RevalidateNamespaceRequest::NamespaceVersion* held = request->add_namespaces();
        held->set_nsid(config->nsid());
        held->set_version(config->version());
    }
    if (request->namespaces_size() == 0) {
        return;
    }
    auto* response = new RevalidateNamespaceResponse;
    RevalidateNamespaceRequest* sent = request.release();
    const base::EndPoint leader = MasterTracker::GetInstance()->get_leader();
    const RpcCallOptions options = master_call_options(leader);
    NamespaceConfigStub(get_local_addr())
        .revalidate(leader, sent, response, create_pb_closure([this, sent, response]() {
                        std::unique_ptr<RevalidateNamespaceRequest> request_guard(sent);
                        std::unique_ptr<RevalidateNamespaceResponse> response_guard(response);
                        on_revalidated(*response);
                    }),
                    &options);
}

bool NamespaceConfigCache::is_group_in_use(uint64_t group) {
    std::vector<NamespaceConfigReadPtr> configs;
    _config_map.list_all(&configs);
    for (const NamespaceConfigReadPtr& config : configs) {
        // The built-in super namespace never tracks its group: it keeps no group alive.
        if (config->group() == group && config->nsid() != SUPER_NAMESPACE_CONFIG_NSID &&
            !is_deleted(*config)) {
            return true;
        }
    }
    return false;
}

void NamespaceConfigCache::on_revalidated(const RevalidateNamespaceResponse& response) {
    if (response.status().errcode() != 0) {
        LOG(ERROR) << "revalidate namespace failed, error: "
                   << status2str(base::Status(response.status().errcode(),
                                              response.status().errmsg()));
        return;
    }
    RaftTrackerManager* trackers = RaftTrackerManager::GetInstance();
    for (uint64_t nsid : response.deleted_namespaces()) {
        NamespaceConfigReadPtr held;
        if (!_config_map.get(nsid, &held).ok()) {
            continue;  // never asked about by this cache
        }
        NamespaceConfig deleted = *held;
        deleted.set_status(NAMESPACE_STATUS_DELETED);
        _config_map.put(deleted);
        // A tracker serves a whole metadata group: it goes only with the group's last namespace.
        if (!is_group_in_use(deleted.group())) {
            trackers->stop_tracker(group_node_id(deleted), FLAGS_tovrafs_namespace_rg_id);
        }
    }
    int super_changes = 0;
    for (const NamespaceConfig& config : response.changed_namespaces()) {
        _config_map.put(config);
        if (config.nsid() == SUPER_NAMESPACE_CONFIG_NSID) {
            VLOG(1) << "metric agent addr: " << config.metric_agent_addr() << ", config: {"
                    << config.module_config().ShortDebugString() << "}";
            const int64_t interval =
                std::max<int64_t>(config.module_config().metric_report_interval(), 1);
            google::SetCommandLineOption("tovrafs_metric_report_interval_s",
                                         std::to_string(interval).c_str());
            google::SetCommandLineOption("tovrafs_metric_extra_list",
                                         config.module_config().metric_extra_list().c_str());
            ++super_changes;
            continue;
        }
        const std::string node_id = group_node_id(config);
        scoped_refptr<RaftTracker> tracker =
            trackers->get_tracker(node_id, FLAGS_tovrafs_namespace_rg_id);
        if (tracker == nullptr) {
            trackers->start_tracker(node_id, FLAGS_tovrafs_namespace_rg_id,
                                    config.namespace_endpoint());
        } else if (tracker->get_endpoint() != config.namespace_endpoint()) {
            tracker->reset_endpoint(config.namespace_endpoint());
        }
    }
    const int changes = response.deleted_namespaces_size() + response.changed_namespaces_size();
    if (changes != super_changes) {
        LOG(NOTICE) << "revalidate namespace config success deleted namespace size: "
                    << response.deleted_namespaces_size()
                    << " changed namespace size: " << response.changed_namespaces_size();
    } else {
        VLOG(1) << "revalidate namespace config success deleted namespace size: "
                << response.deleted_namespaces_size()
                << " changed namespace size: " << response.changed_namespaces_size();
    }
}

void NamespaceConfigCache::report_metrics() {
    if (!FLAGS_tovrafs_enable_metric_report || !MasterTracker::GetInstance()->is_started()) {
        return;
    }
    NamespaceConfigReadPtr super;
    if (!query_local(SUPER_NAMESPACE_CONFIG_NSID, &super).ok() ||
        super->metric_agent_addr().empty()) {
        return;
    }
    _metrics_report_timer.do_report_metrics_rpc(super->metric_agent_addr(), _nsid);
}

void NamespaceConfigCache::RevalidateConfigTimer::run_timer() {
    if (_owner != nullptr) {
        _owner->revalidate();
    }
}

bool NamespaceConfigCache::RevalidateConfigTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_namespace_config_revalidation_interval_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

namespace {
class CacheConfigSource : public NamespaceConfigSource {
public:
    base::Status query(uint64_t nsid, NamespaceConfigSnapshot* config) override {
        NamespaceConfigReadPtr held;
        base::Status st = NamespaceConfigCache::GetInstance()->query(nsid, &held);
        if (st.ok()) {
            const NamespaceConfig* version = held.get();
            *config = NamespaceConfigSnapshot(version, [held](const NamespaceConfig*) mutable {
                held.reset();
            });
        }
        return st;
    }
};
}  // namespace

std::shared_ptr<NamespaceConfigSource> namespace_config_cache_source() {
    return std::make_shared<CacheConfigSource>();
}

base::Status NamespaceConfigCache::put(const NamespaceConfig& config) {
    return _config_map.put(config);
}

}  // namespace tovrafs
