#include "client/file_handle.h"

#include <errno.h>
#include <fcntl.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "common/config.h"
#include "proto/error_codes.h"

DEFINE_int64(tovrafs_max_file_size, 671088640000,
             "max file size is 625GB because the maximum number of parts permitted per multipart "
             "upload is 10,000");
DEFINE_int64(tovrafs_max_appendable_file_size, 5368709120,
             "max appendable file size is 5GB or 48.8TB which is decided by remote storage");
DEFINE_bool(tovrafs_client_enable_refresh_normal_file_attr, false,
            "whether allow to refresh normal file attr or not");
DEFINE_int64(tovrafs_cmode_upload_slice_size, 67108864, "multi upload slice size");
DEFINE_int32(tovrafs_cmode_client_block_size, 4194304, "client block size for cache mode");
DEFINE_int32(tovrafs_bmode_client_block_size, 1048576, "client block size for block mode");

namespace {

bool is_positive_int32(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_validator(tovrafs_cmode_client_block_size, &is_positive_int32);
DEFINE_validator(tovrafs_bmode_client_block_size, &is_positive_int32);

namespace tovrafs {

namespace {

// A size read from a flag for a new handle; a value that cannot cut a file (0 or less) falls back
// to the flag's default, since a handle's geometry never changes once it is made.
int64_t geometry_size(int64_t value, int64_t default_value, const char* flag) {
    if (value > 0) {
        return value;
    }
    LOG(ERROR) << "invalid " << flag << ": " << value << ", using " << default_value;
    return default_value;
}

int64_t slice_size_for(bool block_mode) {
    return block_mode ? geometry_size(FLAGS_tovrafs_dataserver_block_size, 4194304,
                                      "tovrafs_dataserver_block_size")
                      : geometry_size(FLAGS_tovrafs_cmode_upload_slice_size, 67108864,
                                      "tovrafs_cmode_upload_slice_size");
}

int64_t block_size_for(bool block_mode) {
    return block_mode ? geometry_size(FLAGS_tovrafs_bmode_client_block_size, 1048576,
                                      "tovrafs_bmode_client_block_size")
                      : geometry_size(FLAGS_tovrafs_cmode_client_block_size, 4194304,
                                      "tovrafs_cmode_client_block_size");
}

bool is_append(int flags) { return (flags & O_APPEND) != 0; }

// mode, uid and gid of info, each only when present.
void apply_mode_and_owner(const InodeAttr& info, Attribute* attr) {
    if (info.has_mode()) {
        attr->mode = static_cast<uint32_t>(info.mode());
    }
    if (info.has_uid()) {
        attr->uid = static_cast<uint32_t>(info.uid());
    }
    if (info.has_gid()) {
        attr->gid = static_cast<uint32_t>(info.gid());
    }
}

}  // namespace

std::atomic<uint32_t> SliceInfo::slice_uniq_id{0};

SliceInfo::SliceInfo()
    : changed(false), fd(-1), id(slice_uniq_id.fetch_add(1)), _block_status_list(0) {}

const char* const FileHandle::UNINIT_HANDLE = "UNINIT_HANDLE";
const char* const FileHandle::STALED_HANDLE = "STALED_HANDLE";

FileHandle::FileHandle(bool block_mode, bool tail_mode)
    : _valid(false),
      _block_mode(block_mode),
      _tail_mode(tail_mode),
      _slice_size(slice_size_for(block_mode)),
      _block_size(block_size_for(block_mode)),
      _fetching_etags(false),
      _file_changed(false),
      _back_closing(false),
      _critical_upload_error(0),
      _last_upload_file_time(0),
      _last_upload_file_size(0),
      _file_size(0),
      _cache_path(UNINIT_HANDLE),
      _attr(false, OBJECT_TYPE_NORMAL),
      _io_queue(new SegmentRwQueue),
      _replica_pick_seed(base::fast_rand()) {}

FileHandle::~FileHandle() {
    if (_cache_path == UNINIT_HANDLE) {
        LOG(ERROR) << "delete file_handle, uploader nullptr";
    } else {
        VLOG(87) << "delete file_handle, req_key: " << _req_key;
        if (_cache_path != STALED_HANDLE || !_fd_map.empty()) {
            LOG(ERROR) << "cache file not closed, req_key: " << _req_key
                       << ", cache_path: " << _cache_path << ", back_closing: " << _back_closing
                       << ", fd_map: " << _fd_map.size();
        }
    }
    for (SliceInfo* slice : _slice_list) {
        delete slice;
    }
}

int64_t FileHandle::max_file_size() const {
    return _tail_mode ? FLAGS_tovrafs_max_appendable_file_size : FLAGS_tovrafs_max_file_size;
}

base::Status FileHandle::open(const TovraRequestKey& req_key, const Attribute& attr, int flags,
                              int fd, bool need_upload_new_file) {
    bool need_acquire = false;
    Attribute copy(false, OBJECT_TYPE_NORMAL);
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_back_closing || _cache_path == STALED_HANDLE) {
            return base::Status(ESTALED, "handle staled");
        }
        if (need_upload_new_file || attr.ino == 0) {
            _file_changed = true;
        }
        // Only append descriptors of block-mode files write under a lease, one at a time; an
        // expired one (flags -1) still holds the file.
        if (_block_mode && is_append(flags)) {
            for (const auto& entry : _fd_map) {
                if (is_append(entry.second.flags)) {
                    return base::Status(EBUSY, "already opened for append");
                }
            }
            need_acquire = true;
        }
        const bool inserted = _fd_map.emplace(fd, FdInfo(fd, flags)).second;
        CHECK(inserted) << "FD exists, fd: " << fd;
        if (_cache_path == UNINIT_HANDLE) {
            _cache_path = handle_cache_path(fd, base::gettimeofday_ms());
            _attr = attr;
            _file_size = attr.is_symlink() ? 0 : static_cast<uint64_t>(attr.size);
            _req_key = req_key;
            if (_file_size != 0) {
                resize_slice_list(_file_size);
            }
            // The read path fills the slices' etags of a block-mode file from _attr.etag here.
            LOG(INFO) << "open FileHandle, req_key: " << req_key << ", cache_path: " << _cache_path;
        }
        _valid.store(true, std::memory_order_release);
        copy = _attr;
    }
    LOG(INFO) << "open FileHandle, req_key: " << req_key << ", fd: " << fd << ", attr: " << copy
              << ", need_acquire: " << need_acquire;
    if (!need_acquire) {
        return base::Status();
    }
    base::Status st = acquire_write_lease(req_key, &copy);
    if (st.ok()) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _attr = copy;
        return st;
    }
    close(req_key, fd);
    return st;
}

