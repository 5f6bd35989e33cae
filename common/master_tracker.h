// MasterTracker: the process-wide handle on the tracker of the master group, registered with
// RaftTrackerManager under ("", tovrafs_master_rg_id) with the endpoint text of tovrafs_master.
//
// start() runs once during the client's start; readers (is_started, get_leader,
// get_backup_addrs) take no lock and see either no tracker or a complete one that stays alive
// while they use it. get_leader/get_backup_addrs without a started tracker answer 0.0.0.0:0 and
// append nothing.

#pragma once

#include <atomic>
#include <vector>

#include "base/endpoint.h"
#include "base/status.h"
#include "common/raft_tracker.h"

namespace tovrafs {

class MasterTracker {
public:
    static MasterTracker* GetInstance();

    // Starts the master group's tracker (its first refresh runs before this returns). EEXIST
    // "Already started" on a second start, EINVAL "Invalid endpoint" for an empty master address
    // or group id.
    base::Status start();
    // Stops the tracker and drops the reference; start() may register a new one afterwards.
    void stop();
    bool is_started();
    base::EndPoint get_leader();
    void get_backup_addrs(const base::EndPoint& except_addr,
                          std::vector<base::EndPoint>* backup_addrs);

private:
    // The published tracker; each holds one reference, never freed (a reader may still use an
    // older one), so a stop/start pair costs one small leaked holder.
    struct Holder {
        scoped_refptr<RaftTracker> tracker;
    };
    std::atomic<Holder*> _master_tracker{nullptr};
};

}  // namespace tovrafs
