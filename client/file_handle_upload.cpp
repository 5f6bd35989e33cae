// The file handle's side of uploads: what the uploader's slice scan asks, the upload and deletion
// of one slice, and the commit of the whole file (its object and its record).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/logging.h"
#include "client/file_handle.h"
#include "client/file_handle_steps.h"
#include "client/meta_manager.h"
#include "client/uploader.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// A store's 404 during an upload (no such upload, a missing bucket, a completion retried after a
// lost reply) says nothing about the file itself: it must never read as "the file is gone", which
// would let a close drop the only copy of the data. It is reported as EIO with the store's text.
base::Status store_failure(const base::Status& st) {
    if (st.error_code() == ENOENT) {
        return base::Status(EIO, "%s (object store answered not found)", st.error_str().c_str());
    }
    return st;
}

int64_t wall_clock_ms() {
    timeval now;
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec) / 1000;
}

// The record's size, etag and times as a change for the metadata manager's setattr.
InodeAttr changes_of(Attribute* snapshot) {
    InodeAttr info;
    info.set_etag(std::move(snapshot->etag));
    info.set_size(static_cast<uint64_t>(snapshot->size));
    const std::pair<Timespec*, const timespec*> times[] = {
        {info.mutable_atime(), &snapshot->atime},
        {info.mutable_mtime(), &snapshot->mtime},
        {info.mutable_ctime(), &snapshot->ctime}};
    for (const auto& t : times) {
        t.first->set_tv_sec(t.second->tv_sec);
        t.first->set_tv_nsec(t.second->tv_nsec);
    }
    return info;
}

// Stores the file's record: created, or, where the entry exists already (the file was stored
// before), updated with the new size, etag and times. *snapshot becomes the stored record.
base::Status store_record(const TovraRequestKey& req_key, Attribute* snapshot) {
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    base::Status st = meta->create_entry(req_key, snapshot);
    if (st.error_code() != EEXIST) {
        return st;
    }
    Attribute copy = *snapshot;
    const InodeAttr info = changes_of(&copy);
    return meta->setattr(req_key, info, snapshot);
}

}  // namespace

uint64_t FileHandle::inode() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return static_cast<uint64_t>(_attr.ino);
}

bool FileHandle::need_delete_slice(const Segment& seg, bool upload_all) const {
    return _block_mode && upload_all && seg.start >= static_cast<int64_t>(_file_size) &&
           seg.start < static_cast<int64_t>(_attr.size);
}

bool FileHandle::need_sync_slice(const TovraRequestKey& req_key, const Segment& seg,
                                 bool upload_all, bool* more_slice) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (lease_expired(req_key)) {
        *more_slice = false;
        return false;
    }
    const int64_t stored = static_cast<int64_t>(_attr.size);
    const int64_t current = static_cast<int64_t>(_file_size);
    *more_slice = (_block_mode && current < stored) ? seg.end < stored : seg.end < current;
    if (need_delete_slice(seg, upload_all)) {
        return true;
    }
    std::vector<Segment> blocks;
    const bool need = need_upload_slice(seg, upload_all, &blocks) || !blocks.empty();
    if (need && _tail_mode) {
        *more_slice = false;
    }
    return need;
}

int32_t FileHandle::max_continuous_slices() {
    if (!_block_mode) {
        return std::numeric_limits<int32_t>::max();
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const int32_t count = static_cast<int32_t>(_slice_list.size());
    if (static_cast<int64_t>(_attr.size) >= static_cast<int64_t>(_file_size)) {
        return count;
    }
    for (int32_t idx = static_cast<int32_t>(_attr.size / _slice_size); idx < count; ++idx) {
        const SliceInfo* slice = _slice_list[idx];
        if (slice == nullptr || slice->etag.empty()) {
            return idx;
        }
    }
    return count;
}

// One slice -------------------------------------------------------------------------------------

base::Status FileHandle::do_delete_slice(const Segment& seg, bool upload_all) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!need_delete_slice(seg, upload_all)) {
            return base::Status();
        }
    }
    raft::SynchronizedClosure done;
    _uploader->delete_slice(seg, &done);
    done.wait();
    return done.status();
}

