// TLSLock: a reader-writer lock made of one mutex per reading thread, so that readers never
// contend with each other; a writer takes every reader's mutex. For data read on every request
// and written rarely.
//
// A thread must not take the write lock while it holds its read lock.

#pragma once

#include <pthread.h>

#include <vector>

namespace zelno {
namespace zobs {
namespace cppsdk {

class TLSLock {
public:
    TLSLock();
    ~TLSLock();
    TLSLock(const TLSLock&) = delete;
    TLSLock& operator=(const TLSLock&) = delete;

    // Locks the calling thread's own mutex (made on the thread's first read) and returns it.
    pthread_mutex_t* r_lock();
    void r_unlock();
    // Locks the writers' mutex, then every reader's mutex in the order the readers came.
    void w_lock();
    void w_unlock();

private:
    std::vector<pthread_mutex_t*> _tls_locks;
    pthread_mutex_t _lock;
    pthread_key_t _rwlock_key;
};

class TLSLockReadGuard {
public:
    explicit TLSLockReadGuard(TLSLock* lock) : _lock(lock) { _lock->r_lock(); }
    ~TLSLockReadGuard() { unlock(); }
    TLSLockReadGuard(const TLSLockReadGuard&) = delete;
    TLSLockReadGuard& operator=(const TLSLockReadGuard&) = delete;

    // Releases the lock before the guard ends.
    void unlock() {
        if (_lock != nullptr) {
            _lock->r_unlock();
            _lock = nullptr;
        }
    }

private:
    TLSLock* _lock;
};

class TLSLockWriteGuard {
public:
    explicit TLSLockWriteGuard(TLSLock* lock) : _lock(lock) { _lock->w_lock(); }
    ~TLSLockWriteGuard() { _lock->w_unlock(); }
    TLSLockWriteGuard(const TLSLockWriteGuard&) = delete;
    TLSLockWriteGuard& operator=(const TLSLockWriteGuard&) = delete;

private:
    TLSLock* _lock;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
