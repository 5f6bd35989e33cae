#include "client/block_cache.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "client/file_handle.h"
#include "common/zthread_runner.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/log_every_second.h"
#include "zthread/zthread.h"
#include "zvar/passive_status.h"
#include "zvar/reducer.h"

DEFINE_int64(tovrafs_client_block_cache_max, 1073741824, "max memory cache size, in bytes");
DEFINE_int32(tovrafs_client_block_low_safe_threshold, 80, "low safe threshold for block cache");
DEFINE_int32(tovrafs_client_block_high_safe_threshold, 90, "high safe threshold for block cache");
DEFINE_int32(tovrafs_client_block_gc_interval_ms, 10, "gc block cache interval in milliseconds");
DEFINE_int32(tovrafs_client_block_cache_lifecycle_us, 50000, "block cache lifecycle in us");
DEFINE_int32(tovrafs_client_block_gc_low_concurrency, 100, "gc block cache concurrency");
DEFINE_int32(tovrafs_client_block_gc_high_concurrency, 200, "gc block cache concurrency");
DEFINE_int32(tovrafs_client_block_acquire_max_latency_us, 1000000,
             "max latency for acquiring memory space in microseconds");

namespace {

using zelno::rpc::PositiveInteger;
using zelno::rpc::RegisterFlagValidatorOrDie;

const bool g_block_cache_flags_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_cache_max, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_low_safe_threshold, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_high_safe_threshold, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_gc_interval_ms, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_cache_lifecycle_us, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_gc_low_concurrency, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_gc_high_concurrency, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_block_acquire_max_latency_us,
                               PositiveInteger);

// Pieces in every block of the process.
zvar::Adder<int64_t>& block_cache_count() {
    static zvar::Adder<int64_t>* count =
        new zvar::Adder<int64_t>("tovrafs_client", "block_cache_count");
    return *count;
}

int64_t read_block_cache_bytes(void*) {
    return tovrafs::BlockCacheManager::GetInstance()->total_size();
}

zvar::PassiveStatus<int64_t> g_block_cache_bytes("tovrafs_client", "block_cache_bytes",
                                                 read_block_cache_bytes, nullptr);

int64_t piece_end(const tovrafs::BlockCache::DataMap::const_iterator& it) {
    return it->first + static_cast<int64_t>(it->second.size()) - 1;
}

}  // namespace

