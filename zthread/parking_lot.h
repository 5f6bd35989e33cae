// zthread::ParkingLot: where idle workers sleep. A worker takes the state, looks for work, and
// only then waits with that state, so a signal given between the look and the wait changes the
// word and the wait returns at once. Sleepers are counted, so that a signal finding none spares
// the futex call.

#pragma once

#include <atomic>

#include "zthread/sys_futex.h"

namespace zthread {

class alignas(64) ParkingLot {
public:
    class State {
    public:
        State() : val(0) {}
        bool stopped() const { return val & 1; }

    private:
        friend class ParkingLot;
        explicit State(int v) : val(v) {}
        int val;
    };

    ParkingLot() : _pending_signal(0), _nsleeper(0) {}

    // Wakes up to n sleepers; the number woken.
    int signal(int n) {
        // Both sides change one word and then read the other's, each with a full barrier: a
        // sleeper that this call does not count sees the new word in its futex wait and returns.
        _pending_signal.fetch_add(2, std::memory_order_seq_cst);
        if (_nsleeper.load(std::memory_order_seq_cst) == 0) {
            return 0;
        }
        return futex_wake_private(&_pending_signal, n);
    }

    State get_state() const { return State(_pending_signal.load(std::memory_order_acquire)); }

    // Sleeps while the word still equals expected's (no time limit).
    void wait(const State& expected) {
        _nsleeper.fetch_add(1, std::memory_order_seq_cst);
        futex_wait_private(&_pending_signal, expected.val, nullptr);
        _nsleeper.fetch_sub(1, std::memory_order_relaxed);
    }

    // Marks the lot stopped for good and wakes every sleeper.
    void stop() {
        _pending_signal.fetch_or(1, std::memory_order_release);
        futex_wake_private(&_pending_signal, 10000);
    }

private:
    // Bit 0: stopped; every signal adds 2.
    std::atomic<int> _pending_signal;
    // Workers in wait() now.
    std::atomic<int> _nsleeper;
};

}  // namespace zthread
