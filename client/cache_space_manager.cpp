#include "client/cache_space_manager.h"

#include <errno.h>
#include <stdint.h>
#include <sys/statvfs.h>

#include <map>
#include <mutex>
#include <string>

#include <gflags/gflags.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "common/closure_helper.h"
#include "common/zthread_runner.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"
#include "zvar/passive_status.h"

DEFINE_int64(tovrafs_client_data_cache_max, 5368709120, "max file cache size, in bytes");
DEFINE_int64(tovrafs_client_data_gc_interval_ms, 1000, "gc cache space every these ms");
DEFINE_int32(tovrafs_client_data_low_safe_threshold, 85, "low safe threshold for cache space");
DEFINE_int32(tovrafs_client_data_high_safe_threshold, 90, "high safe threshold for cache space");
DEFINE_int32(tovrafs_client_data_cache_gc_batch, 10, "gc cache file count per round");
DEFINE_int64(tovrafs_client_data_min_free_size, 1073741824,
             "minimum free space in physical device");

namespace {

using zelno::rpc::PositiveInteger;
using zelno::rpc::RegisterFlagValidatorOrDie;

const bool g_cache_space_flags_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_cache_max, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_gc_interval_ms, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_low_safe_threshold, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_high_safe_threshold, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_cache_gc_batch, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_data_min_free_size, PositiveInteger);

int64_t read_space_cache_bytes(void*) {
    return tovrafs::CacheSpaceManager::GetInstance()->cache_used_size();
}

zvar::PassiveStatus<int64_t> g_space_cache_bytes("tovrafs_client", "space_cache_bytes",
                                                 read_space_cache_bytes, nullptr);

// The timer's period: the flag, narrowed to the timer's int.
int check_interval_ms() {
    const int64_t interval = FLAGS_tovrafs_client_data_gc_interval_ms;
    return interval > INT32_MAX ? INT32_MAX : static_cast<int>(interval);
}

}  // namespace

namespace tovrafs {

const char* gc_type_name(GcType type) {
    switch (type) {
    case GC_TYPE_NONE:
        return "GC_TYPE_NONE";
    case GC_TYPE_MINOR:
        return "GC_TYPE_MINOR";
    case GC_TYPE_MAJOR:
        return "GC_TYPE_MAJOR";
    case GC_TYPE_MAX:
        return "GC_TYPE_MAX";
    }
    return "GC_TYPE_UNKNOW";
}

void CacheSpaceManager::CheckSpaceTimer::run_timer() { _owner->check_space(); }

bool CacheSpaceManager::CheckSpaceTimer::interval_changed() {
    const int interval = check_interval_ms();
    if (interval == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval;
    return true;
}

CacheSpaceManager* CacheSpaceManager::GetInstance() { return Singleton<CacheSpaceManager>::get(); }

CacheSpaceManager::CacheSpaceManager()
    : _stopping(false),
      _no_space(false),
      _in_gc(false),
      _type(GC_TYPE_NONE),
      _next_idx(0),
      _physical_total_size(0),
      _physical_free_size(0),
      _cache_used_size(0),
      _timer_started(false) {}

CacheSpaceManager::~CacheSpaceManager() {
    _stopping.store(true);
    if (_timer_started) {
        _check_timer.destroy();
        _check_timer.join();
    }
    // A collection run in flight holds this manager; it ends at its next shard boundary.
    for (int i = 0; i < 10000 && in_gc(); ++i) {
        zthread_usleep(1000);
    }
}

GcType CacheSpaceManager::gc_type() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _type;
}

bool CacheSpaceManager::in_gc() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _in_gc;
}

int64_t CacheSpaceManager::cache_used_size() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _cache_used_size;
}

GcType CacheSpaceManager::decide(int64_t total_bytes, int64_t free_bytes, int64_t used_bytes,
                                 bool* no_space) {
    const int64_t device_used = total_bytes - free_bytes;
    const int64_t low = FLAGS_tovrafs_client_data_low_safe_threshold;
    const int64_t high = FLAGS_tovrafs_client_data_high_safe_threshold;
    const int64_t max = FLAGS_tovrafs_client_data_cache_max;
    if (device_used < total_bytes * low / 100 && used_bytes < low * max / 100) {
        *no_space = false;
        return GC_TYPE_NONE;
    }
    if (device_used > total_bytes * high / 100) {
        *no_space = true;
        return GC_TYPE_MAJOR;
    }
    *no_space = used_bytes > high * max / 100;
    return *no_space ? GC_TYPE_MAJOR : GC_TYPE_MINOR;
}