namespace tovrafs {

// BlockCache -------------------------------------------------------------------------------------

BlockCache::BlockCache(BlockCacheManager* manager, FileHandle* fh, int64_t offset)
    : _manager(manager),
      _fh(fh),
      _offset(offset),
      _in_gc(false),
      _version(0),
      _block_size(0),
      _atime_us(static_cast<uint64_t>(base::monotonic_time_us())),
      _data_source(DATA_SOURCE_LOCAL) {
    _fh->AddRef();
}

BlockCache::~BlockCache() {
    block_cache_count() << -static_cast<int64_t>(_data_map.size());
    // May destroy the handle; its destructor takes no lock of the manager.
    _fh->Release();
}

void BlockCache::erase_piece(DataMap::iterator it) {
    _block_size -= static_cast<uint32_t>(it->second.size());
    _data_map.erase(it);
    block_cache_count() << -1;
}

void BlockCache::insert_before(DataMap::iterator it, int64_t start, const base::IOBuf* buf,
                               int64_t boff, int64_t bsz) {
    _block_size += static_cast<uint32_t>(bsz);
    base::IOBuf data;
    if (buf != nullptr) {
        buf->append_to(&data, static_cast<size_t>(bsz), static_cast<size_t>(boff));
    } else {
        data.resize(static_cast<size_t>(bsz));
    }
    bool joined_next = false;
    if (it != _data_map.end() && start + bsz == it->first) {
        // The new data end where it begins: it becomes one piece starting at start.
        data.append(it->second);
        auto node = _data_map.extract(it);
        node.key() = start;
        node.mapped().swap(data);
        it = _data_map.insert(std::move(node)).position;
        joined_next = true;
    }
    if (it != _data_map.begin()) {
        auto previous = std::prev(it);
        if (piece_end(previous) == start - 1) {
            if (joined_next) {
                previous->second.append(it->second);
                _data_map.erase(it);
                block_cache_count() << -1;
            } else {
                previous->second.append(data);
            }
            return;
        }
    }
    if (!joined_next) {
        auto inserted = _data_map.emplace_hint(it, start, std::move(data));
        block_cache_count() << 1;
        LOG_IF(FATAL, inserted->first != start) << "Check failed: nit->first == start. ";
    }
}

void BlockCache::finish_change(int64_t allocated_space, int64_t old_size) {
    _manager->release_space(allocated_space + old_size - static_cast<int64_t>(_block_size));
    _manager->refresh(this);
}

void BlockCache::read(const Segment& seg, base::IOBuf* buf) {
    auto it = _data_map.upper_bound(seg.start);
    if (it != _data_map.begin()) {
        --it;
        if (it->first <= seg.start && piece_end(it) >= seg.end) {
            it->second.append_to(buf, static_cast<size_t>(seg.size()),
                                 static_cast<size_t>(seg.start - it->first));
        }
    }
    _manager->refresh(this);
}

bool BlockCache::read_base_hole(const Segment& seg, base::IOBuf* buf) {
    bool found = false;
    int64_t cursor = seg.start;
    auto it = _data_map.upper_bound(seg.start);
    if (it != _data_map.begin()) {
        --it;
    }
    for (; it != _data_map.end() && it->first <= seg.end; ++it) {
        const int64_t end = piece_end(it);
        if (end < cursor) {
            continue;
        }
        if (it->first > cursor) {
            buf->resize(buf->size() + static_cast<size_t>(it->first - cursor));
            cursor = it->first;
        }
        const int64_t last = std::min<int64_t>(end, seg.end);
        it->second.append_to(buf, static_cast<size_t>(last - cursor + 1),
                             static_cast<size_t>(cursor - it->first));
        cursor = last + 1;
        found = true;
    }
    buf->resize(static_cast<size_t>(seg.size()));
    _manager->refresh(this);
    return found;
}

void BlockCache::write(const Segment& seg, int64_t allocated_space, const base::IOBuf* buf) {
    const int64_t old_size = _block_size;
    const int64_t s = seg.start;
    const int64_t e = seg.end;
    // A piece that begins before s and reaches into the range keeps its head; when it also reaches
    // past e its tail is kept too.
    base::IOBuf kept_tail;
    auto it = _data_map.upper_bound(s);
    if (it != _data_map.begin()) {
        auto head = std::prev(it);
        const int64_t end = piece_end(head);
        if (head->first < s && end >= s) {
            if (end > e) {
                head->second.append_to(&kept_tail, static_cast<size_t>(end - e),
                                       static_cast<size_t>(e + 1 - head->first));
            }
            head->second.pop_back(static_cast<size_t>(end - s + 1));
            _block_size -= static_cast<uint32_t>(end - s + 1);
        }
    }
    // Pieces that begin inside the range lose what they hold of it.
    it = _data_map.lower_bound(s);
    while (it != _data_map.end() && it->first <= e) {
        const int64_t end = piece_end(it);
        if (end <= e) {
            erase_piece(it++);
            continue;
        }
        auto node = _data_map.extract(it);
        node.mapped().pop_front(static_cast<size_t>(e + 1 - node.key()));
        _block_size -= static_cast<uint32_t>(e + 1 - node.key());
        node.key() = e + 1;
        _data_map.insert(std::move(node));
        break;
    }
    if (!kept_tail.empty()) {
        insert_before(_data_map.lower_bound(e + 1), e + 1, &kept_tail, 0,
                      static_cast<int64_t>(kept_tail.size()));
    }
    insert_before(_data_map.lower_bound(s), s, buf, 0, e - s + 1);
    ++_version;
    finish_change(allocated_space, old_size);
}

void BlockCache::cache(const Segment& seg, int64_t allocated_space, const base::IOBuf* buf) {
    const int64_t old_size = _block_size;
    int64_t s = seg.start;
    while (s <= seg.end) {
        auto next = _data_map.upper_bound(s);
        if (next != _data_map.begin()) {
            const int64_t end = piece_end(std::prev(next));
            if (end >= s) {
                s = end + 1;
                continue;
            }
        }
        const int64_t hole_end =
            next == _data_map.end() ? seg.end : std::min<int64_t>(seg.end, next->first - 1);
        insert_before(next, s, buf, s - seg.start, hole_end - s + 1);
        s = hole_end + 1;
    }
    finish_change(allocated_space, old_size);
}

void BlockCache::truncate(uint64_t size) {
    const int64_t old_size = _block_size;
    const int64_t cut = static_cast<int64_t>(size);
    auto it = _data_map.upper_bound(cut);
    if (it != _data_map.begin()) {
        auto head = std::prev(it);
        const int64_t end = piece_end(head);
        if (head->first < cut && end >= cut) {
            head->second.pop_back(static_cast<size_t>(end - cut + 1));
            _block_size -= static_cast<uint32_t>(end - cut + 1);
        }
    }
    it = _data_map.lower_bound(cut);
    while (it != _data_map.end()) {
        erase_piece(it++);
    }
    ++_version;
    finish_change(0, old_size);
}

// BlockCacheManager ------------------------------------------------------------------------------

void BlockCacheManager::GcBlockTimer::run_timer() { _owner->gc_block(true); }

bool BlockCacheManager::GcBlockTimer::interval_changed() {
    const int interval = FLAGS_tovrafs_client_block_gc_interval_ms;
    if (interval == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval;
    return true;
}

BlockCacheManager* BlockCacheManager::GetInstance() {
    return Singleton<BlockCacheManager>::get();
}

BlockCacheManager::BlockCacheManager()
    : _flying(0), _total_size(0), _first_size(0), _started(false) {}

BlockCacheManager::~BlockCacheManager() {
    if (_started.load()) {
        _gc_timer.destroy();
        _gc_timer.join();
    }
    // Passes in flight hold this manager; a test's manager outlives them.
    for (int i = 0; i < 10000 && _flying.load() > 0; ++i) {
        zthread_usleep(1000);
    }
}

int64_t BlockCacheManager::limit() { return FLAGS_tovrafs_client_block_cache_max; }

int64_t BlockCacheManager::low_threshold() {
    return FLAGS_tovrafs_client_block_low_safe_threshold * FLAGS_tovrafs_client_block_cache_max /
           100;
}

int64_t BlockCacheManager::high_threshold() {
    return FLAGS_tovrafs_client_block_high_safe_threshold * FLAGS_tovrafs_client_block_cache_max /
           100;
}

bool BlockCacheManager::has_room_for(int64_t total, int64_t need) {
    // A writer that needs more than the whole budget is let in once everything else is gone;
    // otherwise it could never be admitted.
    const int64_t max = limit();
    return total + std::min(need, max) <= max;
}

int BlockCacheManager::start() {
    bool expected = false;
    if (!_started.compare_exchange_strong(expected, true)) {
        return 0;
    }
    if (_gc_timer.init(this, FLAGS_tovrafs_client_block_gc_interval_ms) != 0) {
        LOG(ERROR) << "start _gc_timer failed";
        _started.store(false);
        return -1;
    }
    _gc_timer.start();
    return 0;
}

void BlockCacheManager::acquire_space(int64_t size) {
    const int64_t total = _total_size.fetch_add(size) + size;
    if (total < low_threshold()) {
        return;
    }
    int32_t idle = 0;
    if (_flying.load() == 0 && _flying.compare_exchange_strong(idle, 1)) {
        run_in_zthread([this]() {
            gc_block(false);
            _flying.fetch_sub(1);
        });
    }
    if (total < limit()) {
        return;
    }
    ZTHREAD_LOG_EVERY_SECOND(ERROR) << "block cache usage reached max";
    const int64_t start_us = base::monotonic_time_us();
    Waiter* waiter = add_waiter(size);
    if (waiter == nullptr) {
        return;
    }
    // Memory shortage is not an error: the writer waits as long as it takes, saying so now and
    // then.
    while (true) {
        timespec due;
        clock_gettime(CLOCK_REALTIME, &due);
        due.tv_sec += 10;
        if (waiter->sync_done.timed_wait(due) != ETIMEDOUT) {
            break;
        }
        LOG(WARNING) << "acquire_space " << size << " still waiting, waited_us: "
                     << base::monotonic_time_us() - start_us << ", total_size: " << total_size();
    }
    delete waiter;
    const int64_t latency_us = base::monotonic_time_us() - start_us;
    if (latency_us > FLAGS_tovrafs_client_block_acquire_max_latency_us) {
        LOG(WARNING) << "acquire_space " << size << " latency_us: " << latency_us;
    } else {
        VLOG(87) << "acquire_space " << size << " latency_us: " << latency_us;
    }
}

bool BlockCacheManager::try_acquire_space(int64_t size) {
    const int64_t total = _total_size.fetch_add(size) + size;
    if (total < limit()) {
        return true;
    }
    _total_size.fetch_sub(size);
    return false;
}

void BlockCacheManager::release_space(int64_t size) {
    if (size == 0) {
        return;
    }
    const int64_t total = _total_size.fetch_sub(size) - size;
    int64_t first = _first_size.load();
    if (first == 0 || !has_room_for(total, first)) {
        return;
    }
    if (!_first_size.compare_exchange_strong(first, 0)) {
        return;
    }
    run_in_zthread([this]() { wake_waiter(); });
}

BlockCacheManager::Waiter* BlockCacheManager::add_waiter(int64_t size) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_total_size.load() < limit()) {
        return nullptr;
    }
    Waiter* waiter = new Waiter(size);
    const bool first = _waiter_list.empty();
    _waiter_list.Append(waiter);
    if (first) {
        _first_size.store(size);
    }
    const int64_t total = _total_size.fetch_sub(size) - size;
    // Releases that ran before the need was published could not wake anyone.
    int64_t need = _first_size.load();
    if (need != 0 && has_room_for(total, need) && _first_size.compare_exchange_strong(need, 0)) {
        wake_waiter_locked();
    }
    return waiter;
}

