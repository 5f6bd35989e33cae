#include "client/file_handle.h"
#include "client/uploader.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_handle_steps.h"
#include "client/file_manager.h"
#include "common/config.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "proto/error_codes.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"
#include "zvar/reducer.h"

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
DEFINE_int64(tovrafs_client_upload_appendable_file_delay_ms, 1000,
             "delay set appendable file attr to redure frequancy");
DEFINE_bool(tovrafs_client_enable_normal_file_upload_recovery, true,
            "whether recover normal file if copy part fail");
DEFINE_int32(tovrafs_client_batch_flush, 16, "batch flush count");
DEFINE_int64(tovrafs_cmode_upload_slice_threshold, 16777216,
             "minimum dirty size in slice to upload for cache mode");
DEFINE_int64(tovrafs_bmode_upload_slice_threshold, 3145728,
             "minimum dirty size in slice to upload for block mode");

namespace {

using zelno::rpc::PositiveInteger;
using zelno::rpc::RegisterFlagValidatorOrDie;

const bool g_handle_flags_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_cmode_client_block_size, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_bmode_client_block_size, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_batch_flush, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_cmode_upload_slice_threshold, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_bmode_upload_slice_threshold, PositiveInteger);

}  // namespace

namespace tovrafs {

namespace {

// The geometry every new handle takes, by mode (index 1: block mode). Fixed by
// validate_geometry at start, so that a flag changed at run time never changes how an open file
// is cut into slices and blocks.
struct Geometry {
    int64_t slice_size;
    int64_t block_size;
};
std::atomic<bool> g_geometry_fixed{false};
Geometry g_geometry[2];

// A size read from a flag for a handle made before validation; a value that cannot cut a file (0
// or less) falls back to the flag's default.
int64_t geometry_size(int64_t value, int64_t default_value, const char* flag) {
    if (value > 0) {
        return value;
    }
    LOG(ERROR) << "invalid " << flag << ": " << value << ", using " << default_value;
    return default_value;
}

Geometry flag_geometry(bool block_mode) {
    if (block_mode) {
        return {geometry_size(FLAGS_tovrafs_dataserver_block_size, 4194304,
                              "tovrafs_dataserver_block_size"),
                geometry_size(FLAGS_tovrafs_bmode_client_block_size, 1048576,
                              "tovrafs_bmode_client_block_size")};
    }
    return {geometry_size(FLAGS_tovrafs_cmode_upload_slice_size, 67108864,
                          "tovrafs_cmode_upload_slice_size"),
            geometry_size(FLAGS_tovrafs_cmode_client_block_size, 4194304,
                          "tovrafs_cmode_client_block_size")};
}

Geometry geometry_for(bool block_mode) {
    if (g_geometry_fixed.load(std::memory_order_acquire)) {
        return g_geometry[block_mode ? 1 : 0];
    }
    return flag_geometry(block_mode);
}

// A slice holds at most 32 blocks: their status bits share one 64-bit word.
bool check_geometry(const char* mode, int64_t slice_size, int64_t block_size) {
    if (slice_size <= 0 || block_size <= 0 || slice_size % block_size != 0 ||
        slice_size / block_size > 32) {
        LOG(ERROR) << "invalid " << mode << " geometry, slice size: " << slice_size
                   << ", client block size: " << block_size
                   << " (both positive, the slice a whole number of at most 32 blocks)";
        return false;
    }
    return true;
}

// Tries of the background close, and the pauses between them (doubling up to the maximum).
const int kBackgroundCloseAttempts = 8;
const int64_t kBackgroundClosePauseMs = 100;
const int64_t kBackgroundCloseMaxPauseMs = 10000;

zvar::Adder<int64_t>& background_close_failures() {
    static zvar::Adder<int64_t>* count =
        new zvar::Adder<int64_t>("tovrafs_client", "background_close_fail_count");
    return *count;
}

// Registered when the library loads, so that the metric is listed before the first failure.
const bool g_close_metrics_registered = (background_close_failures(), true);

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

bool timespec_later(const timespec& a, const timespec& b) {
    const int64_t a_ns = static_cast<int64_t>(a.tv_sec) * 1000000000 + a.tv_nsec;
    const int64_t b_ns = static_cast<int64_t>(b.tv_sec) * 1000000000 + b.tv_nsec;
    return a_ns > b_ns;
}

std::atomic<uint32_t> SliceInfo::slice_uniq_id{0};

SliceInfo::SliceInfo()
    : changed(false), fd(-1), id(slice_uniq_id.fetch_add(1)), _block_status_list(0) {}

const char* const FileHandle::UNINIT_HANDLE = "UNINIT_HANDLE";
const char* const FileHandle::STALED_HANDLE = "STALED_HANDLE";

FileHandle::FileHandle(bool block_mode, bool tail_mode)
    : _valid(false),
      _block_mode(block_mode),
      _tail_mode(tail_mode),
      _slice_size(geometry_for(block_mode).slice_size),
      _block_size(geometry_for(block_mode).block_size),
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
      _replica_pick_seed(base::fast_rand()),
      _uploader(nullptr) {}

int FileHandle::validate_geometry() {
    const bool cache_ok = check_geometry("cache mode (tovrafs_cmode_upload_slice_size, "
                                         "tovrafs_cmode_client_block_size)",
                                         FLAGS_tovrafs_cmode_upload_slice_size,
                                         FLAGS_tovrafs_cmode_client_block_size);
    const bool block_ok = check_geometry("block mode (tovrafs_dataserver_block_size, "
                                         "tovrafs_bmode_client_block_size)",
                                         FLAGS_tovrafs_dataserver_block_size,
                                         FLAGS_tovrafs_bmode_client_block_size);
    if (!cache_ok || !block_ok) {
        return -1;
    }
    g_geometry[0] = {FLAGS_tovrafs_cmode_upload_slice_size, FLAGS_tovrafs_cmode_client_block_size};
    g_geometry[1] = {FLAGS_tovrafs_dataserver_block_size, FLAGS_tovrafs_bmode_client_block_size};
    g_geometry_fixed.store(true, std::memory_order_release);
    return 0;
}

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
    delete _uploader;
}

int64_t FileHandle::max_file_size() const {
    return _tail_mode ? FLAGS_tovrafs_max_appendable_file_size : FLAGS_tovrafs_max_file_size;
}

base::Status FileHandle::open(const TovraRequestKey& req_key, const Attribute& attr, int flags,
                              int fd, bool need_upload_new_file) {
    bool need_acquire = false;
    bool fetch_etags = false;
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
            _uploader = new Uploader(req_key, this);
            fetch_etags = load_stored_layout_locked();
            LOG(INFO) << "open FileHandle, req_key: " << req_key << ", cache_path: " << _cache_path;
        }
        _valid.store(true, std::memory_order_release);
        copy = _attr;
    }
    LOG(INFO) << "open FileHandle, req_key: " << req_key << ", fd: " << fd << ", attr: " << copy
              << ", need_acquire: " << need_acquire;
    if (!need_acquire) {
        if (fetch_etags) {
            fetch_etag_list(static_cast<uint64_t>(copy.ino), 0, copy.size);
        }
        return base::Status();
    }
    // The etag listing waits for the grant: the granted record may describe a newer file.
    base::Status st = acquire_write_lease(req_key, &copy);
    if (!st.ok()) {
        if (fetch_etags) {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            _fetching_etags = false;  // the listing was never started
        }
        close(req_key, fd);
        return st;
    }
    st = adopt_granted_record(copy, fd, &fetch_etags);
    if (!st.ok()) {
        release_write_lease(req_key, fd);
        return st;
    }
    if (fetch_etags) {
        fetch_etag_list(static_cast<uint64_t>(copy.ino), 0, copy.size);
    }
    return st;
}

