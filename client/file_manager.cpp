#include "client/file_manager.h"

#include <errno.h>

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/cache_space_manager.h"
#include "client/path_shard.h"
#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "proto/redacted_text.h"
#include "zthread/zthread.h"

namespace tovrafs {

namespace {

// Starts one asynchronous handle call with a completion on this stack and waits for it.
template <typename Start>
base::Status wait_for(Start start) {
    SynchronizedClosure done;
    start(&done);
    done.wait();
    return done.status();
}

}  // namespace

int FileManager::FileManagerShard::allocate_minor_fd() {
    const size_t size = fd_table.size();
    size_t m = fd_table.find_first0(next_fd);
    if (m == fd_table.npos() || m > static_cast<size_t>(MAX_MINOR_FD)) {
        m = fd_table.find_first0(0);
    }
    if (m != fd_table.npos() && m <= static_cast<size_t>(MAX_MINOR_FD)) {
        next_fd = static_cast<int32_t>((m + 1) % size);
        fd_table.set(m);
        return static_cast<int>(m);
    }
    if (size > static_cast<size_t>(MAX_MINOR_FD)) {
        LOG(ERROR) << "fd allocate used up all " << size << " fds of the shard";
        return -1;
    }
    LOG(WARNING) << "fd allocate used more than " << size;
    BitArray grown(size + FD_TABLE_SIZE);
    grown.set(0, size + 1);
    fd_table = std::move(grown);
    next_fd = static_cast<int32_t>(size + 1);
    return static_cast<int>(size);
}

void FileManager::FileManagerShard::release_minor_fd(int fd) {
    const bool allocated = fd >= 0 && static_cast<size_t>(fd) < fd_table.size() &&
                           fd_table.get(static_cast<size_t>(fd));
    if (!allocated) {
        LOG(FATAL) << "Check failed: fd_table.get(fd). fd not allocated, fd: " << fd;
        return;
    }
    fd_table.unset(static_cast<size_t>(fd));
}

FileManager* FileManager::GetInstance() { return Singleton<FileManager>::get(); }

int FileManager::get_shard(const std::string& apath) {
    return static_cast<int>(path_shard_index(apath) % FILE_SHARD_NUM);
}

int FileManager::allocate_fd(int idx) {
    const int m = _shards[idx].allocate_minor_fd();
    if (m < 0) {
        return -1;
    }
    return MIN_FD_VALUE + (m << 8) + idx;
}

void FileManager::release_fd(int fd) {
    if (fd < MIN_FD_VALUE) {
        LOG(FATAL) << "Check failed: fd_table.get(fd). fd not allocated, fd: " << fd;
        return;
    }
    const int s = (fd - MIN_FD_VALUE) % FILE_SHARD_NUM;
    const int m = (fd - MIN_FD_VALUE - s) / FILE_SHARD_NUM;
    std::lock_guard<zthread::Mutex> guard(_shards[s].mutex);
    _shards[s].release_minor_fd(m);
}

int FileManager::start() {
    if (FileHandle::validate_geometry() != 0) {
        LOG(ERROR) << "invalid slice and block sizes";
        return -1;
    }
    if (CacheFileManager::GetInstance()->start() != 0) {
        LOG(ERROR) << "start cache_file_manager failed";
        return -1;
    }
    if (CacheSpaceManager::GetInstance()->start() != 0) {
        LOG(ERROR) << "start space_manager failed";
        return -1;
    }
    if (BlockCacheManager::GetInstance()->start() != 0) {
        LOG(ERROR) << "start block_cache_manager failed";
        return -1;
    }
    return 0;
}

int FileManager::stop() {
    base::Status st = close_all();
    if (!st.ok()) {
        LOG(ERROR) << "fail to close all, st: " << StatusText(st);
        return -1;
    }
    // Closes of unchanged files finish in the background and still use their cache files.
    if (!wait_background_closes(kStopWaitBackgroundClosesMs)) {
        LOG(ERROR) << "fail to close all, background closes still running: "
                   << _background_closes.load();
        return -1;
    }
    CacheSpaceManager::GetInstance()->set_stopping();
    CacheFileManager::GetInstance()->stop();
    return 0;
}

void FileManager::background_close_began() { _background_closes.fetch_add(1); }

void FileManager::background_close_ended() { _background_closes.fetch_sub(1); }

bool FileManager::wait_background_closes(int timeout_ms) {
    const int64_t deadline_us = base::monotonic_time_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (_background_closes.load() > 0) {
        if (base::monotonic_time_us() >= deadline_us) {
            return false;
        }
        zthread_usleep(10000);
    }
    return true;
}

base::Status FileManager::open(const TovraRequestKey& req_key, const Attribute& attr, int flags,
                               int* fd, bool need_upload_new_file) {
    NamespaceConfigReadPtr config;
    base::Status st = NamespaceConfigCache::GetInstance()->query(req_key.nsid, &config);
    if (!st.ok()) {
        LOG(ERROR) << "namespace config not found, req_key: " << req_key
                   << ", st: " << StatusText(st);
        return base::Status(EIO, "ns not found");
    }
    const bool block_mode = config->block_mode();
    *fd = -1;
    return open_core(req_key, attr, flags, fd, block_mode, need_upload_new_file);
}

base::Status FileManager::open_core(const TovraRequestKey& req_key, const Attribute& attr,
                                    int flags, int* fd, bool block_mode,
                                    bool need_upload_new_file) {
    const bool allocated_here = *fd == -1;
    const bool tail_mode = attr.type == OBJECT_TYPE_NORMAL_APPENDABLE;
    base::Status st = open_on_handle(req_key, attr, flags, fd, block_mode, tail_mode,
                                     need_upload_new_file);
    if (!st.ok() && *fd != -1) {
        if (allocated_here) {
            release_fd(*fd);
        }
        *fd = -1;
    }
    return st;
}

base::Status FileManager::open_on_handle(const TovraRequestKey& req_key, const Attribute& attr,
                                         int flags, int* fd, bool block_mode, bool tail_mode,
                                         bool need_upload_new_file) {
    const int s = get_shard(req_key.apath);
    while (true) {
        FileHandlePtr handle;
        {
            std::lock_guard<zthread::Mutex> guard(_shards[s].mutex);
            auto inserted = _shards[s].file_map.emplace(req_key.apath, nullptr);
            FileHandlePtr& entry = inserted.first->second;
            if (entry == nullptr) {
                entry = new FileHandle(block_mode, tail_mode);
            }
            handle = entry;
            if (*fd == -1) {
                *fd = allocate_fd(s);
                if (*fd == -1) {
                    if (inserted.second) {
                        _shards[s].file_map.erase(inserted.first);
                    }
                    return base::Status(EMFILE, "too many open files");
                }
            }
        }
        base::Status st = handle->open(req_key, attr, flags, *fd, need_upload_new_file);
        if (st.error_code() != ESTALED) {
            return st;
        }
        // The handle's last descriptor was closed and it is being finished: it leaves the table
        // by itself, and the next round makes a new one.
        LOG(WARNING) << "delay open while file is closing, req:" << req_key;
        handle = nullptr;
        zthread_usleep(1000000);
    }
}

template <typename Call>
base::Status FileManager::with_handle(const TovraRequestKey& req_key, Call call) {
    // The reference keeps the handle alive until the call returns, even if its entry goes.
    FileHandlePtr handle = get_file_handle(req_key.apath);
    if (handle == nullptr) {
        return base::Status(ENOENT, "file handle not found");
    }
    return call(handle.get());
}

FileHandlePtr FileManager::get_file_handle(const std::string& apath) {
    FileManagerShard& shard = _shards[get_shard(apath)];
    std::lock_guard<zthread::Mutex> guard(shard.mutex);
    auto it = shard.file_map.find(apath);
    if (it == shard.file_map.end()) {
        return nullptr;
    }
    if (it->second == nullptr || !it->second->is_valid()) {
        LOG(NOTICE) << "skip invalid file handle:" << apath;
        return nullptr;
    }
    return it->second;
}

void FileManager::erase(const TovraRequestKey& req_key, FileHandle* fh) {
    FileManagerShard& shard = _shards[get_shard(req_key.apath)];
    FileHandlePtr dropped;
    std::lock_guard<zthread::Mutex> guard(shard.mutex);
    auto it = shard.file_map.find(req_key.apath);
    if (it != shard.file_map.end() && it->second.get() == fh && fh->is_valid()) {
        dropped.swap(it->second);
        shard.file_map.erase(it);
    }
}

bool FileManager::is_opend(const std::string& apath, ObjectType type) {
    if (type != OBJECT_TYPE_DIR) {
        return get_file_handle(apath) != nullptr;
    }
    const std::string start = apath + "/";
    const std::string end = subtree_end(apath);
    for (FileManagerShard& shard : _shards) {
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        for (auto it = shard.file_map.lower_bound(start);
             it != shard.file_map.end() && it->first < end; ++it) {
            if (it->second != nullptr && it->second->is_valid()) {
                return true;
            }
        }
    }
    return false;
}

base::Status FileManager::read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size,
                               base::IOBuf& buf, DataSource* source) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = wait_for([&](raft::Closure* done) {
            handle->read(req_key, fd, offset, size, &buf, source, done);
        });
        if (!st.ok()) {
            LOG(ERROR) << "read file error" << ", req_key: " << req_key << ", offset: " << offset
                       << ", size: " << size << ", st: " << StatusText(st);
        } else {
            VLOG(87) << "read file success" << ", req_key: " << req_key << ", offset: " << offset
                     << ", size: " << size << ", read_size: " << buf.length()
                     << ", st: " << StatusText(st);
        }
        return st;
    });
}

