#include "raft/closure_queue.h"

#include <errno.h>

#include <mutex>

#include "base/logging.h"
#include "zthread/zthread.h"

namespace raft {

ClosureQueue::ClosureQueue(bool usercode_in_pthread)
    : _first_index(0), _usercode_in_pthread(usercode_in_pthread) {}

ClosureQueue::~ClosureQueue() { clear(); }

void ClosureQueue::clear() {
    std::deque<Closure*> saved_queue;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        saved_queue.swap(_queue);
        _first_index = 0;
    }
    bool run_zthread = false;
    for (Closure* done : saved_queue) {
        if (done != nullptr) {
            done->status().set_error(EPERM, "leader stepped down");
            run_closure_in_zthread_nosig(done, _usercode_in_pthread);
            run_zthread = true;
        }
    }
    if (run_zthread) {
        zthread_flush();
    }
}

void ClosureQueue::reset_first_index(int64_t first_index) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    CHECK(_queue.empty());
    _first_index = first_index;
}

void ClosureQueue::append_pending_closure(Closure* c) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _queue.push_back(c);
}

int ClosureQueue::pop_closure_until(int64_t index, std::vector<Closure*>* out,
                                    int64_t* out_first_index) {
    out->clear();
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_queue.empty() || index < _first_index) {
        *out_first_index = index + 1;
        return 0;
    }
    if (index > _first_index + static_cast<int64_t>(_queue.size()) - 1) {
        CHECK(false) << "Invalid index=" << index << " _first_index=" << _first_index
                     << " _closure_queue_size=" << _queue.size();
        return -1;
    }
    *out_first_index = _first_index;
    for (int64_t i = _first_index; i <= index; ++i) {
        out->push_back(_queue.front());
        _queue.pop_front();
    }
    _first_index = index + 1;
    return 0;
}

}  // namespace raft