bool FileHandle::load_stored_layout_locked() {
    if (_file_size != 0) {
        resize_slice_list(_file_size);
    }
    if (!_block_mode || _file_size == 0) {
        return false;
    }
    std::vector<std::string> etags;
    parse_etag_list(_attr.etag, &etags);
    const size_t known = std::min(etags.size(), _slice_list.size());
    for (size_t i = 0; i < known; ++i) {
        _slice_list[i] = new SliceInfo;
        _slice_list[i]->etag = etags[i];
    }
    if (known == _slice_list.size() || _fetching_etags) {
        return false;
    }
    _fetching_etags = true;
    return true;
}

base::Status FileHandle::adopt_granted_record(const Attribute& granted, int fd,
                                              bool* fetch_etags) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const bool moved = granted.size != _attr.size || granted.etag != _attr.etag;
    if (moved && has_unstored_data_locked()) {
        // Our unstored bytes were written against a file another client has changed since:
        // storing them would overwrite its appends, and dropping them would lose ours. The new
        // descriptor goes without a flush; the others keep the data.
        LOG(ERROR) << "file changed by another client while this one holds unstored data, req_key: "
                   << _req_key << ", stored size: " << granted.size
                   << ", local size: " << _file_size;
        if (*fetch_etags) {
            _fetching_etags = false;  // the listing was never started
        }
        forget_fd_locked(fd);
        return base::Status(EBUSY, "file changed by another client");
    }
    _attr = granted;
    if (!moved) {
        return base::Status();
    }
    // Another client wrote the file between our open's record and the grant: appending at the
    // old end would overwrite its bytes, so the view of size and slices starts over from the
    // granted record.
    LOG(WARNING) << "file changed before the lease was granted, reload its layout, req_key: "
                 << _req_key << ", old size: " << _file_size << ", new size: " << granted.size;
    invalidate_cached_data_locked();
    for (size_t i = 0; i < _slice_list.size(); ++i) {
        discard_slice_locked(i);
    }
    _slice_list.clear();
    _file_size = _attr.is_symlink() ? 0 : static_cast<uint64_t>(_attr.size);
    if (*fetch_etags) {
        _fetching_etags = false;  // the open's listing was held back for the grant
    }
    *fetch_etags = load_stored_layout_locked();
    return base::Status();
}

