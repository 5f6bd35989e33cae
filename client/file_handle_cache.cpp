// Local copies of an open file's data: flushing memory blocks into the slice cache files (to free
// memory, and before a slice is sent), dropping slice cache files whose data are stored in the
// bucket (to free disk space), and the handle's part of the disk-space collection.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/cache_space_manager.h"
#include "client/file_handle.h"
#include "client/file_handle_steps.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"

namespace tovrafs {

void queue_step(FileHandle* fh, const scoped_refptr<SegmentRwQueue>& queue, const Segment& seg,
                SegmentRwType type, SegmentReadMinorType minor_type,
                std::function<base::Status()> step, raft::Closure* done) {
    FileHandlePtr self(fh);
    google::protobuf::Closure* process = create_pb_closure([self, step, done]() {
        AsyncClosureGuard guard(done);
        done->status() = step();
    });
    queue->push(new SegmentOp(seg, type, minor_type, queue, process), true);
}

bool is_critical_upload_error(int64_t code) {
    return code == ENOZOBSOBJ || code == EREQZOBSFORBID || code == EREQZOBSCONFLICT ||
           code == EREQZOBSBADREQ;
}

base::Status critical_upload_status(int64_t code) {
    return base::Status(code == ENOZOBSOBJ ? ENOENT : EIO, "critical upload error");
}

namespace {

// Runs done in a new zthread.
void run_async(google::protobuf::Closure* done) {
    if (done != nullptr) {
        AsyncClosureGuard guard(done);
    }
}

}  // namespace

// Block flushes ---------------------------------------------------------------------------------

bool FileHandle::need_flush_block(Segment* seg, bool free_mem, base::IOBuf* data,
                                  uint32_t* version, bool* all_hole) {
    if (_back_closing || _cache_path == STALED_HANDLE ||
        static_cast<uint64_t>(seg->start) >= _file_size) {
        return false;
    }
    if (all_hole != nullptr) {
        *all_hole = false;
    }
    seg->end = std::min<off_t>(seg->end, static_cast<off_t>(_file_size - 1));
    auto it = _block_map.find(aligned_block_beg(seg->start));
    BlockCache* mem = it == _block_map.end() ? nullptr : it->second;
    const SliceInfo* slice = slice_at(seg->start);
    if (slice == nullptr || !slice->changed) {
        // Nothing of the slice waits for an upload: the block's data are in the bucket.
        if (mem != nullptr && free_mem) {
            free_block_locked(it->first);
        }
        return false;
    }
    const BlockStatusType status = slice->status(block_index(seg->start));
    if (mem == nullptr) {
        if (status == BLOCK_STATUS_TYPE_CACHED || status == BLOCK_STATUS_TYPE_MODIFED ||
            free_mem) {
            return false;
        }
        *version = 0;
        if (status == BLOCK_STATUS_TYPE_HOLE) {
            data->resize(static_cast<size_t>(seg->size()));
            if (all_hole != nullptr) {
                *all_hole = true;
            }
        }
        return true;
    }
    *version = mem->version();
    if (status == BLOCK_STATUS_TYPE_HOLE) {
        const bool found = mem->read_base_hole(*seg, data);
        if (all_hole != nullptr) {
            *all_hole = !found;
        }
    } else {
        mem->read(*seg, data);
    }
    return true;
}

int FileHandle::open_slice_cache_file(int64_t off, base::Status* st) {
    std::string path;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        SliceInfo* slice = get_or_create_slice(off);
        if (slice->fd >= 0) {
            return slice->fd;
        }
        path = slice_cache_path(slice_index(off));
    }
    // Private to the process's user: the files hold file data of every user of the mount.
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        create_private_directory(FLAGS_tovrafs_client_data_cache_path_internal);
        fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        LOG(ERROR) << "fail to open cache file, cache_path: " << path << ", errno: " << errno;
        st->set_error(EIO, "fail to open local cache file");
        return -1;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    SliceInfo* slice = get_or_create_slice(off);
    if (slice->fd < 0) {
        slice->fd = fd;
        return fd;
    }
    ::close(fd);
    return slice->fd;
}

