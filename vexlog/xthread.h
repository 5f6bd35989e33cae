// Small concurrency tools of the vexlog library: a worker thread that calls one function until it
// asks to stop, a mutex-guarded counter, a scoped lock, a millisecond sleep and a signal
// installer. The queues that feed the workers are in vexlog/xqueue.h.

#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace vexspace {

enum XThreadAction {
    XTHREAD_CREATE = 0,
    XTHREAD_RUN = 1,
    XTHREAD_STOP = -1,  // a callback returning this ends the thread
};

struct XThreadCallback {
    int (*user_callback)(void*);
    void* param;
};

// A thread that calls callback(param) again and again until a call returns XTHREAD_STOP. Owned by
// the object that starts it; the destructor asks the thread to stop after its current call and
// joins it, so a worker never outlives its owner.
class XThread {
public:
    XThread();
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Starts the thread. 0, or the error number of pthread_create (with a diagnostic).
    int start(int (*callback)(void*), void* param);
    // Waits for the thread to end; the result of pthread_join (ESRCH when it never started).
    int join();

private:
    static void* routine(void* arg);

    XThreadCallback* _callback;
    pthread_t _tid;
    bool _started;
    std::atomic<bool> _stop_requested;
};

// A counter whose operations are serialised by its own mutex.
class xAtomic {
public:
    xAtomic();
    ~xAtomic();
    int add();
    int sub();
    int cnt();
    void reset(int n);

private:
    pthread_mutex_t _lock;
    int _cnt;
};

// Locks the mutex for the life of the object.
class xAutoLock {
public:
    explicit xAutoLock(pthread_mutex_t* mutex) : _mutex(mutex) { pthread_mutex_lock(_mutex); }
    ~xAutoLock() { pthread_mutex_unlock(_mutex); }
    xAutoLock(const xAutoLock&) = delete;
    xAutoLock& operator=(const xAutoLock&) = delete;

private:
    pthread_mutex_t* _mutex;
};

// Sleeps ms milliseconds; a signal ends the sleep early.
void safe_msleep(long ms);

typedef void (*xsighandler_t)(int);
// Installs handler for signo with SA_RESTART (SIGALRM without it, so that a call the alarm
// interrupts returns). The previous handler, or SIG_ERR on failure.
xsighandler_t xsignal(int signo, xsighandler_t handler);

}  // namespace vexspace
