#include "raft/repeated_timer_task.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/errno.h"
#include "base/logging.h"
#include "zthread/log_every_second.h"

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

bool RepeatedTimerTask::schedule(std::unique_lock<zthread::Mutex>&) {
    const int timeout_ms = adjust_timeout_ms(_timeout_ms);
    _next_duetime = milliseconds_from_now(timeout_ms);
    if (zthread_timer_add(&_timer, _next_duetime, on_timedout, this) != 0) {
        _timer = 0;
        return false;
    }
    return true;
}

bool RepeatedTimerTask::delete_timer() {
    // No timer while retry_loop stands in for it: the loop is the run in flight.
    return _timer != 0 && zthread_timer_del(_timer) == 0;
}

void RepeatedTimerTask::on_timedout(void* arg) {
    zthread_t tid;
    const int rc = zthread_start_background(&tid, nullptr, run_in_zthread, arg);
    if (rc != 0) {
        LOG(ERROR) << "Fail to start zthread, " << berror(rc);
        run_in_zthread(arg);
    }
}

void* RepeatedTimerTask::run_in_zthread(void* arg) {
    RepeatedTimerTask* const task = static_cast<RepeatedTimerTask*>(arg);
    if (task->run_once()) {
        task->retry_without_timer();
    }
    return nullptr;
}

bool RepeatedTimerTask::run_once() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    _invoking = true;
    lck.unlock();
    run();
    lck.lock();
    _invoking = false;
    if (!_running) {
        return false;
    }
    if (!_stopped) {
        return !schedule(lck);
    }
    _running = false;
    if (_destroyed) {
        lck.unlock();
        on_destroy();
    }
    return false;
}

void RepeatedTimerTask::retry_without_timer() {
    ZTHREAD_LOG_EVERY_SECOND(ERROR) << "Fail to add timer";
    try {
        std::thread(&RepeatedTimerTask::retry_loop, this).detach();
        return;
    } catch (const std::system_error& e) {
        LOG(ERROR) << "Fail to start a thread for the runs that the timer thread refused, "
                   << e.what() << ": the task stops";
    }
    std::unique_lock<zthread::Mutex> lck(_mutex);
    _stopped = true;
    _running = false;
    if (_destroyed) {
        lck.unlock();
        on_destroy();
    }
}

void RepeatedTimerTask::retry_loop() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    for (;;) {
        const int wait_ms = std::max(adjust_timeout_ms(_timeout_ms), kMinRetryMs);
        _next_duetime = milliseconds_from_now(wait_ms);
        _retry_cond.wait_for(lck, std::chrono::milliseconds(wait_ms), [this] { return _stopped; });
        if (_stopped) {
            // As when a pending timer is deleted: the stop or destroy left the end to us.
            _running = false;
            if (_destroyed) {
                lck.unlock();
                on_destroy();
            }
            return;
        }
        lck.unlock();
        if (!run_once()) {
            return;
        }
        ZTHREAD_LOG_EVERY_SECOND(ERROR) << "Fail to add timer";
        lck.lock();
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
    if (!schedule(lck)) {
        lck.unlock();
        retry_without_timer();
    }
}

void RepeatedTimerTask::stop() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        return;
    }
    _stopped = true;
    CHECK(_running);
    if (delete_timer()) {
        _running = false;
    }
    _retry_cond.notify_all();
}

void RepeatedTimerTask::reset() {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_stopped) {
        return;
    }
    CHECK(_running);
    if (delete_timer() && !schedule(lck)) {
        lck.unlock();
        retry_without_timer();
    }
}

void RepeatedTimerTask::reset(int timeout_ms) {
    std::unique_lock<zthread::Mutex> lck(_mutex);
    _timeout_ms = timeout_ms;
    if (_stopped) {
        return;
    }
    CHECK(_running);
    if (delete_timer() && !schedule(lck)) {
        lck.unlock();
        retry_without_timer();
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
    _retry_cond.notify_all();
    if (delete_timer()) {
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