base::Status FileHandle::do_flush_block(const Segment& seg, bool free_mem) {
    Segment real = seg;
    base::IOBuf data;
    uint32_t version = 0;
    bool all_hole = false;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!need_flush_block(&real, free_mem, &data, &version, &all_hole)) {
            return base::Status();
        }
        if (data.empty()) {
            return base::Status(EABORT, "need cache before flush block");
        }
    }
    base::Status st;
    const int fd = open_slice_cache_file(seg.start, &st);
    if (fd < 0) {
        return st;
    }
    if (all_hole) {
        // One byte at the block's end extends the sparse file over the hole without storing it.
        base::IOBuf zero;
        zero.push_back('\0');
        VLOG(87) << "write single bytes to cache file for the hole block, fd:" << fd;
        st = write_cache_file(fd, zero, real.end);
    } else {
        st = write_cache_file(fd, data, real.start);
    }
    if (!st.ok()) {
        return st;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    auto it = _block_map.find(aligned_block_beg(seg.start));
    BlockCache* mem = it == _block_map.end() ? nullptr : it->second;
    if (mem != nullptr && mem->version() != version) {
        return base::Status(EABORT, "block changed, need retry");
    }
    const BlockStatusType old = block_status(seg.start);
    set_block_status(seg.start, old == BLOCK_STATUS_TYPE_HOLE || version != 0
                                    ? BLOCK_STATUS_TYPE_MODIFED
                                    : BLOCK_STATUS_TYPE_CACHED);
    if (mem != nullptr) {
        mem->set_version(0);
        if (free_mem) {
            free_block_locked(it->first);
        }
    }
    return base::Status();
}

void FileHandle::flush_block(const TovraRequestKey& req_key, const Segment& seg,
                             raft::Closure* done, bool free_mem) {
    Segment real = seg;
    base::IOBuf data;
    uint32_t version = 0;
    uint64_t file_size = 0;
    bool need = false;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        file_size = _file_size;
        need = need_flush_block(&real, free_mem, &data, &version, nullptr);
    }
    if (!need) {
        // Outside the mutex: the eviction's completion takes it again to clear the block's mark.
        done->Run();
        return;
    }
    VLOG(87) << "flush_block req_key: " << req_key << ", real_seg: " << real
             << ", data_size: " << data.size() << ", file_size: " << file_size
             << ", version: " << version << ", free_mem: " << free_mem;
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    raft::Closure* write_step = create_closure([self, key, seg, free_mem, done](base::Status& st) {
        if (!st.ok()) {
            done->status() = st;
            done->Run();
            return;
        }
        const int64_t start_us = base::monotonic_time_us();
        queue_step(self.get(), self->_io_queue, seg, SEGMENT_RW_TYPE_WRITE,
                   SEGMENT_READ_MINOR_TYPE_N,
                   [self, key, seg, free_mem, start_us]() {
                       base::Status result = self->do_flush_block(seg, free_mem);
                       const int64_t latency_us = base::monotonic_time_us() - start_us;
                       if (!result.ok()) {
                           LOG_AT_SEVERITY(result.error_code() == EABORT ? ::logging::ZLOG_NOTICE
                                                                : ::logging::ZLOG_WARNING)
                               << "flush block failed, req_key: " << key << ", seg: " << seg
                               << ", latency_us: " << latency_us << ", st: " << StatusText(result);
                       } else {
                           VLOG(87) << "flush block success, req_key: " << key << ", seg: " << seg
                                    << ", latency_us: " << latency_us;
                       }
                       return result;
                   },
                   done);
    });
    if (!data.empty()) {
        write_step->Run();
        return;
    }
    // Neither memory nor the cache file holds the block: it is read in first.
    queue_step(this, _io_queue, seg, SEGMENT_RW_TYPE_READ, SEGMENT_READ_MINOR_TYPE_1,
               [self, key, seg, free_mem]() {
                   DataSource source = DATA_SOURCE_LOCAL;
                   base::Status st = self->do_read_cache_block(key, seg, nullptr, &source);
                   if (!st.ok()) {
                       LOG(WARNING) << "cache block failed, req_key: " << key << ", seg: " << seg
                                    << ", free_mem: " << free_mem << ", st: " << StatusText(st);
                   }
                   return st;
               },
               write_step);
}

