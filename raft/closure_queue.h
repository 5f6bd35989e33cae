// raft::ClosureQueue: the completion closures of a leader's log entries that wait for their
// entries to commit, numbered by log index. The ballot box appends one closure per entry and sets
// the first index when the node becomes leader; the state-machine caller takes the closures of the
// entries it is about to apply; when the leader steps down every parked closure is completed with
// EPERM "leader stepped down".
//
// The queue does not own its closures: each one is handed on exactly once, either to the
// state-machine caller or to the error completion of clear(). Thread-safe: one mutex guards the
// queue. The ballot box calls in under its own lock, so that lock always comes first.

#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "raft/util.h"
#include "zthread/mutex.h"

namespace raft {

class ClosureQueue {
public:
    // Completions started by clear() run on pthread stacks when usercode_in_pthread.
    explicit ClosureQueue(bool usercode_in_pthread);
    // Completes whatever is still parked, as clear() does.
    ~ClosureQueue();

    // Completes every parked closure with EPERM "leader stepped down", each on a new zthread and
    // never under the lock; the first index goes back to 0.
    void clear();

    // Numbers the next closure appended. The queue must be empty (a failed check otherwise; the
    // index is set anyway).
    void reset_first_index(int64_t first_index);

    // Parks the closure of the next log index; null stands for an entry without a closure.
    void append_pending_closure(Closure* c);

    // Moves the closures of the entries up to index into *out (cleared first), in index order,
    // null elements included: out[k] belongs to entry *out_first_index + k. 0; or -1 after a
    // failed check, nothing taken, when index lies beyond the last parked closure. When nothing
    // parked belongs to the entries up to index, *out stays empty and *out_first_index is
    // index + 1.
    int pop_closure_until(int64_t index, std::vector<Closure*>* out, int64_t* out_first_index);

private:
    ClosureQueue(const ClosureQueue&) = delete;
    void operator=(const ClosureQueue&) = delete;

    zthread::Mutex _mutex;
    int64_t _first_index;  // log index of the closure at the front; 0 when none was set
    std::deque<Closure*> _queue;
    bool _usercode_in_pthread;
};

}  // namespace raft