base::Status FileManager::write(const TovraRequestKey& req_key, int fd, off_t offset,
                                const base::IOBuf& buf) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = wait_for(
            [&](raft::Closure* done) { handle->write(req_key, fd, offset, buf, done); });
        if (!st.ok()) {
            LOG(ERROR) << "fail to write file" << ", req_key: " << req_key << ", offset: " << offset
                       << ", size: " << buf.length() << " , st: " << StatusText(st);
        } else {
            VLOG(87) << "write file success" << ", req_key: " << req_key << ", offset: " << offset
                     << ", size: " << buf.length() << " , st: " << StatusText(st);
        }
        return st;
    });
}

base::Status FileManager::truncate(const TovraRequestKey& req_key, int fd, size_t size) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st =
            wait_for([&](raft::Closure* done) { handle->truncate(req_key, fd, size, done); });
        if (!st.ok()) {
            LOG(ERROR) << "fail to truncate file" << ", req_key: " << req_key << ", size: " << size
                       << ", st: " << StatusText(st);
        } else {
            VLOG(87) << "truncate file success" << ", req_key: " << req_key << ", size: " << size
                     << ", st: " << StatusText(st);
        }
        return st;
    });
}

base::Status FileManager::flush(const TovraRequestKey& req_key, int fd, bool sync_meta) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st =
            wait_for([&](raft::Closure* done) { handle->flush(req_key, fd, sync_meta, done); });
        // EABORT: nothing changed, and nothing needed to.
        if (!st.ok() && st.error_code() != EABORT) {
            LOG(ERROR) << "fail to flush file, req_key: " << req_key << ", fd: " << fd
                       << ", sync_meta: " << (sync_meta ? 1 : 0) << ", st: " << StatusText(st);
            return st;
        }
        VLOG(87) << "flush file success, req_key: " << req_key << ", fd: " << fd
                 << ", sync_meta: " << (sync_meta ? 1 : 0) << ", st: " << StatusText(st);
        return base::Status();
    });
}