base::Status FileHandle::do_upload_slice(const Segment& seg, bool upload_all) {
    std::vector<Segment> blocks;
    bool changed = false;
    int64_t stable = 0;
    uint64_t ino = 0;
    Segment up;
    int fd = -1;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_critical_upload_error != 0) {
            return critical_upload_status(_critical_upload_error);
        }
        if (!need_upload_slice(seg, upload_all, &blocks)) {
            return base::Status();
        }
        changed = slice_changed(seg.start);
        stable = _attr.size;
        ino = static_cast<uint64_t>(_attr.ino);
        up = Segment(seg.start, std::min<off_t>(seg.end, static_cast<off_t>(_file_size) - 1));
        fd = slice_fd(seg.start);
    }
    if (_tail_mode) {
        if (fd < 0) {
            return base::Status(EIO, "fd invalid");
        }
        struct stat info;
        if (fstat(fd, &info) != 0) {
            return base::Status(EIO, "fd stat error");
        }
        up.start = std::max<off_t>(up.start, stable);
        up.end = std::min<off_t>(up.end, seg.start + info.st_size - 1);
        if (up.end < up.start) {
            return base::Status();
        }
        // Everything before the last block must be in the cache file; the last may still come.
        const off_t first = aligned_block_beg(up.start);
        const off_t last = aligned_block_beg(up.end);
        for (const Segment& block : blocks) {
            if (block.start >= first && block.start < last) {
                return base::Status(EABORT, "slice need flush in tail mode");
            }
        }
    } else if (!blocks.empty()) {
        return base::Status(EABORT, "slice need flush");
    }
    // Every form but the copy of a stored range reads the slice's cache file.
    if (fd < 0 && (_block_mode || _tail_mode || changed)) {
        LOG(ERROR) << "Check failed: fd > -1. seg: " << seg;
        return base::Status(EIO, "fd invalid");
    }

    raft::SynchronizedClosure done;
    std::string etag;
    int64_t zobs_error = 0;
    if (_block_mode) {
        _uploader->put_slice(fd, up, &done, &etag);
    } else if (_tail_mode) {
        _uploader->append_slice(ino, fd, up, &done, &etag, &zobs_error, nullptr, nullptr);
    } else if (changed) {
        _uploader->upload_part(fd, up, &done, &etag);
    } else {
        _uploader->copy_part(up, &done, &etag, &zobs_error);
    }
    done.wait();

    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (!done.status().ok()) {
        // A missing object (404) is not recorded: recovering from a critical error throws the
        // local changes away, and a 404 must never cost the only copy of the data.
        if (is_critical_upload_error(zobs_error) && zobs_error != ENOZOBSOBJ &&
            (_tail_mode || FLAGS_tovrafs_client_enable_normal_file_upload_recovery)) {
            _critical_upload_error = zobs_error;
        }
        return store_failure(done.status());
    }
    if (_cache_path == STALED_HANDLE || static_cast<uint64_t>(seg.start) >= _file_size) {
        // Cut off while it was sent: nothing left to record.
        return base::Status();
    }
    const int idx = slice_index(seg.start);
    SliceInfo* slice = get_or_create_slice(seg.start);
    if (_tail_mode) {
        if (up.end < _attr.size) {
            LOG(WARNING) << "ignore slice uploading that segment end is smaller"
                         << " than stable file size, _attr.size:" << _attr.size << ", seg:" << up;
        }
        _attr.size = std::max<int64_t>(_attr.size, up.end + 1);
        _attr.etag = etag;
        record_slice_uploaded(idx);
        return base::Status();
    }
    slice->etag = etag;
    if (changed) {
        record_slice_uploaded(idx);
    } else if (!_block_mode && slice->changed) {
        // The copied part holds the stored bytes, not the ones written meanwhile.
        slice->etag.clear();
    }
    return base::Status();
}

// The commit ------------------------------------------------------------------------------------

