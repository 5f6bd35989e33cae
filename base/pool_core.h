// The machinery shared by base::ObjectPool and base::ResourcePool (base/object_pool.h,
// base/resource_pool.h): one process-wide pool per object type, carving objects out of blocks
// that are never freed, with a per-thread cache of returned objects.
//
// Include base/object_pool.h or base/resource_pool.h instead of this header.
//
// Objects are constructed once, when their slot is first carved, and never destroyed: an object
// handed out again is in the state its last user left it in. Memory is never given back, so a
// pointer or an id stays addressable for the life of the process.
//
// A block holds BLOCK_NITEM objects; blocks sit in groups of 65536 and there are at most 65536
// groups. The global index of a block is group * 65536 + slot, and the id of an object is
// block index * BLOCK_NITEM + its position in the block.
//
// Threads: any thread may get, return and address at any time. A get or return served by the
// thread's own free chunk takes no lock and allocates nothing; otherwise whole chunks of up to
// FREE_CHUNK_NITEM entries move between the thread and a global list under one short lock.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "base/thread_local.h"

namespace base {

// The 64-bit name of an object of a base::ResourcePool<T>.
template <typename T>
struct ResourceId {
    uint64_t value;

    operator uint64_t() const { return value; }
};

namespace pool_internal {

const size_t kMaxBlockGroupCount = 65536;  // most block groups per type
const size_t kGroupBlockCountBits = 16;    // bits of a block's index within its group
const size_t kGroupBlockCount = size_t(1) << kGroupBlockCountBits;  // blocks per group
const size_t kInitialFreeListSize = 1024;  // entries reserved in the global list of free chunks
const size_t kBlockMaxBytes = 65536;       // most bytes of objects in one block

// Entries of a free chunk: object pointers for the object pool, ids for the resource pool.
template <typename Entry, size_t N>
struct FreeChunk {
    size_t nfree;
    Entry entries[N];
};

// A chunk in the global list: the same header followed by exactly nfree entries.
template <typename Entry>
struct DynamicFreeChunk {
    size_t nfree;
    Entry entries[0];
};

struct PoolInfo {
    size_t local_pool_num;
    size_t block_group_num;
    size_t block_num;
    size_t item_num;
    size_t block_item_num;
    size_t free_chunk_item_num;
    size_t total_size;
};

// Config supplies: Entry (T* or ResourceId<T>), BLOCK_NITEM, FREE_CHUNK_NITEM, validate(const T*),
// make_entry(object, id) and object_of(entry).
template <typename T, typename Config>
class alignas(64) PoolCore {
public:
    typedef typename Config::Entry Entry;
    static constexpr size_t BLOCK_NITEM = Config::BLOCK_NITEM;
    static constexpr size_t FREE_CHUNK_NITEM = Config::FREE_CHUNK_NITEM;
    static_assert(BLOCK_NITEM >= 1, "a block holds at least one object");
    static_assert(FREE_CHUNK_NITEM >= 1, "a free chunk holds at least one entry");

    struct alignas(64) Block {
        typename std::aligned_storage<sizeof(T), alignof(T)>::type items[BLOCK_NITEM];
        // Slots constructed so far; written only by the thread carving the block, read by any
        // thread that addresses an id.
        std::atomic<size_t> nitem;

        Block() : nitem(0) {}
        T* item(size_t index) { return reinterpret_cast<T*>(&items[index]); }
    };

    // Allocated zero-filled: a null pointer is all zero bytes and so is a count of 0.
    struct BlockGroup {
        std::atomic<size_t> nblock;  // slots claimed, may pass kGroupBlockCount briefly
        std::atomic<Block*> blocks[kGroupBlockCount];
    };

    typedef FreeChunk<Entry, FREE_CHUNK_NITEM> LocalFreeChunk;
    typedef DynamicFreeChunk<Entry> GlobalFreeChunk;

    // The cache of one thread for this type, deleted when the thread exits.
    class alignas(64) LocalPool {
    public:
        explicit LocalPool(PoolCore* pool) : _pool(pool), _cur_block(nullptr), _cur_block_index(0) {
            _cur_free.nfree = 0;
        }

