#include "raft/repeated_timer_task.h"

#include <sys/time.h>

#include "base/errno.h"
#include "base/logging.h"

namespace raft {
namespace {

timespec milliseconds_from_now(int64_t ms) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ns = now.tv_nsec + (ms % 1000) * 1000000L;
    int64_t sec = now.tv_sec + ms / 1000;
    while (ns >= 1000000000L) {
        ns -= 1000000000L;
        ++sec;
    }
    while (ns < 0) {
        ns += 1000000000L;
        --sec;
    }
    timespec result;
    result.tv_sec = sec;
    result.tv_nsec = ns;
    return result;
}

}  // namespace

struct RepeatedTimerTask::DelayedRun {
    RepeatedTimerTask* task;
    int timeout_ms;
};

void* RepeatedTimerTask::run_after_delay(void* arg) {
    DelayedRun* const delayed = static_cast<DelayedRun*>(arg);
    RepeatedTimerTask* const task = delayed->task;
    const int timeout_ms = delayed->timeout_ms;
    delete delayed;
    if (timeout_ms > 0) {
        zthread_usleep(static_cast<uint64_t>(timeout_ms) * 1000);
    }
    task->on_timedout();
    return nullptr;
}

RepeatedTimerTask::RepeatedTimerTask()
    : _timer(0),
      _next_duetime{0, 0},
      _timeout_ms(0),
      _stopped(true),
      _running(false),
      _destroyed(true),
      _invoking(false) {}

RepeatedTimerTask::~RepeatedTimerTask() {
    CHECK(!_running) << "Is still running";
    CHECK(_destroyed) << "destroy() must be invoked before descrution";
}

int RepeatedTimerTask::init(int timeout_ms) {
    _timeout_ms = timeout_ms;
    _destroyed = false;
    _stopped = true;
    _running = false;
    _timer = 0;
    return 0;
}

void RepeatedTimerTask::schedule(std::unique_lock<zthread::Mutex>& lck) {
    const int timeout_ms = adjust_timeout_ms(_timeout_ms);
    _next_duetime = milliseconds_from_now(timeout_ms);
    if (zthread_timer_add(&_timer, _next_duetime, on_timedout, this) != 0) {
        // Without a timer the run still happens, one period from now: a zthread sleeps the
        // period instead, so a timer thread that keeps refusing never makes the task spin.
        _timer = 0;
        lck.unlock();
        LOG(ERROR) << "Fail to add timer";
        DelayedRun* const delayed = new DelayedRun{this, timeout_ms};
        zthread_t tid;
        if (zthread_start_background(&tid, nullptr, run_after_delay, delayed) != 0) {
            run_after_delay(delayed);
        }
    }
}

void RepeatedTimerTask::on_timedout(void* arg) {
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, run_on_timedout_in_new_thread, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        run_on_timedout_in_new_thread(arg);
    }
}

void* RepeatedTimerTask::run_on_timedout_in_new_thread(void* arg) {
    static_cast<RepeatedTimerTask*>(arg)->on_timedout();
    return nullptr;
}

void RepeatedTimerTask::on_timedout() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    _invoking = true;
    lck.unlock();
    run();
    lck.lock();
    _invoking = false;
    if (!_running) {
        return;
    }
    if (!_stopped) {
        schedule(lck);
        return;
    }
    _running = false;
    if (_destroyed) {
        lck.unlock();
        on_destroy();
    }
}

void RepeatedTimerTask::start() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_destroyed || !_stopped) {
        return;
    }
    _stopped = false;
    if (_running) {
        // The run in flight schedules the next one when it ends.
        return;
    }
    _running = true;
    schedule(lck);
}

void RepeatedTimerTask::stop() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        return;
    }
    _stopped = true;
    CHECK(_running);
    if (zthread_timer_del(_timer) == 0) {
        _running = false;
    }
}

void RepeatedTimerTask::reset() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        return;
    }
    CHECK(_running);
    if (zthread_timer_del(_timer) == 0) {
        schedule(lck);
    }
}

void RepeatedTimerTask::reset(int timeout_ms) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    _timeout_ms = timeout_ms;
    if (_stopped) {
        return;
    }
    CHECK(_running);
    if (zthread_timer_del(_timer) == 0) {
        schedule(lck);
    }
}

void RepeatedTimerTask::destroy() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_destroyed) {
        return;
    }
    _destroyed = true;
    if (!_running) {
        CHECK(_stopped);
        lck.unlock();
        on_destroy();
        return;
    }
    if (_stopped) {
        return;
    }
    _stopped = true;
    if (zthread_timer_del(_timer) == 0) {
        _running = false;
        lck.unlock();
        on_destroy();
    }
}

void RepeatedTimerTask::describe(std::ostream& os, bool) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    const bool stopped = _stopped;
    const bool running = _running;
    const bool destroyed = _destroyed;
    const bool invoking = _invoking;
    const timespec duetime = _next_duetime;
    const int timeout_ms = _timeout_ms;
    lck.unlock();
    os << "timeout(" << timeout_ms << "ms)";
    if (destroyed) {
        os << " DESTROYED";
    }
    if (stopped) {
        os << " STOPPED";
    }
    if (running) {
        if (invoking) {
            os << " INVOKING";
        } else {
            timeval now;
            gettimeofday(&now, nullptr);
            const int64_t due_ms = (duetime.tv_sec * 1000000000L + duetime.tv_nsec) / 1000000L;
            const int64_t now_ms = (now.tv_sec * 1000000L + now.tv_usec) / 1000L;
            os << " SCHEDULING(in " << due_ms - now_ms << "ms)";
        }
    }
}

}  // namespace raft