void FileHandle::upload_file(const TovraRequestKey& req_key, const Attribute& attr,
                             bool sync_meta, raft::Closure* done) {
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (!_tail_mode && timespec_later(_attr.ctime, attr.ctime)) {
            lock.unlock();
            done->status().set_error(EABORT, "file changed after upload slices");
            done->Run();
            return;
        }
        if (_tail_mode && !sync_meta && timespec_later(_attr.ctime, attr.ctime)) {
            const int64_t delay_ms = FLAGS_tovrafs_client_upload_appendable_file_delay_ms;
            if (delay_ms > 0 && _last_upload_file_time + delay_ms >= wall_clock_ms()) {
                lock.unlock();
                done->status().set_error(EABORT,
                                         "file changed after upload slices, delay update file");
                done->Run();
                return;
            }
        }
    }
    SegmentRwType type = SEGMENT_RW_TYPE_READ;
    SegmentReadMinorType minor = SEGMENT_READ_MINOR_TYPE_N;
    if (!_block_mode) {
        if (_tail_mode) {
            minor = SEGMENT_READ_MINOR_TYPE_2;
        } else {
            type = SEGMENT_RW_TYPE_WRITE;
        }
    }
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    queue_step(this, _io_queue, Segment(0, max_file_size() - 1), type, minor,
               [self, key, attr]() {
                   if (self->_block_mode) {
                       return self->do_upload_file_block(key, attr);
                   }
                   if (self->_tail_mode) {
                       return self->do_upload_file_meta(key, attr);
                   }
                   return self->do_upload_file_cache(key, attr);
               },
               done);
}

base::Status FileHandle::do_upload_file_cache(const TovraRequestKey& req_key,
                                              const Attribute& attr) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (timespec_later(_attr.ctime, attr.ctime)) {
        return base::Status(EABORT, "file changed after upload slices");
    }
    if (!_file_changed) {
        return base::Status();
    }
    Attribute snapshot = _attr;
    const int64_t size = static_cast<int64_t>(_file_size);
    snapshot.size = size;
    raft::SynchronizedClosure done;
    std::string etag;
    if (size > _slice_size) {
        std::vector<std::string> etags;
        etags.reserve(_slice_list.size());
        for (const SliceInfo* slice : _slice_list) {
            if (slice == nullptr || slice->etag.empty()) {
                // A part is missing: completing now would store a file without it. The next
                // request sends the slice first.
                LOG(ERROR) << "Check failed: slice && !slice->etag.empty(). req_key: " << req_key;
                return base::Status(EABORT, "slice not uploaded");
            }
            etags.push_back(slice->etag);
        }
        lock.unlock();
        if (_uploader->upload_id().empty()) {
            return base::Status(EABORT, "not init_multipart");
        }
        _uploader->complete_multipart(std::move(etags), &done, &etag);
        done.wait();
    } else if (size > 0) {
        SliceInfo* slice = get_or_create_slice(0);
        if (!slice->changed && _attr.size == size) {
            // The stored object is the file (a new-file mark on a stored file): only the record
            // is stored again.
            lock.unlock();
            etag = snapshot.etag;
        } else {
            // The whole object is put from slice 0's cache file, so every byte of the file must be
            // in it; otherwise the next request's scan brings the missing blocks in first.
            bool complete = slice->fd >= 0;
            for (int64_t b = 0; complete && b < size; b += _block_size) {
                auto mem = _block_map.find(b);
                const BlockStatusType status = slice->status(block_index(b));
                complete = (mem == _block_map.end() || mem->second->version() == 0) &&
                           (status == BLOCK_STATUS_TYPE_CACHED ||
                            status == BLOCK_STATUS_TYPE_MODIFED);
            }
            if (!complete) {
                slice->changed = true;
                return base::Status(EABORT, "slice need flush");
            }
            const int fd = slice->fd;
            lock.unlock();
            _uploader->put_slice(fd, Segment(0, size - 1), &done, &etag);
            done.wait();
        }
    } else {
        lock.unlock();
        _uploader->put_slice(-1, Segment(0, -1), &done, &etag);
        done.wait();
    }
    if (!done.status().ok()) {
        return store_failure(done.status());
    }
    lock.lock();
    for (SliceInfo* slice : _slice_list) {
        if (slice != nullptr) {
            slice->etag.clear();
        }
    }
    if (size > 0 && size <= _slice_size && _file_size == static_cast<uint64_t>(size) &&
        !_slice_list.empty() && _slice_list[0] != nullptr) {
        // The whole file went up from slice 0's cache file.
        record_slice_uploaded(0);
    }
    snapshot.etag = etag;
    _attr.etag = etag;
    _attr.size = size;
    lock.unlock();
    base::Status st = store_record(req_key, &snapshot);
    if (!st.ok()) {
        return st;
    }
    lock.lock();
    if (timespec_later(_attr.ctime, snapshot.ctime)) {
        return base::Status(EABORT, "file changed after upload_file");
    }
    _attr.ino = snapshot.ino;
    // Storing the record may rewrite the object (a copy onto itself in zobs mode), and the store
    // may give it a new etag then: reads must send that one.
    _attr.etag = snapshot.etag;
    _file_changed = false;
    return base::Status();
}

