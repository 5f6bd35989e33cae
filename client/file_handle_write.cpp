// The write path of an open file: checks, memory reservation, the copy into memory blocks cut on
// client-block boundaries (sharing the data, never copying them), growth with holes, and the
// single write of data into a slice cache file.

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "client/block_cache.h"
#include "client/cache_space_manager.h"
#include "client/file_handle.h"
#include "client/lease_manager.h"
#include "common/file_io.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "zthread/zthread.h"
#include "zvar/latency_recorder.h"

namespace tovrafs {

namespace {

zvar::LatencyRecorder& write_cache_file_latency() {
    static zvar::LatencyRecorder* recorder =
        new zvar::LatencyRecorder("tovrafs_client", "write_cache_file_latency");
    return *recorder;
}

// Registered when the library loads, so that the metric is listed before the first flush.
const bool g_write_metrics_registered = (write_cache_file_latency(), true);

void fail(raft::Closure* done, int code, const char* text) {
    done->status().set_error(code, "%s", text);
    done->Run();
}

// How often a writer held back by a full cache disk says so.
const int kNoSpaceLogEverySeconds = 30;

}  // namespace

base::Status FileHandle::check_write_access_locked(const FdInfo& info) const {
    if (info.flags == -1) {
        return base::Status(EBUSY, "lease expired");
    }
    // Write access decides, whatever O_APPEND says: a read-only descriptor never changes data.
    if ((info.flags & O_ACCMODE) == O_RDONLY) {
        return base::Status(EBADF, "fd is not writtable");
    }
    // An append descriptor of a block-mode file writes under the namespace's lease while it is
    // fresh; a cache-mode one takes no lease.
    if (is_lease_descriptor(info.flags) && lease_outdated(_req_key.nsid)) {
        return base::Status(EBUSY, "lease expired");
    }
    return base::Status();
}

void FileHandle::write(const TovraRequestKey& req_key, int fd, off_t offset,
                       const base::IOBuf& buf, raft::Closure* done) {
    const int64_t size = static_cast<int64_t>(buf.size());
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        auto it = _fd_map.find(fd);
        if (it == _fd_map.end()) {
            lock.unlock();
            return fail(done, ENOENT, "fd is not found");
        }
        it->second.write_cnt.fetch_add(1);
        if (_critical_upload_error != 0) {
            lock.unlock();
            return fail(done, EIO, "fd is not writtable");
        }
        base::Status st = check_write_access_locked(it->second);
        if (!st.ok()) {
            lock.unlock();
            done->status() = st;
            done->Run();
            return;
        }
        if (offset < 0) {
            lock.unlock();
            return fail(done, EINVAL, "negative offset");
        }
        if (size == 0) {
            lock.unlock();
            done->Run();
            return;
        }
        const uint64_t index = offset2index(static_cast<uint64_t>(offset));
        for (auto& entry : _warmup_hinters) {
            entry.second.write(index);
        }
        if (_tail_mode && static_cast<uint64_t>(offset) != _file_size) {
            lock.unlock();
            return fail(done, EINVAL, "misorder offset to appendable object");
        }
        if (offset > max_file_size() - size) {
            lock.unlock();
            return fail(done, EFBIG, "file too large");
        }
    }

    // Memory and disk space are waited for without the handle's mutex: eviction needs it to free
    // memory, and collection needs it to free disk space.
    BlockCacheManager* blocks = BlockCacheManager::GetInstance();
    blocks->acquire_space(size);
    const int64_t wait_start_us = base::monotonic_time_us();
    int64_t next_log_us = wait_start_us + kNoSpaceLogEverySeconds * 1000000LL;
    while (CacheSpaceManager::GetInstance()->no_space()) {
        zthread_usleep(1000000);
        const int64_t now_us = base::monotonic_time_us();
        if (now_us >= next_log_us) {
            LOG(WARNING) << "write waits for cache disk space, req_key: " << req_key
                         << ", waited_ms: " << (now_us - wait_start_us) / 1000;
            next_log_us = now_us + kNoSpaceLogEverySeconds * 1000000LL;
        }
    }

