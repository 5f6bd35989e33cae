// ZthreadRwLock: a reader/writer lock for zthreads in which writers take precedence: once a
// writer waits, no new reader gets in, so a stream of readers cannot starve it. Waiting gives the
// worker back to the scheduler (two zutex words: the writers waiting or holding, and the lock
// state: 0x80000000 for a writer, else the number of readers).
//
// ZthreadRwLockGuard is built over a lock without taking it; lock() takes it for writing,
// lock_shared() for reading, and the destructor gives back whichever is held.
//
//   ZthreadRwLockGuard guard(&node->_lock);
//   guard.lock_shared();
//   ... read ...
//
// Misuse (unlocking a lock nobody holds, taking a guard's lock twice) is a fatal check.

#pragma once

namespace tovrafs {

class ZthreadRwLock {
public:
    ZthreadRwLock();
    ~ZthreadRwLock();

    // 0, or the error of a wait that failed for another cause than a changed word or an
    // interruption (nothing is held then).
    int wrlock();
    int rdlock();
    // Gives up the write or the read hold, whichever is held. 0.
    int unlock();
    int unwlock();
    int unrlock();

private:
    ZthreadRwLock(const ZthreadRwLock&) = delete;
    ZthreadRwLock& operator=(const ZthreadRwLock&) = delete;

    void* _w_wait_count;
    void* _lock_flag;
};

class ZthreadRwLockGuard {
public:
    explicit ZthreadRwLockGuard(ZthreadRwLock* lock) : _lock(lock), _owns_lock(false) {}
    ~ZthreadRwLockGuard() {
        if (_owns_lock) {
            unlock();
        }
    }

    void lock();
    void lock_shared();
    void unlock();
    bool owns_lock() const { return _owns_lock; }

    void swap(ZthreadRwLockGuard& other);
    // Forgets the lock without giving it up; the lock, or null.
    ZthreadRwLock* release();

private:
    void take(bool shared);

    ZthreadRwLockGuard(const ZthreadRwLockGuard&) = delete;
    ZthreadRwLockGuard& operator=(const ZthreadRwLockGuard&) = delete;

    ZthreadRwLock* _lock;
    bool _owns_lock;
};

}  // namespace tovrafs