void FileHandle::discard_slice_locked(size_t idx) {
    SliceInfo* slice = _slice_list[idx];
    if (slice == nullptr) {
        return;
    }
    if (slice->fd >= 0) {
        CacheFileManager::GetInstance()->clean_cache_file(slice->fd,
                                                          slice_cache_path(static_cast<int>(idx)));
    }
    delete slice;
    _slice_list[idx] = nullptr;
}

base::Status FileHandle::close(const TovraRequestKey& req_key, int fd) {
    LOG(INFO) << "close fd: " << fd << ", req_key: " << req_key;
    std::unique_lock<zthread::Mutex> lock(_mutex);
    auto it = _fd_map.find(fd);
    if (it == _fd_map.end()) {
        return base::Status(ENOENT, "fd is not found");
    }
    if (is_append(it->second.flags)) {
        if (it->second.flags == -1 && _fd_map.size() > 1) {
            const bool holds_lease = is_lease_descriptor(it->second.flags);
            forget_fd_locked(fd);
            lock.unlock();
            // The lease goes back once the descriptor is gone, outside the mutex.
            if (holds_lease) {
                release_write_lease(req_key, fd);
            }
            return base::Status();
        }
        lock.unlock();
        return do_close(req_key, fd);
    }
    if (_fd_map.size() > 1) {
        forget_fd_locked(fd);
        return base::Status();
    }
    if (_file_changed) {
        // The caller waits until the file is in the bucket.
        lock.unlock();
        return do_close(req_key, fd);
    }
    // Nothing to store: the handle leaves the table now and finishes in the background.
    TovraRequestKey key = req_key;
    key.log_id = next_log_id();
    FileHandlePtr self(this);
    _back_closing = true;
    FileManager::GetInstance()->erase(req_key, this);
    FileManager::GetInstance()->background_close_began();
    lock.unlock();
    // Signalled: a caller in a pthread must not leave the start to whichever worker wakes next.
    run_in_zthread([self, key, fd]() { self->background_close(key, fd); });
    return base::Status();
}

void FileHandle::forget_fd_locked(int fd) {
    _fd_map.erase(fd);
    _warmup_hinters.erase(fd);
}

void FileHandle::background_close(const TovraRequestKey& req_key, int fd) {
    background_close_attempts(req_key, fd);
    FileManager::GetInstance()->background_close_ended();
}

void FileHandle::background_close_attempts(const TovraRequestKey& req_key, int fd) {
    int64_t pause_ms = kBackgroundClosePauseMs;
    for (int attempt = 1;; ++attempt) {
        const base::Status st = do_close(req_key, fd);
        if (st.ok() || st.error_code() == ENOENT) {
            return;
        }
        background_close_failures() << 1;
        if (attempt >= kBackgroundCloseAttempts) {
            break;
        }
        LOG(WARNING) << "background close failed, retry, req_key: " << req_key << ", fd: " << fd
                     << ", attempt: " << attempt << ", pause_ms: " << pause_ms
                     << ", st: " << StatusText(st);
        zthread_usleep(static_cast<uint64_t>(pause_ms) * 1000);
        pause_ms = std::min<int64_t>(pause_ms * 2, kBackgroundCloseMaxPauseMs);
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_fd_map.find(fd) == _fd_map.end()) {
        return;
    }
    if (!has_unstored_data_locked()) {
        // The bucket holds everything: the local copies may go.
        LOG(ERROR) << "background close gave up, dropping local copies of a stored file, req_key: "
                   << req_key << ", fd: " << fd;
        finish_close_locked(req_key, fd);
        return;
    }
    // The local copies are the only ones: the handle is kept (with its memory blocks and slice
    // cache files) rather than dropped.
    LOG(ERROR) << "background close gave up, keeping the unstored data of the file, req_key: "
               << req_key << ", fd: " << fd;
    AddRef();
}

