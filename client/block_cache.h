// BlockCache and BlockCacheManager: every byte of file data the client holds in memory.
//
// A BlockCache is one client block of one open file (an entry of the FileHandle's block map,
// keyed by the block's first file offset): the parts of the block that are present, as IOBuf
// pieces keyed by absolute file offset; the gaps between pieces are holes. Pieces never overlap
// and are never adjacent (touching data are joined into one piece), and they share the IOBuf
// blocks of the data they came from, so storing, joining and cutting never copy bytes.
//
// The process-wide BlockCacheManager accounts all blocks against one limit
// (tovrafs_client_block_cache_max), keeps them in one least-recently-used list, holds writers back
// in arrival order while the limit is reached, and evicts blocks by asking their file handles to
// flush them into the slices' cache files (FileHandle::flush_block), which frees them.
//
// Ownership: a block is created by BlockCacheManager::allocate for a FileHandle, which enters it in
// its block map and owns it from then on; it is destroyed only through BlockCacheManager::free. A
// block holds one reference on its file handle for its whole life.
//
// Threads: a block's pieces, size and version are touched only by its file handle under the
// handle's mutex. The manager's lists are guarded by the manager's mutex, which comes after a file
// handle's mutex in lock order and is never held while a file handle is called. The accounting
// (acquire_space, try_acquire_space, release_space) is lock-free on its fast paths.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include <gflags/gflags_declare.h>

#include "base/containers/linked_list.h"
#include "base/iobuf.h"
#include "common/closure_helper.h"
#include "common/repeated_timer.h"
#include "common/segment_rw_queue.h"
#include "proto/common.pb.h"
#include "zthread/mutex.h"

DECLARE_int64(tovrafs_client_block_cache_max);
DECLARE_int32(tovrafs_client_block_low_safe_threshold);
DECLARE_int32(tovrafs_client_block_high_safe_threshold);
DECLARE_int32(tovrafs_client_block_gc_interval_ms);
DECLARE_int32(tovrafs_client_block_cache_lifecycle_us);
DECLARE_int32(tovrafs_client_block_gc_low_concurrency);
DECLARE_int32(tovrafs_client_block_gc_high_concurrency);
DECLARE_int32(tovrafs_client_block_acquire_max_latency_us);

namespace tovrafs {

class BlockCacheManager;
class FileHandle;

class BlockCache : public base::LinkNode<BlockCache> {
public:
    typedef std::map<int64_t, base::IOBuf> DataMap;

    FileHandle* file_handle() const { return _fh; }
    int64_t offset() const { return _offset; }
    // Raised by every write and truncate (not by cache); 0 means the block holds nothing that is
    // not in its slice's cache file. The flush path resets it.
    uint32_t version() const { return _version; }
    void set_version(uint32_t version) { _version = version; }
    // Bytes held, the sum of the pieces' lengths.
    uint32_t block_size() const { return _block_size; }
    size_t piece_count() const { return _data_map.size(); }
    const DataMap& pieces() const { return _data_map; }
    // Chosen by an eviction pass; cleared by the file handle when the eviction flush ends.
    bool in_gc() const { return _in_gc.load(std::memory_order_acquire); }
    void set_in_gc(bool in_gc) { _in_gc.store(in_gc, std::memory_order_release); }
    uint64_t atime_us() const { return _atime_us.load(std::memory_order_relaxed); }
    DataSource data_source() const { return _data_source; }
    // Marks the block's data as come from the object store when source says so.
    void update_source_if_zobs(DataSource source) {
        if (source == DATA_SOURCE_ZOBS) {
            _data_source = DATA_SOURCE_ZOBS;
        }
    }

    // The segments below are absolute file offsets inside the block (inclusive ends).

    // Appends the bytes of seg to *buf when one piece covers all of seg; otherwise nothing.
    void read(const Segment& seg, base::IOBuf* buf);
    // Fills the empty *buf with exactly seg.size() bytes: present bytes from the pieces, zero
    // bytes for the holes. True when at least one byte came from a piece.
    bool read_base_hole(const Segment& seg, base::IOBuf* buf);
    // Stores seg's bytes, replacing what is present in that range; buf holds exactly seg.size()
    // bytes, or is null for zero bytes. allocated_space is what the caller reserved for it (0 for
    // nothing); the surplus goes back to the accounting and bytes stored beyond it are added.
    void write(const Segment& seg, int64_t allocated_space, const base::IOBuf* buf);
    // Stores seg's bytes only into the holes; present bytes stay. For data read from a cache file
    // or the backend. Accounting as for write.
    void cache(const Segment& seg, int64_t allocated_space, const base::IOBuf* buf);
    // Drops every byte at a file offset >= size.
    void truncate(uint64_t size);

private:
    friend class BlockCacheManager;

