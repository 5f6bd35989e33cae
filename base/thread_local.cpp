#include "base/thread_local.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <utility>
#include <vector>

namespace base {
namespace {

class ThreadExitHelper {
public:
    typedef void (*Fn)(void*);
    typedef std::pair<Fn, void*> Pair;

    ~ThreadExitHelper() {
        // A callback may register another one while we run: it lands in _fns and is taken in turn,
        // except that an entry is removed before its function is called so re-entry sees a
        // consistent list.
        while (!_fns.empty()) {
            Pair back = _fns.back();
            _fns.pop_back();
            back.first(back.second);
        }
    }

    int add(Fn fn, void* arg) {
        try {
            if (_fns.capacity() < 16) {
                _fns.reserve(16);
            }
            _fns.emplace_back(fn, arg);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return -1;
        }
        return 0;
    }

    void remove(Fn fn, void* arg) {
        size_t kept = 0;
        for (size_t i = 0; i < _fns.size(); ++i) {
            if (_fns[i].first != fn || _fns[i].second != arg) {
                _fns[kept++] = _fns[i];
            }
        }
        _fns.resize(kept);
    }

private:
    std::vector<Pair> _fns;
};

pthread_key_t thread_atexit_key;
pthread_once_t thread_atexit_once = PTHREAD_ONCE_INIT;

void delete_thread_exit_helper(void* arg) {
    delete static_cast<ThreadExitHelper*>(arg);
}

void helper_exit_global() {
    ThreadExitHelper* h = static_cast<ThreadExitHelper*>(pthread_getspecific(thread_atexit_key));
    if (h) {
        pthread_setspecific(thread_atexit_key, nullptr);
        delete h;
    }
}

void make_thread_atexit_key() {
    if (pthread_key_create(&thread_atexit_key, delete_thread_exit_helper) != 0) {
        fprintf(stderr, "Fail to create thread_atexit_key, abort\n");
        abort();
    }
    // The thread that ends the process never reaches its key destructor.
    atexit(helper_exit_global);
}

ThreadExitHelper* get_or_new_thread_exit_helper() {
    pthread_once(&thread_atexit_once, make_thread_atexit_key);
    ThreadExitHelper* h = static_cast<ThreadExitHelper*>(pthread_getspecific(thread_atexit_key));
    if (h == nullptr) {
        h = new (std::nothrow) ThreadExitHelper;
        if (h != nullptr) {
            pthread_setspecific(thread_atexit_key, h);
        }
    }
    return h;
}

ThreadExitHelper* get_thread_exit_helper() {
    pthread_once(&thread_atexit_once, make_thread_atexit_key);
    return static_cast<ThreadExitHelper*>(pthread_getspecific(thread_atexit_key));
}

void call_single_arg_fn(void* fn) {
    reinterpret_cast<void (*)()>(fn)();
}

}  // namespace

int thread_atexit(void (*fn)(void*), void* arg) {
    if (fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ThreadExitHelper* h = get_or_new_thread_exit_helper();
    if (h == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return h->add(fn, arg);
}

int thread_atexit(void (*fn)()) {
    if (fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return thread_atexit(call_single_arg_fn, reinterpret_cast<void*>(fn));
}

void thread_atexit_cancel(void (*fn)(void*), void* arg) {
    if (fn == nullptr) {
        return;
    }
    ThreadExitHelper* h = get_thread_exit_helper();
    if (h) {
        h->remove(fn, arg);
    }
}

void thread_atexit_cancel(void (*fn)()) {
    if (fn != nullptr) {
        thread_atexit_cancel(call_single_arg_fn, reinterpret_cast<void*>(fn));
    }
}

}  // namespace base
