// The lease manager's own state: groups, client ids, expiry, the renewal timer and its pass, and
// how a namespace's metadata servers are found. The three lease operations are in file_lease.cpp.

#include "client/lease_manager.h"

#include <errno.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "client/metadata_group.h"
#include "common/config.h"
#include "common/namespace_config.h"
#include "common/raft_tracker.h"
#include "common/text_helpers.h"
#include "raft/util.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_lease_renew_interval_ms, 3000, "renew lease interval in ms");
DEFINE_int32(tovrafs_client_namespace_map_size, 10, "namespace map size");

namespace {
const bool g_lease_flags_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_lease_renew_interval_ms, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

uint64_t lease_clock_s() { return static_cast<uint64_t>(base::monotonic_time_s()); }

bool lease_outdated(uint64_t nsid) {
    LeaseManager::LeaseGroupPtr group = LeaseManager::GetInstance()->emplace_lease_group(nsid);
    const uint64_t age = lease_clock_s() - group->lease_start_ts.load(std::memory_order_acquire);
    return static_cast<uint64_t>(static_cast<int64_t>(FLAGS_tovrafs_lease_lifecycle_s)) < age;
}

LeaseManager::LeaseGroup::LeaseGroup() : lease_start_ts(lease_clock_s()), client_id(0) {}

LeaseManager::LeaseGroup::~LeaseGroup() {}

LeaseManager* LeaseManager::GetInstance() { return Singleton<LeaseManager>::get(); }

LeaseManager::LeaseManager()
    : _new_client_id(0), _stub(get_local_addr()), _timer_started(false) {}

LeaseManager::~LeaseManager() {
    _renew_timer.destroy();
    _renew_timer.join();
}

bool LeaseManager::is_renewing() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _timer_started;
}

base::Status LeaseManager::init(uint64_t nsid) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!_timer_started) {
            // A map that a lease check already used sized itself; that size is kept.
            if (!_ns_map.initialized() &&
                !_ns_map.init(static_cast<size_t>(
                    std::max(FLAGS_tovrafs_client_namespace_map_size, 1)))) {
                LOG(ERROR) << "init ns map failed";
                return base::Status(EIO, "init ns map failed");
            }
            if (_renew_timer.init(this, FLAGS_tovrafs_lease_renew_interval_ms) != 0) {
                LOG(ERROR) << "fail to start renew timer";
                return base::Status(EIO, "fail to start renew timer");
            }
            _renew_timer.start();
            _timer_started = true;
            LOG(INFO) << "lease renew timer started, interval_ms: "
                      << FLAGS_tovrafs_lease_renew_interval_ms;
        }
    }
    LeaseGroupPtr group = emplace_lease_group(nsid);
    std::lock_guard<zthread::Mutex> guard(group->mtx);
    return ensure_client_id_locked(nsid, group.get());
}

base::Status LeaseManager::ensure_client_id_locked(uint64_t nsid, LeaseGroup* group) {
    if (group->client_id != 0) {
        return base::Status();
    }
    uint64_t id = 0;
    base::Status st = new_client_id(nsid, &id);
    if (!st.ok()) {
        return st;
    }
    group->client_id = id;
    LOG(INFO) << "lease client id allocated, nsid: " << nsid << ", client_id: " << id;
    return base::Status();
}

base::Status LeaseManager::find_target(uint64_t nsid, base::EndPoint* remote,
                                       RpcCallOptions* options) {
    return find_metadata_group(nsid, remote, options);
}

base::Status LeaseManager::new_client_id(uint64_t nsid, uint64_t* client_id) {
    AllocateUniqueIdRequest request;
    request.mutable_req_id()->set_log_id(next_log_id());
    request.set_nsid(nsid);
    AllocateUniqueIdResponse response;
    base::EndPoint remote;
    RpcCallOptions options;
    base::Status st = find_target(nsid, &remote, &options);
    if (!st.ok()) {
        LOG(ERROR) << "allocate client id failed, nsid: " << nsid << ", st: " << StatusText(st);
        return st;
    }
    raft::SynchronizedClosure done;
    _stub.allocate_unique_id(remote, &request, &response, &done, &options);
    done.wait();
    // An answer without a number is no id: 0 would be shared by every client that got it.
    if (response.status().errcode() != 0 || response.unique_id() == 0) {
        LOG(ERROR) << "allocate client id failed, req: " << request.ShortDebugString()
                   << ", res: " << response.ShortDebugString();
        if (response.status().errcode() == 0) {
            return base::Status(EIO, "no client id allocated");
        }
        return base::Status(response.status().errcode(), "%s",
                            response.status().errmsg().c_str());
    }
    _new_client_id.store(response.unique_id(), std::memory_order_relaxed);
    *client_id = response.unique_id();
    return base::Status();
}

LeaseManager::LeaseGroupPtr LeaseManager::emplace_lease_group(uint64_t nsid) {
    LeaseGroupPtr group;
    if (_ns_map.seek(nsid, &group)) {
        return group;
    }
    group = new LeaseGroup;
    _ns_map.add(nsid, group);
    return group;
}

void LeaseManager::expire_client(uint64_t nsid, LeaseGroupPtr group, uint64_t expired_client_id) {
    std::map<std::string, FileLease> dropped;
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        if (group->client_id != expired_client_id) {
            // A renewal sent under an older id: the group has moved on already.
            LOG(INFO) << "expired client id already replaced, nsid: " << nsid
                      << ", expired: " << expired_client_id
                      << ", client_id: " << group->client_id;
            return;
        }
        // The expired id is never used again: the group needs a new one before it holds leases.
        uint64_t id = 0;
        if (!new_client_id(nsid, &id).ok()) {
            return;
        }
        for (auto& entry : group->lease_map) {
            if (entry.second.fh != nullptr) {
                entry.second.fh->expire_lease();
            }
        }
        dropped.swap(group->lease_map);
        group->lease_start_ts.store(lease_clock_s(), std::memory_order_release);
        group->client_id = id;
        LOG(WARNING) << "client lease expired, nsid: " << nsid
                     << ", expired client_id: " << expired_client_id << ", new client_id: " << id
                     << ", leases dropped: " << dropped.size();
    }
    // The handle references go here, outside the group's mutex.
}

void LeaseManager::renew_lease() {
    std::vector<std::pair<uint64_t, LeaseGroupPtr>> groups;
    if (_ns_map.dump(&groups) == 0) {
        return;
    }
    raft::SynchronizedClosure done(static_cast<int>(groups.size()));
    for (auto& entry : groups) {
        renew_lease(entry.first, entry.second, &done);
    }
    // Every renewal runs done once, at the latest when its call's total timeout has passed.
    done.wait();
}

void LeaseManager::RenewLeaseTimer::run_timer() { _owner->renew_lease(); }

bool LeaseManager::RenewLeaseTimer::interval_changed() {
    const int interval = FLAGS_tovrafs_lease_renew_interval_ms;
    if (interval == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval;
    return true;
}

}  // namespace tovrafs