        // Registered with base::thread_atexit.
        static void delete_local_pool(void* arg) {
            LocalPool* lp = static_cast<LocalPool*>(arg);
            if (lp->_cur_free.nfree > 0) {
                lp->_pool->push_free_chunk(lp->_cur_free);
            }
            _local_pool = nullptr;
            _nlocal.fetch_sub(1, std::memory_order_relaxed);
            delete lp;
        }

        template <typename... Args>
        T* get(Entry* entry, const Args&... args) {
            if (_cur_free.nfree > 0) {
                *entry = _cur_free.entries[--_cur_free.nfree];
                return object_of(*entry);
            }
            if (_pool->pop_free_chunk(&_cur_free)) {
                *entry = _cur_free.entries[--_cur_free.nfree];
                return object_of(*entry);
            }
            if (_cur_block == nullptr || _cur_block->nitem.load(std::memory_order_relaxed) >= BLOCK_NITEM) {
                _cur_block = add_block(&_cur_block_index);
                if (_cur_block == nullptr) {
                    return nullptr;
                }
            }
            const size_t slot = _cur_block->nitem.load(std::memory_order_relaxed);
            T* obj = new (_cur_block->item(slot)) T(args...);
            if (!Config::validate(obj)) {
                // The slot stays free for the next carve.
                obj->~T();
                return nullptr;
            }
            // Release: a thread that addresses this id sees the constructed object.
            _cur_block->nitem.store(slot + 1, std::memory_order_release);
            *entry = make_entry(obj, _cur_block_index * BLOCK_NITEM + slot);
            return obj;
        }

        int put(Entry entry) {
            if (_cur_free.nfree < FREE_CHUNK_NITEM) {
                _cur_free.entries[_cur_free.nfree++] = entry;
                return 0;
            }
            if (_pool->push_free_chunk(_cur_free)) {
                _cur_free.nfree = 1;
                _cur_free.entries[0] = entry;
                return 0;
            }
            return -1;
        }

    private:
        PoolCore* _pool;
        Block* _cur_block;         // block being carved, or null
        size_t _cur_block_index;   // global index of _cur_block
        LocalFreeChunk _cur_free;  // entries returned on this thread
    };

    // The pool of this type, created on first use and never destroyed; null only when it cannot
    // be allocated.
    static PoolCore* singleton() {
        PoolCore* p = _singleton.load(std::memory_order_acquire);
        if (p != nullptr) {
            return p;
        }
        pthread_mutex_lock(&_singleton_mutex);
        p = _singleton.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new (std::nothrow) PoolCore;
            if (p != nullptr) {
                _singleton.store(p, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&_singleton_mutex);
        return p;
    }

    // This thread's cache, created on first use; null when it cannot be allocated or
    // registered for clean-up at thread exit.
    LocalPool* get_or_new_local_pool() {
        LocalPool* lp = _local_pool;
        if (lp != nullptr) {
            return lp;
        }
        lp = new (std::nothrow) LocalPool(this);
        if (lp == nullptr) {
            return nullptr;
        }
        pthread_mutex_lock(&_change_thread_mutex);
        if (thread_atexit(LocalPool::delete_local_pool, lp) != 0) {
            pthread_mutex_unlock(&_change_thread_mutex);
            delete lp;
            return nullptr;
        }
        _local_pool = lp;
        _nlocal.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&_change_thread_mutex);
        return lp;
    }

    template <typename... Args>
    static T* get(Entry* entry, const Args&... args) {
        PoolCore* pool = singleton();
        if (pool == nullptr) {
            return nullptr;
        }
        LocalPool* lp = pool->get_or_new_local_pool();
        if (lp == nullptr) {
            return nullptr;
        }
        return lp->get(entry, args...);
    }

    static int put(Entry entry) {
        PoolCore* pool = singleton();
        if (pool == nullptr) {
            return -1;
        }
        LocalPool* lp = pool->get_or_new_local_pool();
        if (lp == nullptr) {
            return -1;
        }
        return lp->put(entry);
    }