void FileHandle::flush_block(int64_t off, google::protobuf::Closure* done) {
    const int64_t start_us = base::monotonic_time_us();
    TovraRequestKey key;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        key = _req_key;
    }
    key.log_id = next_log_id();
    FileHandlePtr self(this);
    const Segment seg(off, off + _block_size - off % _block_size - 1);
    flush_block(key, seg, create_closure([self, key, off, start_us, done](base::Status& st) {
                    const int64_t latency_us = base::monotonic_time_us() - start_us;
                    if (!st.ok()) {
                        LOG(WARNING) << "flush_block for free memory failed" << ", req_key: " << key
                                     << ", off: " << off << ", latency_us: " << latency_us
                                     << ", st: " << StatusText(st);
                    } else {
                        VLOG(87) << "flush_block for free memory success" << ", req_key: " << key
                                 << ", off: " << off << ", latency_us: " << latency_us;
                    }
                    {
                        std::lock_guard<zthread::Mutex> guard(self->_mutex);
                        auto it = self->_block_map.find(off);
                        if (it != self->_block_map.end()) {
                            it->second->set_in_gc(false);
                        }
                    }
                    run_async(done);
                }),
                true);
}

// Slices ------------------------------------------------------------------------------------------

bool FileHandle::need_upload_slice(const Segment& seg, bool upload_all,
                                   std::vector<Segment>* flush_blocks) {
    if (!_file_changed || static_cast<uint64_t>(seg.start) >= _file_size) {
        return false;
    }
    const SliceInfo* slice = slice_at(seg.start);
    if (_block_mode) {
        if (slice == nullptr || !slice->changed) {
            return false;
        }
    } else if (slice == nullptr || !slice->changed) {
        // An unchanged slice of a larger file without a part in the pending multipart upload is
        // sent as a copy of the stored range. A file of one slice has no parts: it is stored
        // whole at the commit.
        if (_tail_mode || (slice != nullptr && !slice->etag.empty()) ||
            static_cast<int64_t>(_file_size) <= _slice_size) {
            return false;
        }
        return upload_all;
    }
    const int64_t file_size = static_cast<int64_t>(_file_size);
    int64_t dirty = 0;
    for (int64_t b = seg.start; b <= seg.end && b < file_size; b += _block_size) {
        auto it = _block_map.find(b);
        bool list = false;
        if (it != _block_map.end() && it->second->version() != 0) {
            dirty += _block_size;
            list = true;
        } else {
            switch (slice->status(block_index(b))) {
            case BLOCK_STATUS_TYPE_MODIFED:
                dirty += _block_size;
                break;
            case BLOCK_STATUS_TYPE_HOLE:
                dirty += _block_size;
                list = true;
                break;
            case BLOCK_STATUS_TYPE_REMOTE:
                list = true;
                break;
            default:
                break;
            }
        }
        if (list && flush_blocks != nullptr && (upload_all || b + _block_size <= file_size)) {
            flush_blocks->emplace_back(b, b + _block_size - 1);
        }
    }
    if (!_block_mode && !_tail_mode && file_size <= _slice_size) {
        return false;
    }
    if (seg.end >= file_size) {
        return upload_all;
    }
    if (upload_all) {
        return true;
    }
    const int64_t threshold = _block_mode ? FLAGS_tovrafs_bmode_upload_slice_threshold
                                          : FLAGS_tovrafs_cmode_upload_slice_threshold;
    return dirty > threshold;
}

