// CacheSpaceManager: keeps the local cache directory within the disk space it may use.
//
// Once every tovrafs_client_data_gc_interval_ms it measures the file system holding the process's
// cache directory (tovrafs_client_data_cache_path_internal) and the bytes of all files in it, and
// derives a collection level: GC_TYPE_NONE (nothing to do), GC_TYPE_MINOR (open files drop the
// slice cache files whose data are safely stored) or GC_TYPE_MAJOR (open files upload their slices
// and drop them; writers wait while no_space() holds). A collection run walks the open files of
// the open-file table shard by shard and asks each to give disk space back
// (FileHandle::gc_cache), until a shard boundary finds the level back at GC_TYPE_NONE.
//
// A process-wide singleton (GetInstance), started by FileManager::start after the cache-file
// manager; never destroyed. The periodic check runs in the timer's zthread, a collection run in a
// zthread of its own; writers read no_space() from any thread without a lock.

#pragma once

#include <stdint.h>

#include <atomic>

#include <gflags/gflags_declare.h>

#include "client/file_handle.h"
#include "common/repeated_timer.h"
#include "zthread/mutex.h"

DECLARE_int64(tovrafs_client_data_cache_max);
DECLARE_int64(tovrafs_client_data_gc_interval_ms);
DECLARE_int32(tovrafs_client_data_low_safe_threshold);
DECLARE_int32(tovrafs_client_data_high_safe_threshold);
DECLARE_int32(tovrafs_client_data_cache_gc_batch);
DECLARE_int64(tovrafs_client_data_min_free_size);

namespace tovrafs {

class CacheSpaceManager {
public:
    static CacheSpaceManager* GetInstance();

    // An idle manager of its own, for tests; the process uses GetInstance(). Its destructor stops
    // the check timer.
    CacheSpaceManager();
    ~CacheSpaceManager();

    // Runs one check; refuses (-1, "cache device free space too small") unless the level is
    // GC_TYPE_NONE, then starts the periodic check. 0 on success. Starting again after stopping()
    // clears the stop.
    int start();
    // One measurement and decision; starts a collection run when the level calls for one and none
    // is active. Does nothing once stopping.
    void check_space();
    // One collection run (see above); ends at the first shard boundary at GC_TYPE_NONE or once
    // stopping.
    void gc_core();
    // Set by FileManager::stop after every file was closed: the level stops changing and no
    // collection runs any more.
    void set_stopping() { _stopping.exchange(true); }

    // Whether writers must wait: set exactly when the level is GC_TYPE_MAJOR.
    bool no_space() const { return _no_space.load(std::memory_order_relaxed); }
    GcType gc_type();
    bool in_gc();
    int64_t cache_used_size();

    // The level for a device of total_bytes of which free_bytes are available, holding a cache of
    // used_bytes, under the current flags; *no_space tells whether writers must wait.
    static GcType decide(int64_t total_bytes, int64_t free_bytes, int64_t used_bytes,
                         bool* no_space);
    // The bytes of all files (not directories) below dir, recursively; links are not followed.
    static int64_t directory_used_size(const std::string& dir);

private:
    class CheckSpaceTimer : public RepeatedTimer<CacheSpaceManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    CacheSpaceManager(const CacheSpaceManager&) = delete;
    CacheSpaceManager& operator=(const CacheSpaceManager&) = delete;

    std::atomic<bool> _stopping;
    std::atomic<bool> _no_space;  // written under _mutex, read without it by writers
    bool _in_gc;
    GcType _type;
    int32_t _next_idx;  // the open-file table shard the next collection step visits
    int64_t _physical_total_size;
    int64_t _physical_free_size;
    int64_t _cache_used_size;
    bool _timer_started;
    CheckSpaceTimer _check_timer;
    zthread::Mutex _mutex;  // guards the fields above but _stopping and the timer
};

// "GC_TYPE_NONE", "GC_TYPE_MINOR", "GC_TYPE_MAJOR", "GC_TYPE_MAX", or "GC_TYPE_UNKNOW".
const char* gc_type_name(GcType type);

}  // namespace tovrafs
