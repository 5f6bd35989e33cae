// Truncation of an open file: growth marks holes at once; a shrink drops the memory blocks, slice
// cache files and slice records beyond the new end inside a write operation of the byte-range
// queue; the truncation to the stable size throws every local change away after a critical upload
// error. The bucket learns the new size from the next upload.

#include <errno.h>
#include <fcntl.h>

#include <mutex>
#include <vector>

#include "base/logging.h"
#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/file_handle.h"
#include "client/file_handle_steps.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

void finish(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    done->Run();
}

}  // namespace

bool FileHandle::need_complete_before_cut(uint64_t cut) const {
    const int64_t at = static_cast<int64_t>(cut);
    if (at % _slice_size != 0) {
        return slice_cached_remote(at);
    }
    // A cache-mode file cut to exactly one slice is stored whole from slice 0's cache file, so a
    // part of slice 0 that only the pending multipart upload holds must be completed first.
    return at == _slice_size && slice_cached_remote(0);
}

void FileHandle::truncate(const TovraRequestKey& req_key, int fd, size_t size,
                          raft::Closure* done) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    auto it = _fd_map.find(fd);
    if (it == _fd_map.end()) {
        lock.unlock();
        return finish(done, base::Status(ENOENT, "fd is not found"));
    }
    base::Status st = check_write_access_locked(it->second);
    if (!st.ok()) {
        lock.unlock();
        return finish(done, st);
    }
    const uint64_t new_size = static_cast<uint64_t>(size);
    bool must_shorten = false;
    if ((it->second.flags & O_APPEND) != 0 && _block_mode && _file_size < new_size) {
        // An append descriptor of a block-mode file only ever cuts.
        lock.unlock();
        return finish(done, base::Status(EINVAL, "new size greater than current size"));
    }
    if ((it->second.flags & O_APPEND) != 0 && _block_mode) {
        must_shorten = true;
    }
    if (new_size == _file_size) {
        lock.unlock();
        return finish(done, base::Status());
    }
    uint64_t cut = new_size;
    if (_file_size < new_size) {
        if (_tail_mode) {
            lock.unlock();
            return finish(done, base::Status(EINVAL, "only allow truncate zero"));
        }
        cut = _file_size;
    } else if (_tail_mode) {
        if (new_size != 0) {
            lock.unlock();
            return finish(done, base::Status(EINVAL, "only allow truncate zero"));
        }
        cut = 0;
    }
    if (!_tail_mode && need_complete_before_cut(cut)) {
        // The cut slice's data are only in the pending multipart upload: complete it, then start
        // over.
        lock.unlock();
        st = complete_multi_slices(req_key);
        if (!st.ok()) {
            return finish(done, st);
        }
        FileHandlePtr self(this);
        const TovraRequestKey key = req_key;
        run_in_zthread([self, key, fd, size, done]() { self->truncate(key, fd, size, done); });
        return;
    }
    if (_file_size < new_size) {
        extend_file(new_size);
        update_attr(true);
        lock.unlock();
        return finish(done, base::Status());
    }
    lock.unlock();
    const Segment lock_seg(static_cast<off_t>(cut), max_file_size() - 1);
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    raft::Closure* after = create_closure([self, key, fd, size, done](base::Status& result) {
        if (result.error_code() == ENEEDRELOCK) {
            LOG(WARNING) << "truncate need relock, req_key: " << key << ", fd: " << fd
                         << ", size: " << size;
            run_in_zthread([self, key, fd, size, done]() { self->truncate(key, fd, size, done); });
            return;
        }
        finish(done, result);
    });
    queue_step(this, _io_queue, lock_seg, SEGMENT_RW_TYPE_WRITE, SEGMENT_READ_MINOR_TYPE_N,
               [self, new_size, lock_seg, must_shorten]() {
                   return self->do_truncate(new_size, lock_seg, must_shorten, false);
               },
               after);
}