void FileHandle::sync_slice(const TovraRequestKey& req_key, const Segment& seg, bool upload_all,
                            raft::Closure* done) {
    std::vector<Segment> blocks;
    bool need = false;
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (need_delete_slice(seg, upload_all)) {
            lock.unlock();
            queue_step(this, _io_queue, seg, SEGMENT_RW_TYPE_READ, SEGMENT_READ_MINOR_TYPE_2,
                       [self, key, seg, upload_all]() {
                           base::Status st = self->do_delete_slice(seg, upload_all);
                           if (!st.ok()) {
                               LOG(WARNING) << "delete slice failed, req_key: " << key
                                            << ", seg: " << seg << ", st: " << StatusText(st);
                           } else {
                               LOG(INFO) << "delete slice success, req_key: " << key
                                         << ", seg: " << seg << ", st: " << StatusText(st);
                           }
                           return st;
                       },
                       done);
            return;
        }
        need = need_upload_slice(seg, upload_all, &blocks);
        if (!need && blocks.empty()) {
            lock.unlock();
            done->Run();
            return;
        }
        if (_critical_upload_error != 0) {
            const base::Status st = critical_upload_status(_critical_upload_error);
            lock.unlock();
            done->status() = st;
            done->Run();
            return;
        }
    }
    VLOG(87) << "sync_slice req_key: " << req_key << ", seg: " << seg << ", need_upload: " << need
             << ", flush_blocks size: " << blocks.size();
    const SegmentRwType upload_type = _block_mode ? SEGMENT_RW_TYPE_WRITE : SEGMENT_RW_TYPE_READ;
    raft::Closure* after_flush =
        create_closure([self, key, seg, upload_all, need, upload_type, done](base::Status& st) {
            if (!st.ok() || !need) {
                done->status() = st;
                done->Run();
                return;
            }
            queue_step(self.get(), self->_io_queue, seg, upload_type, SEGMENT_READ_MINOR_TYPE_2,
                       [self, key, seg, upload_all]() {
                           base::Status result = self->do_upload_slice(seg, upload_all);
                           if (!result.ok()) {
                               LOG_AT_SEVERITY(result.error_code() == EABORT
                                                   ? ::logging::ZLOG_NOTICE
                                                   : ::logging::ZLOG_WARNING)
                                   << "upload slice failed, req_key: " << key << ", seg: " << seg
                                   << ", st: " << StatusText(result);
                           } else {
                               LOG(INFO) << "upload slice success, req_key: " << key
                                         << ", seg: " << seg << ", st: " << StatusText(result);
                           }
                           return result;
                       },
                       done);
        });
    if (blocks.empty()) {
        after_flush->Run();
        return;
    }
    if (blocks.size() == 1) {
        flush_block(req_key, blocks[0], after_flush, false);
        return;
    }
    auto* group = new ClosureGroup<true, 4>(blocks.size(), after_flush);
    for (size_t i = 0; i < blocks.size(); ++i) {
        flush_block(req_key, blocks[i], group->sub_done(i), false);
    }
}

bool FileHandle::delay_deleting_cache_file(const Segment& seg, GcType type) const {
    return _tail_mode && type != GC_TYPE_MAJOR && static_cast<uint64_t>(seg.end) >= _file_size;
}

base::Status FileHandle::check_delete_slice_cache_file(const Segment& seg, GcType type,
                                                       bool* applies) {
    *applies = false;
    const SliceInfo* slice = slice_at(seg.start);
    if (static_cast<uint64_t>(_slice_size) >= _file_size ||
        static_cast<uint64_t>(seg.start) >= _file_size || slice == nullptr || slice->fd < 0) {
        return base::Status();
    }
    // A changed slice's cache file may hold the only copy of written data.
    if (slice->changed || need_upload_slice(seg, true, nullptr)) {
        return base::Status(EABORT, "slice need upload");
    }
    if (delay_deleting_cache_file(seg, type)) {
        return base::Status(EABORT, "delay deleting slice");
    }
    *applies = true;
    return base::Status();
}

base::Status FileHandle::do_delete_slice_cache_file(const Segment& seg, GcType type) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    bool applies = false;
    base::Status st = check_delete_slice_cache_file(seg, type, &applies);
    if (!st.ok() || !applies) {
        return st;
    }
    const int idx = slice_index(seg.start);
    SliceInfo* slice = _slice_list[idx];
    CacheFileManager::GetInstance()->clean_cache_file(slice->fd, slice_cache_path(idx));
    slice->fd = -1;
    slice->update_slice_id();
    slice->reset_status();
    return base::Status();
}

void FileHandle::delete_slice_cache_file(const TovraRequestKey& req_key, const Segment& seg,
                                         GcType type, raft::Closure* done) {
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        bool applies = false;
        base::Status st = check_delete_slice_cache_file(seg, type, &applies);
        if (!st.ok() || !applies) {
            lock.unlock();
            done->status() = st;
            done->Run();
            return;
        }
    }
    FileHandlePtr self(this);
    const TovraRequestKey key = req_key;
    queue_step(this, _io_queue, seg, SEGMENT_RW_TYPE_WRITE, SEGMENT_READ_MINOR_TYPE_N,
               [self, key, seg, type]() {
                   base::Status st = self->do_delete_slice_cache_file(seg, type);
                   if (!st.ok()) {
                       LOG_AT_SEVERITY(st.error_code() == EABORT ? ::logging::ZLOG_INFO
                                                        : ::logging::ZLOG_WARNING)
                           << "delete cache file failed, req_key: " << key << ", seg: " << seg
                           << ", st: " << StatusText(st);
                   } else {
                       LOG(INFO) << "delete cache file success, req_key: " << key
                                 << ", seg: " << seg << ", st: " << StatusText(st);
                   }
                   return st;
               },
               done);
}

