#include "base/zthread_seam.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace base {
namespace {

int plain_key_create(uint64_t* key, void (*destructor)(void*)) {
    pthread_key_t pthread_key;
    const int rc = pthread_key_create(&pthread_key, destructor);
    if (rc == 0) {
        *key = pthread_key;
    }
    return rc;
}

void* plain_getspecific(uint64_t key) {
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

int plain_setspecific(uint64_t key, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

int plain_usleep(uint64_t microseconds) {
    return ::usleep(static_cast<useconds_t>(microseconds));
}

int plain_connect(int sockfd, const struct sockaddr* addr, socklen_t addrlen) {
    return ::connect(sockfd, addr, addrlen);
}

const ZthreadServices plain_services = {
    plain_key_create, plain_getspecific, plain_setspecific, plain_usleep, plain_connect,
};

std::atomic<const ZthreadServices*> installed_services{&plain_services};

}  // namespace

void SetZthreadServices(const ZthreadServices* services) {
    installed_services.store(services != nullptr ? services : &plain_services,
                             std::memory_order_release);
}

const ZthreadServices* GetZthreadServices() {
    return installed_services.load(std::memory_order_acquire);
}

}  // namespace base
