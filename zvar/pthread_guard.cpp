#include "zvar/pthread_guard.h"

#include "base/memory/leaky_singleton.h"
#include "zvar/variable.h"

namespace zvar {

PThreadGuard* PThreadGuard::instance() { return base::get_leaky_singleton<PThreadGuard>(); }

PThreadGuard::PThreadGuard() { pthread_mutex_init(&_mutex, nullptr); }

PThreadGuard::~PThreadGuard() {
    stop_and_join_pthreads();
    pthread_mutex_destroy(&_mutex);
}

void PThreadGuard::add_pthread(pthread_t id) {
    if (id == 0) {
        return;
    }
    pthread_mutex_lock(&_mutex);
    _pthread_ids.push_back(id);
    pthread_mutex_unlock(&_mutex);
}

bool PThreadGuard::release_pthread(pthread_t id) {
    if (id == 0) {
        return false;
    }
    bool found = false;
    pthread_mutex_lock(&_mutex);
    for (std::vector<pthread_t>::iterator it = _pthread_ids.begin(); it != _pthread_ids.end();
         ++it) {
        if (pthread_equal(*it, id)) {
            _pthread_ids.erase(it);
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&_mutex);
    return found;
}

void PThreadGuard::stop_and_join_pthreads() {
    pthread_mutex_lock(&_mutex);
    for (pthread_t id : _pthread_ids) {
        pthread_cancel(id);
        pthread_join(id, nullptr);
    }
    _pthread_ids.clear();
    pthread_mutex_unlock(&_mutex);
}

void stop_and_join_global_pthreads() { PThreadGuard::instance()->stop_and_join_pthreads(); }

}  // namespace zvar
