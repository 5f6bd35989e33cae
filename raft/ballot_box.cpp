#include "raft/ballot_box.h"

#include <errno.h>

#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "raft/closure_queue.h"
#include "raft/fsm_caller.h"

namespace raft {

BallotBox::BallotBox()
    : _waiter(nullptr), _closure_queue(nullptr), _last_committed_index(0), _pending_index(0) {}

BallotBox::~BallotBox() { clear_pending_tasks(); }

int BallotBox::init(const BallotBoxOptions& options) {
    if (options.waiter == nullptr || options.closure_queue == nullptr) {
        LOG(ERROR) << "waiter is NULL";
        return EINVAL;
    }
    _waiter = options.waiter;
    _closure_queue = options.closure_queue;
    return 0;
}

int BallotBox::commit_at(int64_t first_log_index, int64_t last_log_index, const PeerId& peer) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (_pending_index == 0) {
        return EINVAL;
    }
    if (last_log_index < _pending_index) {
        return 0;
    }
    if (last_log_index >= _pending_index + static_cast<int64_t>(_pending_meta_queue.size())) {
        return ERANGE;
    }
    int64_t last_committed_index = 0;
    const int64_t start_at = std::max(_pending_index, first_log_index);
    Ballot::PosHint pos_hint;
    for (int64_t log_index = start_at; log_index <= last_log_index; ++log_index) {
        Ballot& ballot = _pending_meta_queue[log_index - _pending_index];
        pos_hint = ballot.grant(peer, pos_hint);
        if (ballot.granted()) {
            last_committed_index = log_index;
        }
    }
    if (last_committed_index == 0) {
        return 0;
    }
    // Entries commit in order: every ballot up to the highest granted one goes, even one that a
    // peer outside its configuration would never have granted.
    for (int64_t index = _pending_index; index <= last_committed_index; ++index) {
        _pending_meta_queue.pop_front();
    }
    _pending_index = last_committed_index + 1;
    _last_committed_index.store(last_committed_index, std::memory_order_release);
    lock.unlock();
    _waiter->on_committed(last_committed_index);
    return 0;
}

int BallotBox::clear_pending_tasks() {
    std::deque<Ballot> saved_meta;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        saved_meta.swap(_pending_meta_queue);
        _pending_index = 0;
    }
    if (_closure_queue != nullptr) {
        _closure_queue->clear();
    }
    return 0;
}

int BallotBox::reset_pending_index(int64_t new_pending_index) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    CHECK(_pending_index == 0 && _pending_meta_queue.empty())
        << "pending_index " << _pending_index << " pending_meta_queue "
        << _pending_meta_queue.size();
    CHECK_GT(new_pending_index, _last_committed_index.load(std::memory_order_relaxed));
    _pending_index = new_pending_index;
    _closure_queue->reset_first_index(new_pending_index);
    return 0;
}

int BallotBox::append_pending_task(const Configuration& conf, const Configuration* old_conf,
                                   Closure* closure) {
    Ballot ballot;
    ballot.init(conf, old_conf);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    CHECK(_pending_index > 0);
    _pending_meta_queue.push_back(Ballot());
    _pending_meta_queue.back().swap(ballot);
    // Under the box's lock, so that ballots and closures keep the same numbering.
    _closure_queue->append_pending_closure(closure);
    return 0;
}

int BallotBox::set_last_committed_index(int64_t last_committed_index) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (_pending_index != 0 || !_pending_meta_queue.empty()) {
        CHECK(last_committed_index < _pending_index)
            << "node changes to leader, pending_index=" << _pending_index
            << ", parameter last_committed_index=" << last_committed_index;
        return -1;
    }
    const int64_t current = _last_committed_index.load(std::memory_order_relaxed);
    if (last_committed_index < current) {
        return EINVAL;
    }
    if (last_committed_index == current) {
        return 0;
    }
    _last_committed_index.store(last_committed_index, std::memory_order_release);
    lock.unlock();
    _waiter->on_committed(last_committed_index);
    return 0;
}

void BallotBox::describe(std::ostream& os, bool use_html) {
    int64_t committed_index = 0;
    int64_t pending_index = 0;
    size_t pending_queue_size = 0;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        committed_index = _last_committed_index.load(std::memory_order_relaxed);
        pending_index = _pending_index;
        if (pending_index != 0) {
            pending_queue_size = _pending_meta_queue.size();
        }
    }
    const char* newline = use_html ? "<br>" : "\r\n";
    os << "last_committed_index: " << committed_index << newline;
    if (pending_queue_size != 0) {
        os << "pending_index: " << pending_index << newline;
        os << "pending_queue_size: " << pending_queue_size << newline;
    }
}

void BallotBox::get_status(BallotBoxStatus* status) {
    if (status == nullptr) {
        return;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    status->committed_index = _last_committed_index.load(std::memory_order_relaxed);
    if (!_pending_meta_queue.empty()) {
        status->pending_index = _pending_index;
        status->pending_queue_size = static_cast<int64_t>(_pending_meta_queue.size());
    }
}

}  // namespace raft
