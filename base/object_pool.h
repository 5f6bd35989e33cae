// base::ObjectPool: a process-wide pool per type that hands out objects by pointer, for hot
// paths that would otherwise call new and delete.
//
//   Task* task = base::get_object<Task>();      // null when memory runs out
//   ...
//   base::return_object(task);                  // not destroyed: the next get hands it out as is
//
// Objects are constructed once, when first carved, and never destroyed or freed; an object handed
// out again keeps the state its last user left in it, so the type's own code resets what it needs.
// A returned object may be handed out on any thread. Every function may be called from any thread;
// gets and returns normally take no lock (see base/pool_core.h for the design).

#pragma once

#include <stddef.h>

#include "base/pool_core.h"

namespace base {

const size_t OP_MAX_BLOCK_NGROUP = pool_internal::kMaxBlockGroupCount;
const size_t OP_GROUP_NBLOCK_NBIT = pool_internal::kGroupBlockCountBits;
const size_t OP_GROUP_NBLOCK = pool_internal::kGroupBlockCount;
const size_t OP_INITIAL_FREE_LIST_SIZE = pool_internal::kInitialFreeListSize;

// Specialize to lower the number of objects per block of T (at most 256 and 64 KiB of objects).
template <typename T>
struct ObjectPoolBlockMaxItem {
    static constexpr size_t value = 256;
};

// Specialize to give T's free chunks another capacity; 0 means as many as a block holds.
template <typename T>
struct ObjectPoolFreeChunkMaxItem {
    static constexpr size_t value = 0;
};

// Specialize to refuse newly constructed objects: a refused object is destroyed at once, keeps
// no slot, and the get returns null.
template <typename T>
struct ObjectPoolValidator {
    static bool validate(const T*) { return true; }
};

typedef pool_internal::PoolInfo ObjectPoolInfo;

namespace pool_internal {

template <typename T>
struct ObjectPoolConfig {
    typedef T* Entry;
    static constexpr size_t BLOCK_NITEM = block_item_count(sizeof(T), ObjectPoolBlockMaxItem<T>::value);
    static constexpr size_t FREE_CHUNK_NITEM =
        ObjectPoolFreeChunkMaxItem<T>::value != 0 ? ObjectPoolFreeChunkMaxItem<T>::value : BLOCK_NITEM;
    static bool validate(const T* obj) { return ObjectPoolValidator<T>::validate(obj); }
    static T* make_entry(T* obj, uint64_t) { return obj; }
    static T* object_of(T* obj) { return obj; }
};

}  // namespace pool_internal

template <typename T, size_t N>
using ObjectPoolFreeChunk = pool_internal::FreeChunk<T*, N>;

template <typename T>
class ObjectPool {
public:
    typedef pool_internal::PoolCore<T, pool_internal::ObjectPoolConfig<T>> Core;
    static constexpr size_t BLOCK_NITEM = Core::BLOCK_NITEM;
    static constexpr size_t FREE_CHUNK_NITEM = Core::FREE_CHUNK_NITEM;

    static size_t free_chunk_nitem() { return FREE_CHUNK_NITEM; }

    // The pool of T, created on first use; null only when it cannot be allocated.
    static Core* singleton() { return Core::singleton(); }

    // An object (constructed with args when its slot is first carved), or null when memory, the
    // block table or the validator says no.
    template <typename... Args>
    static T* get_object(const Args&... args) {
        T* entry;
        return Core::get(&entry, args...);
    }

    // 0 once recorded; -1 when memory runs out, in which case the object is never handed out
    // again.
    static int return_object(T* obj) { return Core::put(obj); }

    static ObjectPoolInfo describe_objects() { return Core::describe(); }
};

// An object of T, or null; see ObjectPool::get_object.
template <typename T>
inline T* get_object() {
    return ObjectPool<T>::get_object();
}

// The same, constructing a newly carved object as T(arg).
template <typename T, typename A1>
inline T* get_object(const A1& arg) {
    return ObjectPool<T>::get_object(arg);
}

// Gives obj back to its pool: 0 once recorded, -1 otherwise. obj must come from get_object<T>.
template <typename T>
inline int return_object(T* obj) {
    return ObjectPool<T>::return_object(obj);
}

template <typename T>
inline ObjectPoolInfo describe_objects() {
    return ObjectPool<T>::describe_objects();
}

}  // namespace base
