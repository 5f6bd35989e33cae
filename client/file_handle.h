// FileHandle: the state of one open regular file in the mount client.
//
// The open-file table (FileManager) keeps one handle per absolute path and hands every operation
// on that path to it: descriptors come and go through open and close, the attribute calls read and
// update the handle's copy of the file's record, and the data path (reads, writes, truncation,
// flushing, uploads) works on the handle's slices. A handle is created by the table at the first
// open of a path, works in one storage mode fixed at construction, and becomes stale when its last
// descriptor is closed; it is never reused after that.
//
// Storage modes: in cache mode (block_mode false) the file is one object in the bucket, cut into
// slices of tovrafs_cmode_upload_slice_size bytes and client blocks of
// tovrafs_cmode_client_block_size; in block mode each slice of tovrafs_dataserver_block_size bytes
// is a block object of its own, with client blocks of tovrafs_bmode_client_block_size. Tail mode
// marks an appendable file (OBJECT_TYPE_NORMAL_APPENDABLE). The geometry is read from the flags
// once, when the handle is made, and never changes for the handle.
//
// Reference-counted (FileHandlePtr): the table's entry holds one reference, and so does every
// operation in flight on the handle; the last release deletes it. Thread-safe: every operation
// takes the handle's mutex for its bookkeeping and releases it before any wait or remote call.
// Lock order: a handle's mutex comes before a shard mutex of the open-file table (the close path
// calls FileManager::erase holding it); the table never calls a handle under a shard mutex.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "client/attribute.h"
#include "client/request_key.h"
#include "common/segment_rw_queue.h"
#include "proto/common.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_int64(tovrafs_max_file_size);
DECLARE_int64(tovrafs_max_appendable_file_size);
DECLARE_bool(tovrafs_client_enable_refresh_normal_file_attr);
DECLARE_int64(tovrafs_cmode_upload_slice_size);
DECLARE_int32(tovrafs_cmode_client_block_size);
DECLARE_int32(tovrafs_bmode_client_block_size);

namespace tovrafs {

// Two bits per client block of a slice.
enum BlockStatusType : uint8_t {
    BLOCK_STATUS_TYPE_REMOTE = 0,   // not in the slice cache file: read it from the backend
    BLOCK_STATUS_TYPE_CACHED = 1,   // in the slice cache file
    BLOCK_STATUS_TYPE_HOLE = 2,     // reads as zero bytes
    BLOCK_STATUS_TYPE_MODIFED = 3,  // the slice cache file holds modified data
    BLOCK_STATUS_TYPE_MAX = 4,      // past the end of the file: nothing to read
};

// How hard the disk-space control asks open files to drop their slice cache files.
enum GcType : int32_t {
    GC_TYPE_NONE = 0,
    GC_TYPE_MINOR = 1,
    GC_TYPE_MAJOR = 2,
    GC_TYPE_MAX = 3,
};

// One slice of an open file: its local cache file and its upload state. Owned by the handle's
// slice table and guarded by the handle's mutex.
struct SliceInfo {
    // Unique numbers of slice incarnations, so that a new cache file of a slice gets a new name.
    static std::atomic<uint32_t> slice_uniq_id;

    // Not changed, no cache file, no etag, every block remote, the next unique id.
    SliceInfo();

    // Status of client block idx (0 to 31) of the slice.
    BlockStatusType status(int idx) const {
        return static_cast<BlockStatusType>((_block_status_list >> ((2 * idx) & 63)) & 3);
    }
    void set_status(int idx, BlockStatusType st) {
        const int shift = (2 * idx) & 63;
        _block_status_list = (_block_status_list & ~(uint64_t(3) << shift)) |
                             (uint64_t(st & 3) << shift);
    }
    // Every block BLOCK_STATUS_TYPE_REMOTE.
    void reset_status() { _block_status_list = 0; }
    // Takes the next unique id (when the slice's cache file is given up).
    void update_slice_id() { id = slice_uniq_id.fetch_add(1); }

    bool changed;      // the cache file holds data not yet uploaded
    int fd;            // descriptor of the slice's cache file; -1 when none is open
    uint32_t id;       // this incarnation's unique number (names the cache file)
    std::string etag;  // block mode: the block object's etag; cache mode: the uploaded part's
    uint64_t _block_status_list;
};

// One descriptor open on a file.
struct FdInfo {
    FdInfo(int fd_number, int open_flags) : fd(fd_number), flags(open_flags), write_cnt(0) {}
    FdInfo(const FdInfo& other)
        : fd(other.fd), flags(other.flags), write_cnt(other.write_cnt.load()) {}
    FdInfo& operator=(const FdInfo& other) {
        fd = other.fd;
        flags = other.flags;
        write_cnt.store(other.write_cnt.load());
        return *this;
    }

    int fd;                         // the client fd
    int flags;                      // open flags; -1 marks an append descriptor whose lease expired
    std::atomic<int64_t> write_cnt;  // write calls made through this descriptor; never decreases
};

class FileHandle : public base::RefCountedThreadSafe<FileHandle> {
public:
    // Values of the cache path, compared by content: before the first open, and once the last
    // close has dropped the slice cache files.
    static const char* const UNINIT_HANDLE;
    static const char* const STALED_HANDLE;

    // Made by the open-file table at the first open of a path; not valid until an open succeeds.
    FileHandle(bool block_mode, bool tail_mode);