int64_t CacheSpaceManager::directory_used_size(const std::string& dir) {
    int64_t used = 0;
    base::FileEnumerator files(base::FilePath(dir), true,
                               base::FileEnumerator::FILES | base::FileEnumerator::SHOW_SYM_LINKS);
    for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
        used += files.GetInfo().GetSize();
    }
    return used;
}

int CacheSpaceManager::start() {
    _stopping.store(false);
    check_space();
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_no_space.load() || _type != GC_TYPE_NONE) {
            LOG(ERROR) << "cache device free space too small";
            return -1;
        }
        if (_timer_started) {
            return 0;
        }
        if (_check_timer.init(this, check_interval_ms()) != 0) {
            LOG(ERROR) << "start check space timer failed";
            return -1;
        }
        _timer_started = true;
    }
    _check_timer.start();
    return 0;
}

void CacheSpaceManager::check_space() {
    if (_stopping.load()) {
        return;
    }
    const std::string dir = FLAGS_tovrafs_client_data_cache_path_internal;
    struct statvfs device;
    if (statvfs(dir.c_str(), &device) != 0) {
        LOG(ERROR) << "Fail to get statvfs of path=" << dir;
        return;
    }
    const int64_t used = directory_used_size(dir);
    const int64_t total = static_cast<int64_t>(device.f_bsize) * device.f_blocks;
    const int64_t free_bytes = static_cast<int64_t>(device.f_bsize) * device.f_bavail;
    bool start_gc = false;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _physical_total_size = total;
        _physical_free_size = free_bytes;
        _cache_used_size = used;
        if (free_bytes < FLAGS_tovrafs_client_data_min_free_size) {
            LOG(ERROR) << "physical free size too small: " << free_bytes
                       << ", cache_used_size: " << used;
        }
        VLOG(87) << "check_space physical_total_size: " << total
                 << ", physical_free_size: " << free_bytes << ", cache_used_size: " << used;
        if (used > FLAGS_tovrafs_client_data_cache_max) {
            LOG(ERROR) << "cache usage reached max: " << used;
        }
        bool no_space = false;
        const GcType type = decide(total, free_bytes, used, &no_space);
        if (type != _type) {
            LOG(NOTICE) << "cache space level " << gc_type_name(_type) << " -> "
                        << gc_type_name(type) << ", physical_total_size: " << total
                        << ", physical_free_size: " << free_bytes << ", cache_used_size: " << used;
        }
        _type = type;
        _no_space.store(no_space);
        if (_type != GC_TYPE_NONE && !_in_gc) {
            _in_gc = true;
            start_gc = true;
        }
    }
    if (start_gc) {
        run_in_zthread([this]() { gc_core(); });
    }
}

void CacheSpaceManager::gc_core() {
    FileManager* table = FileManager::GetInstance();
    while (true) {
        GcType type;
        int shard;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            type = _type;
            shard = _next_idx % FileManager::FILE_SHARD_NUM;
            _next_idx = shard + 1;
            if (type == GC_TYPE_NONE || _stopping.load()) {
                _in_gc = false;
                return;
            }
        }
        if (shard == FileManager::FILE_SHARD_NUM - 1) {
            // A whole round of the table is done; the level changes only at the next check, so
            // the next round need not start at once.
            zthread_usleep(10000);
        }
        std::string marker;
        while (true) {
            std::map<std::string, FileHandlePtr> files;
            table->list_files(shard, marker, FLAGS_tovrafs_client_data_cache_gc_batch, &files);
            if (files.empty()) {
                break;
            }
            SynchronizedClosure done(static_cast<int>(files.size()));
            for (auto& entry : files) {
                entry.second->gc_cache(type, &done);
            }
            done.wait();
            marker = files.rbegin()->first;
        }
    }
}

}  // namespace tovrafs