void FileHandle::truncate_to_stable_file_size(const TovraRequestKey& req_key, int fd,
                                              raft::Closure* done) {
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        auto it = _fd_map.find(fd);
        if (it == _fd_map.end()) {
            lock.unlock();
            return finish(done, base::Status(ENOENT, "fd is not found"));
        }
        if ((it->second.flags & (O_WRONLY | O_RDWR | O_APPEND)) == 0) {
            lock.unlock();
            return finish(done, base::Status(EBADF, "fd is not writtable"));
        }
    }
    const Segment lock_seg(0, max_file_size() - 1);
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    raft::Closure* after = create_closure([self, key, fd, lock_seg, done](base::Status& result) {
        if (result.error_code() == ENEEDRELOCK) {
            LOG(WARNING) << "truncate stale size need relock, req_key: " << key << ", fd: " << fd;
            run_in_zthread([self, key, fd, done]() {
                self->truncate_to_stable_file_size(key, fd, done);
            });
            return;
        }
        LOG(NOTICE) << "truncate stale size " << (result.ok() ? "succ" : "fail")
                    << ", req_key: " << key << ", fd: " << fd << ", lock_seg:" << lock_seg
                    << ", st: " << StatusText(result);
        finish(done, result);
    });
    queue_step(this, _io_queue, lock_seg, SEGMENT_RW_TYPE_WRITE, SEGMENT_READ_MINOR_TYPE_N,
               [self, lock_seg]() { return self->do_truncate(0, lock_seg, true, true); }, after);
}

base::Status FileHandle::do_truncate(uint64_t size, const Segment& lock_seg, bool must_shorten,
                                     bool to_stale_file_size) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (to_stale_file_size) {
        const uint64_t target =
            _critical_upload_error == ENOZOBSOBJ ? 0 : static_cast<uint64_t>(_attr.size);
        size = target;
        for (size_t i = 0; i < _slice_list.size(); ++i) {
            SliceInfo* slice = _slice_list[i];
            if (slice == nullptr) {
                continue;
            }
            if (slice->fd >= 0) {
                CacheFileManager::GetInstance()->clean_cache_file(
                    slice->fd, slice_cache_path(static_cast<int>(i)));
            }
            slice->fd = -1;
            slice->update_slice_id();
            slice->etag.clear();
            slice->changed = false;
            slice->reset_status();
        }
        BlockCacheManager::GetInstance()->free(_block_map);
        _block_map.clear();
        if (_file_size == target) {
            _critical_upload_error = 0;
            return base::Status();
        }
    } else if (_file_size == size) {
        return base::Status();
    }
    if (_file_size < static_cast<uint64_t>(lock_seg.start) ||
        static_cast<uint64_t>(lock_seg.end) + 1 < size) {
        return base::Status(ENEEDRELOCK, "need relock");
    }
    if (_file_size > size) {
        if (!to_stale_file_size && need_complete_before_cut(size)) {
            return base::Status(ENEEDRELOCK, "shorten file need complete");
        }
        shorten_file(size, to_stale_file_size);
    } else {
        if (must_shorten) {
            return base::Status(EINVAL, "new size greater than current size");
        }
        if (need_complete_before_cut(_file_size)) {
            return base::Status(ENEEDRELOCK, "extend file need complete");
        }
        extend_file(size);
    }
    bool file_change = true;
    if (to_stale_file_size) {
        file_change = _tail_mode;
        if (static_cast<uint64_t>(_attr.size) >= _file_size) {
            _critical_upload_error = 0;
        }
    }
    update_attr(file_change);
    return base::Status();
}

void FileHandle::shorten_file(uint64_t new_size, bool no_change) {
    LOG_IF(FATAL, new_size >= _file_size) << "Check failed: new_size < _file_size";
    const uint64_t old_size = _file_size;
    _file_size = new_size;
    const int64_t size = static_cast<int64_t>(new_size);
    const int64_t cut_block = aligned_block_beg(size);
    std::vector<int64_t> dropped;
    for (auto it = _block_map.lower_bound(cut_block); it != _block_map.end(); ++it) {
        if (it->first == cut_block && size % _block_size != 0) {
            it->second->truncate(new_size);
        } else {
            dropped.push_back(it->first);
        }
    }
    for (int64_t start : dropped) {
        free_block_locked(start);
    }
    int64_t keep = size / _slice_size;
    if (size % _slice_size != 0) {
        SliceInfo* slice = get_or_create_slice(size);
        if (!no_change) {
            slice->changed = true;
        }
        ++keep;
    } else if (!no_change && !_block_mode && !_tail_mode && size == _slice_size) {
        // A file of one slice is stored whole from slice 0's cache file: the slice must be sent
        // again even though none of its bytes changed.
        get_or_create_slice(0)->changed = true;
    }
    const int64_t last = (static_cast<int64_t>(old_size) - 1) / _slice_size;
    for (int64_t i = keep; i <= last && i < static_cast<int64_t>(_slice_list.size()); ++i) {
        discard_slice_locked(static_cast<size_t>(i));
    }
    _slice_list.resize(static_cast<size_t>(keep), nullptr);
}

}  // namespace tovrafs