    // The object with that id, or null when the id names no constructed slot. Takes no lock.
    static T* address(uint64_t id) {
        const size_t block_index = id / BLOCK_NITEM;
        const size_t group_index = block_index >> kGroupBlockCountBits;
        if (group_index >= kMaxBlockGroupCount) {
            return nullptr;
        }
        BlockGroup* group = _block_groups[group_index].load(std::memory_order_acquire);
        if (group == nullptr) {
            return nullptr;
        }
        Block* block = group->blocks[block_index & (kGroupBlockCount - 1)].load(std::memory_order_acquire);
        if (block == nullptr) {
            return nullptr;
        }
        const size_t offset = id - block_index * BLOCK_NITEM;
        if (offset >= block->nitem.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return block->item(offset);
    }

    // The address computation alone, for ids taken from this pool's own free chunks.
    static T* unsafe_address(uint64_t id) {
        const size_t block_index = id / BLOCK_NITEM;
        BlockGroup* group =
            _block_groups[block_index >> kGroupBlockCountBits].load(std::memory_order_acquire);
        Block* block =
            group->blocks[block_index & (kGroupBlockCount - 1)].load(std::memory_order_acquire);
        return block->item(id - block_index * BLOCK_NITEM);
    }

    static PoolInfo describe() {
        PoolInfo info;
        info.local_pool_num = _nlocal.load(std::memory_order_relaxed);
        info.block_group_num = _ngroup.load(std::memory_order_acquire);
        info.block_num = 0;
        info.item_num = 0;
        info.block_item_num = BLOCK_NITEM;
        info.free_chunk_item_num = FREE_CHUNK_NITEM;
        for (size_t i = 0; i < info.block_group_num; ++i) {
            BlockGroup* group = _block_groups[i].load(std::memory_order_acquire);
            if (group == nullptr) {
                break;
            }
            size_t nblock = group->nblock.load(std::memory_order_relaxed);
            if (nblock > kGroupBlockCount) {
                nblock = kGroupBlockCount;
            }
            info.block_num += nblock;
            for (size_t j = 0; j < nblock; ++j) {
                Block* block = group->blocks[j].load(std::memory_order_acquire);
                if (block != nullptr) {
                    info.item_num += block->nitem.load(std::memory_order_relaxed);
                }
            }
        }
        info.total_size = info.block_num * info.block_item_num * sizeof(T);
        return info;
    }

    // Moves the entries of the newest global chunk into *chunk (which must be empty); false when
    // the global list is empty.
    bool pop_free_chunk(LocalFreeChunk* chunk) {
        // A look without the lock: most gets on an empty list pass here without contention.
        if (_nfree_chunks.load(std::memory_order_relaxed) == 0) {
            return false;
        }
        pthread_mutex_lock(&_free_chunks_mutex);
        if (_free_chunks.empty()) {
            pthread_mutex_unlock(&_free_chunks_mutex);
            return false;
        }
        GlobalFreeChunk* global = _free_chunks.back();
        _free_chunks.pop_back();
        _nfree_chunks.store(_free_chunks.size(), std::memory_order_relaxed);
        pthread_mutex_unlock(&_free_chunks_mutex);
        chunk->nfree = global->nfree;
        memcpy(chunk->entries, global->entries, sizeof(Entry) * global->nfree);
        free(global);
        return true;
    }

    // Copies the entries of chunk into a new global chunk; false (entries not recorded) when
    // memory runs out.
    bool push_free_chunk(const LocalFreeChunk& chunk) {
        GlobalFreeChunk* global = static_cast<GlobalFreeChunk*>(
            malloc(offsetof(GlobalFreeChunk, entries) + sizeof(Entry) * chunk.nfree));
        if (global == nullptr) {
            return false;
        }
        global->nfree = chunk.nfree;
        memcpy(global->entries, chunk.entries, sizeof(Entry) * chunk.nfree);
        pthread_mutex_lock(&_free_chunks_mutex);
        bool recorded = true;
        try {
            _free_chunks.push_back(global);
        } catch (const std::bad_alloc&) {
            recorded = false;
        }
        _nfree_chunks.store(_free_chunks.size(), std::memory_order_relaxed);
        pthread_mutex_unlock(&_free_chunks_mutex);
        if (!recorded) {
            free(global);
        }
        return recorded;
    }

    // A new block with nothing carved, stored in the newest group (creating groups as needed);
    // *index receives its global index. Null when memory or the group table runs out.
    static Block* add_block(size_t* index) {
        Block* block = new (std::nothrow) Block;
        if (block == nullptr) {
            return nullptr;
        }
        size_t ngroup;
        do {
            ngroup = _ngroup.load(std::memory_order_acquire);
            if (ngroup >= 1) {
                BlockGroup* group = _block_groups[ngroup - 1].load(std::memory_order_acquire);
                const size_t slot = group->nblock.fetch_add(1, std::memory_order_relaxed);
                if (slot < kGroupBlockCount) {
                    group->blocks[slot].store(block, std::memory_order_release);
                    *index = (ngroup - 1) * kGroupBlockCount + slot;
                    return block;
                }
                group->nblock.fetch_sub(1, std::memory_order_relaxed);
            }
        } while (add_block_group(ngroup));
        delete block;
        return nullptr;
    }

    // Adds a group unless another thread did since old_ngroup was read. False when the table is
    // full or the group cannot be allocated.
    static bool add_block_group(size_t old_ngroup) {
        BlockGroup* group = nullptr;
        pthread_mutex_lock(&_block_group_mutex);
        const size_t ngroup = _ngroup.load(std::memory_order_acquire);
        if (ngroup != old_ngroup) {
            pthread_mutex_unlock(&_block_group_mutex);
            return true;
        }
        if (ngroup < kMaxBlockGroupCount) {
            group = static_cast<BlockGroup*>(calloc(1, sizeof(BlockGroup)));
            if (group != nullptr) {
                _block_groups[ngroup].store(group, std::memory_order_release);
                _ngroup.store(ngroup + 1, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&_block_group_mutex);
        return group != nullptr;
    }

private:
    PoolCore() : _nfree_chunks(0) {
        _free_chunks.reserve(kInitialFreeListSize);
        pthread_mutex_init(&_free_chunks_mutex, nullptr);
    }
    ~PoolCore() = delete;

    static T* object_of(Entry entry) { return Config::object_of(entry); }
    static Entry make_entry(T* obj, uint64_t id) { return Config::make_entry(obj, id); }

    std::vector<GlobalFreeChunk*> _free_chunks;
    // Mirrors _free_chunks.size() for the look without the lock.
    std::atomic<size_t> _nfree_chunks;
    pthread_mutex_t _free_chunks_mutex;

    static std::atomic<PoolCore*> _singleton;
    static pthread_mutex_t _singleton_mutex;
    static thread_local LocalPool* _local_pool;
    static std::atomic<size_t> _nlocal;
    static std::atomic<size_t> _ngroup;
    static pthread_mutex_t _block_group_mutex;
    static pthread_mutex_t _change_thread_mutex;
    static std::atomic<BlockGroup*> _block_groups[kMaxBlockGroupCount];
};

template <typename T, typename C>
std::atomic<PoolCore<T, C>*> PoolCore<T, C>::_singleton(nullptr);
template <typename T, typename C>
pthread_mutex_t PoolCore<T, C>::_singleton_mutex = PTHREAD_MUTEX_INITIALIZER;
template <typename T, typename C>
thread_local typename PoolCore<T, C>::LocalPool* PoolCore<T, C>::_local_pool = nullptr;
template <typename T, typename C>
std::atomic<size_t> PoolCore<T, C>::_nlocal(0);
template <typename T, typename C>
std::atomic<size_t> PoolCore<T, C>::_ngroup(0);
template <typename T, typename C>
pthread_mutex_t PoolCore<T, C>::_block_group_mutex = PTHREAD_MUTEX_INITIALIZER;
template <typename T, typename C>
pthread_mutex_t PoolCore<T, C>::_change_thread_mutex = PTHREAD_MUTEX_INITIALIZER;
template <typename T, typename C>
std::atomic<typename PoolCore<T, C>::BlockGroup*> PoolCore<T, C>::_block_groups[kMaxBlockGroupCount];

// Objects per block: as many as fit in 64 KiB, at most max_item.
constexpr size_t block_item_count(size_t object_size, size_t max_item) {
    return kBlockMaxBytes / object_size < max_item
               ? (kBlockMaxBytes / object_size == 0 ? 1 : kBlockMaxBytes / object_size)
               : max_item;
}

}  // namespace pool_internal
}  // namespace base
