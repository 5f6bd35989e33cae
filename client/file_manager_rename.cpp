// Renaming and listing the open files of the open-file table.
//
// An open file is kept under its absolute path and uploads to the object of that path, so a rename
// of a path with open descriptors moves the descriptors with it: they are closed (changed data is
// stored under the old name), the metadata manager renames the entry, and the same descriptor
// numbers are opened again at the final path on a fresh handle. The kernel's handles stay usable;
// whatever the old handle held in memory is gone, and the new one starts from the file's record.

#include <errno.h>

#include <mutex>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "common/text_helpers.h"
#include "zthread/zthread.h"

namespace {

bool is_positive(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_int32(tovrafs_client_rename_retry_times, 3,
             "attempts to close, or to open again, one descriptor of an open file being renamed");
DEFINE_validator(tovrafs_client_rename_retry_times, &is_positive);
DEFINE_int32(tovrafs_client_rename_retry_interval_ms, 1000,
             "pause in ms between two attempts to close, or to open again, a descriptor of an open "
             "file being renamed");
DEFINE_validator(tovrafs_client_rename_retry_interval_ms, &is_positive);

namespace tovrafs {

namespace {

// One open file moved by a directory rename.
struct OpendFile {
    FileHandlePtr ptr;
    // The handle's request key, with the rename's log id; rewritten to the new path when the
    // metadata rename succeeded.
    TovraRequestKey key;
    // The record the descriptors are opened again with.
    Attribute attr;
    // The descriptors to move; those whose close found them gone are dropped.
    std::map<int, FdInfo> fd_map;
    // The descriptors already closed, in fd order.
    std::vector<FdInfo> closed;
};

void pause_before_retry() {
    zthread_usleep(static_cast<uint64_t>(FLAGS_tovrafs_client_rename_retry_interval_ms) * 1000);
}

}  // namespace

base::Status FileManager::close_for_rename(FileHandle* h, const TovraRequestKey& key, int fd) {
    base::Status st;
    for (int attempt = 1; attempt <= FLAGS_tovrafs_client_rename_retry_times; ++attempt) {
        if (attempt > 1) {
            pause_before_retry();
        }
        st = h->close(key, fd);
        if (st.ok() || st.error_code() == ENOENT) {
            return st;
        }
        LOG(WARNING) << "rename close fd failed, fd: " << fd << ", attempt: " << attempt
                     << ", req:" << key << ", st: " << StatusText(st);
    }
    return st;
}

void FileManager::reopen_for_rename(const TovraRequestKey& key, const Attribute& attr,
                                    const FdInfo& info, bool block_mode, bool tail_mode) {
    base::Status st;
    for (int attempt = 1; attempt <= FLAGS_tovrafs_client_rename_retry_times; ++attempt) {
        if (attempt > 1) {
            pause_before_retry();
        }
        int fd = info.fd;
        st = open_on_handle(key, attr, info.flags, &fd, block_mode, tail_mode, false);
        if (st.ok()) {
            return;
        }
        LOG(WARNING) << "rename reopen fd failed, fd: " << info.fd << ", attempt: " << attempt
                     << ", req:" << key << ", st: " << StatusText(st);
    }
    // The number stays allocated: the kernel still holds it and will release it.
    LOG(ERROR) << "rename lost open fd: " << info.fd << ", req:" << key
               << ", st: " << StatusText(st);
}

base::Status FileManager::rename_file(const TovraRequestKey& req_key, const Attribute& attr,
                                      const TovraRequestKey& t_req_key) {
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    FileHandlePtr h = get_file_handle(req_key.apath);
    if (h == nullptr) {
        return meta->rename(req_key, attr, t_req_key);
    }
    const bool block_mode = h->block_mode();
    const bool tail_mode = h->tail_mode();
    // The handle's own view, should the record not be readable after the closes.
    Attribute handle_attr(false, OBJECT_TYPE_NORMAL);
    h->getattr(&handle_attr);
    TovraRequestKey unused;
    std::map<int, FdInfo> fd_map;
    h->get_all_fd(&unused, &fd_map);

    std::vector<FdInfo> closed;
    for (const auto& entry : fd_map) {
        base::Status st = close_for_rename(h.get(), req_key, entry.first);
        if (st.ok()) {
            closed.push_back(entry.second);
        } else if (st.error_code() == ENOENT) {
            LOG(WARNING) << "rename file close fd with ENOENT, reset it" << "req:" << req_key;
        } else {
            // Renaming now would leave the file's unstored data behind the old name: give up
            // before the metadata changes and put back what was closed.
            LOG(ERROR) << "rename file stopped, fail to close fd: " << entry.first
                       << ", req:" << req_key << ", st: " << StatusText(st);
            h = nullptr;
            for (const FdInfo& info : closed) {
                reopen_for_rename(req_key, handle_attr, info, block_mode, tail_mode);
            }
            return st;
        }
    }

    Attribute nattr(false, OBJECT_TYPE_NORMAL);
    base::Status read_st = meta->getattr(req_key, &nattr, false);
    if (!read_st.ok()) {
        LOG(WARNING) << "rename file reads its record again failed, req:" << req_key
                     << ", st: " << StatusText(read_st);
        nattr = handle_attr;
    }
    base::Status st = meta->rename(req_key, nattr, t_req_key);
    const TovraRequestKey& final_key = st.ok() ? t_req_key : req_key;
    h = nullptr;
    for (const FdInfo& info : closed) {
        reopen_for_rename(final_key, nattr, info, block_mode, tail_mode);
    }
    return st;
}

base::Status FileManager::rename_dir(const TovraRequestKey& req_key, const Attribute& attr,
                                     const TovraRequestKey& t_req_key) {
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    const std::string start = req_key.apath + "/";
    const std::string end = subtree_end(req_key.apath);
    std::vector<OpendFile> files;
    for (FileManagerShard& shard : _shards) {
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        for (auto it = shard.file_map.lower_bound(start);
             it != shard.file_map.end() && it->first < end; ++it) {
            if (it->second != nullptr && it->second->is_valid()) {
                files.emplace_back();
                files.back().ptr = it->second;
            }
        }
    }
    if (files.empty()) {
        return meta->rename(req_key, attr, t_req_key);
    }

    for (size_t i = 0; i < files.size(); ++i) {
        OpendFile& f = files[i];
        f.ptr->getattr(&f.attr);
        f.ptr->get_all_fd(&f.key, &f.fd_map);
        f.key.log_id = req_key.log_id;
        for (auto it = f.fd_map.begin(); it != f.fd_map.end();) {
            base::Status st = close_for_rename(f.ptr.get(), f.key, it->first);
            if (st.ok()) {
                f.closed.push_back(it->second);
                ++it;
            } else if (st.error_code() == ENOENT) {
                LOG(WARNING) << "rename dir close fd with ENOENT, reset it" << ", req:" << f.key;
                it = f.fd_map.erase(it);
            } else {
                LOG(ERROR) << "rename dir stopped, fail to close fd: " << it->first
                           << ", req:" << f.key << ", st: " << StatusText(st);
                for (size_t j = 0; j <= i; ++j) {
                    const bool block_mode = files[j].ptr->block_mode();
                    const bool tail_mode = files[j].ptr->tail_mode();
                    files[j].ptr = nullptr;
                    for (const FdInfo& info : files[j].closed) {
                        reopen_for_rename(files[j].key, files[j].attr, info, block_mode,
                                          tail_mode);
                    }
                }
                return st;
            }
        }
        // The handle's own view stays when the record cannot be read again.
        Attribute fresh(false, OBJECT_TYPE_NORMAL);
        base::Status read_st = meta->getattr(f.key, &fresh, false);
        if (read_st.ok()) {
            f.attr = fresh;
        } else {
            LOG(WARNING) << "rename dir reads a record again failed, req:" << f.key
                         << ", st: " << StatusText(read_st);
        }
    }

    base::Status st = meta->rename(req_key, attr, t_req_key);
    if (st.ok()) {
        for (OpendFile& f : files) {
            f.key.apath.replace(0, req_key.apath.size(), t_req_key.apath);
            f.key.rpath.replace(0, req_key.rpath.size(), t_req_key.rpath);
        }
    }
    for (OpendFile& f : files) {
        const bool block_mode = f.ptr->block_mode();
        const bool tail_mode = f.ptr->tail_mode();
        f.ptr = nullptr;
        for (const FdInfo& info : f.closed) {
            reopen_for_rename(f.key, f.attr, info, block_mode, tail_mode);
        }
    }
    return st;
}

void FileManager::list_files(int idx, const std::string& marker, int count,
                             std::map<std::string, FileHandlePtr>* files) {
    if (idx < 0 || idx >= FILE_SHARD_NUM) {
        LOG(ERROR) << "list files of a shard out of range: " << idx;
        return;
    }
    FileManagerShard& shard = _shards[idx];
    std::lock_guard<zthread::Mutex> guard(shard.mutex);
    for (auto it = shard.file_map.upper_bound(marker); it != shard.file_map.end() && count > 0;
         ++it) {
        if (it->second == nullptr || !it->second->is_valid()) {
            continue;
        }
        files->emplace(it->first, it->second);
        --count;
    }
}

void FileManager::list_opened_files(const std::string& begin_path, const std::string& end_path,
                                    std::map<std::string, FileHandlePtr>& opened_files) {
    for (FileManagerShard& shard : _shards) {
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        for (auto it = shard.file_map.lower_bound(begin_path);
             it != shard.file_map.end() && it->first < end_path; ++it) {
            if (it->second != nullptr && it->second->is_valid()) {
                opened_files.emplace(it->first, it->second);
            }
        }
    }
}

}  // namespace tovrafs