void BlockCacheManager::wake_waiter() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    wake_waiter_locked();
}

void BlockCacheManager::wake_waiter_locked() {
    while (!_waiter_list.empty()) {
        Waiter* waiter = _waiter_list.head()->value();
        const int64_t total = _total_size.fetch_add(waiter->need_size) + waiter->need_size;
        waiter->RemoveFromList();
        waiter->sync_done.Run();
        if (total > limit()) {
            break;
        }
    }
    if (_waiter_list.empty()) {
        return;
    }
    int64_t need = _waiter_list.head()->value()->need_size;
    _first_size.store(need);
    // Releases made while the need was 0 did not start a wake-up.
    if (has_room_for(_total_size.load(), need) && _first_size.compare_exchange_strong(need, 0)) {
        wake_waiter_locked();
    }
}

BlockCache* BlockCacheManager::allocate(FileHandle* fh, int64_t off) {
    BlockCache* block = new BlockCache(this, fh, off);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _block_list.Append(block);
    return block;
}

void BlockCacheManager::refresh(BlockCache* block) {
    block->_atime_us.store(static_cast<uint64_t>(base::monotonic_time_us()),
                           std::memory_order_relaxed);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    block->RemoveFromList();
    _block_list.Append(block);
}

void BlockCacheManager::free(BlockCache* block) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    block->RemoveFromList();
    release_space(block->_block_size);
    delete block;
}

