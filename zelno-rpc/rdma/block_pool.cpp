#include "zelno-rpc/rdma/block_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "base/thread_local.h"

DEFINE_int32(rdma_memory_pool_initial_size_mb, 1024, "Initial size of memory pool for RDMA (MB)");
DEFINE_int32(rdma_memory_pool_increase_size_mb, 1024, "Increased size of memory pool for RDMA (MB)");
DEFINE_int32(rdma_memory_pool_max_regions, 4, "Max number of regions");
DEFINE_int32(rdma_memory_pool_buckets, 4, "Number of buckets to reduce race");
DEFINE_int32(rdma_memory_pool_tls_cache_num, 128, "Number of cached block in tls");

namespace zelno {
namespace rpc {
namespace rdma {

namespace {

const size_t g_block_size[BLOCK_SIZE_COUNT] = {8192, 65536, 2097152};
const size_t kMaxTlsInfo = 1024;

struct IdleNode {
    void* start;
    size_t len;
    IdleNode* next;
};

struct Region {
    // Written before g_region_num counts the region, read without locks after.
    uintptr_t start;
    size_t size;
    uint32_t block_type;
    uint32_t id;
};

struct Bucket {
    std::mutex lock;
    IdleNode* idle_list = nullptr;
    size_t idle_size = 0;
};

struct GlobalInfo {
    std::vector<Bucket> buckets[BLOCK_SIZE_COUNT];
    // Serialises growth. Taken with no bucket lock held; growth then takes each bucket's lock in
    // turn, so an allocator waiting here never holds what the grower needs.
    std::mutex extend_lock;
    explicit GlobalInfo(size_t n) {
        for (auto& v : buckets) v = std::vector<Bucket>(n);
    }
};

Callback g_cb = nullptr;
Region g_regions[RDMA_MEMORY_POOL_MAX_REGIONS];
std::atomic<int> g_region_num{0};
size_t g_buckets = 1;
GlobalInfo* g_info = nullptr;

std::atomic<bool> g_dump_enable{false};
std::mutex g_dump_mutex;

thread_local IdleNode* tls_idle_list = nullptr;
thread_local size_t tls_idle_num = 0;
thread_local bool tls_inited = false;

// Counters of the threads that cached blocks, for the dump. A thread removes its entry when it
// exits (RecycleAll at thread exit), so the dump never reads a finished thread's storage.
std::mutex g_tls_info_mutex;
size_t g_tls_info_cnt = 0;
size_t* g_tls_info[kMaxTlsInfo];

// True at most once per second per call site.
bool EverySecond(std::atomic<int64_t>* last) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = ts.tv_sec;
    int64_t prev = last->load(std::memory_order_relaxed);
    return now != prev && last->compare_exchange_strong(prev, now);
}

void LogNoMemory() {
    static std::atomic<int64_t> last{-1};
    if (EverySecond(&last)) PLOG(ERROR) << "Memory not enough";
}

Region* GetRegion(const void* buf) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(buf);
    int n = g_region_num.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        Region* r = &g_regions[i];
        if (r->start == 0) break;
        if (addr >= r->start && addr < r->start + r->size) return r;
    }
    return nullptr;
}

size_t BucketOf(const Region* r, const void* buf) {
    return (reinterpret_cast<uintptr_t>(buf) - r->start) * g_buckets / r->size;
}

// The caller holds extend_lock (or is the initialisation) and no bucket lock.
void* ExtendBlockPool(size_t region_size_mb, int type) {
    if (region_size_mb == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int num = g_region_num.load(std::memory_order_relaxed);
    if (num >= FLAGS_rdma_memory_pool_max_regions) {
        static std::atomic<int64_t> last{-1};
        if (EverySecond(&last)) LOG(INFO) << "Memory pool reaches max regions";
        errno = ENOMEM;
        return nullptr;
    }
    size_t block = g_block_size[type];
    size_t size = g_buckets * block * (region_size_mb * BYTES_IN_MB / block / g_buckets);
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    LOG(INFO) << "Start extend rdma memory " << size / BYTES_IN_MB << "MB";
    void* start = aligned_alloc(4096, size);
    if (start == nullptr) {
        LogNoMemory();
        return nullptr;
    }
    uint32_t id = g_cb(start, size);
    if (id == 0) {
        free(start);
        return nullptr;
    }
    std::vector<IdleNode*> nodes(g_buckets, nullptr);
    for (size_t j = 0; j < g_buckets; ++j) {
        nodes[j] = base::get_object<IdleNode>();
        if (nodes[j] == nullptr) {
            LogNoMemory();
            for (IdleNode* n : nodes) {
                if (n != nullptr) base::return_object(n);
            }
            free(start);
            errno = ENOMEM;
            return nullptr;
        }
    }
    Region& r = g_regions[num];
    r.start = reinterpret_cast<uintptr_t>(start);
    r.size = size;
    r.block_type = type;
    r.id = id;
    g_region_num.store(num + 1, std::memory_order_release);
    size_t piece = size / g_buckets;
    for (size_t j = 0; j < g_buckets; ++j) {
        IdleNode* node = nodes[j];
        node->start = static_cast<char*>(start) + j * piece;
        node->len = piece;
        Bucket& b = g_info->buckets[type][j];
        std::lock_guard<std::mutex> guard(b.lock);
        node->next = b.idle_list;
        b.idle_list = node;
        b.idle_size += piece;
    }
    return start;
}

// Takes one block of `type` from bucket `b`, the caller holding its lock. Null when it is empty.
void* TakeFromBucket(Bucket& b, int type) {
    IdleNode* node = b.idle_list;
    if (node == nullptr) return nullptr;
    size_t block = g_block_size[type];
    void* ptr = node->start;
    if (node->len > block) {
        node->start = static_cast<char*>(node->start) + block;
        node->len -= block;
    } else {
        b.idle_list = node->next;
        base::return_object(node);
    }
    b.idle_size -= block;
    if (type == BLOCK_DEFAULT) {
        size_t limit = FLAGS_rdma_memory_pool_tls_cache_num / 2 + 1;
        size_t moved = 0;
        while (b.idle_list != nullptr && b.idle_list->len <= block && moved < limit) {
            IdleNode* n = b.idle_list;
            b.idle_list = n->next;
            n->next = tls_idle_list;
            tls_idle_list = n;
            b.idle_size -= n->len;
            ++moved;
        }
        tls_idle_num += moved;
    }
    return ptr;
}

void* AllocBlockFrom(int type) {
    std::unique_lock<std::mutex> dump_guard(g_dump_mutex, std::defer_lock);
    if (g_dump_enable.load(std::memory_order_acquire)) dump_guard.lock();
    if (type == BLOCK_DEFAULT && tls_idle_list != nullptr) {
        if (tls_idle_num == 0) LOG(ERROR) << "Check failed: tls_idle_num > 0. ";
        IdleNode* node = tls_idle_list;
        tls_idle_list = node->next;
        void* ptr = node->start;
        base::return_object(node);
        --tls_idle_num;
        return ptr;
    }
    std::vector<Bucket>& buckets = g_info->buckets[type];
    size_t first = base::fast_rand() % g_buckets;
    {
        std::lock_guard<std::mutex> guard(buckets[first].lock);
        void* ptr = TakeFromBucket(buckets[first], type);
        if (ptr != nullptr) return ptr;
    }
    bool extended = false;
    {
        std::lock_guard<std::mutex> guard(g_info->extend_lock);
        bool still_empty;
        {
            std::lock_guard<std::mutex> bguard(buckets[first].lock);
            still_empty = buckets[first].idle_list == nullptr;
        }
        if (still_empty) {
            extended = ExtendBlockPool(FLAGS_rdma_memory_pool_increase_size_mb, type) != nullptr;
        }
    }
    // A bucket that stays empty (the pool is at its region limit, or growth failed) must not fail
    // the allocation while other buckets still hold idle blocks of the type.
    for (size_t k = 0; k < g_buckets; ++k) {
        Bucket& b = buckets[(first + k) % g_buckets];
        std::lock_guard<std::mutex> guard(b.lock);
        void* ptr = TakeFromBucket(b, type);
        if (ptr != nullptr) return ptr;
    }
    if (!extended) {
        static std::atomic<int64_t> last{-1};
        if (EverySecond(&last)) {
            LOG(ERROR) << "Fail to extend new region. "
                       << "You can set the size of memory pool larger. "
                       << "Refer to the help message of these flags: "
                       << "rdma_memory_pool_initial_size_mb, "
                       << "rdma_memory_pool_increase_size_mb, "
                       << "rdma_memory_pool_max_regions.";
        }
    }
    errno = ENOMEM;
    return nullptr;
}

void RecycleAtThreadExit(void*) {
    RecycleAll();
    std::lock_guard<std::mutex> guard(g_tls_info_mutex);
    for (size_t i = 0; i < g_tls_info_cnt; ++i) {
        if (g_tls_info[i] == &tls_idle_num) {
            g_tls_info[i] = g_tls_info[--g_tls_info_cnt];
            break;
        }
    }
}

void PushToBucket(const Region* r, IdleNode* head, IdleNode* tail, size_t len) {
    Bucket& b = g_info->buckets[r->block_type][BucketOf(r, head->start)];
    std::lock_guard<std::mutex> guard(b.lock);
    tail->next = b.idle_list;
    b.idle_list = head;
    b.idle_size += len;
}

bool FlagInRange(const char* name, int32_t value, int32_t low, int32_t high) {
    if (value >= low && value <= high) return true;
    LOG(WARNING) << name << "(" << value << ") not in [" << low << "," << high << "]!";
    return false;
}

}  // namespace

void* InitBlockPool(Callback cb) {
    if (cb == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (g_cb != nullptr) {
        LOG(WARNING) << "Do not initialize block pool repeatedly";
        errno = EINVAL;
        return nullptr;
    }
    if (!FlagInRange("rdma_memory_pool_max_regions", FLAGS_rdma_memory_pool_max_regions,
                     RDMA_MEMORY_POOL_MIN_REGIONS, RDMA_MEMORY_POOL_MAX_REGIONS) ||
        !FlagInRange("rdma_memory_pool_initial_size_mb", FLAGS_rdma_memory_pool_initial_size_mb,
                     RDMA_MEMORY_POOL_MIN_SIZE, RDMA_MEMORY_POOL_MAX_SIZE) ||
        !FlagInRange("rdma_memory_pool_increase_size_mb", FLAGS_rdma_memory_pool_increase_size_mb,
                     RDMA_MEMORY_POOL_MIN_SIZE, RDMA_MEMORY_POOL_MAX_SIZE) ||
        !FlagInRange("rdma_memory_pool_buckets", FLAGS_rdma_memory_pool_buckets,
                     RDMA_MEMORY_POOL_MIN_BUCKETS, RDMA_MEMORY_POOL_MAX_BUCKETS)) {
        errno = EINVAL;
        return nullptr;
    }
    g_buckets = FLAGS_rdma_memory_pool_buckets;
    g_info = new (std::nothrow) GlobalInfo(g_buckets);
    if (g_info == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    g_cb = cb;
    void* start = ExtendBlockPool(FLAGS_rdma_memory_pool_initial_size_mb, BLOCK_DEFAULT);
    if (start == nullptr) {
        int saved = errno;
        delete g_info;
        g_info = nullptr;
        g_cb = nullptr;
        g_buckets = 1;
        errno = saved;
    }
    return start;
}

void* AllocBlock(size_t size) {
    if (size == 0 || size > g_block_size[BLOCK_HUGE] || g_info == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int type = size <= g_block_size[BLOCK_DEFAULT] ? BLOCK_DEFAULT
             : size <= g_block_size[BLOCK_LARGE]   ? BLOCK_LARGE
                                                   : BLOCK_HUGE;
    return AllocBlockFrom(type);
}

int DeallocBlock(void* buf) {
    if (buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Region* r = GetRegion(buf);
    if (r == nullptr) {
        errno = ERANGE;
        return -1;
    }
    IdleNode* node = base::get_object<IdleNode>();
    if (node == nullptr) {
        LogNoMemory();
        errno = ENOMEM;
        return -1;
    }
    node->start = buf;
    node->len = g_block_size[r->block_type];
    node->next = nullptr;
    std::unique_lock<std::mutex> dump_guard(g_dump_mutex, std::defer_lock);
    if (g_dump_enable.load(std::memory_order_acquire)) dump_guard.lock();
    if (r->block_type != BLOCK_DEFAULT) {
        PushToBucket(r, node, node, node->len);
        return 0;
    }
    size_t cache_limit = std::max(FLAGS_rdma_memory_pool_tls_cache_num, 0);
    if (tls_idle_num < cache_limit) {
        node->next = tls_idle_list;
        tls_idle_list = node;
        ++tls_idle_num;
        if (!tls_inited) {
            tls_inited = true;
            base::thread_atexit(RecycleAtThreadExit, nullptr);
            std::lock_guard<std::mutex> guard(g_tls_info_mutex);
            if (g_tls_info_cnt < kMaxTlsInfo) g_tls_info[g_tls_info_cnt++] = &tls_idle_num;
        }
        return 0;
    }
    // Cache full: half of it, then the freed block, go to the freed block's bucket as one chain.
    size_t num = cache_limit / 2;
    size_t len = node->len;
    IdleNode* head = node;
    if (num > 0) {
        head = tls_idle_list;
        IdleNode* last = head;
        for (size_t i = 1; i < num; ++i) last = last->next;
        tls_idle_list = last->next;
        last->next = node;
        tls_idle_num -= num;
        len += num * g_block_size[BLOCK_DEFAULT];
    }
    // The chain is filed under the freed block's bucket; its cached blocks may come from other
    // buckets, which only shifts idle bytes between buckets of the same type.
    Bucket& b = g_info->buckets[BLOCK_DEFAULT][BucketOf(r, buf)];
    std::lock_guard<std::mutex> guard(b.lock);
    node->next = b.idle_list;
    b.idle_list = head;
    b.idle_size += len;
    return 0;
}

void RecycleAll() {
    while (tls_idle_list != nullptr) {
        IdleNode* node = tls_idle_list;
        tls_idle_list = node->next;
        Region* r = GetRegion(node->start);
        if (r == nullptr || g_info == nullptr) {
            base::return_object(node);
            continue;
        }
        PushToBucket(r, node, node, node->len);
    }
    tls_idle_num = 0;
}

void DestroyBlockPool() {
    RecycleAll();
    if (g_info != nullptr) {
        for (auto& buckets : g_info->buckets) {
            for (Bucket& b : buckets) {
                while (b.idle_list != nullptr) {
                    IdleNode* n = b.idle_list;
                    b.idle_list = n->next;
                    base::return_object(n);
                }
                b.idle_size = 0;
            }
        }
        delete g_info;
        g_info = nullptr;
    }
    int n = g_region_num.load();
    for (int i = 0; i < n; ++i) {
        free(reinterpret_cast<void*>(g_regions[i].start));
        g_regions[i] = Region{};
    }
    g_region_num.store(0);
    g_buckets = 1;
    g_cb = nullptr;
}

void DumpMemoryPoolInfo(std::ostream& os) {
    if (g_info == nullptr) return;
    g_dump_enable.store(true, std::memory_order_release);
    usleep(1000);
    {
        std::lock_guard<std::mutex> guard(g_dump_mutex);
        os << "********************* Memory Pool Info Dump **********************\n";
        os << "Region Info:\n";
        int n = g_region_num.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            const Region& r = g_regions[i];
            os << "\tRegion " << i << ":\n"
               << "\t\tBase Addr: " << r.start << "\n"
               << "\t\tSize: " << r.size << "\n"
               << "\t\tBlock Type: " << r.block_type << "\n"
               << "\t\tId: " << r.id << "\n";
        }
        os << "Idle List Info:\n";
        for (int t = 0; t < BLOCK_SIZE_COUNT; ++t) {
            os << "\tFor block size " << g_block_size[t] << ":\n";
            for (size_t j = 0; j < g_buckets; ++j) {
                Bucket& b = g_info->buckets[t][j];
                std::lock_guard<std::mutex> bguard(b.lock);
                os << "\t\tBucket " << j << ": " << b.idle_size << "\n";
            }
        }
        os << "Thread Local Cache Info:\n";
        std::lock_guard<std::mutex> tguard(g_tls_info_mutex);
        for (size_t i = 0; i < g_tls_info_cnt; ++i) {
            os << "\tThread " << i << ": " << *g_tls_info[i] * g_block_size[BLOCK_DEFAULT] << "\n";
        }
        os << "******************************************************************\n";
    }
    g_dump_enable.store(false, std::memory_order_release);
}

uint32_t GetRegionId(const void* buf) {
    if (buf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    Region* r = GetRegion(buf);
    return r == nullptr ? 0 : r->id;
}

int GetBlockType(const void* buf) {
    if (buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Region* r = GetRegion(buf);
    return r == nullptr ? -1 : static_cast<int>(r->block_type);
}

size_t GetBlockSize(int type) { return g_block_size[type]; }

size_t GetGlobalLen(int type) {
    if (g_info == nullptr) return 0;
    size_t total = 0;
    for (Bucket& b : g_info->buckets[type]) {
        for (IdleNode* n = b.idle_list; n != nullptr; n = n->next) total += n->len;
    }
    return total;
}

size_t GetRegionNum() { return g_region_num.load(std::memory_order_acquire); }

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
