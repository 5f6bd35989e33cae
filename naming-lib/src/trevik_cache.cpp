#include "naming-lib/src/trevik_cache.h"

#include <assert.h>
#include <time.h>

#include <new>

#include "naming-lib/src/trevik_util.h"

namespace trevik {

size_t ZslStringHash::operator()(const std::string& text) const {
    uint64_t h = 0;
    for (char c : text) {
        h = 5 * h + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<size_t>(h);
}

template <typename Key, typename Value>
LruCache<Key, Value>::LruCache(uint64_t capacity) : _capacity(capacity) {
    assert(_capacity > 0 && "capacity_ > 0");
    _values.reserve(40609);
}

template <typename Key, typename Value>
bool LruCache<Key, Value>::Get(const Key& key, Value* value) {
    auto it = _values.find(key);
    if (it == _values.end()) {
        return false;
    }
    _keys.splice(_keys.end(), _keys, it->second.second);
    *value = it->second.first;
    return true;
}

template <typename Key, typename Value>
std::pair<Key, Value> LruCache<Key, Value>::Set(const Key& key, const Value& value) {
    std::pair<Key, Value> evicted{Key(), Value()};
    auto it = _values.find(key);
    if (it != _values.end()) {
        _keys.splice(_keys.end(), _keys, it->second.second);
        return evicted;
    }
    if (_keys.size() >= _capacity && !_keys.empty()) {
        evicted = Evict();
    }
    _keys.push_back(key);
    _values[key] = std::make_pair(value, std::prev(_keys.end()));
    return evicted;
}

template <typename Key, typename Value>
bool LruCache<Key, Value>::Del(const Key& key) {
    auto it = _values.find(key);
    if (it == _values.end()) {
        return false;
    }
    _keys.erase(it->second.second);
    _values.erase(it);
    return true;
}

template <typename Key, typename Value>
std::pair<Key, Value> LruCache<Key, Value>::Evict() {
    const Key key = _keys.front();
    auto it = _values.find(key);
    assert(it != _values.end() && "res == zsl::HASH_EXIST");
    std::pair<Key, Value> evicted(key, it->second.first);
    _values.erase(it);
    _keys.pop_front();
    return evicted;
}

template class LruCache<std::string, CacheItem*>;

LocalNamingCache::LocalNamingCache() : cache_(10000) {}

LocalNamingCache::~LocalNamingCache() {
    while (cache_.GetSize() > 0) {
        delete cache_.Evict().second;
    }
}

LocalNamingCache* LocalNamingCache::instance() {
    // Made once even under concurrent first uses; destroyed at process exit.
    static LocalNamingCache cache;
    return &cache;
}

int LocalNamingCache::set(std::string key, std::string recv_str, long expire) {
    std::lock_guard<std::mutex> guard(cache_lock_);
    CacheItem* item = nullptr;
    if (!cache_.Get(key, &item)) {
        item = new CacheItem;
    }
    item->service_name_ = key;
    item->recvstr_ = std::move(recv_str);
    item->expire_epoch_ = time(nullptr) + expire;
    item->last_update_tstamp_ = get_timestamp_ms();
    std::pair<std::string, CacheItem*> evicted = cache_.Set(key, item);
    delete evicted.second;
    return 0;
}

int LocalNamingCache::get(const std::string& key, std::string& recv_str, size_t& last_update_ms) {
    std::lock_guard<std::mutex> guard(cache_lock_);
    CacheItem* item = nullptr;
    if (!cache_.Get(key, &item)) {
        return -1;
    }
    if (item->expire_epoch_ != -1 && time(nullptr) >= item->expire_epoch_) {
        return -2;
    }
    recv_str = item->recvstr_;
    last_update_ms = item->last_update_tstamp_;
    return 0;
}

int LocalNamingCache::del(const std::string& key) {
    std::lock_guard<std::mutex> guard(cache_lock_);
    CacheItem* item = nullptr;
    if (!cache_.Get(key, &item)) {
        return -1;
    }
    cache_.Del(key);
    delete item;
    return 0;
}

int LocalNamingCache::set_capacity(size_t capacity) {
    std::lock_guard<std::mutex> guard(cache_lock_);
    cache_.SetCapacity(capacity == 0 ? 1 : capacity);
    int evicted = 0;
    while (cache_.GetSize() > cache_.GetCapacity()) {
        delete cache_.Evict().second;
        ++evicted;
    }
    return evicted;
}

size_t LocalNamingCache::size() {
    std::lock_guard<std::mutex> guard(cache_lock_);
    return cache_.GetSize();
}

}  // namespace trevik

int set_local_cache(const std::string* key, const std::string* val, const time_t* expire) {
    return trevik::LocalNamingCache::instance()->set(*key, *val, *expire);
}

int get_local_cache(const std::string* key, std::string* val, size_t* last_update_ms) {
    return trevik::LocalNamingCache::instance()->get(*key, *val, *last_update_ms);
}