base::Status FileManager::close(const TovraRequestKey& req_key, int fd) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = handle->close(req_key, fd);
        if (!st.ok()) {
            LOG(ERROR) << "close file failed, req_key: " << req_key << ", fd: " << fd
                       << ", st: " << StatusText(st);
            return st;
        }
        VLOG(87) << "close file success, req_key: " << req_key << ", fd: " << fd
                 << ", st: " << StatusText(st);
        release_fd(fd);
        return st;
    });
}

base::Status FileManager::getattr(const TovraRequestKey& req_key, Attribute* attr) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = handle->getattr(attr);
        VLOG(87) << "getattr file success, req_key: " << req_key << ", size: " << attr->size
                 << ", st: " << StatusText(st);
        return st;
    });
}

base::Status FileManager::setattr(const TovraRequestKey& req_key, const InodeAttr& to_attr) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = handle->setattr(to_attr);
        VLOG(87) << "setattr file success, req_key: " << req_key << ", to_attr: " << to_attr
                 << ", st: " << StatusText(st);
        return st;
    });
}

base::Status FileManager::refresh_attr(const TovraRequestKey& req_key, const InodeAttr& to_attr) {
    return with_handle(req_key, [&](FileHandle* handle) {
        base::Status st = handle->refresh_attr(to_attr);
        VLOG(87) << "refresh attr done, req_key: " << req_key << ", to_attr: " << to_attr
                 << ", st: " << StatusText(st);
        return st;
    });
}

base::Status FileManager::close_all() {
    LOG(INFO) << "start close all files";
    base::Status result;
    for (FileManagerShard& shard : _shards) {
        std::map<std::string, FileHandlePtr> files;
        {
            std::lock_guard<zthread::Mutex> guard(shard.mutex);
            files = shard.file_map;
        }
        size_t not_valid_num = 0;
        for (const auto& entry : files) {
            if (entry.second == nullptr || !entry.second->is_valid()) {
                ++not_valid_num;
                continue;
            }
            LOG(INFO) << "close all for path: " << entry.first;
            TovraRequestKey key;
            std::map<int, FdInfo> fd_map;
            entry.second->get_all_fd(&key, &fd_map);
            for (const auto& fd_entry : fd_map) {
                base::Status st = close(key, fd_entry.first);
                if (result.ok() && !st.ok()) {
                    result = st;
                }
            }
        }
        files.clear();
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        if (not_valid_num != shard.file_map.size()) {
            LOG(ERROR) << "close all files failed, remain num:" << shard.file_map.size()
                       << ", not valid num:" << not_valid_num;
            for (const auto& entry : shard.file_map) {
                LOG(NOTICE) << "remain file path:" << entry.first
                            << ", valid:" << (entry.second != nullptr && entry.second->is_valid());
            }
        }
    }
    LOG(INFO) << "end close all files";
    return result;
}

}  // namespace tovrafs