base::Status FileHandle::do_upload_file_block(const TovraRequestKey& req_key,
                                              const Attribute& attr) {
    Attribute snapshot;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (timespec_later(_attr.ctime, attr.ctime)) {
            return base::Status(EABORT, "file changed after upload slices");
        }
        if (!_file_changed) {
            return base::Status();
        }
        if (lease_expired(req_key)) {
            // Another client may write the file now: storing this record would undo its work.
            // The file stays changed; nothing is dropped.
            LOG(WARNING) << "upload file failed, lease expired, req_key: " << req_key;
            return base::Status(EBUSY, "lease expired");
        }
        snapshot = _attr;
        snapshot.size = static_cast<int64_t>(_file_size);
        std::string list;
        const size_t saved = std::min<size_t>(
            _slice_list.size(), static_cast<size_t>(std::max(0, FLAGS_tovrafs_bmode_client_saved_etags)));
        for (size_t i = 0; i < saved; ++i) {
            if (i > 0) {
                list += ",";
            }
            if (_slice_list[i] != nullptr) {
                list += _slice_list[i]->etag;
            }
        }
        snapshot.etag = std::move(list);
    }
    base::Status st;
    if (snapshot.ino != 0) {
        const InodeAttr info = changes_of(&snapshot);
        st = TovraMetaManager::GetInstance()->setattr(req_key, info, &snapshot);
        if (st.error_code() == ENOENT) {
            LOG(ERROR) << "file has been deleted by others, req_key: " << req_key;
            st = base::Status();
        }
    } else {
        st = store_record(req_key, &snapshot);
    }
    if (!st.ok()) {
        return st;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (timespec_later(_attr.ctime, snapshot.ctime)) {
        return base::Status(EABORT, "file changed after upload_file");
    }
    _file_changed = false;
    _attr = snapshot;
    return base::Status();
}

base::Status FileHandle::do_upload_file_meta(const TovraRequestKey& req_key,
                                             const Attribute& flush_attr) {
    Attribute snapshot;
    bool shrunk = false;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!_file_changed) {
            return base::Status();
        }
        snapshot = _attr;
        shrunk = snapshot.size < _last_upload_file_size;
    }
    const bool zero = flush_attr.size == 0;
    std::string new_etag;
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    if (zero) {
        snapshot.etag.clear();
        snapshot.size = 0;
        base::Status st = store_record(req_key, &snapshot);
        if (!st.ok()) {
            return st;
        }
        // The stored object holds what the cut dropped: it goes, and an append of nothing makes
        // the new, empty one.
        raft::SynchronizedClosure deleted;
        _uploader->delete_file_object(&deleted);
        deleted.wait();
        if (!deleted.status().ok()) {
            return store_failure(deleted.status());
        }
        raft::SynchronizedClosure done;
        _uploader->append_slice(static_cast<uint64_t>(snapshot.ino), -1, Segment(0, -1), &done,
                                &new_etag, nullptr, nullptr, nullptr);
        done.wait();
        LOG(NOTICE) << "appendable file truncates zero, req:" << req_key;
        if (!done.status().ok()) {
            return store_failure(done.status());
        }
        snapshot.etag = new_etag;
        snapshot.size = 0;
        shrunk = false;
    }
    base::Status st(ENOENT, "default error");
    if (!shrunk && snapshot.ino != 0) {
        const InodeAttr info = changes_of(&snapshot);
        st = meta->setattr(req_key, info, &snapshot);
        if (st.error_code() == ENOENT) {
            LOG(WARNING) << "failed to setattr, downgrade to create entry, req:" << req_key;
        }
    }
    if (st.error_code() == ENOENT) {
        st = store_record(req_key, &snapshot);
    }
    if (!st.ok()) {
        return st;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _last_upload_file_size = snapshot.size;
    _last_upload_file_time = wall_clock_ms();
    _attr.ino = snapshot.ino;
    if (zero) {
        _attr.size = 0;
        _attr.etag = new_etag;
    }
    if (static_cast<uint64_t>(snapshot.size) < _file_size) {
        return base::Status(EABORT, "file appended after upload_file");
    }
    _file_changed = false;
    return base::Status();
}

