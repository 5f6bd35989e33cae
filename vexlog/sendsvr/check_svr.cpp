#include "vexlog/sendsvr/check_svr.h"

#include <limits.h>
#include <time.h>

#include <atomic>

#include "vexlog/diagnostic.h"
#include "vexlog/sendsvr/send_svr.h"

namespace vexspace {
namespace {

std::atomic<CheckSvr*> g_check_svr(nullptr);
pthread_mutex_t g_check_svr_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

CheckSvr::CheckSvr() : _size(0), _stopping(false), _started(false), _sleeptime(10) {
    pthread_mutex_init(&_lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&_wake, &attr);
    pthread_condattr_destroy(&attr);
}

CheckSvr::~CheckSvr() {
    {
        xAutoLock guard(&_lock);
        _stopping = true;
        pthread_cond_broadcast(&_wake);
    }
    if (_started) {
        _tid.join();
    }
    pthread_cond_destroy(&_wake);
    pthread_mutex_destroy(&_lock);
}

int CheckSvr::registerServer(SendSvr* svr) {
    xAutoLock guard(&_lock);
    if (_size >= 32) {
        return -1;
    }
    _servers[_size++] = svr;
    if (!_started && _tid.start(check_cycle, this) == 0) {
        _started = true;
    }
    return 0;
}

void CheckSvr::unregisterServer(SendSvr* svr) {
    xAutoLock guard(&_lock);
    for (int i = 0; i < _size; ++i) {
        if (_servers[i] == svr) {
            _servers[i] = _servers[--_size];
            return;
        }
    }
}

int CheckSvr::check_cycle(void* self) {
    CheckSvr* checker = static_cast<CheckSvr*>(self);
    xAutoLock guard(&checker->_lock);
    if (checker->_stopping) {
        return XTHREAD_STOP;
    }
    for (int i = 0; i < checker->_size; ++i) {
        if (checker->_servers[i]->checkalive(1000) != 0) {
            VEXLOG_DIAGNOSTIC("[%d][%s]server invalid\n", i, checker->_servers[i]->name());
        }
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += checker->_sleeptime;
    while (!checker->_stopping &&
           pthread_cond_timedwait(&checker->_wake, &checker->_lock, &deadline) == 0) {
    }
    return checker->_stopping ? XTHREAD_STOP : XTHREAD_RUN;
}

int CheckSvr::checkOver(int wait) {
    xAutoLock guard(&_lock);
    if (_size == 0) {
        return 0;
    }
    const long limit_ms = wait < 0 ? INT_MAX : wait;
    for (long waited = 0; waited < limit_ms; waited += 100) {
        bool empty = true;
        for (int i = 0; i < _size && empty; ++i) {
            empty = _servers[i]->queued() == 0;
        }
        if (empty) {
            break;
        }
        safe_msleep(100);
    }
    safe_msleep(100);
    return 0;
}

int CheckSvr::clear() {
    xAutoLock guard(&_lock);
    _size = 0;
    return 0;
}

CheckSvr* vexlog_get_gcheckSvr() {
    CheckSvr* checker = g_check_svr.load(std::memory_order_acquire);
    if (checker != nullptr) {
        return checker;
    }
    xAutoLock guard(&g_check_svr_lock);
    checker = g_check_svr.load(std::memory_order_relaxed);
    if (checker == nullptr) {
        checker = new CheckSvr;
        g_check_svr.store(checker, std::memory_order_release);
    }
    return checker;
}

void vexlog_del_gcheckSvr() {
    xAutoLock guard(&g_check_svr_lock);
    delete g_check_svr.exchange(nullptr);
}

int vexlog_wait_senders(int wait_ms) {
    CheckSvr* checker = g_check_svr.load(std::memory_order_acquire);
    return checker != nullptr ? checker->checkOver(wait_ms) : 0;
}

void vexlog_forget_sender(SendSvr* svr) {
    CheckSvr* checker = g_check_svr.load(std::memory_order_acquire);
    if (checker != nullptr) {
        checker->unregisterServer(svr);
    }
}

}  // namespace vexspace
