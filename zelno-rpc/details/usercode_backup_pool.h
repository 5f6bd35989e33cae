// The user-code backup pool. With usercode_in_pthread, user code (server methods, completions of
// asynchronous calls) may block its pthread; so that it cannot occupy every worker pthread of the
// zthread scheduler, each piece asks for an in-place slot first and, when the workers that may run
// user code in place are all taken, is queued to a few dedicated backup pthreads instead. While
// that queue is too long, TooManyUserCode() tells callers to refuse new requests and calls with
// ELIMIT ("Too many user code to run when -usercode_in_pthread is on").
//
// One pool per process, created on first need and never destroyed; every function is thread-safe.

#pragma once

#include <atomic>

#include <gflags/gflags_declare.h>

namespace zelno {
namespace rpc {

DECLARE_int32(usercode_backup_threads);
DECLARE_int32(max_pending_in_each_backup_thread);

// Whether the queue is overloaded (a hint; read without a lock).
bool TooManyUserCode();

// Asks for an in-place slot: true when the code may run in place (then call
// EndRunningUserCodeInPlace after it), false when it must go to EndRunningUserCodeInPool.
bool BeginRunningUserCode();
void EndRunningUserCodeInPlace();
// Queues fn(arg) for the backup threads, in arrival order.
void EndRunningUserCodeInPool(void (*fn)(void*), void* arg);

// Runs fn(arg) in place or on a backup thread.
inline void RunUserCode(void (*fn)(void*), void* arg) {
    if (BeginRunningUserCode()) {
        fn(arg);
        EndRunningUserCodeInPlace();
    } else {
        EndRunningUserCodeInPool(fn, arg);
    }
}

// Creates the pool and its threads once; ends the process when a thread cannot start.
void InitUserCodeBackupPoolOnceOrDie();

// Pieces of user code admitted in place right now.
int UserCodeInPlaceCount();

}  // namespace rpc
}  // namespace zelno
