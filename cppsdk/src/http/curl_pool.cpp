#include "cppsdk/include/zcesdk/http/curl_pool.h"

#include <algorithm>

#include <curl/curl.h>

#include "cppsdk/src/http/curl_global.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

void* CurlPool::get() {
    std::unique_lock<std::mutex> lock(_lck);
    _cv.wait(lock, [this]() { return _shutdown.load() || !_curls.empty(); });
    if (_curls.empty()) {
        return nullptr;
    }
    void* handle = _curls.front();
    _curls.pop_front();
    return handle;
}

bool CurlPool::has_available() {
    std::lock_guard<std::mutex> lock(_lck);
    return !_shutdown.load() && !_curls.empty();
}

void CurlPool::release(void* handle) {
    {
        std::lock_guard<std::mutex> lock(_lck);
        _curls.push_back(handle);
    }
    _cv.notify_one();
}

std::vector<void*> CurlPool::shutdown(size_t count) {
    std::unique_lock<std::mutex> lock(_lck);
    _shutdown.store(true);
    _cv.notify_all();
    _cv.wait(lock, [this, count]() { return _curls.size() >= count; });
    std::vector<void*> handles(_curls.begin(), _curls.end());
    _curls.clear();
    return handles;
}

EasyCurlPool::EasyCurlPool(int64_t max_size) : _max_pool_size(max_size) { ensure_curl_global(); }

EasyCurlPool::~EasyCurlPool() {
    for (void* handle : _pool.shutdown(static_cast<size_t>(_pool_size))) {
        curl_easy_cleanup(static_cast<CURL*>(handle));
    }
}

void EasyCurlPool::fillin() {
    std::lock_guard<std::mutex> lock(_lck);
    while (_pool_size < _max_pool_size) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) {
            break;
        }
        _pool.release(handle);
        ++_pool_size;
    }
}

void* EasyCurlPool::get() {
    if (!_pool.has_available()) {
        grow_up();
    }
    return _pool.get();
}

void EasyCurlPool::release(void* handle) {
    if (handle == nullptr) {
        return;
    }
    curl_easy_reset(static_cast<CURL*>(handle));
    _pool.release(handle);
}

bool EasyCurlPool::grow_up() {
    std::lock_guard<std::mutex> lock(_lck);
    if (_pool_size >= _max_pool_size) {
        return false;
    }
    int64_t wanted = std::min(_max_pool_size - _pool_size, 2 * std::max<int64_t>(_pool_size, 1));
    int64_t created = 0;
    for (; created < wanted; ++created) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) {
            break;
        }
        _pool.release(handle);
    }
    _pool_size += created;
    return created > 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
