// raft::BallotBox: the leader's commit counter and, on every node, the holder of the last
// committed log index.
//
// On the leader it keeps one Ballot per log entry appended but not committed, starting at the
// pending index; replicators and the leader's own disk writes report which entries a peer holds
// (commit_at), and when the entries at the front gather their quorums the committed index moves,
// their ballots go and the state-machine caller is told. The completion closure of each pending
// entry waits in the closure queue under the same index. On a follower the queue stays empty and
// the committed index is set from the leader's messages.
//
// Created and owned by the node. Thread-safe: one mutex guards the pending index, the queue and
// every write of the committed index; the closure queue's mutex is only ever taken inside it. The
// caller is told of a new commit only after the mutex is released, so two racing commits may
// reach it out of order.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <ostream>

#include "raft/ballot.h"
#include "raft/util.h"
#include "zthread/mutex.h"

namespace raft {

class ClosureQueue;
class FSMCaller;

struct BallotBoxOptions {
    FSMCaller* waiter = nullptr;             // told of every advance; not owned
    ClosureQueue* closure_queue = nullptr;  // not owned
};

struct BallotBoxStatus {
    int64_t committed_index = 0;
    int64_t pending_index = 0;       // left 0 while nothing is pending
    int64_t pending_queue_size = 0;  // left 0 while nothing is pending
};

class BallotBox {
public:
    BallotBox();
    // Completes the pending closures, as clear_pending_tasks() does.
    ~BallotBox();

    // Both fields are required: 0, or EINVAL after "waiter is NULL" at ERROR.
    int init(const BallotBoxOptions& options);

    // The peer holds the entries first_log_index..last_log_index. 0 (also when the range is
    // committed already or grants nothing); EINVAL when the box is not collecting ballots (not
    // leader); ERANGE when the range reaches past the last pending ballot.
    int commit_at(int64_t first_log_index, int64_t last_log_index, const PeerId& peer);

    // Steps down: the ballots go and every parked closure completes with EPERM
    // "leader stepped down". The committed index stays. 0.
    int clear_pending_tasks();

    // A follower learns the committed index: 0 (the caller is told when it moved); EINVAL for an
    // index below the committed one; -1 while the box collects ballots (after a failed check
    // when index is not below the pending index).
    int set_last_committed_index(int64_t last_committed_index);

    // The node became leader; its first own entry has new_pending_index. 0.
    int reset_pending_index(int64_t new_pending_index);

    // Parks the ballot of the next entry, counting against conf and old_conf (may be null), and
    // its closure (may be null) in the closure queue. 0.
    int append_pending_task(const Configuration& conf, const Configuration* old_conf,
                            Closure* closure);

    int64_t last_committed_index() const {
        return _last_committed_index.load(std::memory_order_acquire);
    }

    // "last_committed_index: N", then, while entries are pending, "pending_index: " and
    // "pending_queue_size: " lines; lines end with "<br>" when use_html, "\r\n" otherwise.
    void describe(std::ostream& os, bool use_html);
    // Does nothing for null.
    void get_status(BallotBoxStatus* status);

private:
    BallotBox(const BallotBox&) = delete;
    void operator=(const BallotBox&) = delete;

    FSMCaller* _waiter;
    ClosureQueue* _closure_queue;
    zthread::Mutex _mutex;
    std::atomic<int64_t> _last_committed_index;
    // Log index of the ballot at the front; 0 while the box does not collect ballots.
    int64_t _pending_index;
    std::deque<Ballot> _pending_meta_queue;  // the ballot of _pending_index + i at i
};

}  // namespace raft