base::Status FileHandle::do_close(const TovraRequestKey& req_key, int fd) {
    while (true) {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        auto it = _fd_map.find(fd);
        if (it == _fd_map.end()) {
            return base::Status(ENOENT, "fd is not found");
        }
        const bool append = is_append(it->second.flags);
        if (!append && _fd_map.size() > 1) {
            forget_fd_locked(fd);
            return base::Status();
        }
        Attribute attr = _attr;
        if (!attr.is_symlink()) {
            attr.size = static_cast<int64_t>(_file_size);
        }
        raft::SynchronizedClosure upload;
        _uploader->start_upload(attr, UPLOAD_TYPE_FLUSH, &upload);
        lock.unlock();
        upload.wait();
        base::Status st = upload.status();
        lock.lock();
        const int64_t err = _critical_upload_error;
        lock.unlock();
        if (is_critical_upload_error(err)) {
            LOG(NOTICE) << "truncate abnormal file to stable file size before close last fd"
                        << ", req_key: " << req_key << ", fd: " << fd
                        << ", st: " << StatusText(st);
            raft::SynchronizedClosure truncated;
            truncate_to_stable_file_size(req_key, fd, &truncated);
            truncated.wait();
        }
        if (st.error_code() == EABORT) {
            LOG(WARNING) << "close file abort, need retry, req_key: " << req_key << ", fd: " << fd
                         << ", st: " << StatusText(st);
            continue;
        }
        if (st.ok()) {
            LOG(INFO) << "close last fd success, req_key: " << req_key << ", fd: " << fd
                      << ", st: " << StatusText(st);
        } else {
            LOG(ERROR) << "close file failed, req_key: " << req_key << ", fd: " << fd
                       << ", st: " << StatusText(st);
            // Only the namespace saying that the entry is gone lets the local copies go; every
            // other failure keeps the descriptor and the data for another attempt.
            if (st.error_code() != ENOENT) {
                return st;
            }
        }
        lock.lock();
        if (_fd_map.find(fd) == _fd_map.end()) {
            return base::Status(ENOENT, "fd is not found");
        }
        const bool holds_lease = is_lease_descriptor(_fd_map.find(fd)->second.flags);
        finish_close_locked(req_key, fd);
        lock.unlock();
        // A failed release is retried in the background and does not fail the close: the
        // descriptor is gone and its number must go back to the table.
        if (holds_lease) {
            release_write_lease(req_key, fd);
        }
        return st;
    }
}

bool FileHandle::has_unstored_data_locked() const {
    if (!_attr.is_symlink() && _file_size != static_cast<uint64_t>(_attr.size)) {
        return true;
    }
    for (const SliceInfo* slice : _slice_list) {
        if (slice != nullptr && slice->changed) {
            return true;
        }
    }
    for (const auto& entry : _block_map) {
        if (entry.second != nullptr && entry.second->version() != 0) {
            return true;
        }
    }
    return false;
}