    const off_t end = offset + size;
    std::unique_lock<zthread::Mutex> lock(_mutex);
    while (true) {
        // The descriptor may have been closed while this write waited.
        if (_fd_map.find(fd) == _fd_map.end() || _cache_path == STALED_HANDLE) {
            lock.unlock();
            blocks->release_space(size);
            return fail(done, ENOENT, "fd is not found");
        }
        bool cached_remote = false;
        for (off_t s = aligned_slice_beg(offset); s < end; s += _slice_size) {
            if (slice_cached_remote(s)) {
                cached_remote = true;
                break;
            }
        }
        if (!cached_remote) {
            break;
        }
        lock.unlock();
        base::Status st = complete_multi_slices(req_key);
        if (!st.ok()) {
            blocks->release_space(size);
            done->status() = st;
            done->Run();
            return;
        }
        lock.lock();
    }
    if (_file_size < static_cast<uint64_t>(end)) {
        extend_file(static_cast<uint64_t>(end));
    }
    for (off_t f = offset; f <= end - 1;) {
        const off_t next = f + _block_size - f % _block_size;
        const off_t last = std::min(next, end) - 1;
        base::IOBuf piece;
        buf.append_to(&piece, static_cast<size_t>(last - f + 1), static_cast<size_t>(f - offset));
        const int64_t piece_size = static_cast<int64_t>(piece.size());
        get_allocate_block(f, DATA_SOURCE_LOCAL)->write(Segment(f, last), piece_size, &piece);
        get_or_create_slice(f)->changed = true;
        f = last + 1;
    }
    update_attr(true);
    lock.unlock();
    done->Run();
}

void FileHandle::extend_file(uint64_t new_size) {
    LOG_IF(FATAL, _file_size >= new_size) << "Check failed: _file_size < new_size";
    const int64_t old_size = static_cast<int64_t>(_file_size);
    const int64_t size = static_cast<int64_t>(new_size);
    _file_size = new_size;
    const int64_t last = (size - 1) / _slice_size;
    resize_slice_list(new_size);
    const int64_t blocks_per_slice = _slice_size / _block_size;
    int64_t i = old_size / _slice_size;
    int64_t first_block = (old_size % _slice_size) / _block_size;
    if (old_size % _slice_size != 0) {
        get_or_create_slice(old_size)->changed = true;
        if (old_size % _block_size != 0) {
            // The block that held the old end was cut there: the bytes after it read as zeros now.
            const int64_t fill_end = std::min<int64_t>(aligned_block_end(old_size), size - 1);
            get_allocate_block(old_size, DATA_SOURCE_LOCAL)
                ->write(Segment(old_size, fill_end), 0, nullptr);
            if (fill_end == size - 1) {
                return;
            }
            ++first_block;
        }
    }
    for (int64_t j = i; j <= last; ++j) {
        const int64_t count = j == last ? ((size - 1) % _slice_size) / _block_size + 1
                                        : blocks_per_slice;
        const int64_t from = j == i ? first_block : 0;
        if (count == from) {
            continue;
        }
        if (_slice_list[j] == nullptr) {
            _slice_list[j] = new SliceInfo;
        }
        SliceInfo* slice = _slice_list[j];
        slice->changed = true;
        for (int64_t b = from; b < count; ++b) {
            slice->set_status(static_cast<int>(b), BLOCK_STATUS_TYPE_HOLE);
        }
    }
}

base::Status FileHandle::write_cache_file(int fd, const base::IOBuf& buf, int64_t start) {
    const int64_t start_us = base::monotonic_time_us();
    const ssize_t n = file_pwrite(buf, fd, start % _slice_size);
    write_cache_file_latency() << base::monotonic_time_us() - start_us;
    if (n < 0) {
        return base::Status(EIO, "write cache file failed, %d", errno);
    }
    return base::Status();
}

}  // namespace tovrafs
