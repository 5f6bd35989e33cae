#include "raft/lease.h"

#include <gflags/gflags.h>

#include <mutex>

#include "base/clock.h"
#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_bool(raft_enable_leader_lease, false,
            "Enable or disable leader lease. only when all peers in a raft group set this "
            "configuration to true, leader lease check and vote are safe.");
static const bool raft_enable_leader_lease_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_enable_leader_lease, zelno::rpc::PassValidate);

void LeaderLease::on_leader_start(int64_t term) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    ++_lease_epoch;
    _term = term;
    _last_active_timestamp = 0;
}

void LeaderLease::on_leader_stop() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _last_active_timestamp = 0;
    _term = 0;
}

void LeaderLease::on_lease_start(int64_t expect_lease_epoch, int64_t last_active_timestamp) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_term == 0 || expect_lease_epoch != _lease_epoch) {
        return;
    }
    _last_active_timestamp = last_active_timestamp;
}

void LeaderLease::renew(int64_t last_active_timestamp) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _last_active_timestamp = last_active_timestamp;
}

void LeaderLease::get_lease_info(LeaseInfo* info) {
    info->term = 0;
    info->lease_epoch = 0;
    if (!FLAGS_raft_enable_leader_lease) {
        info->state = DISABLED;
        return;
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_term == 0) {
        info->state = EXPIRED;
        return;
    }
    if (_last_active_timestamp == 0) {
        info->state = NOT_READY;
        return;
    }
    if (base::monotonic_time_ms() < _last_active_timestamp + _election_timeout_ms) {
        info->term = _term;
        info->lease_epoch = _lease_epoch;
        info->state = VALID;
    } else {
        info->state = SUSPECT;
    }
}

int64_t LeaderLease::lease_epoch() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _lease_epoch;
}

void LeaderLease::reset_election_timeout_ms(int64_t election_timeout_ms) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _election_timeout_ms = election_timeout_ms;
}

void FollowerLease::init(int64_t election_timeout_ms, int64_t max_clock_drift_ms) {
    _election_timeout_ms = election_timeout_ms;
    _max_clock_drift_ms = max_clock_drift_ms;
    _last_leader_timestamp = base::monotonic_time_ms();
}

void FollowerLease::renew(const PeerId& leader_id) {
    _last_leader = leader_id;
    _last_leader_timestamp = base::monotonic_time_ms();
}

int64_t FollowerLease::votable_time_from_now() const {
    if (!FLAGS_raft_enable_leader_lease) {
        return 0;
    }
    const int64_t now = base::monotonic_time_ms();
    const int64_t votable = _last_leader_timestamp + _election_timeout_ms + _max_clock_drift_ms;
    return now < votable ? votable - now : 0;
}

bool FollowerLease::expired() const {
    return base::monotonic_time_ms() - _last_leader_timestamp >=
           _election_timeout_ms + _max_clock_drift_ms;
}

void FollowerLease::reset() {
    _last_leader.reset();
    _last_leader_timestamp = 0;
}

void FollowerLease::reset_election_timeout_ms(int64_t election_timeout_ms,
                                              int64_t max_clock_drift_ms) {
    _election_timeout_ms = election_timeout_ms;
    _max_clock_drift_ms = max_clock_drift_ms;
}

}  // namespace raft
