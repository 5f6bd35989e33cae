#include "zthread/stack.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/thread_local.h"
#include "zthread/log_every_second.h"
#include "zvar/passive_status.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZTHREAD_HAS_VALGRIND 1
#endif

DEFINE_int32(stack_size_small, 32768, "size of small stacks");
DEFINE_int32(stack_size_normal, 1048576, "size of normal stacks");
DEFINE_int32(stack_size_large, 8388608, "size of large stacks");
DEFINE_int32(guard_page_size, 4096,
             "size of guard page, allocate stacks by malloc if it's 0(not recommended)");
DEFINE_int32(tc_stack_small, 32, "maximum small stacks cached by each thread");
DEFINE_int32(tc_stack_normal, 8, "maximum normal stacks cached by each thread");

namespace zthread {

namespace {

std::atomic<int64_t> s_stack_count(0);

int page_size() {
    static const int size = getpagesize();
    return size;
}

bool running_on_valgrind() {
#ifdef ZTHREAD_HAS_VALGRIND
    return RUNNING_ON_VALGRIND;
#else
    return false;
#endif
}

int round_up(int value, int unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

int allocate_stack_storage(StackStorage* storage, int stacksize_in, int guardsize_in) {
    const int pagesize = page_size();
    const int stacksize = round_up(std::max(stacksize_in, 2 * pagesize), pagesize);
    if (guardsize_in <= 0) {
        void* mem = malloc(stacksize);
        if (mem == nullptr) {
            ZTHREAD_PLOG_EVERY_SECOND(ERROR) << "Fail to malloc (size=" << stacksize << ")";
            return -1;
        }
        s_stack_count.fetch_add(1, std::memory_order_relaxed);
        storage->bottom = static_cast<char*>(mem) + stacksize;
        storage->stacksize = stacksize;
        storage->guardsize = 0;
    } else {
        const int guardsize = round_up(std::max(guardsize_in, pagesize), pagesize);
        const int memsize = stacksize + guardsize;
        void* const mem = mmap(nullptr, memsize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            ZTHREAD_PLOG_EVERY_SECOND(ERROR)
                << "Fail to mmap size=" << memsize
                << " stack_count=" << s_stack_count.load(std::memory_order_relaxed)
                << ", possibly limited by /proc/sys/vm/max_map_count";
            return -1;
        }
        void* aligned = reinterpret_cast<void*>(
            (reinterpret_cast<uintptr_t>(mem) + pagesize - 1) & ~(uintptr_t(pagesize) - 1));
        const int offset = static_cast<int>(static_cast<char*>(aligned) - static_cast<char*>(mem));
        if (offset != 0) {
            static std::atomic<bool> logged(false);
            if (!logged.exchange(true)) {
                LOG(ERROR) << "addr=" << mem << " returned by mmap is not aligned by pagesize="
                           << pagesize;
            }
        }
        if (guardsize <= offset || mprotect(aligned, guardsize - offset, PROT_NONE) != 0) {
            const int saved_errno = errno;
            munmap(mem, memsize);
            errno = saved_errno;
            ZTHREAD_PLOG_EVERY_SECOND(ERROR) << "Fail to mprotect " << aligned
                                             << " length=" << guardsize - offset;
            return -1;
        }
        s_stack_count.fetch_add(1, std::memory_order_relaxed);
        storage->bottom = static_cast<char*>(mem) + memsize;
        storage->stacksize = stacksize;
        storage->guardsize = guardsize;
    }
#ifdef ZTHREAD_HAS_VALGRIND
    if (running_on_valgrind()) {
        storage->valgrind_stack_id = VALGRIND_STACK_REGISTER(
            static_cast<char*>(storage->bottom) - storage->stacksize, storage->bottom);
    } else {
        storage->valgrind_stack_id = 0;
    }
#else
    storage->valgrind_stack_id = 0;
#endif
    return 0;
}

void deallocate_stack_storage(StackStorage* storage) {
#ifdef ZTHREAD_HAS_VALGRIND
    if (running_on_valgrind()) {
        VALGRIND_STACK_DEREGISTER(storage->valgrind_stack_id);
    }
#endif
    const int memsize = storage->stacksize + storage->guardsize;
    if (reinterpret_cast<uintptr_t>(storage->bottom) <= static_cast<uintptr_t>(memsize)) {
        return;
    }
    s_stack_count.fetch_sub(1, std::memory_order_relaxed);
    void* const mem = static_cast<char*>(storage->bottom) - memsize;
    if (storage->guardsize <= 0) {
        free(mem);
    } else {
        munmap(mem, memsize);
    }
}

int64_t get_stack_count() { return s_stack_count.load(std::memory_order_relaxed); }

namespace {
long stack_count_of(void*) { return get_stack_count(); }
// Never destroyed: stacks outlive every static destructor.
zvar::PassiveStatus<long>* const s_stack_count_var =
    new zvar::PassiveStatus<long>("zthread_stack_count", stack_count_of, nullptr);
}  // namespace

namespace {

// The pooled stack types are 2, 3 and 4.
const int kPoolCount = 3;
const size_t kMaxCachedPerThread = 64;

int32_t* const kSizeFlags[kPoolCount] = {&FLAGS_stack_size_small, &FLAGS_stack_size_normal,
                                         &FLAGS_stack_size_large};

size_t cache_limit(int pool_index) {
    int32_t flag;
    switch (pool_index) {
    case 0:
        flag = FLAGS_tc_stack_small;
        break;
    case 1:
        flag = FLAGS_tc_stack_normal;
        break;
    default:
        return 1;
    }
    return std::min<size_t>(std::max(flag, 0), kMaxCachedPerThread);
}

// The free list of one stack size: chunks that threads' caches moved out, newest last.
struct StackFreeList {
    base::Mutex mutex;
    std::vector<std::vector<ContextualStack*>> chunks;
    std::atomic<size_t> nchunk{0};
};

StackFreeList* free_list(int pool_index) {
    static StackFreeList* const lists = new StackFreeList[kPoolCount];
    return &lists[pool_index];
}

struct ThreadStackCache {
    ContextualStack* stacks[kPoolCount][kMaxCachedPerThread];
    size_t count[kPoolCount];
};

thread_local ThreadStackCache* tls_stack_cache = nullptr;

// Moves the first count stacks of a cache into the free list as one chunk; false when memory
// runs out (the stacks are then dropped from the pool, their memory stays mapped).
bool push_chunk(int pool_index, ContextualStack* const* stacks, size_t count) {
    if (count == 0) {
        return true;
    }
    StackFreeList* list = free_list(pool_index);
    try {
        std::vector<ContextualStack*> chunk(stacks, stacks + count);
        std::lock_guard<base::Mutex> guard(list->mutex);
        list->chunks.push_back(std::move(chunk));
        list->nchunk.store(list->chunks.size(), std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void flush_thread_cache(void* arg) {
    ThreadStackCache* cache = static_cast<ThreadStackCache*>(arg);
    for (int i = 0; i < kPoolCount; ++i) {
        push_chunk(i, cache->stacks[i], cache->count[i]);
    }
    tls_stack_cache = nullptr;
    delete cache;
}

ThreadStackCache* thread_cache() {
    ThreadStackCache* cache = tls_stack_cache;
    if (cache != nullptr) {
        return cache;
    }
    cache = new (std::nothrow) ThreadStackCache();
    if (cache == nullptr) {
        return nullptr;
    }
    if (base::thread_atexit(flush_thread_cache, cache) != 0) {
        delete cache;
        return nullptr;
    }
    tls_stack_cache = cache;
    return cache;
}

ContextualStack* new_pooled_stack(int pool_index, void (*entry)(intptr_t)) {
    ContextualStack* stack = new (std::nothrow) ContextualStack();
    if (stack == nullptr) {
        return nullptr;
    }
    if (allocate_stack_storage(&stack->storage, *kSizeFlags[pool_index], FLAGS_guard_page_size) !=
        0) {
        delete stack;
        return nullptr;
    }
    stack->context = zthread_make_fcontext(stack->storage.bottom, stack->storage.stacksize, entry);
    stack->stacktype = static_cast<StackType>(pool_index + STACK_TYPE_SMALL);
#if defined(__SANITIZE_THREAD__)
    stack->tsan_fiber = __tsan_create_fiber(0);
#endif
    return stack;
}

ContextualStack* get_pooled_stack(int pool_index, void (*entry)(intptr_t)) {
    ThreadStackCache* cache = thread_cache();
    if (cache != nullptr) {
        size_t& count = cache->count[pool_index];
        if (count == 0) {
            StackFreeList* list = free_list(pool_index);
            if (list->nchunk.load(std::memory_order_relaxed) != 0) {
                std::vector<ContextualStack*> chunk;
                {
                    std::lock_guard<base::Mutex> guard(list->mutex);
                    if (!list->chunks.empty()) {
                        chunk.swap(list->chunks.back());
                        list->chunks.pop_back();
                        list->nchunk.store(list->chunks.size(), std::memory_order_relaxed);
                    }
                }
                // A chunk holds at most the limit that was in force when it was made (<= 64).
                for (ContextualStack* s : chunk) {
                    cache->stacks[pool_index][count++] = s;
                }
            }
        }
        if (count != 0) {
            return cache->stacks[pool_index][--count];
        }
    }
    return new_pooled_stack(pool_index, entry);
}

void return_pooled_stack(int pool_index, ContextualStack* stack) {
    ThreadStackCache* cache = thread_cache();
    if (cache == nullptr) {
        push_chunk(pool_index, &stack, 1);
        return;
    }
    size_t& count = cache->count[pool_index];
    if (count < cache_limit(pool_index)) {
        cache->stacks[pool_index][count++] = stack;
        return;
    }
    push_chunk(pool_index, cache->stacks[pool_index], count);
    cache->stacks[pool_index][0] = stack;
    count = 1;
}

#if defined(__SANITIZE_ADDRESS__)
// Bounds of the calling pthread's own stack, which main-stack containers stand for.
struct ThreadStackBounds {
    const void* low = nullptr;
    size_t size = 0;
};
thread_local ThreadStackBounds tls_thread_stack;

__attribute__((noinline)) ThreadStackBounds* thread_stack_bounds() {
    ThreadStackBounds* bounds = &tls_thread_stack;
    asm volatile("" : "+r"(bounds));
    if (bounds->size == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attr, &low, &size);
            bounds->low = low;
            bounds->size = size;
            pthread_attr_destroy(&attr);
        }
    }
    return bounds;
}
#endif

}  // namespace

ContextualStack* get_stack(StackType type, void (*entry)(intptr_t)) {
    switch (type) {
    case STACK_TYPE_MAIN: {
        ContextualStack* stack = new (std::nothrow) ContextualStack();
        if (stack != nullptr) {
            stack->context = nullptr;
            stack->stacktype = STACK_TYPE_MAIN;
            stack->storage.zeroize();
#if defined(__SANITIZE_THREAD__)
            stack->tsan_fiber = __tsan_get_current_fiber();
#endif
        }
        return stack;
    }
    case STACK_TYPE_SMALL:
    case STACK_TYPE_NORMAL:
    case STACK_TYPE_LARGE:
        return get_pooled_stack(type - STACK_TYPE_SMALL, entry);
    default:
        return nullptr;
    }
}

void return_stack(ContextualStack* stack) {
    if (stack == nullptr) {
        return;
    }
    switch (stack->stacktype) {
    case STACK_TYPE_MAIN:
        delete stack;
        return;
    case STACK_TYPE_SMALL:
    case STACK_TYPE_NORMAL:
    case STACK_TYPE_LARGE:
        return_pooled_stack(stack->stacktype - STACK_TYPE_SMALL, stack);
        return;
    default:
        return;
    }
}

void jump_stack(ContextualStack* from, ContextualStack* to) {
#if defined(__SANITIZE_ADDRESS__)
    void* fake_stack = nullptr;
    if (to->stacktype == STACK_TYPE_MAIN) {
        const ThreadStackBounds* bounds = thread_stack_bounds();
        __sanitizer_start_switch_fiber(&fake_stack, bounds->low, bounds->size);
    } else {
        __sanitizer_start_switch_fiber(&fake_stack,
                                       static_cast<char*>(to->storage.bottom) - to->storage.stacksize,
                                       to->storage.stacksize);
    }
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
    zthread_jump_fcontext(&from->context, to->context, 0, 0);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void stack_entered_first_time() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

size_t thread_cached_stack_count(StackType type) {
    if (type < STACK_TYPE_SMALL || type > STACK_TYPE_LARGE || tls_stack_cache == nullptr) {
        return 0;
    }
    return tls_stack_cache->count[type - STACK_TYPE_SMALL];
}

size_t free_list_stack_count(StackType type) {
    if (type < STACK_TYPE_SMALL || type > STACK_TYPE_LARGE) {
        return 0;
    }
    StackFreeList* list = free_list(type - STACK_TYPE_SMALL);
    std::lock_guard<base::Mutex> guard(list->mutex);
    size_t total = 0;
    for (const auto& chunk : list->chunks) {
        total += chunk.size();
    }
    return total;
}

}  // namespace zthread

extern "C" void zthread_context_entry_returned() {
    LOG(FATAL) << "The entry of a zthread context returned, which it never should";
    abort();
}
