// libcurl's process-wide set-up and the per-thread share handles.
//
// The first transfer of the process initialises libcurl once; the state lives until process
// exit. Every thread gets its own share handle, so that the transfers of one thread share their
// DNS cache and TLS sessions without any lock (connections are not shared).

#pragma once

#include <pthread.h>

#include <vector>

namespace zelno {
namespace zobs {
namespace cppsdk {

class CurlGlobal {
public:
    // Runs curl_global_init(flags); ends the process with its code when that fails.
    explicit CurlGlobal(long flags);
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    // The calling thread's share handle, created on first use; null when it cannot be made (the
    // next call tries again).
    void* thread_local_share();
    pthread_key_t get_global_share_key() const { return _s_share_key; }

private:
    pthread_mutex_t _mutex;
    std::vector<void*> _share_list;
    pthread_key_t _s_share_key;
};

// Makes sure libcurl is initialised; every path into libcurl calls it first.
void ensure_curl_global();
// The calling thread's share handle, or null.
void* thread_local_share();

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
