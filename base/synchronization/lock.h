// base::Mutex and base::Lock: a plain POSIX mutex (not recursive), and base::AutoLock, which holds
// a Lock for the life of a scope.
//
// Locking goes through the process's pthread_mutex_lock and pthread_mutex_unlock, which the
// user-space thread library may take over to profile contention; only the POSIX meaning is
// relied on. Neither class can be copied or moved: waiters hold its address.

#pragma once

#include <pthread.h>

namespace base {

class Mutex {
public:
    typedef pthread_mutex_t* native_handler_type;

    Mutex() { pthread_mutex_init(&_native_handle, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&_native_handle); }

    void lock() { pthread_mutex_lock(&_native_handle); }
    void unlock() { pthread_mutex_unlock(&_native_handle); }
    // True when the mutex was free and is now held by the caller.
    bool try_lock() { return pthread_mutex_trylock(&_native_handle) == 0; }

    native_handler_type native_handle() { return &_native_handle; }

private:
    pthread_mutex_t _native_handle;

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
};

class Lock : public Mutex {
public:
    Lock() {}

    void Acquire() { lock(); }
    void Release() { unlock(); }
    bool Try() { return try_lock(); }
    // The mutex does not record its owner, so there is nothing to check.
    void AssertAcquired() const {}
};

class AutoLock {
public:
    // Tag for adopting a lock the caller already holds.
    struct AlreadyAcquired {};

    explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
    AutoLock(Lock& lock, const AlreadyAcquired&) : lock_(lock) { lock_.AssertAcquired(); }
    ~AutoLock() { lock_.Release(); }

private:
    Lock& lock_;

    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;
};

}  // namespace base