    // Registers client fd (open flags flags) on the file whose record the metadata side knows as
    // attr. The first open takes attr, the size and the slice table from it; later opens keep what
    // the handle has and only note whether the file is new. need_upload_new_file (or an attr with
    // ino 0) marks the file changed, so that it is stored even if nothing is written.
    // Failures: 400002 (ESTALED) "handle staled" while the handle is closing or stale (the table
    // retries on a new handle); 16 (EBUSY) "already opened for append" for a second O_APPEND
    // descriptor in block mode; the lease's failure for an O_APPEND descriptor in block mode, after
    // the descriptor was closed again. An fd that is already registered is a caller error (a failed
    // check; the registered descriptor stays).
    base::Status open(const TovraRequestKey& req_key, const Attribute& attr, int flags, int fd,
                      bool need_upload_new_file);

    // Ends descriptor fd: success when it is gone, 2 (ENOENT) "fd is not found" when it is not
    // open here. The last close drops the slice records, makes the handle stale and removes it from
    // the open-file table; the caller therefore holds a reference of its own for the call.
    base::Status close(const TovraRequestKey& req_key, int fd);

    // The data path. Each runs done exactly once with the result in its status. read appends the
    // bytes [offset, offset + size) to *buf and sets *source to where they came from.
    void read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size, base::IOBuf* buf,
              DataSource* source, raft::Closure* done);
    void write(const TovraRequestKey& req_key, int fd, off_t offset, const base::IOBuf& buf,
               raft::Closure* done);
    void truncate(const TovraRequestKey& req_key, int fd, size_t size, raft::Closure* done);
    void flush(const TovraRequestKey& req_key, int fd, bool sync_meta, raft::Closure* done);

    // The handle's record with size replaced by the current size (writes not yet uploaded
    // included). Always succeeds.
    base::Status getattr(Attribute* attr);
    // Applies mode, uid and gid of tinfo, each only when present. Always succeeds.
    base::Status setattr(const InodeAttr& tinfo);
    // Takes attributes another client stored, only where that is safe. Refusals, each 400001
    // (EABORT) with nothing changed: "skip normal type" (a normal file while
    // tovrafs_client_enable_refresh_normal_file_attr is off), "skip blockmode type", "skip
    // mismatched type", "has data need upload" (local changes not yet stored), and for appendable
    // files "inode changed" and "size shorten". Otherwise applies mode, uid, gid, etag, ctime,
    // mtime and size where present.
    base::Status refresh_attr(const InodeAttr& tinfo);

    // The handle's request key with a fresh log id, and a copy of its descriptors.
    void get_all_fd(TovraRequestKey* req_key, std::map<int, FdInfo>* fd_map);

    // The client's leases in the namespace have expired: every O_APPEND descriptor is marked
    // expired (flags -1), so that uploads of the file fail from now on.
    void expire_lease();

    // Without the handle's mutex: fixed at construction, or atomic.
    bool is_valid() const { return _valid.load(std::memory_order_acquire); }
    bool block_mode() const { return _block_mode; }
    bool tail_mode() const { return _tail_mode; }
    int64_t max_file_size() const;

    uint64_t file_size();         // the current size, local writes included
    uint64_t stable_file_size();  // the size last stored remotely
    ObjectType object_type();
    size_t slice_count();         // entries of the slice table (null entries included)

    // Geometry of this handle.
    int64_t slice_size() const { return _slice_size; }
    int64_t block_size() const { return _block_size; }
    int slice_index(int64_t off) const { return static_cast<int>(off / _slice_size); }
    // The number of the client block holding off within its slice.
    int block_index(int64_t off) const { return static_cast<int>((off % _slice_size) / _block_size); }
    int64_t aligned_block_beg(int64_t off) const { return off - off % _block_size; }
    int64_t aligned_block_end(int64_t off) const { return aligned_block_beg(off) + _block_size - 1; }
    int64_t aligned_slice_beg(int64_t off) const { return off - off % _slice_size; }
    int64_t aligned_slice_end(int64_t off) const { return aligned_slice_beg(off) + _slice_size - 1; }

private:
    friend class base::RefCountedThreadSafe<FileHandle>;
    ~FileHandle();

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Takes the write lease of an O_APPEND descriptor of a block-mode file; attr is updated with
    // what the lease grant carries. Called without _mutex.
    base::Status acquire_write_lease(const TovraRequestKey& req_key, Attribute* attr);

    // The slice table for a file of size bytes: ((size - 1) / slice size) + 1 entries, at least
    // one; new entries are null, surplus ones are deleted. Caller holds _mutex.
    void resize_slice_list(uint64_t size);

    // Forgets descriptor fd; when it was the last one, drops the slice records, marks the handle
    // stale and removes it from the open-file table. Caller holds _mutex.
    void finish_close_locked(const TovraRequestKey& req_key, int fd);

    zthread::Mutex _mutex;  // guards every field below that is neither atomic nor constant
    std::atomic<bool> _valid;
    const bool _block_mode;
    const bool _tail_mode;
    const int64_t _slice_size;
    const int64_t _block_size;
    bool _fetching_etags;  // block mode: an etag-list fetch is in flight
    bool _file_changed;    // data or attributes not yet stored in the bucket
    bool _back_closing;    // the last descriptor was closed and the background close runs
    int64_t _critical_upload_error;
    int64_t _last_upload_file_time;
    int64_t _last_upload_file_size;
    uint64_t _file_size;      // the current size, local writes included
    std::string _cache_path;  // UNINIT_HANDLE, the handle cache path, or STALED_HANDLE
    // The request key of the first open: what background work of the handle names in its logs.
    TovraRequestKey _req_key;
    Attribute _attr;  // _attr.size is the size last stored remotely
    std::vector<SliceInfo*> _slice_list;  // by slice index; null until the slice is needed
    std::map<int, FdInfo> _fd_map;        // by client fd
    scoped_refptr<SegmentRwQueue> _io_queue;  // orders the byte ranges of reads and writes
    uint64_t _replica_pick_seed;  // one draw per handle, so that it keeps choosing one replica
};

typedef scoped_refptr<FileHandle> FileHandlePtr;

}  // namespace tovrafs
