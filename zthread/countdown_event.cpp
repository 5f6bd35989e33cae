#include "zthread/countdown_event.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "base/logging.h"
#include "zthread/zutex.h"

namespace zthread {
namespace {

std::atomic<int>* as_atomic(int* word) { return reinterpret_cast<std::atomic<int>*>(word); }

}  // namespace

CountdownEvent::CountdownEvent(int initial_count) : _zutex(nullptr), _wait_was_invoked(false) {
    if (initial_count < 0) {
        LOG(FATAL) << "Invalid initial_count=" << initial_count;
        abort();
    }
    _zutex = static_cast<int*>(zutex_create());
    CHECK(_zutex != nullptr) << "no zutex for a CountdownEvent";
    as_atomic(_zutex)->store(initial_count, std::memory_order_relaxed);
}

CountdownEvent::~CountdownEvent() { zutex_destroy(_zutex); }

void CountdownEvent::signal(int sig) {
    // Once the count reaches zero a woken waiter may destroy this object: only the saved word is
    // touched after the subtraction.
    int* const saved_zutex = _zutex;
    const int previous = as_atomic(_zutex)->fetch_sub(sig, std::memory_order_release);
    if (previous > sig) {
        return;
    }
    if (previous != sig) {
        LOG(ERROR) << "Counter is over decreased";
    }
    zutex_wake_all(saved_zutex);
}

int CountdownEvent::wait() {
    _wait_was_invoked.store(true, std::memory_order_relaxed);
    for (;;) {
        const int seen = as_atomic(_zutex)->load(std::memory_order_acquire);
        if (seen <= 0) {
            return 0;
        }
        if (zutex_wait(_zutex, seen, nullptr) < 0 && errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
    }
}

int CountdownEvent::timed_wait(const timespec& duetime) {
    _wait_was_invoked.store(true, std::memory_order_relaxed);
    for (;;) {
        const int seen = as_atomic(_zutex)->load(std::memory_order_acquire);
        if (seen <= 0) {
            return 0;
        }
        if (zutex_wait(_zutex, seen, &duetime) < 0 && errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
    }
}

void CountdownEvent::add_count(int v) {
    if (v <= 0) {
        LOG_IF(ERROR, v < 0) << "Invalid count=" << v;
        return;
    }
    LOG_IF(ERROR, _wait_was_invoked.load(std::memory_order_relaxed)) << "Invoking add_count() after wait() was invoked";
    as_atomic(_zutex)->fetch_add(v, std::memory_order_release);
}

void CountdownEvent::reset(int v) {
    if (v < 0) {
        LOG(ERROR) << "Invalid count=" << v;
        return;
    }
    const int previous = as_atomic(_zutex)->exchange(v, std::memory_order_release);
    LOG_IF(ERROR, _wait_was_invoked.load(std::memory_order_relaxed) && previous != 0) << "Invoking reset() while count=" << previous;
    _wait_was_invoked.store(false, std::memory_order_relaxed);
}

}  // namespace zthread
