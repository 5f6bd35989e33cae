#include "vexlog/xthread.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "vexlog/diagnostic.h"

namespace vexspace {

XThread::XThread() : _callback(nullptr), _tid(), _started(false), _stop_requested(false) {}

XThread::~XThread() {
    if (_started) {
        _stop_requested.store(true, std::memory_order_release);
        pthread_join(_tid, nullptr);
        _started = false;
    }
    delete _callback;
}

int XThread::start(int (*callback)(void*), void* param) {
    if (_started) return EBUSY;
    delete _callback;
    _callback = new XThreadCallback{callback, param};
    _stop_requested.store(false, std::memory_order_relaxed);
    int rc = pthread_create(&_tid, nullptr, routine, this);
    if (rc != 0) {
        errno = rc;
        VEXLOG_DIAGNOSTIC("cannot start thread: %m\n");
        return rc;
    }
    _started = true;
    return 0;
}

int XThread::join() {
    if (!_started) return ESRCH;
    int rc = pthread_join(_tid, nullptr);
    if (rc == 0) _started = false;
    return rc;
}

void* XThread::routine(void* arg) {
    XThread* self = static_cast<XThread*>(arg);
    XThreadCallback callback = *self->_callback;
    while (!self->_stop_requested.load(std::memory_order_acquire)) {
        if (callback.user_callback(callback.param) == XTHREAD_STOP) break;
    }
    return nullptr;
}

xAtomic::xAtomic() : _cnt(0) { pthread_mutex_init(&_lock, nullptr); }
xAtomic::~xAtomic() { pthread_mutex_destroy(&_lock); }

int xAtomic::add() {
    xAutoLock guard(&_lock);
    return ++_cnt;
}

int xAtomic::sub() {
    xAutoLock guard(&_lock);
    return --_cnt;
}

int xAtomic::cnt() {
    xAutoLock guard(&_lock);
    return _cnt;
}

void xAtomic::reset(int n) {
    xAutoLock guard(&_lock);
    _cnt = n;
}

void safe_msleep(long ms) {
    struct timespec duration;
    duration.tv_sec = ms / 1000;
    duration.tv_nsec = (ms % 1000) * 1000000;
    nanosleep(&duration, nullptr);
}

xsighandler_t xsignal(int signo, xsighandler_t handler) {
    struct sigaction action;
    struct sigaction old_action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = signo == SIGALRM ? 0 : SA_RESTART;
    if (sigaction(signo, &action, &old_action) != 0) return SIG_ERR;
    return old_action.sa_handler;
}

}  // namespace vexspace
