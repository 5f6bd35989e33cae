// The naming library's reply cache: agent answers as raw body bytes under a key built by the query,
// bounded by a least-recently-used count, each with an absolute expiry and its store time.
//
// LocalNamingCache::instance() is the process's one cache, made on first use and kept to process
// exit; every operation takes its one mutex for its whole length (a read changes the recency
// order). It owns its items: readers get copies.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace trevik {

// The zsl string hash: h = 5h + c over the bytes taken as signed chars.
struct ZslStringHash {
    size_t operator()(const std::string& text) const;
};

// A map bounded to `capacity` keys that evicts the least recently used. Not locked; values are
// not freed by it.
template <typename Key, typename Value>
class LruCache {
public:
    explicit LruCache(uint64_t capacity);

    // Marks the key most recently used. False when absent.
    bool Get(const Key& key, Value* value);
    // Inserts an absent key (evicting first when full, the evicted pair is returned) or marks a
    // present one used (its value is kept); an empty pair when nothing was evicted.
    std::pair<Key, Value> Set(const Key& key, const Value& value);
    bool Del(const Key& key);
    // Removes and returns the least recently used pair. The cache must not be empty.
    std::pair<Key, Value> Evict();
    size_t GetSize() const { return _keys.size(); }
    uint64_t GetCapacity() const { return _capacity; }
    // Only records the capacity; the caller evicts.
    void SetCapacity(uint64_t capacity) { _capacity = capacity; }

private:
    typedef std::list<Key> KeyList;
    uint64_t _capacity;
    std::unordered_map<Key, std::pair<Value, typename KeyList::iterator>, ZslStringHash> _values;
    // Least recently used at the front.
    KeyList _keys;
};

struct CacheItem {
    std::string service_name_;
    std::string recvstr_;
    // Seconds since the epoch from which on the item is expired; -1 never. A new item starts long
    // expired.
    time_t expire_epoch_ = 172800;
    // Milliseconds since the epoch of the store; 0 before.
    size_t last_update_tstamp_ = 0;
};

class LocalNamingCache {
public:
    static LocalNamingCache* instance();

    // Stores recv_str under key, expiring `expire` seconds from now. Always 0.
    int set(std::string key, std::string recv_str, long expire);
    // 0 with the reply and its store time; -1 absent; -2 expired (nothing written).
    int get(const std::string& key, std::string& recv_str, size_t& last_update_ms);
    // 0 when removed, -1 when absent.
    int del(const std::string& key);
    // The number of entries evicted to fit; a capacity of 0 is taken as 1.
    int set_capacity(size_t capacity);
    size_t size();

    LocalNamingCache();
    ~LocalNamingCache();

private:
    std::mutex cache_lock_;
    LruCache<std::string, CacheItem*> cache_;
};

}  // namespace trevik

int set_local_cache(const std::string* key, const std::string* val, const time_t* expire);
int get_local_cache(const std::string* key, std::string* val, size_t* last_update_ms);
