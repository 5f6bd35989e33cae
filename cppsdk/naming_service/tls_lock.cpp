#include "cppsdk/naming_service/tls_lock.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

TLSLock::TLSLock() {
    pthread_mutex_init(&_lock, nullptr);
    pthread_key_create(&_rwlock_key, nullptr);
}

TLSLock::~TLSLock() {
    pthread_key_delete(_rwlock_key);
    for (pthread_mutex_t* mutex : _tls_locks) {
        pthread_mutex_destroy(mutex);
        delete mutex;
    }
    pthread_mutex_destroy(&_lock);
}

pthread_mutex_t* TLSLock::r_lock() {
    pthread_mutex_t* mine = static_cast<pthread_mutex_t*>(pthread_getspecific(_rwlock_key));
    if (mine == nullptr) {
        mine = new pthread_mutex_t;
        pthread_mutex_init(mine, nullptr);
        pthread_setspecific(_rwlock_key, mine);
        pthread_mutex_lock(&_lock);
        _tls_locks.push_back(mine);
        pthread_mutex_unlock(&_lock);
    }
    pthread_mutex_lock(mine);
    return mine;
}

void TLSLock::r_unlock() {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(pthread_getspecific(_rwlock_key)));
}

void TLSLock::w_lock() {
    pthread_mutex_lock(&_lock);
    for (pthread_mutex_t* mutex : _tls_locks) {
        pthread_mutex_lock(mutex);
    }
}

void TLSLock::w_unlock() {
    for (pthread_mutex_t* mutex : _tls_locks) {
        pthread_mutex_unlock(mutex);
    }
    pthread_mutex_unlock(&_lock);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
