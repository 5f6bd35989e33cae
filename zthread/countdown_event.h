// zthread::CountdownEvent: a counter that wait() blocks on until signal() brings it to zero or
// below; the waiting half of every synchronous call. A waiting zthread gives its worker back, a
// waiting pthread sleeps. Any number of threads may signal, add and wait at the same time. The
// event may be destroyed as soon as wait() returned, even while the last signaller is still
// waking waiters.

#pragma once

#include <time.h>

#include <atomic>

namespace zthread {

class CountdownEvent {
public:
    // initial_count must not be negative (the process aborts).
    explicit CountdownEvent(int initial_count = 1);
    ~CountdownEvent();

    // Subtracts sig; wakes every waiter when the count reaches zero or below (below zero is
    // logged as over-decreased).
    void signal(int sig = 1);

    // Returns once the count is at or below zero: 0, or the error of a failed zutex wait. An
    // interruption of a waiting zthread does not end the wait.
    int wait();

    // As wait, until the absolute time of day duetime: 0, ETIMEDOUT or another error number.
    int timed_wait(const timespec& duetime);

    // Adds v (v > 0; a negative v is logged and ignored).
    void add_count(int v = 1);

    // Sets the count to v (v >= 0) without waking anybody, making a set event usable again.
    void reset(int v = 1);

private:
    CountdownEvent(const CountdownEvent&) = delete;
    void operator=(const CountdownEvent&) = delete;

    int* _zutex;
    // Diagnostics only; waiters may set it at the same time.
    std::atomic<bool> _wait_was_invoked;
};

}  // namespace zthread