// Flush -----------------------------------------------------------------------------------------

void FileHandle::flush(const TovraRequestKey& req_key, int fd, bool sync_meta,
                       raft::Closure* done) {
    LOG(INFO) << "flush fd: " << fd << ", req_key: " << req_key;
    std::unique_lock<zthread::Mutex> lock(_mutex);
    auto it = _fd_map.find(fd);
    if (it == _fd_map.end()) {
        lock.unlock();
        done->status().set_error(ENOENT, "fd is not found");
        done->Run();
        return;
    }
    const bool wrote = it->second.write_cnt.load() > 0;
    if (!_file_changed) {
        lock.unlock();
        done->Run();
        return;
    }
    Attribute attr = _attr;
    attr.size = static_cast<int64_t>(_file_size);
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    raft::Closure* after_upload =
        create_async_closure([self, key, fd, sync_meta, wrote, done](base::Status& st) {
            self->after_flush_upload(key, fd, sync_meta, wrote, st, done);
        });
    _uploader->start_upload(attr, sync_meta ? UPLOAD_TYPE_FLUSH : UPLOAD_TYPE_SYNC, after_upload);
}

void FileHandle::after_flush_upload(const TovraRequestKey& req_key, int fd, bool sync_meta,
                                    bool wrote, const base::Status& st, raft::Closure* done) {
    int64_t err = 0;
    int64_t attr_size = 0;
    uint64_t file_size = 0;
    size_t fd_count = 0;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (sync_meta) {
            err = _critical_upload_error;
        }
        attr_size = _attr.size;
        file_size = _file_size;
        fd_count = _fd_map.size();
    }
    if (is_critical_upload_error(err)) {
        LOG(NOTICE) << "truncate abnormal file to stable file size after sync flush failed"
                    << ", req_key: " << req_key << ", fd: " << fd
                    << ", upload_st: " << StatusText(st) << ", attr_size: " << attr_size
                    << ", file_size: " << file_size;
        raft::SynchronizedClosure truncated;
        truncate_to_stable_file_size(req_key, fd, &truncated);
        truncated.wait();
        done->status() = critical_upload_status(err);
        done->Run();
        return;
    }
    if (err == 0 && _tail_mode && !st.ok() && st.error_code() == EABORT &&
        !(fd_count > 1 && !wrote)) {
        LOG(NOTICE) << "continue to flush appendable file util all slices upload finished"
                    << ", req_key: " << req_key << ", fd: " << fd
                    << ", upload_st: " << StatusText(st);
        flush(req_key, fd, sync_meta, done);
        return;
    }
    done->status() = st;
    done->Run();
}

base::Status FileHandle::complete_multi_slices(const TovraRequestKey& req_key) {
    while (true) {
        LOG(INFO) << "accessing slice is uploaded, need complete" << ", req_key: " << req_key;
        raft::SynchronizedClosure done;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            Attribute attr = _attr;
            attr.size = static_cast<int64_t>(_file_size);
            _uploader->start_upload(attr, UPLOAD_TYPE_FLUSH, &done);
        }
        done.wait();
        if (done.status().error_code() != EABORT) {
            return done.status();
        }
    }
}

}  // namespace tovrafs
