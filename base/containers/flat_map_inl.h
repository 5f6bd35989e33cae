// Template definitions of base::FlatMap; included by base/containers/flat_map.h only.

#pragma once

#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/logging.h"

namespace base {

template <typename _K, typename _T, typename _H, typename _E, bool _S>
FlatMap<_K, _T, _H, _E, _S>::FlatMap(const hasher& hashfn, const key_equal& eql)
    : _size(0), _nbucket(0), _buckets(nullptr), _thumbnail(nullptr), _load_factor(0),
      _hashfn(hashfn), _eql(eql) {}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
FlatMap<_K, _T, _H, _E, _S>::~FlatMap() {
    clear();
    free(_buckets);
    _buckets = nullptr;
    free(_thumbnail);
    _thumbnail = nullptr;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
FlatMap<_K, _T, _H, _E, _S>::FlatMap(const FlatMap& rhs) : FlatMap(rhs._hashfn, rhs._eql) {
    operator=(rhs);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
size_t FlatMap<_K, _T, _H, _E, _S>::round_up_power_of_two(size_t n) {
    if (n == 0) {
        return 1;
    }
    n -= 1;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    n |= n >> 32;
    return n + 1;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::Bucket* FlatMap<_K, _T, _H, _E, _S>::new_buckets(
    size_t nbucket) {
    if (nbucket == 0 || nbucket >= SIZE_MAX / sizeof(Bucket)) {
        return nullptr;
    }
    Bucket* buckets = static_cast<Bucket*>(malloc(sizeof(Bucket) * (nbucket + 1)));
    if (buckets == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < nbucket; ++i) {
        buckets[i].set_invalid();
    }
    buckets[nbucket].next = nullptr;
    return buckets;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
int FlatMap<_K, _T, _H, _E, _S>::init(size_t nbucket, unsigned int load_factor) {
    if (initialized()) {
        LOG(ERROR) << "Already initialized";
        return -1;
    }
    if (load_factor < 10 || load_factor > 100) {
        LOG(ERROR) << "Invalid load_factor=" << load_factor;
        return -1;
    }
    // A count of 0 becomes one bucket; counts above 2^63 round to 0 and fail to allocate.
    const size_t rounded = round_up_power_of_two(nbucket);
    Bucket* buckets = new_buckets(rounded);
    if (buckets == nullptr) {
        LOG(ERROR) << "Fail to new _buckets";
        return -1;
    }
    if (_S) {
        _thumbnail = static_cast<uint64_t*>(calloc((rounded + 63) / 64, sizeof(uint64_t)));
        if (_thumbnail == nullptr) {
            free(buckets);
            LOG(ERROR) << "Fail to new _thumbnail";
            return -1;
        }
    }
    _buckets = buckets;
    _nbucket = rounded;
    _size = 0;
    _load_factor = load_factor;
    return 0;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::set_thumbnail_bit(size_t index) {
    if (_S) {
        _thumbnail[index / 64] |= uint64_t(1) << (index % 64);
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::clear_thumbnail_bit(size_t index) {
    if (_S) {
        _thumbnail[index / 64] &= ~(uint64_t(1) << (index % 64));
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
_T& FlatMap<_K, _T, _H, _E, _S>::operator[](const key_type& key) {
    const size_t index = bucket_index(_hashfn(key));
    Bucket& first = _buckets[index];
    if (!first.is_valid()) {
        ++_size;
        new (&first) Bucket(key);
        set_thumbnail_bit(index);
        return first.element().second_ref();
    }
    Bucket* last = &first;
    while (true) {
        if (_eql(last->element().first_ref(), key)) {
            return last->element().second_ref();
        }
        if (last->next == nullptr) {
            break;
        }
        last = last->next;
    }
    if (is_too_crowded(_size) && resize(_nbucket + 1)) {
        return operator[](key);
    }
    void* spaces = _pool.get();
    if (spaces == nullptr) {
        // Every caller relies on operator[] yielding a slot; there is no way to report failure.
        LOG(FATAL) << "Fail to allocate a node of FlatMap, abort";
        abort();
    }
    Bucket* node = new (spaces) Bucket(key);
    last->next = node;
    ++_size;
    return node->element().second_ref();
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
_T* FlatMap<_K, _T, _H, _E, _S>::insert(const key_type& key, const _T& value) {
    _T& slot = operator[](key);
    slot = value;
    return &slot;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
template <typename K2>
_T* FlatMap<_K, _T, _H, _E, _S>::seek(const K2& key) const {
    if (_buckets == nullptr) {
        return nullptr;
    }
    Bucket* p = &_buckets[bucket_index(_hashfn(key))];
    if (!p->is_valid()) {
        return nullptr;
    }
    for (; p != nullptr; p = p->next) {
        if (_eql(p->element().first_ref(), key)) {
            return &p->element().second_ref();
        }
    }
    return nullptr;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
template <typename K2>
size_t FlatMap<_K, _T, _H, _E, _S>::erase(const K2& key, _T* old_value) {
    if (_buckets == nullptr) {
        return 0;
    }
    const size_t index = bucket_index(_hashfn(key));
    Bucket& first = _buckets[index];
    if (!first.is_valid()) {
        return 0;
    }
    if (_eql(first.element().first_ref(), key)) {
        if (old_value != nullptr) {
            *old_value = first.element().second_ref();
        }
        Bucket* second = first.next;
        first.element().~Element();
        if (second == nullptr) {
            first.set_invalid();
            clear_thumbnail_bit(index);
        } else {
            // The second element moves into the array so the bucket keeps its inline element.
            new (&first.element_spaces) Element(std::move(second->element()));
            first.next = second->next;
            second->element().~Element();
            _pool.back(second);
        }
        --_size;
        return 1;
    }
    for (Bucket* prev = &first; prev->next != nullptr; prev = prev->next) {
        Bucket* p = prev->next;
        if (_eql(p->element().first_ref(), key)) {
            if (old_value != nullptr) {
                *old_value = p->element().second_ref();
            }
            prev->next = p->next;
            p->element().~Element();
            _pool.back(p);
            --_size;
            return 1;
        }
    }
    return 0;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::destroy_elements() {
    for (size_t i = 0; i < _nbucket; ++i) {
        Bucket& first = _buckets[i];
        if (!first.is_valid()) {
            continue;
        }
        first.element().~Element();
        Bucket* p = first.next;
        while (p != nullptr) {
            Bucket* next = p->next;
            p->element().~Element();
            _pool.back(p);
            p = next;
        }
        first.set_invalid();
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::clear() {
    if (_size == 0) {
        return;
    }
    _size = 0;
    destroy_elements();
    if (_thumbnail != nullptr) {
        memset(_thumbnail, 0, (_nbucket + 63) / 64 * sizeof(uint64_t));
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::clear_and_reset_pool() {
    clear();
    _pool.reset();
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
bool FlatMap<_K, _T, _H, _E, _S>::resize(size_t nbucket) {
    const size_t rounded = round_up_power_of_two(nbucket);
    if (rounded == _nbucket) {
        return false;
    }
    FlatMap new_map(_hashfn, _eql);
    if (new_map.init(rounded, _load_factor) != 0) {
        LOG(ERROR) << "Fail to init new_map, nbucket=" << rounded;
        return false;
    }
    for (Bucket* entry = _buckets; entry != _buckets + _nbucket; ++entry) {
        if (!entry->is_valid()) {
            continue;
        }
        for (Bucket* p = entry; p != nullptr; p = p->next) {
            new_map[p->element().first_ref()] = std::move(p->element().second_ref());
        }
    }
    new_map.swap(*this);
    return true;
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::swap(FlatMap& rhs) {
    std::swap(_size, rhs._size);
    std::swap(_nbucket, rhs._nbucket);
    std::swap(_buckets, rhs._buckets);
    std::swap(_thumbnail, rhs._thumbnail);
    std::swap(_load_factor, rhs._load_factor);
    std::swap(_hashfn, rhs._hashfn);
    std::swap(_eql, rhs._eql);
    _pool.swap(rhs._pool);
}

// An initialized map that can hold rhs's elements within its load factor keeps its array;
// otherwise it takes rhs's bucket count (and, when it had none, rhs's load factor). Equal bucket
// counts copy bucket by bucket, keeping rhs's iteration order exactly; otherwise elements are
// inserted in rhs's iteration order.
template <typename _K, typename _T, typename _H, typename _E, bool _S>
void FlatMap<_K, _T, _H, _E, _S>::operator=(const FlatMap& rhs) {
    if (this == &rhs) {
        return;
    }
    clear();
    if (rhs.empty()) {
        return;
    }
    if (!initialized() || is_too_crowded(rhs._size)) {
        if (!initialized()) {
            _load_factor = rhs._load_factor;
        }
        free(_buckets);
        _buckets = nullptr;
        free(_thumbnail);
        _thumbnail = nullptr;
        _nbucket = 0;
        Bucket* buckets = new_buckets(rhs._nbucket);
        uint64_t* thumbnail = nullptr;
        if (buckets != nullptr && _S) {
            thumbnail = static_cast<uint64_t*>(calloc((rhs._nbucket + 63) / 64, sizeof(uint64_t)));
            if (thumbnail == nullptr) {
                free(buckets);
                buckets = nullptr;
            }
        }
        if (buckets == nullptr) {
            LOG(ERROR) << "Fail to new _buckets";
            _load_factor = 0;
            return;
        }
        _buckets = buckets;
        _thumbnail = thumbnail;
        _nbucket = rhs._nbucket;
    }
    if (_nbucket == rhs._nbucket) {
        for (size_t i = 0; i < _nbucket; ++i) {
            Bucket& source = rhs._buckets[i];
            if (!source.is_valid()) {
                continue;
            }
            new (&_buckets[i]) Bucket(source.element());
            set_thumbnail_bit(i);
            Bucket* last = &_buckets[i];
            for (Bucket* p = source.next; p != nullptr; p = p->next) {
                void* spaces = _pool.get();
                if (spaces == nullptr) {
                    LOG(FATAL) << "Fail to allocate a node of FlatMap, abort";
                    abort();
                }
                Bucket* node = new (spaces) Bucket(p->element());
                last->next = node;
                last = node;
            }
        }
        _buckets[_nbucket].next = nullptr;
        _size = rhs._size;
        return;
    }
    for (Bucket* entry = rhs._buckets; entry != rhs._buckets + rhs._nbucket; ++entry) {
        if (!entry->is_valid()) {
            continue;
        }
        for (Bucket* p = entry; p != nullptr; p = p->next) {
            operator[](p->element().first_ref()) = p->element().second_ref();
        }
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::iterator FlatMap<_K, _T, _H, _E, _S>::begin() {
    return _buckets == nullptr ? iterator() : iterator(_buckets);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::iterator FlatMap<_K, _T, _H, _E, _S>::end() {
    return _buckets == nullptr ? iterator() : iterator(_buckets + _nbucket);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::const_iterator FlatMap<_K, _T, _H, _E, _S>::begin() const {
    return _buckets == nullptr ? const_iterator() : const_iterator(_buckets);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::const_iterator FlatMap<_K, _T, _H, _E, _S>::end() const {
    return _buckets == nullptr ? const_iterator() : const_iterator(_buckets + _nbucket);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
BucketInfo FlatMap<_K, _T, _H, _E, _S>::bucket_info() const {
    size_t longest = 0;
    size_t used_buckets = 0;
    for (size_t i = 0; i < _nbucket; ++i) {
        if (!_buckets[i].is_valid()) {
            continue;
        }
        ++used_buckets;
        size_t length = 0;
        for (const Bucket* p = &_buckets[i]; p != nullptr; p = p->next) {
            ++length;
        }
        if (length > longest) {
            longest = length;
        }
    }
    BucketInfo info;
    info.longest_length = longest;
    info.average_length = used_buckets == 0 ? 0.0 : double(_size) / used_buckets;
    return info;
}

}  // namespace base
