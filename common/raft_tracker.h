// RaftTracker: the members of one Raft group (the master, a metadata group) and the member last
// found to be its leader, refreshed in the background by asking every member check_leader.
// RaftTrackerManager: the process-wide registry of trackers keyed by (node id, Raft group id).
//
//   RaftTrackerManager::GetInstance()->start_tracker("", "tovrafs_master", "10.0.0.1:8000,...");
//   scoped_refptr<RaftTracker> tracker = RaftTrackerManager::GetInstance()->get_tracker(...);
//   base::EndPoint leader; std::vector<base::EndPoint> backups;
//   tracker->get_addrs(&leader, &backups);    // then an RpcCall to leader with backups
//
// Thread safety: every member function may be called from any thread. A tracker's fields are
// guarded by a mutex held only for copies, never across a name resolution or an RPC, so readers
// never wait for a refresh. Refreshes of one tracker never overlap: the first runs inside
// start_tracker, each later one in its own zthread, tovrafs_raft_tracker_interval_ms after the end
// of the previous one, until the tracker is stopped.

#pragma once

#include <gflags/gflags.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/endpoint.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_raft_tracker_interval_ms);

namespace tovrafs {

class RaftTracker : public base::RefCountedThreadSafe<RaftTracker> {
public:
    RaftTracker();

    // Stores both texts and runs the first refresh before returning. EINVAL "Invalid endpoint"
    // when either is empty. Called once, by start_tracker.
    base::Status init(const std::string& rg_id, const std::string& endpoint);

    // The elected leader; without one a random member (a fresh pick per call); without members
    // 0.0.0.0:0.
    base::EndPoint get_leader();
    // *leader_addr as get_leader, and every member appended to *backup_addrs (not cleared).
    void get_addrs(base::EndPoint* leader_addr, std::vector<base::EndPoint>* backup_addrs);
    // Appends every member other than except_addr to *backup_addrs (not cleared).
    void get_backup_addrs(const base::EndPoint& except_addr,
                          std::vector<base::EndPoint>* backup_addrs);
    // Sets the leader and, when given, the members, until the next refresh.
    void set_addrs(const base::EndPoint& leader, std::vector<base::EndPoint>* backup_addrs);
    // The endpoint text the next refreshes resolve. EINVAL "Invalid endpoint" for empty text.
    base::Status reset_endpoint(const std::string& endpoint);
    std::string get_endpoint();
    // Ends the refresh chain at its next run.
    void stop();

private:
    friend class base::RefCountedThreadSafe<RaftTracker>;
    ~RaftTracker();

    static void refresh_in_zthread(void* arg);
    void refresh();
    int refresh_leader();

    zthread::Mutex _mutex;
    std::atomic<bool> _stopped;
    std::string _rg_id;
    base::EndPoint _leader;
    std::string _endpoint;
    std::vector<base::EndPoint> _addrs;
};

class RaftTrackerManager {
public:
    static RaftTrackerManager* GetInstance();

    // Creates, first-refreshes and registers a tracker. EEXIST "Already started" for a registered
    // key (the registered tracker is untouched); init's error otherwise.
    base::Status start_tracker(const std::string& node_id, const std::string& rg_id,
                               const std::string& endpoint);
    // Unregisters and stops the key's tracker; an absent key changes nothing.
    void stop_tracker(const std::string& node_id, const std::string& rg_id);
    // A new reference to the key's tracker, or null.
    scoped_refptr<RaftTracker> get_tracker(const std::string& node_id, const std::string& rg_id);

    struct TrackerKey {
        std::string node_id;
        std::string rg_id;
        bool operator<(const TrackerKey& rhs) const {
            return node_id != rhs.node_id ? node_id < rhs.node_id : rg_id < rhs.rg_id;
        }
    };
    typedef std::map<TrackerKey, scoped_refptr<RaftTracker>> TrackerMap;

    RaftTrackerManager() = default;

private:
    base::DoublyBufferedData<TrackerMap> _trackers;
};

}  // namespace tovrafs
