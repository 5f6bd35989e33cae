// The services of the user-space thread library that this library calls.
//
// The thread library lives above the foundation library, so it cannot be called directly from
// here. Instead it fills this table at start-up (from a static initialiser); until it does, the
// plain-thread versions serve: POSIX thread keys, the system usleep and the system connect.
//
// Mutexes need no entry: every mutex of this library is a plain pthread mutex, and the thread
// library takes over pthread_mutex_lock/pthread_mutex_unlock for the whole process itself.

#pragma once

#include <stdint.h>
#include <sys/socket.h>

namespace base {

struct ZthreadServices {
    // Creates a key for values kept per user-space thread (per plain thread outside them).
    // destructor, when not null, gets a thread's non-null value when that thread ends.
    // Returns 0 or an error number (EAGAIN when no key is left).
    int (*key_create)(uint64_t* key, void (*destructor)(void*));
    // The calling thread's value under key; null when none was stored or the key is not valid.
    void* (*getspecific)(uint64_t key);
    // Stores the calling thread's value under key. Returns 0, ENOMEM or EINVAL.
    int (*setspecific)(uint64_t key, void* value);
    // Sleeps without holding up other user-space threads. Returns 0, or -1 with errno.
    int (*usleep)(uint64_t microseconds);
    // Connects sockfd like connect(2), suspending only the calling user-space thread while the
    // connection is in progress. No time-out of its own. Returns 0, or -1 with errno.
    int (*connect)(int sockfd, const struct sockaddr* addr, socklen_t addrlen);
};

// Installs the thread library's services; services must stay valid for the life of the process.
// Null restores the plain-thread versions. A key lives in the services that created it: code that
// keeps a key remembers those services and makes a new key when GetZthreadServices() changes.
void SetZthreadServices(const ZthreadServices* services);

// The services in force; never null. One atomic load, callable from any thread.
const ZthreadServices* GetZthreadServices();

}  // namespace base