void BlockCacheManager::free(std::map<int64_t, BlockCache*>& blocks) {
    for (auto& entry : blocks) {
        if (entry.second != nullptr) {
            free(entry.second);
            entry.second = nullptr;
        }
    }
}

template <typename T>
size_t BlockCacheManager::count_locked(const base::LinkedList<T>& list) {
    size_t count = 0;
    for (auto* node = list.head(); node != list.end(); node = node->next()) {
        ++count;
    }
    return count;
}

size_t BlockCacheManager::waiter_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return count_locked(_waiter_list);
}

size_t BlockCacheManager::block_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return count_locked(_block_list);
}

void BlockCacheManager::gc_block(bool only_expired) {
    std::vector<std::pair<FileHandlePtr, int64_t>> chosen;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        int32_t max_flying = FLAGS_tovrafs_client_block_gc_low_concurrency;
        const int64_t total = total_size();
        bool expired_only = only_expired;
        if (total > high_threshold()) {
            expired_only = false;
            max_flying = FLAGS_tovrafs_client_block_gc_high_concurrency;
        } else if (total > low_threshold()) {
            expired_only = false;
        }
        if (_flying.load() >= max_flying) {
            return;
        }
        ZTHREAD_LOG_EVERY_SECOND(INFO)
            << "gc_block, only_expired: " << (expired_only ? 1 : 0) << ", total_size: " << total
            << ", flying: " << _flying.load() << ", max_flying: " << max_flying;
        const uint64_t now_us = static_cast<uint64_t>(base::monotonic_time_us());
        const uint64_t lifecycle_us =
            static_cast<uint64_t>(FLAGS_tovrafs_client_block_cache_lifecycle_us);
        for (auto* node = _block_list.head(); node != _block_list.end(); node = node->next()) {
            BlockCache* block = node->value();
            if (block->in_gc()) {
                continue;
            }
            // The list is in order of last use: every later block is younger.
            if (expired_only && now_us - block->atime_us() < lifecycle_us) {
                break;
            }
            chosen.emplace_back(FileHandlePtr(block->file_handle()), block->offset());
            block->set_in_gc(true);
            if (_flying.fetch_add(1) + 1 >= max_flying) {
                break;
            }
        }
    }
    for (auto& entry : chosen) {
        FileHandlePtr handle = entry.first;
        entry.first->flush_block(entry.second,
                                 create_pb_closure([this, handle, only_expired]() mutable {
                                     _flying.fetch_sub(1);
                                     handle = nullptr;
                                     gc_block(only_expired);
                                 }));
    }
}

}  // namespace tovrafs
