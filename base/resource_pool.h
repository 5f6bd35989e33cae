// base::ResourcePool: a process-wide pool per type that hands out objects together with a
// 64-bit id by which any thread can find the object again, for the rest of the process's life.
//
//   base::ResourceId<Socket> id;
//   Socket* s = base::get_resource(&id);          // null when memory runs out
//   ...
//   Socket* same = base::address_resource(id);    // from any thread, no lock
//   base::return_resource(id);
//
// Objects are constructed once and never destroyed or freed: after a return, the id still
// addresses the object, which the next get may hand out again with the state its last user left.
// Callers that must detect reuse keep a version inside the object. Every function may be called
// from any thread; gets, returns and addressing normally take no lock (see base/pool_core.h).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>

#include "base/pool_core.h"

namespace base {

const size_t RP_MAX_BLOCK_NGROUP = pool_internal::kMaxBlockGroupCount;
const size_t RP_GROUP_NBLOCK_NBIT = pool_internal::kGroupBlockCountBits;
const size_t RP_GROUP_NBLOCK = pool_internal::kGroupBlockCount;
const size_t RP_INITIAL_FREE_LIST_SIZE = pool_internal::kInitialFreeListSize;

// Specialize to lower the number of objects per block of T (at most 256 and 64 KiB of objects).
template <typename T>
struct ResourcePoolBlockMaxItem {
    static constexpr size_t value = 256;
};

// Specialize to give T's free chunks another capacity; 0 means as many as a block holds.
template <typename T>
struct ResourcePoolFreeChunkMaxItem {
    static constexpr size_t value = 0;
};

// Specialize to refuse newly constructed objects: a refused object is destroyed at once, keeps
// no slot, and the get returns null.
template <typename T>
struct ResourcePoolValidator {
    static bool validate(const T*) { return true; }
};

struct ResourcePoolInfo : pool_internal::PoolInfo {
    ResourcePoolInfo() = default;
    ResourcePoolInfo(const pool_internal::PoolInfo& info) : pool_internal::PoolInfo(info) {}
};

// "local_pool_num: 1\nblock_group_num: 1\n...\ntotal_size: 65472", no final newline.
std::ostream& operator<<(std::ostream& os, const ResourcePoolInfo& info);

template <typename T>
class ResourcePool;

namespace pool_internal {

template <typename T>
struct ResourcePoolConfig {
    typedef ResourceId<T> Entry;
    static constexpr size_t BLOCK_NITEM = block_item_count(sizeof(T), ResourcePoolBlockMaxItem<T>::value);
    static constexpr size_t FREE_CHUNK_NITEM = ResourcePoolFreeChunkMaxItem<T>::value != 0
                                               ? ResourcePoolFreeChunkMaxItem<T>::value
                                               : BLOCK_NITEM;
    static bool validate(const T* obj) { return ResourcePoolValidator<T>::validate(obj); }
    static ResourceId<T> make_entry(T*, uint64_t id) { return ResourceId<T>{id}; }
    static T* object_of(ResourceId<T> id) {
        return PoolCore<T, ResourcePoolConfig<T>>::unsafe_address(id.value);
    }
};

}  // namespace pool_internal

template <typename T, size_t N>
using ResourcePoolFreeChunk = pool_internal::FreeChunk<ResourceId<T>, N>;

template <typename T>
class ResourcePool {
public:
    typedef pool_internal::PoolCore<T, pool_internal::ResourcePoolConfig<T>> Core;
    static constexpr size_t BLOCK_NITEM = Core::BLOCK_NITEM;
    static constexpr size_t FREE_CHUNK_NITEM = Core::FREE_CHUNK_NITEM;

    static size_t free_chunk_nitem() { return FREE_CHUNK_NITEM; }

    // The pool of T, created on first use; null only when it cannot be allocated.
    static Core* singleton() { return Core::singleton(); }

    // An object (constructed with args when its slot is first carved) and its id in *id, or null
    // (*id untouched) when memory, the block table or the validator says no.
    template <typename... Args>
    static T* get_resource(ResourceId<T>* id, const Args&... args) {
        ResourceId<T> entry;
        T* obj = Core::get(&entry, args...);
        if (obj != nullptr) {
            *id = entry;
        }
        return obj;
    }

    // The object named by id, or null when no such slot has been constructed.
    static T* address_resource(ResourceId<T> id) { return Core::address(id.value); }

    // No check at all: only for ids this pool handed out.
    static T* unsafe_address_resource(ResourceId<T> id) { return Core::unsafe_address(id.value); }

    // 0 once recorded; -1 when memory runs out, in which case the object is never handed out
    // again.
    static int return_resource(ResourceId<T> id) { return Core::put(id); }

    static ResourcePoolInfo describe_resources() { return Core::describe(); }
};

template <typename T>
inline T* get_resource(ResourceId<T>* id) {
    return ResourcePool<T>::get_resource(id);
}

// The same, constructing a newly carved object as T(arg).
template <typename T, typename A1>
inline T* get_resource(ResourceId<T>* id, const A1& arg) {
    return ResourcePool<T>::get_resource(id, arg);
}

template <typename T>
inline T* address_resource(ResourceId<T> id) {
    return ResourcePool<T>::address_resource(id);
}

// Gives the object named by id back: 0 once recorded, -1 otherwise. id must come from
// get_resource<T> and be returned once per get.
template <typename T>
inline int return_resource(ResourceId<T> id) {
    return ResourcePool<T>::return_resource(id);
}

template <typename T>
inline ResourcePoolInfo describe_resources() {
    return ResourcePool<T>::describe_resources();
}

// The names under which the endpoint code reaches its record pool. Pools are per type, and only the
// endpoint code uses its record type, so these are the same pools under other names.
namespace details {
template <typename T>
using ResourceId = base::ResourceId<T>;
template <typename T>
using ResourcePool = base::ResourcePool<T>;
}  // namespace details

}  // namespace base