void FileHandle::finish_close_locked(const TovraRequestKey& req_key, int fd) {
    forget_fd_locked(fd);
    if (!_fd_map.empty()) {
        return;
    }
    BlockCacheManager::GetInstance()->free(_block_map);
    _block_map.clear();
    for (size_t i = 0; i < _slice_list.size(); ++i) {
        discard_slice_locked(i);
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
    // The handle's times win over the stored ones in getattr and are what the next upload
    // records: a time set explicitly (touch -d) must replace them, or it would read back as the
    // open's time and be overwritten at close.
    struct TimeField {
        bool (InodeAttr::*is_present)() const;
        const Timespec& (InodeAttr::*value)() const;
        timespec Attribute::*field;
    };
    const TimeField times[] = {{&InodeAttr::has_atime, &InodeAttr::atime, &Attribute::atime},
                               {&InodeAttr::has_mtime, &InodeAttr::mtime, &Attribute::mtime},
                               {&InodeAttr::has_ctime, &InodeAttr::ctime, &Attribute::ctime}};
    for (const TimeField& time : times) {
        if ((tinfo.*time.is_present)()) {
            const Timespec& wire = (tinfo.*time.value)();
            _attr.*time.field = {static_cast<time_t>(wire.tv_sec()),
                                 static_cast<long>(wire.tv_nsec())};
        }
    }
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

// Slices, blocks and attributes of the data path -------------------------------------------------

void FileHandle::update_attr(bool file_change) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    for (timespec* t : {&_attr.atime, &_attr.ctime, &_attr.mtime}) {
        if (!timespec_later(*t, now)) {
            *t = now;
        }
    }
    _file_changed = file_change;
    if (file_change) {
        request_changed_upload_locked();
    }
}

void FileHandle::request_changed_upload_locked() {
    if (_uploader == nullptr || _back_closing || _cache_path == STALED_HANDLE) {
        return;
    }
    // A cache-mode file of one slice goes up whole at flush or close: nothing to start.
    if (!_tail_mode && static_cast<int64_t>(_file_size) <= _slice_size) {
        return;
    }
    Attribute attr = _attr;
    attr.size = static_cast<int64_t>(_file_size);
    _uploader->start_upload(attr, UPLOAD_TYPE_CHANGED, nullptr);
}

SliceInfo* FileHandle::slice_at(int64_t off) const {
    const size_t idx = static_cast<size_t>(slice_index(off));
    return idx < _slice_list.size() ? _slice_list[idx] : nullptr;
}

SliceInfo* FileHandle::get_or_create_slice(int64_t off) {
    const size_t idx = static_cast<size_t>(slice_index(off));
    if (idx >= _slice_list.size()) {
        _slice_list.resize(idx + 1, nullptr);
    }
    if (_slice_list[idx] == nullptr) {
        _slice_list[idx] = new SliceInfo;
    }
    return _slice_list[idx];
}

std::string FileHandle::slice_cache_path(int idx) const {
    return tovrafs::slice_cache_path(_cache_path, idx, _slice_list[idx]->id);
}

int FileHandle::slice_fd(int64_t off) const {
    LOG_IF(FATAL, static_cast<uint64_t>(off) >= _file_size) << "Check failed: off < _file_size";
    const SliceInfo* slice = slice_at(off);
    return slice == nullptr ? -1 : slice->fd;
}

bool FileHandle::slice_changed(int64_t off) const {
    LOG_IF(FATAL, static_cast<uint64_t>(off) >= _file_size) << "Check failed: off < _file_size";
    const SliceInfo* slice = slice_at(off);
    return slice != nullptr && slice->changed;
}

std::string FileHandle::slice_etag(int64_t off) const {
    const SliceInfo* slice = slice_at(off);
    return slice == nullptr ? std::string() : slice->etag;
}

BlockStatusType FileHandle::block_status(int64_t off) const {
    const SliceInfo* slice = slice_at(off);
    return slice == nullptr ? BLOCK_STATUS_TYPE_REMOTE : slice->status(block_index(off));
}

void FileHandle::set_block_status(int64_t off, BlockStatusType type) {
    get_or_create_slice(off)->set_status(block_index(off), type);
}

bool FileHandle::slice_cached_remote(int64_t off) const {
    if (_block_mode || _tail_mode) {
        return false;
    }
    const SliceInfo* slice = slice_at(off);
    return slice != nullptr && slice->fd < 0 && !slice->etag.empty();
}

BlockCache* FileHandle::get_allocate_block(int64_t off, DataSource source) {
    const int64_t start = aligned_block_beg(off);
    auto it = _block_map.find(start);
    if (it != _block_map.end()) {
        it->second->update_source_if_zobs(source);
        return it->second;
    }
    BlockCache* block = BlockCacheManager::GetInstance()->allocate(this, start);
    block->update_source_if_zobs(source);
    _block_map.emplace(start, block);
    return block;
}

void FileHandle::free_block_locked(int64_t start) {
    auto it = _block_map.find(start);
    if (it == _block_map.end()) {
        return;
    }
    BlockCache* block = it->second;
    _block_map.erase(it);
    BlockCacheManager::GetInstance()->free(block);
}

}  // namespace tovrafs