void FileHandle::record_slice_uploaded(int idx) {
    SliceInfo* slice = _slice_list[idx];
    slice->changed = false;
    const int64_t begin = static_cast<int64_t>(idx) * _slice_size;
    const int64_t file_size = static_cast<int64_t>(_file_size);
    for (int64_t b = begin; b < begin + _slice_size && b < file_size; b += _block_size) {
        auto it = _block_map.find(b);
        if (it != _block_map.end() && it->second->version() != 0) {
            slice->changed = true;
        }
        const int n = block_index(b);
        if (slice->status(n) == BLOCK_STATUS_TYPE_MODIFED) {
            slice->set_status(n, BLOCK_STATUS_TYPE_CACHED);
        } else if (slice->status(n) == BLOCK_STATUS_TYPE_HOLE) {
            slice->changed = true;
        }
    }
}

// Disk-space collection --------------------------------------------------------------------------

void FileHandle::gc_cache(GcType type, google::protobuf::Closure* done) {
    TovraRequestKey key;
    int32_t count = 0;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (_cache_path == UNINIT_HANDLE || _cache_path == STALED_HANDLE || _file_size == 0) {
            lock.unlock();
            if (done != nullptr) {
                done->Run();
            }
            return;
        }
        key = _req_key;
        key.log_id = next_log_id();
        count = _tail_mode ? static_cast<int32_t>(_attr.size / _slice_size + 1)
                           : static_cast<int32_t>((static_cast<int64_t>(_file_size) - 1) /
                                                  _slice_size);
    }
    if (count <= 0) {
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    FileHandlePtr self(this);
    raft::Closure* finish = create_closure([self, key, type, done](base::Status& st) {
        // An appendable file with changes asks for the background upload that lets its last
        // slice's cache file go at the next collection.
        if (self->_tail_mode && (st.ok() || st.error_code() == EABORT)) {
            std::lock_guard<zthread::Mutex> guard(self->_mutex);
            if (self->_file_changed) {
                self->request_changed_upload_locked();
            }
        }
        if (!st.ok()) {
            LOG_AT_SEVERITY(st.error_code() == EABORT ? ::logging::ZLOG_INFO
                                                      : ::logging::ZLOG_NOTICE)
                << "gc file failed, req_key: " << key << ", type : " << gc_type_name(type)
                << ", st: " << StatusText(st);
        } else {
            VLOG(87) << "gc file success, req_key: " << key << ", type : " << gc_type_name(type)
                     << ", st: " << StatusText(st);
        }
        if (done != nullptr) {
            done->Run();
        }
    });
    auto* group = new ClosureGroup<true, 4>(static_cast<size_t>(count), finish);
    for (int32_t i = 0; i < count; ++i) {
        const Segment range(static_cast<off_t>(i) * _slice_size,
                            static_cast<off_t>(i + 1) * _slice_size - 1);
        raft::Closure* sub = group->sub_done(static_cast<size_t>(i));
        if (type == GC_TYPE_MINOR) {
            delete_slice_cache_file(key, range, GC_TYPE_MINOR, sub);
            continue;
        }
        sync_slice(key, range, true,
                   create_closure([self, key, range, type, sub](base::Status& st) {
                       if (!st.ok()) {
                           LOG(INFO) << "sync slice for gc failed, req_key: " << key
                                     << ", seg : " << range << ", st: " << StatusText(st);
                           sub->status() = st;
                           sub->Run();
                           return;
                       }
                       VLOG(87) << "sync slice for gc success, req_key: " << key
                                << ", seg : " << range << ", st: " << StatusText(st);
                       self->delete_slice_cache_file(key, range, type, sub);
                   }));
    }
}

}  // namespace tovrafs
