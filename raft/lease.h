// The two leases of a Raft group.
//
// raft::LeaderLease tells a leader, without asking anyone, whether it may still take itself for the
// only leader: the lease holds for election_timeout_ms after the newest moment at which a majority
// had answered it. raft::FollowerLease is the follower's side of that promise: after hearing from
// its leader a member neither starts an election nor votes for election_timeout_ms +
// max_clock_drift_ms. Both are off (always disabled / always votable) unless
// --raft_enable_leader_lease is set on every member.
//
// Both belong to a node. LeaderLease has a mutex of its own; FollowerLease has none and is used
// only under the node mutex. Times are monotonic milliseconds.

#pragma once

#include <stdint.h>

#include <gflags/gflags_declare.h>

#include "raft/peer_id.h"
#include "zthread/mutex.h"

namespace raft {

DECLARE_bool(raft_enable_leader_lease);

class LeaderLease {
public:
    enum InternalState { DISABLED = 0, EXPIRED = 1, NOT_READY = 2, VALID = 3, SUSPECT = 4 };
    struct LeaseInfo {
        InternalState state = DISABLED;
        int64_t term = 0;
        int64_t lease_epoch = 0;
    };

    // At node initialisation, before any other thread sees the lease.
    void init(int64_t election_timeout_ms) { _election_timeout_ms = election_timeout_ms; }
    // A new leadership: a new epoch, not valid until on_lease_start.
    void on_leader_start(int64_t term);
    void on_leader_stop();
    // Starts the lease at last_active_timestamp, only within the epoch it was asked for.
    void on_lease_start(int64_t expect_lease_epoch, int64_t last_active_timestamp);
    void renew(int64_t last_active_timestamp);
    void get_lease_info(LeaseInfo* info);
    int64_t lease_epoch();
    void reset_election_timeout_ms(int64_t election_timeout_ms);

private:
    zthread::Mutex _mutex;
    int64_t _election_timeout_ms = 0;
    int64_t _last_active_timestamp = 0;  // 0: not started
    int64_t _term = 0;                   // 0: not leader
    int64_t _lease_epoch = 0;
};

class FollowerLease {
public:
    // A node that has just started behaves as if it had just heard from a leader.
    void init(int64_t election_timeout_ms, int64_t max_clock_drift_ms);
    void renew(const PeerId& leader_id);
    // Milliseconds before this node may vote; 0 with leases off.
    int64_t votable_time_from_now() const;
    // The lease has run out (whatever the flag).
    bool expired() const;
    void reset();
    void expire() { _last_leader_timestamp = 0; }
    const PeerId& last_leader() const { return _last_leader; }
    int64_t last_leader_timestamp() const { return _last_leader_timestamp; }
    void reset_election_timeout_ms(int64_t election_timeout_ms, int64_t max_clock_drift_ms);

private:
    int64_t _election_timeout_ms = 0;
    int64_t _max_clock_drift_ms = 0;
    PeerId _last_leader;
    int64_t _last_leader_timestamp = 0;
};

}  // namespace raft
