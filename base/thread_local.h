// Callbacks that run when a thread ends.
//
// Every per-thread cache of the foundation library (buffer blocks, pool free lists, double-buffer
// reader wrappers) registers its clean-up here. The list of a thread also runs when that thread
// ends the whole process through exit().

#pragma once

namespace base {

// Registers (fn, arg) for the calling thread. Callbacks run newest first when the thread ends.
// Returns 0, or -1 with errno EINVAL for a null fn and ENOMEM when the thread's list cannot grow.
// Touches only the caller's own list; takes no lock.
int thread_atexit(void (*fn)(void*), void* arg);

// Registers a function that takes no argument; same contract as above.
int thread_atexit(void (*fn)());

// Removes every entry equal to (fn, arg) from the calling thread's list, keeping the order of the
// rest. Nothing happens for a null fn or a thread that registered nothing.
void thread_atexit_cancel(void (*fn)(void*), void* arg);
void thread_atexit_cancel(void (*fn)());

}  // namespace base
