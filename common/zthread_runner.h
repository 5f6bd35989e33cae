// Moving work off the current thread: run a function in a new background zthread now, or after a
// delay. A delayed function never runs on the shared timer thread itself, so a slow function holds
// up no other timer.
//
// The functions take the caller's function object by moving it (the caller's object is left
// empty) and return at once; there is no ordering between two functions handed over one after the
// other. Whatever the function uses must be owned by it. A zthread or timer that cannot be started
// is a failed check, fatal in the mount client.

#pragma once

#include <functional>

namespace tovrafs {

// Runs fn in a new background zthread with default attributes.
void run_in_zthread(std::function<void()>&& fn);
void run_in_zthread(void (*fn)(void*), void* arg);

// As run_in_zthread, but the zthread is queued without waking an idle worker: it runs when a
// worker next looks for work or when the caller calls zthread_flush().
void run_in_zthread_nosig(std::function<void()>&& fn);
void run_in_zthread_nosig(void (*fn)(void*), void* arg);

// Runs fn in a new background zthread delay_ms milliseconds from now (on the real-time clock, so
// a step of the clock moves the run). A delay of 0 runs it as soon as the timer thread serves it.
void delay_execute(unsigned delay_ms, std::function<void()>&& fn);
void delay_execute(unsigned delay_ms, void (*fn)(void*), void* arg);

}  // namespace tovrafs
