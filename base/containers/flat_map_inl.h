// Template definitions of base::FlatMap; included by base/containers/flat_map.h only.

#pragma once

#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/logging.h"

namespace base {

template <typename _K, typename _T, typename _H, typename _E, bool _S>
FlatMap<_K, _T, _H, _E, _S>::FlatMap(const hasher& hashfn, const key_equal& eql)
    : _size(0),
      _nbucket(0),
      _buckets(nullptr),
      _thumbnail(nullptr),
      _load_factor(0),
      _hashfn(hashfn),
      _eql(eql) {}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
FlatMap<_K, _T, _H, _E, _S>::~FlatMap() {
    // Elements without destructors need no walk: the array and the pool's blocks go as a whole.
    if (!std::is_trivially_destructible<Element>::value) {
        clear();
    }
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
void FlatMap<_K, _T, _H, _E, _S>::make_empty(Bucket* bucket) {
    bucket->set_invalid();
    // Lookups of plain keys read the storage of empty buckets, which must then hold a value.
    if (kComparesEmptyBuckets) {
        memset(static_cast<void*>(&bucket->element_spaces), 0, sizeof(bucket->element_spaces));
    }
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::Bucket* FlatMap<_K, _T, _H, _E, _S>::new_buckets(
    size_t nbucket, bool is_emptied) {
    if (nbucket == 0 || nbucket >= SIZE_MAX / sizeof(Bucket)) {
        return nullptr;
    }
    Bucket* buckets = static_cast<Bucket*>(malloc(sizeof(Bucket) * (nbucket + 1)));
    if (buckets == nullptr) {
        return nullptr;
    }
    if (is_emptied) {
        for (size_t i = 0; i < nbucket; ++i) {
            make_empty(&buckets[i]);
        }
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
    if (kComparesEmptyBuckets) {
        Bucket* const next = p->next;
        const bool is_first = p->is_valid() & _eql(p->element().first_ref(), key);
        _T* const found = is_first ? &p->element().second_ref() : nullptr;
        if (__builtin_expect(!is_first & (uintptr_t(next) + 1 > 1), 0)) {
            for (p = next; p != nullptr; p = p->next) {
                if (_eql(p->element().first_ref(), key)) {
                    return &p->element().second_ref();
                }
            }
        }
        return found;
    }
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
    if (_buckets != nullptr && rounded == _nbucket * 2) {
        return split_buckets();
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

// Doubling sends the elements of old bucket i to new buckets i and i + _nbucket only, and nothing
// else reaches those two, so one pass in bucket order appends every element to the tail of its new
// chain exactly as re-inserting in iteration order would, without walking chains or comparing keys.
// Chain nodes are relinked rather than copied, so no node is ever taken; a node whose element
// becomes the first of its new bucket moves the element into the array and goes back to the pool.
template <typename _K, typename _T, typename _H, typename _E, bool _S>
bool FlatMap<_K, _T, _H, _E, _S>::split_buckets() {
    const size_t old_count = _nbucket;
    const size_t new_count = old_count * 2;
    // Every new bucket is written by the pass below, so the array is not emptied first.
    Bucket* const buckets = new_buckets(new_count, false);
    uint64_t* thumbnail = nullptr;
    if (buckets != nullptr && _S) {
        thumbnail = static_cast<uint64_t*>(calloc((new_count + 63) / 64, sizeof(uint64_t)));
        if (thumbnail == nullptr) {
            free(buckets);
        }
    }
    if (buckets == nullptr || (_S && thumbnail == nullptr)) {
        LOG(ERROR) << "Fail to init new_map, nbucket=" << new_count;
        return false;
    }
    // Chain nodes lie anywhere in the pool: fetch the second element of a bucket a few buckets
    // ahead so that its line is there when the walk reaches it.
    constexpr size_t kPrefetchDistance = 8;
    for (size_t i = 0; i < old_count; ++i) {
        if (i + kPrefetchDistance < old_count) {
            const Bucket* ahead = _buckets[i + kPrefetchDistance].next;
            __builtin_prefetch(uintptr_t(ahead) + 1 > 1 ? ahead : _buckets);
        }
        Bucket& old_first = _buckets[i];
        Bucket* tails[2] = {nullptr, nullptr};
        Bucket* node = old_first.is_valid() ? &old_first : nullptr;
        while (node != nullptr) {
            Bucket* const following = node->next;
            const size_t index = _hashfn(node->element().first_ref()) & (new_count - 1);
            Bucket*& tail = tails[index != i];
            if (tail == nullptr) {
                new (&buckets[index]) Bucket(std::move(node->element()));
                node->element().~Element();
                if (node != &old_first) {
                    _pool.back(node);
                }
                tail = &buckets[index];
                if (_S) {
                    thumbnail[index / 64] |= uint64_t(1) << (index % 64);
                }
            } else {
                // Never the array slot: its element comes first and finds both new buckets empty.
                node->next = nullptr;
                tail->next = node;
                tail = node;
            }
            node = following;
        }
        if (tails[0] == nullptr) {
            make_empty(&buckets[i]);
        }
        if (tails[1] == nullptr) {
            make_empty(&buckets[i + old_count]);
        }
    }
    free(_buckets);
    free(_thumbnail);
    _buckets = buckets;
    _thumbnail = thumbnail;
    _nbucket = new_count;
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
void FlatMap<_K, _T, _H, _E, _S>::save_iterator(const const_iterator& it,
                                                 PositionHint* hint) const {
    hint->nbucket = _nbucket;
    hint->offset = it._entry - _buckets;
    hint->at_entry = it._node == it._entry;
    hint->key = it._node->element().first_ref();
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::iterator FlatMap<_K, _T, _H, _E, _S>::restore_iterator(
    const PositionHint& hint) {
    if (hint.nbucket != _nbucket || hint.offset >= _nbucket) {
        return begin();
    }
    Bucket* const entry = _buckets + hint.offset;
    if (!hint.at_entry && entry->is_valid()) {
        for (Bucket* p = entry; p != nullptr; p = p->next) {
            if (_eql(p->element().first_ref(), hint.key)) {
                return iterator(entry, p);
            }
        }
    }
    return iterator(entry);
}

template <typename _K, typename _T, typename _H, typename _E, bool _S>
typename FlatMap<_K, _T, _H, _E, _S>::const_iterator
FlatMap<_K, _T, _H, _E, _S>::restore_iterator(const PositionHint& hint) const {
    return const_cast<FlatMap*>(this)->restore_iterator(hint);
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
