// Pools of libcurl easy handles, so that transfers reuse handles and their connection caches.
//
// CurlPool is the queue: a handle is either in it (reset, no options) or in use by one transfer.
// EasyCurlPool creates handles up to a maximum, growing in steps (2, then 3x, ...) when empty.
// Thread-safe: the queue is guarded by its mutex with a condition variable for waiters, growth by
// its own mutex. No get() may start once the pool is being destroyed (a caller's error).

#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace zelno {
namespace zobs {
namespace cppsdk {

class CurlPool {
public:
    // The oldest handle, waiting until one is available or the pool is shut down (then null).
    void* get();
    // True when a handle waits and the pool is not shut down.
    bool has_available();
    // Puts a handle back and wakes one waiter.
    void release(void* handle);
    // Marks the pool shut down, waits until the queue holds count handles, and takes them all out.
    std::vector<void*> shutdown(size_t count);

private:
    std::deque<void*> _curls;
    std::mutex _lck;
    std::condition_variable _cv;
    std::atomic<bool> _shutdown{false};
};

class EasyCurlPool {
public:
    // An empty pool that may create up to max_size handles.
    explicit EasyCurlPool(int64_t max_size);
    // Waits until every handle created has come back, then cleans them all up.
    ~EasyCurlPool();
    EasyCurlPool(const EasyCurlPool&) = delete;
    EasyCurlPool& operator=(const EasyCurlPool&) = delete;

    // Creates handles up to the maximum at once (stopping at the first that cannot be made).
    void fillin();
    // A handle, growing the pool first when none waits; waits while all handles are in use.
    void* get();
    // Resets the handle's options and puts it back; null is ignored.
    void release(void* handle);
    // Creates min(maximum - created, 2 x max(created, 1)) handles; false at the maximum or when
    // none could be created.
    bool grow_up();
    int64_t pool_size() const { return _pool_size; }

private:
    CurlPool _pool;
    int64_t _max_pool_size;
    int64_t _pool_size = 0;
    std::mutex _lck;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