base::Status FileHandle::acquire_write_lease(const TovraRequestKey& req_key, Attribute* attr) {
    // Without file leases no second client can be kept from appending to the same block objects,
    // so append descriptors of block-mode files are refused until leases exist.
    LOG(WARNING) << "file leases are not available, req_key: " << req_key;
    return base::Status(ENOTSUP, "file leases are not available");
}

base::Status FileHandle::close(const TovraRequestKey& req_key, int fd) {
    LOG(INFO) << "close fd: " << fd << ", req_key: " << req_key;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_fd_map.find(fd) == _fd_map.end()) {
        return base::Status(ENOENT, "fd is not found");
    }
    // The upload of a changed file and the release of an append descriptor's lease come before
    // the descriptor is forgotten, once the data path stores files.
    finish_close_locked(req_key, fd);
    return base::Status();
}

void FileHandle::finish_close_locked(const TovraRequestKey& req_key, int fd) {
    _fd_map.erase(fd);
    if (!_fd_map.empty()) {
        return;
    }
    for (SliceInfo*& slice : _slice_list) {
        delete slice;
        slice = nullptr;
    }
    _cache_path = STALED_HANDLE;
    FileManager::GetInstance()->erase(req_key, this);
}

void FileHandle::resize_slice_list(uint64_t size) {
    const int64_t signed_size = static_cast<int64_t>(size);
    const size_t count = static_cast<size_t>((signed_size - 1) / _slice_size + 1);
    for (size_t i = count; i < _slice_list.size(); ++i) {
        delete _slice_list[i];
    }
    _slice_list.resize(count, nullptr);
}

base::Status FileHandle::getattr(Attribute* attr) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    *attr = _attr;
    if (!attr->is_symlink()) {
        attr->size = static_cast<int64_t>(_file_size);
    }
    return base::Status();
}

base::Status FileHandle::setattr(const InodeAttr& tinfo) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    apply_mode_and_owner(tinfo, &_attr);
    return base::Status();
}

base::Status FileHandle::refresh_attr(const InodeAttr& tinfo) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (!_tail_mode && !FLAGS_tovrafs_client_enable_refresh_normal_file_attr) {
        return base::Status(EABORT, "skip normal type");
    }
    if (_block_mode) {
        return base::Status(EABORT, "skip blockmode type");
    }
    if (tinfo.object_type() != _attr.type) {
        return base::Status(EABORT, "skip mismatched type");
    }
    if (_file_changed || _file_size != static_cast<uint64_t>(_attr.size)) {
        return base::Status(EABORT, "has data need upload");
    }
    if (_tail_mode) {
        if (tinfo.inode() != static_cast<uint64_t>(_attr.ino)) {
            return base::Status(EABORT, "inode changed");
        }
        if (tinfo.has_size() && tinfo.size() < _file_size) {
            return base::Status(EABORT, "size shorten");
        }
    }
    apply_mode_and_owner(tinfo, &_attr);
    if (tinfo.has_etag()) {
        _attr.etag = tinfo.etag();
    }
    if (tinfo.has_ctime()) {
        _attr.ctime.tv_sec = tinfo.ctime().tv_sec();
        _attr.ctime.tv_nsec = tinfo.ctime().tv_nsec();
    }
    if (tinfo.has_mtime()) {
        _attr.mtime.tv_sec = tinfo.mtime().tv_sec();
        _attr.mtime.tv_nsec = tinfo.mtime().tv_nsec();
    }
    if (tinfo.has_size()) {
        _attr.size = static_cast<int64_t>(tinfo.size());
        _file_size = tinfo.size();
        resize_slice_list(_file_size);
    }
    return base::Status();
}

void FileHandle::get_all_fd(TovraRequestKey* req_key, std::map<int, FdInfo>* fd_map) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    *req_key = _req_key;
    req_key->log_id = next_log_id();
    *fd_map = _fd_map;
}

void FileHandle::expire_lease() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    for (auto& entry : _fd_map) {
        if (is_append(entry.second.flags)) {
            entry.second.flags = -1;
        }
    }
}

uint64_t FileHandle::file_size() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _file_size;
}

uint64_t FileHandle::stable_file_size() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return static_cast<uint64_t>(_attr.size);
}

ObjectType FileHandle::object_type() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _attr.type;
}

size_t FileHandle::slice_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _slice_list.size();
}

}  // namespace tovrafs
