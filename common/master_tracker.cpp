#include "common/master_tracker.h"

#include "base/debug/leak_annotations.h"
#include "base/logging.h"
#include "common/config.h"

namespace tovrafs {

MasterTracker* MasterTracker::GetInstance() {
    static MasterTracker* instance = new MasterTracker;  // never destroyed
    return instance;
}

base::Status MasterTracker::start() {
    RaftTrackerManager* manager = RaftTrackerManager::GetInstance();
    base::Status st = manager->start_tracker("", FLAGS_tovrafs_master_rg_id, FLAGS_tovrafs_master);
    if (st.ok()) {
        scoped_refptr<RaftTracker> tracker = manager->get_tracker("", FLAGS_tovrafs_master_rg_id);
        CHECK(tracker != nullptr);
        Holder* holder = new Holder{tracker};
        // stop() keeps every holder allocated for lock-free readers; it stays for the process.
        base::debug::AnnotateLeakingObject(holder);
        _master_tracker.store(holder, std::memory_order_release);
    }
    return st;
}

void MasterTracker::stop() {
    RaftTrackerManager::GetInstance()->stop_tracker("", FLAGS_tovrafs_master_rg_id);
    Holder* old = _master_tracker.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr) {
        // Readers may still hold the holder's pointer: drop the tracker's reference only once
        // no refresh needs it, which the tracker's own reference counting handles; the holder
        // itself stays allocated.
        old->tracker->stop();
    }
}

bool MasterTracker::is_started() {
    return _master_tracker.load(std::memory_order_acquire) != nullptr;
}

base::EndPoint MasterTracker::get_leader() {
    Holder* holder = _master_tracker.load(std::memory_order_acquire);
    return holder == nullptr ? base::EndPoint() : holder->tracker->get_leader();
}

void MasterTracker::get_backup_addrs(const base::EndPoint& except_addr,
                                     std::vector<base::EndPoint>* backup_addrs) {
    Holder* holder = _master_tracker.load(std::memory_order_acquire);
    if (holder != nullptr) {
        holder->tracker->get_backup_addrs(except_addr, backup_addrs);
    }
}

}  // namespace tovrafs