    BlockCache(BlockCacheManager* manager, FileHandle* fh, int64_t offset);
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Inserts bsz bytes of buf from its offset boff (zero bytes when buf is null) as data starting
    // at file offset start, just before piece it (or at the end), joined with touching neighbours.
    void insert_before(DataMap::iterator it, int64_t start, const base::IOBuf* buf, int64_t boff,
                       int64_t bsz);
    // Removes a piece, keeping the counts right.
    void erase_piece(DataMap::iterator it);
    // Gives back allocated_space + (old_size - current size) and marks the block used.
    void finish_change(int64_t allocated_space, int64_t old_size);

    BlockCacheManager* const _manager;
    FileHandle* const _fh;  // one reference held from construction to destruction
    const int64_t _offset;
    std::atomic<bool> _in_gc;
    uint32_t _version;
    uint32_t _block_size;
    std::atomic<uint64_t> _atime_us;
    DataMap _data_map;
    DataSource _data_source;
};

class BlockCacheManager {
public:
    // The process's manager; created on first use (a metric read may be first), never destroyed.
    static BlockCacheManager* GetInstance();

    // An idle manager of its own, for tests; the process uses GetInstance(). Its destructor stops
    // the eviction timer and waits for the passes in flight.
    BlockCacheManager();
    ~BlockCacheManager();

    // Starts the periodic eviction (every tovrafs_client_block_gc_interval_ms). 0, or -1 after
    // "start _gc_timer failed". A second call does nothing and returns 0.
    int start();

    // Reserves size bytes for data about to be written. Below the low threshold that is one atomic
    // addition; at or above it an eviction pass starts; at or above the limit the caller waits,
    // behind every earlier waiter, until releases make room (no time limit: memory shortage is not
    // an error). Must not be called with a file handle's mutex held, since eviction needs it.
    void acquire_space(int64_t size);
    // The readers' reservation: true when the total stays below the limit (the bytes are then
    // held), false (nothing held) otherwise. Never waits, never starts an eviction.
    bool try_acquire_space(int64_t size);
    // Returns size bytes (a negative size adds bytes); may wake waiting writers.
    void release_space(int64_t size);

    // A new empty block for the aligned offset off of fh, most recently used. Reserves nothing.
    BlockCache* allocate(FileHandle* fh, int64_t off);
    // Marks block used now: it moves to the most recently used end.
    void refresh(BlockCache* block);
    // Unlinks and destroys block, giving its bytes back and its file handle reference up.
    void free(BlockCache* block);
    // The same for every block of a handle's map, in key order; values become null, keys stay.
    void free(std::map<int64_t, BlockCache*>& blocks);

    // One eviction pass: chooses least recently used blocks (only those idle for
    // tovrafs_client_block_cache_lifecycle_us when only_expired and the total is at or below the
    // low threshold) up to the in-flight limit and asks their file handles to flush and free them;
    // each finished flush starts the next pass.
    void gc_block(bool only_expired);

    // Bytes accounted: every block's bytes plus reservations not yet stored.
    int64_t total_size() const { return _total_size.load(std::memory_order_relaxed); }
    int32_t flying() const { return _flying.load(std::memory_order_relaxed); }
    size_t waiter_count();
    size_t block_count();

    // The flags' limits in bytes, read at each call.
    static int64_t limit();
    static int64_t low_threshold();
    static int64_t high_threshold();

private:
    struct Waiter : public base::LinkNode<Waiter> {
        explicit Waiter(int64_t size) : need_size(size) {}
        SynchronizedClosure sync_done;
        int64_t need_size;
    };

    class GcBlockTimer : public RepeatedTimer<BlockCacheManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    BlockCacheManager(const BlockCacheManager&) = delete;
    BlockCacheManager& operator=(const BlockCacheManager&) = delete;

    // Queues a waiter for size bytes, withdrawing the caller's reservation (the waker makes it
    // again); null when the total fell below the limit meanwhile (the reservation stands).
    Waiter* add_waiter(int64_t size);
    void wake_waiter();
    // Admits waiters from the head in arrival order while there is room. Caller holds _mutex.
    void wake_waiter_locked();
    // Nodes of list; caller holds _mutex.
    template <typename T>
    static size_t count_locked(const base::LinkedList<T>& list);
    // Whether a release down to total makes room for a waiter of need bytes.
    static bool has_room_for(int64_t total, int64_t need);

    std::atomic<int32_t> _flying;
    std::atomic<int64_t> _total_size;
    // The first waiter's need while a wake-up is due; 0 when none is pending.
    std::atomic<int64_t> _first_size;
    base::LinkedList<BlockCache> _block_list;  // least recently used first
    base::LinkedList<Waiter> _waiter_list;     // arrival order
    std::atomic<bool> _started;
    GcBlockTimer _gc_timer;
    zthread::Mutex _mutex;
};

}  // namespace tovrafs
