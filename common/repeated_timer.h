// RepeatedTimer<T>: the base of every periodic job of the product. It calls one method of its
// owner T every period, each time in a new zthread, and re-reads the period from its flag after
// every run, so a flag changed at run time applies from the firing after the next one. Runs never
// overlap and the next period counts from the end of a run.
//
//   class Owner {
//       class CheckTimer : public RepeatedTimer<Owner> {
//           void run_timer() override { _owner->check(); }
//           bool interval_changed() override;  // FLAGS_check_interval_s * 1000 vs _timeout_ms
//       };
//       int start() { if (_timer.init(this, FLAGS_check_interval_s * 1000) != 0) return -1;
//                     _timer.start(); return 0; }
//       void stop() { _timer.destroy(); _timer.join(); }
//       CheckTimer _timer;
//   };
//
// An owner destroys and joins its timer before the timer is destroyed; join() must not be called
// from inside run_timer(), which would wait for itself.

#pragma once

#include <atomic>

#include "base/logging.h"
#include "raft/repeated_timer_task.h"
#include "zthread/countdown_event.h"

namespace tovrafs {

template <typename T>
class RepeatedTimer : public raft::RepeatedTimerTask {
public:
    RepeatedTimer()
        : _destroyed(true), _joined(true), _owner(nullptr), _timeout_ms(-1), _join_event(1) {}

    // Owner and first period (milliseconds); the timer stays stopped until start(). 0, or -1
    // when the underlying task refused.
    int init(T* owner, int timeout_ms) {
        _timeout_ms = timeout_ms;
        if (raft::RepeatedTimerTask::init(timeout_ms) != 0) {
            return -1;
        }
        _owner = owner;
        _destroyed.store(false);
        _joined.store(false);
        return 0;
    }

    // No run that starts from now on calls the owner; a run in progress completes.
    void destroy() {
        _destroyed.store(true);
        stop();
        raft::RepeatedTimerTask::destroy();
    }

    // Returns once the last run has finished after destroy(); then forgets the owner. Before
    // destroy() and on a second call it logs and returns at once.
    void join() {
        if (!_destroyed.load()) {
            LOG(NOTICE) << "should not be joined, not be destroyed yet";
            return;
        }
        bool expected = false;
        if (!_joined.compare_exchange_strong(expected, true)) {
            LOG(NOTICE) << "join repeatedly";
            return;
        }
        _join_event.wait();
        _owner = nullptr;
    }

protected:
    void run() override {
        if (_destroyed.load()) {
            LOG(WARNING) << "run timer after destory";
            return;
        }
        run_timer();
        if (interval_changed()) {
            reset(_timeout_ms);
        }
    }

    void on_destroy() override { _join_event.signal(); }

    // Calls the owner's method.
    virtual void run_timer() = 0;
    // Reads the interval flag in milliseconds; when it differs from _timeout_ms, stores it there
    // and returns true.
    virtual bool interval_changed() = 0;

    std::atomic<bool> _destroyed;
    std::atomic<bool> _joined;
    T* _owner;
    int _timeout_ms;  // the period last applied
    zthread::CountdownEvent _join_event;
};

}  // namespace tovrafs
