// Zutex: a 32-bit wait word with a queue of waiters, the one blocking primitive of the thread
// library. A zthread that waits gives its worker back to the scheduler; a pthread (or a worker's
// main task, or a zthread running on its worker's own stack) sleeps on a futex of its own. Every
// operation takes the word's address as zutex_create gave it, and may be called from any thread.

#pragma once

#include <stddef.h>
#include <time.h>

#include "zthread/types.h"

namespace zthread {

struct ZutexWaiter;

// A word from the zutex pool, or null when memory runs out. The value is not set (a reused zutex
// keeps its last value): the creator stores the initial value itself.
void* zutex_create();

// Gives the zutex back to its pool; null is ignored. Nobody may wait on it any more.
void zutex_destroy(void* word);

// Sleeps while *word equals expected_value, until woken, until the absolute time of day abstime
// (null: no deadline; less than 2 microseconds away counts as passed) or until the waiting zthread
// is interrupted. 0 when woken; -1 with errno EWOULDBLOCK (the word differed), ETIMEDOUT or EINTR.
int zutex_wait(void* word, int expected_value, const timespec* abstime);

// Wakes the oldest waiter; 0 or 1. Called from a zthread, a woken zthread runs at once on the
// caller's worker and the caller is queued.
int zutex_wake(void* word);

// As zutex_wake, but the caller keeps its worker.
int zutex_wake_background(void* word);

// Wakes up to n waiters (all when n is 0); the number woken.
int zutex_wake_n(void* word, size_t n);
int zutex_wake_all(void* word);

// Wakes every waiter except the zthread excluded, which stays queued; the number woken.
int zutex_wake_except(void* word, zthread_t excluded);

// Wakes the oldest waiter of word and moves its other waiters, in order, to the tail of other's
// queue; 0 or 1. The two zutexes must differ.
int zutex_requeue(void* word, void* other);

// Takes a still-queued waiter off its zutex and wakes it as interrupted; false when it was no
// longer queued. For the interruption of zthreads.
bool erase_from_zutex_because_of_interruption(ZutexWaiter* waiter);

}  // namespace zthread
