// LRUCache<Key, Value, PARALLEL>: a cache of values by key, spread over PARALLEL independent
// shards, each a least-recently-used map with its own capacity, entry lifetime and lock, so that
// threads working on different keys rarely meet on one lock. The client keeps its attribute
// records in the one instance LRUCache<std::string, Attribute, 256>, keyed by absolute path.
//
// An entry is fresh for lifecycle_ms after its last update; reading it moves it in the use order
// but does not extend its life. There is no sweeping: a stale entry stays in memory until it is
// read (and dropped), evicted as least recently used, erased or cleared. Each shard holds at most
// its capacity once an update has returned, dropping the least recently used entry.
//
// Every operation is safe from any thread (pthreads and zthreads). An updater runs with its shard
// locked and must not call back into the cache. Keys are byte strings; the shard of a key is
// path_shard_index(key) % PARALLEL.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <map>
#include <mutex>
#include <tuple>

#include "base/clock.h"
#include "base/containers/linked_list.h"
#include "base/logging.h"
#include "client/path_shard.h"
#include "zthread/mutex.h"

namespace tovrafs {

// The clock of expiry: milliseconds of a monotonic clock.
typedef int64_t (*CacheClockMs)();

template <typename Key, typename Value>
class LRUCacheShard {
public:
    // Changes a stored value in place.
    typedef std::function<void(Value*)> updater;

    LRUCacheShard() = default;
    ~LRUCacheShard() { clear(); }

    void init(size_t capacity, int64_t lifecycle_ms) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _capacity = capacity;
        _lifecycle_ms = lifecycle_ms;
    }

    void set_clock(CacheClockMs clock) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _clock = clock;
    }

    // 0 when a fresh entry exists (copied into *value when value is not null), -1 otherwise; a
    // stale entry found here is dropped.
    int get(const Key& key, Value* value) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _map.find(key);
        if (it == _map.end()) {
            return -1;
        }
        Node& node = it->second;
        node.RemoveFromList();
        if (node.expire_ms < _clock()) {
            _map.erase(it);
            return -1;
        }
        _lst.Append(&node);
        if (value != nullptr) {
            *value = node.value;
        }
        return 0;
    }

    // Stores *val and/or applies *fn (null: not given) to the entry of key, creating it from a
    // default Value when absent; the entry's life restarts. An empty fn throws
    // std::bad_function_call, leaving the entry (fresh) in place.
    void update(const Key& key, const Value* val, const updater* fn) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _map.find(key);
        if (it == _map.end()) {
            it = _map.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple())
                     .first;
        }
        Node& node = it->second;
        node.key = &it->first;
        node.RemoveFromList();
        node.expire_ms = _clock() + _lifecycle_ms;
        _lst.Append(&node);
        if (val != nullptr) {
            node.value = *val;
        }
        if (fn != nullptr) {
            if (!*fn) {
                enforce_capacity();
                throw std::bad_function_call();
            }
            (*fn)(&node.value);
        }
        enforce_capacity();
    }

    void erase(const Key& key) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _map.find(key);
        if (it != _map.end()) {
            it->second.RemoveFromList();
            _map.erase(it);
        }
    }

    // Drops every entry whose key k has start <= k < end.
    void erase(const Key& start, const Key& end) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto first = _map.lower_bound(start);
        auto last = _map.lower_bound(end);
        for (auto it = first; it != last; ++it) {
            it->second.RemoveFromList();
        }
        _map.erase(first, last);
    }

    void clear() {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        while (!_lst.empty()) {
            evict_head();
        }
        CHECK(_map.empty()) << "clear failed, map size: " << _map.size();
        _map.clear();
    }

    // Entries held, stale ones included.
    size_t size() {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        return _map.size();
    }

    size_t capacity() {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        return _capacity;
    }

private:
    struct Node : public base::LinkNode<Node> {
        Node() : expire_ms(0), key(nullptr) {}
        Value value;
        int64_t expire_ms;  // stale once the clock passes it
        const Key* key;  // the map's own copy of the key, for eviction
    };

    LRUCacheShard(const LRUCacheShard&) = delete;
    LRUCacheShard& operator=(const LRUCacheShard&) = delete;

    static int64_t default_clock() { return base::cpuwide_time_ms(); }

    // Drops the least recently used entry while the shard holds more than its capacity (at most
    // one entry per update); the caller holds the mutex.
    void enforce_capacity() {
        if (_map.size() > _capacity && !_lst.empty()) {
            evict_head();
        }
    }

    // Removes the least recently used entry; the caller holds the mutex and the list is not empty.
    void evict_head() {
        Node* oldest = _lst.head()->value();
        oldest->RemoveFromList();
        auto it = _map.find(*oldest->key);
        CHECK(it != _map.end()) << "not found key: " << *oldest->key;
        if (it != _map.end()) {
            _map.erase(it);
        }
    }

    zthread::Mutex _mutex;  // guards everything below
    size_t _capacity = 0;
    int64_t _lifecycle_ms = 0;
    CacheClockMs _clock = &default_clock;
    std::map<Key, Node> _map;
    base::LinkedList<Node> _lst;  // head: least recently used; tail: most recently used
};

template <typename Key, typename Value, size_t PARALLEL>
class LRUCache {
public:
    typedef typename LRUCacheShard<Key, Value>::updater updater;

    // PARALLEL empty shards; sizes are unset (capacity 0) until init.
    LRUCache() : _capacity(0) {}

    // Every shard gets ceil(capacity / PARALLEL) entries and the lifetime lifecycle_ms.
    void init(size_t capacity, int64_t lifecycle_ms) {
        _capacity = capacity;
        const size_t per_shard =
            static_cast<size_t>(std::ceil(static_cast<double>(capacity) / PARALLEL));
        for (LRUCacheShard<Key, Value>& shard : _shards) {
            shard.init(per_shard, lifecycle_ms);
        }
    }

    // Replaces the expiry clock of every shard (tests drive time by hand).
    void set_clock(CacheClockMs clock) {
        for (LRUCacheShard<Key, Value>& shard : _shards) {
            shard.set_clock(clock);
        }
    }

    LRUCacheShard<Key, Value>& get_shard(const Key& key) {
        return _shards[path_shard_index(key) % PARALLEL];
    }

    int get(const Key& key, Value* value) { return get_shard(key).get(key, value); }
    void update(const Key& key, const Value& value) {
        get_shard(key).update(key, &value, nullptr);
    }
    void update(const Key& key, const updater& fn) { get_shard(key).update(key, nullptr, &fn); }
    void erase(const Key& key) { get_shard(key).erase(key); }
    // In every shard, one shard locked at a time: not atomic across shards.
    void erase(const Key& start, const Key& end) {
        for (LRUCacheShard<Key, Value>& shard : _shards) {
            shard.erase(start, end);
        }
    }
    void clear() {
        for (LRUCacheShard<Key, Value>& shard : _shards) {
            shard.clear();
        }
    }

    size_t capacity() const { return _capacity; }

private:
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    size_t _capacity;
    LRUCacheShard<Key, Value> _shards[PARALLEL];
};

}  // namespace tovrafs
