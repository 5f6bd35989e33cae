// DBDFlatMap<K, V>: a read-mostly hash map. Two copies of a base::FlatMap sit in a
// base::DoublyBufferedData: lookups take only the calling thread's reader lock and never contend
// with each other; a change is applied to the background copy, the copies are swapped, and the
// change waits until no reader uses the old copy before it is applied there too. Meant for maps
// that are read on every operation and changed a few times in the life of the process.
//
//   DBDFlatMap<uint64_t, scoped_refptr<Group>> map;
//   map.init(16);                       // optional: a map first added to sizes itself
//   map.add(7, group);                  // false (WARNING) when 7 is present
//   scoped_refptr<Group> found;
//   if (map.seek(7, &found)) { ... }
//
// Thread-safe. V is copied into the map and out of it (a counted reference is the usual V). A
// thread must not change the map from inside a lookup of the same map.

#pragma once

#include <stddef.h>

#include <utility>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/logging.h"

namespace tovrafs {

template <typename K, typename V>
class DBDFlatMap {
public:
    typedef base::FlatMap<K, V> Map;

    // Sizes both copies to n buckets (a power of two at least n) with a load factor of 80 %.
    // False when the map was already sized or the buckets cannot be allocated.
    bool init(size_t n) {
        return _data.Modify([n](Map& map) -> size_t {
            if (map.initialized()) {
                return 0;
            }
            return map.init(round_up(n), kLoadFactor) == 0 ? 1 : 0;
        }) != 0;
    }

    bool initialized() {
        typename base::DoublyBufferedData<Map>::ScopedPtr ptr;
        return _data.Read(&ptr) == 0 && ptr->initialized();
    }

    // True with *value set when key is present. A map never sized holds nothing.
    bool seek(const K& key, V* value) {
        typename base::DoublyBufferedData<Map>::ScopedPtr ptr;
        if (_data.Read(&ptr) != 0) {
            LOG(ERROR) << "fail to read doubly buffered flat map";
            return false;
        }
        const V* found = ptr->seek(key);
        if (found == nullptr) {
            return false;
        }
        *value = *found;
        return true;
    }

    // Inserts key into both copies unless it is present (then WARNING "duplicated add entry "
    // and false). A map never sized gets the default bucket count first, so that the first add
    // works without init.
    bool add(const K& key, const V& value) {
        bool duplicated = false;
        const size_t added = _data.Modify([&](Map& map) -> size_t {
            if (!map.initialized() && map.init(kDefaultBuckets, kLoadFactor) != 0) {
                return 0;
            }
            if (map.seek(key) != nullptr) {
                duplicated = true;
                return 0;
            }
            return map.insert(key, value) != nullptr ? 1 : 0;
        });
        if (duplicated) {
            LOG(WARNING) << "duplicated add entry " << key;
        } else if (added == 0) {
            LOG(ERROR) << "fail to add entry " << key;
        }
        return added != 0;
    }

    // Clears *out and appends every entry of the current copy; their number.
    size_t dump(std::vector<std::pair<K, V>>* out) {
        out->clear();
        typename base::DoublyBufferedData<Map>::ScopedPtr ptr;
        if (_data.Read(&ptr) != 0) {
            LOG(ERROR) << "fail to read doubly buffered flat map";
            return 0;
        }
        if (!ptr->initialized()) {
            return 0;
        }
        for (auto it = ptr->begin(); it != ptr->end(); ++it) {
            out->emplace_back(it->first, it->second);
        }
        return out->size();
    }

private:
    static const unsigned int kLoadFactor = 80;
    static const size_t kDefaultBuckets = 16;

    static size_t round_up(size_t n) {
        size_t buckets = 1;
        while (buckets < n) {
            buckets <<= 1;
        }
        return buckets;
    }

    base::DoublyBufferedData<Map> _data;
};

}  // namespace tovrafs
