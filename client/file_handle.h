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
// marks an appendable file (OBJECT_TYPE_NORMAL_APPENDABLE). The geometry is validated when the
// open-file table starts (validate_geometry), taken by the handle when it is made, and never
// changes for the handle.
//
// Data: written bytes land in memory blocks (BlockCache, one per client block, in _block_map) and
// go on, when the block-cache manager evicts them, into the slice's local cache file; reads are
// served from memory, then the cache file, then the storage backend. Byte-range work that must not
// overlap (block reads, block flushes, cache-file drops) runs as operations of the file's
// SegmentRwQueue, each in a zthread of its own; writes take only the mutex.
//
// Reference-counted (FileHandlePtr): the table's entry holds one reference, every memory block
// holds one, and so does every operation in flight on the handle; the last release deletes it.
// Thread-safe: every operation takes the handle's mutex for its bookkeeping and releases it before
// any wait or remote call. Lock order: a handle's mutex comes before a shard mutex of the open-file
// table (the close path calls FileManager::erase holding it) and before the block-cache manager's
// mutex; the table never calls a handle under a shard mutex.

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
#include "client/block_cache.h"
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
DECLARE_bool(tovrafs_client_enable_preread);
DECLARE_bool(tovrafs_client_enable_cache_read);
DECLARE_int64(tovrafs_client_upload_appendable_file_delay_ms);
DECLARE_int64(tovrafs_client_cache_read_appendable_file_delay_ms);
DECLARE_bool(tovrafs_client_enable_normal_file_upload_recovery);
DECLARE_int32(tovrafs_wait_zobs_sync_ms);
DECLARE_int32(tovrafs_client_batch_flush);
DECLARE_bool(tovrafs_client_enable_warmup);
DECLARE_int32(tovrafs_client_warmup_max_backward_size);
DECLARE_int32(tovrafs_client_warmup_max_forward_size);
DECLARE_int32(tovrafs_client_warmup_bootstrap_size);
DECLARE_int32(tovrafs_client_warmup_readahead_size);
DECLARE_bool(tovrafs_client_warmup_by_fd);
DECLARE_int64(tovrafs_cmode_upload_slice_threshold);
DECLARE_int64(tovrafs_bmode_upload_slice_threshold);
DECLARE_int32(tovrafs_bmode_client_prefetch_etags);
DECLARE_int32(tovrafs_bmode_client_saved_etags);

namespace tovrafs {

class Uploader;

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

    // One sequential-read detector: watches the indexes (units of tovrafs_dataserver_block_size)
    // that reads touch and decides when, and over which index range, to warm the data servers'
    // caches up ahead of the reader. Guarded by the handle's mutex.
    class WarmupHinter {
    public:
        // One read at read_index of a file ending at index end_index; true when a new range is
        // ready (get_hints).
        bool read(uint64_t read_index, uint64_t end_index);
        // The last hinted range, [*lower_bound, *upper_bound).
        void get_hints(uint64_t* lower_bound, uint64_t* upper_bound) const;
        // Restarts detection at index.
        void reset(uint64_t index);
        // The file was written: this detector never hints again.
        void write(uint64_t index);

    private:
        bool _ever_written = false;
        uint64_t _current_index = 0;
        uint64_t _sequential_count = 0;
        uint64_t _hints_lower_bound = 0;
        uint64_t _hints_upper_bound = 0;
    };

    // One decided warm-up, carried out of the handle's lock: set up under the mutex, it starts the
    // backend's warmup in a new zthread when it goes out of scope (fire and forget; nothing waits
    // for it and its outcome is dropped). A default helper does nothing.
    class WarmupHelper {
    public:
        WarmupHelper() = default;
        ~WarmupHelper();
        void setup(const std::string& path, uint64_t ino, ObjectType type, uint64_t nsid,
                   uint64_t lower_index, uint64_t upper_index, uint64_t replica_pick_seed);

    private:
        WarmupHelper(const WarmupHelper&) = delete;
        WarmupHelper& operator=(const WarmupHelper&) = delete;

        std::string _path;
        uint64_t _nsid = 0;
        uint64_t _inode = 0;
        ObjectType _type = OBJECT_TYPE_NORMAL;
        uint64_t _lower_index = 0;
        uint64_t _upper_index = 0;
        uint64_t _replica_pick_seed = 0;
    };

    // Made by the open-file table at the first open of a path; not valid until an open succeeds.
    FileHandle(bool block_mode, bool tail_mode);

    // Checks the slice and client-block sizes of both storage modes (positive, a slice a whole
    // number of blocks, at most 32 blocks per slice, a positive tovrafs_dataserver_block_size) and
    // fixes them for every handle made afterwards. 0, or -1 after an ERROR line naming the flags.
    // Called by FileManager::start; until it has succeeded, handles take valid flag values as they
    // find them and the defaults otherwise.
    static int validate_geometry();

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

    // Ends descriptor fd: success when it is gone (or its end was handed to the background), 2
    // (ENOENT) "fd is not found" when it is not open here. Another descriptor that is not the last
    // is only forgotten. The last descriptor of a changed file, and every append descriptor, store
    // the whole file first (a flush-type upload and its commit) and the caller waits; the last
    // descriptor of an unchanged file leaves the open-file table at once and finishes in a zthread
    // (bounded retries with backoff, counted in tovrafs_client_background_close_fail_count). When
    // the last descriptor is gone the memory blocks are freed, the slice cache files go to the
    // clean queue, the handle becomes stale and leaves the table; the caller therefore holds a
    // reference of its own for the call. An upload failure is returned with the descriptor and
    // every local copy kept (a store's 404 included, reported as 5 EIO); only 2 from the namespace
    // (the entry was removed) finishes the descriptor all the same and is returned.
    base::Status close(const TovraRequestKey& req_key, int fd);

    // Appends up to size bytes at offset of descriptor fd to *buf (fewer at the end of the file)
    // and sets *source to where they came from; done runs exactly once with the result, in the
    // calling thread when every block was in memory, else in a new zthread. Failures: 2 (ENOENT)
    // "fd is not found"; 22 (EINVAL) for a negative offset; 116 (ESTALE) when the stored file no
    // longer is the version this handle reads (every cached block of it is dropped, and no read
    // ever returns bytes of two versions); 5 (EIO) for a cache file that cannot be read or a
    // backend that returns fewer bytes than the stored size promises; the backend's failure
    // otherwise.
    void read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size, base::IOBuf* buf,
              DataSource* source, raft::Closure* done);
    // Writes buf at offset through descriptor fd: reserves block memory (waiting while it is
    // short, and while the cache disk has no space), stores the data in memory blocks cut on
    // client-block boundaries without copying them, grows the file and marks the slices changed.
    // done runs exactly once, in the calling thread. Failures (nothing changes but the
    // descriptor's write count): 2 "fd is not found"; 5 "fd is not writtable" after a critical
    // upload error; 9 (EBADF) "fd is not writtable" for a descriptor without write access; 16
    // (EBUSY) "lease expired"; 22 "misorder offset to appendable object" (tail mode, offset not at
    // the end) or a negative offset; 27 (EFBIG) "file too large" past max_file_size().
    void write(const TovraRequestKey& req_key, int fd, off_t offset, const base::IOBuf& buf,
               raft::Closure* done);
    // Sets the file's size to size. Growth marks holes at once (done runs in the calling thread);
    // a shrink runs as a write operation of the byte-range queue from the new end on (done runs in
    // a new zthread) and drops the memory blocks, cache files and slice records beyond it. The
    // bucket learns the size from the next upload. Failures (nothing changes): 2 "fd is not
    // found"; 9 "fd is not writtable"; 16 "lease expired"; 22 "new size greater than current
    // size" (a block-mode append descriptor growing the file), 22 "only allow truncate zero" (an
    // appendable file to a size other than 0); a failed completion of the multipart upload that
    // holds the cut slice.
    void truncate(const TovraRequestKey& req_key, int fd, size_t size, raft::Closure* done);
    // Throws every local change away and sets the file back to the size last stored (0 when the
    // object is gone); after a critical upload error. 2 "fd is not found", 9 "fd is not writtable"
    // for a read-only descriptor; done runs once.
    void truncate_to_stable_file_size(const TovraRequestKey& req_key, int fd, raft::Closure* done);
    // Carries every changed slice to the bucket (UPLOAD_TYPE_SYNC), and with sync_meta the file's
    // object and record too (UPLOAD_TYPE_FLUSH). Success at once when nothing is changed; 2 "fd is
    // not found"; otherwise the upload's status, done running in a new zthread. After a critical
    // upload error with sync_meta the local changes are thrown away first, and done gets 2 or 5
    // "critical upload error". Failures keep every local copy.
    void flush(const TovraRequestKey& req_key, int fd, bool sync_meta, raft::Closure* done);

    // Gives local disk space back (called by the disk-space control for every open file): at
    // GC_TYPE_MINOR drops the cache files of the slices whose data need no upload, at any other
    // level synchronises each slice first. Only the slices before the one holding the file's end
    // are visited (in tail mode every slice up to the stable end). Returns at once; done (may be
    // null) runs once when every slice has been handled, whatever the outcome.
    void gc_cache(GcType type, google::protobuf::Closure* done);

    // Eviction by the block-cache manager: writes the memory block at off into its slice's cache
    // file where the data are not stored elsewhere, then frees it; a block of a slice without
    // changes is freed at once. Clears the block's in_gc mark when it is still there. done (no
    // status) runs in a new zthread in every case.
    void flush_block(int64_t off, google::protobuf::Closure* done);
    // Writes the client block seg into its slice's cache file (reading it from the backend first
    // when neither memory nor the cache file has it) and records it; with free_mem the memory
    // block is freed afterwards. done runs once and never under the handle's mutex (it may take
    // it): at once when there is nothing to flush, else in a new zthread. Failures: 400001 (EABORT)
    // "block changed, need retry" when a write came in meanwhile (the block stays dirty), 5
    // "fail to open local cache file", 5 "write cache file failed, <errno>".
    void flush_block(const TovraRequestKey& req_key, const Segment& seg, raft::Closure* done,
                     bool free_mem);
    // Carries slice seg to the bucket: flushes its listed blocks into the cache file, then sends
    // it (block object, append, part or copied part) in a queue operation over the slice; in block
    // mode with upload_all deletes the block object of a slice cut off by a truncation instead.
    // done runs once with the result; a failure leaves the slice changed and its etag as it was.
    void sync_slice(const TovraRequestKey& req_key, const Segment& seg, bool upload_all,
                    raft::Closure* done);
    // Drops the cache file of slice seg when that is safe: success without change for a file of one
    // slice or less, a slice at or past the end, or one without a cache file; 400001 "slice need
    // upload" while the slice holds data not yet stored, 400001 "delay deleting slice" for the
    // slice an appendable file is growing at GC_TYPE_MINOR. Otherwise, once no read or write of the
    // slice runs, the file goes to the clean queue and the slice reads from the backend again.
    void delete_slice_cache_file(const TovraRequestKey& req_key, const Segment& seg, GcType type,
                                 raft::Closure* done);
    // Completes a pending multipart upload so that uploaded parts become readable (a flush-type
    // upload, repeated while it is refused with EABORT); synchronous, called without _mutex.
    base::Status complete_multi_slices(const TovraRequestKey& req_key);

    // The uploader's questions (takes _mutex). Whether slice seg must be sent or deleted now;
    // *more_slice tells whether the file extends beyond seg (cleared in tail mode once a slice
    // needs sending).
    bool need_sync_slice(const TovraRequestKey& req_key, const Segment& seg, bool upload_all,
                         bool* more_slice);
    // Block mode: the index of the first slice, from the stored size on, without an etag (the
    // slice count when nothing lies beyond the stored size); the largest int32 otherwise.
    int32_t max_continuous_slices();
    // The commit of an upload request: stores the file's object (the whole cache file of a file of
    // one slice, the completion of the multipart upload, nothing for block and appendable files)
    // and then its record through the metadata manager, in one queue operation over the whole
    // file. 400001 (EABORT) when the file changed after the request or during the commit (the file
    // stays changed); 16 "lease expired" when an append descriptor's lease is gone (nothing
    // stored, the file stays changed); the store's or the metadata manager's failure otherwise.
    // done runs exactly once: in the calling thread for a refusal before queueing, else in a new
    // zthread.
    void upload_file(const TovraRequestKey& req_key, const Attribute& attr, bool sync_meta,
                     raft::Closure* done);

    // Writes buf into the slice cache file open as fd at the position of file offset start within
    // its slice. 5 (EIO) "write cache file failed, <errno>". Called without the mutex.
    base::Status write_cache_file(int fd, const base::IOBuf& buf, int64_t start);

    // The handle's record with size replaced by the current size (writes not yet uploaded
    // included). Always succeeds.
    base::Status getattr(Attribute* attr);
    // Applies mode, uid, gid, atime, mtime and ctime of tinfo, each only when present. Always
    // succeeds.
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

    uint64_t inode();             // the stored record's inode number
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
    // Looks at and sets up the private state in tests.
    friend class FileHandleTestPeer;
    // Reads _file_changed and _mutex when an upload begins.
    friend class Uploader;
    ~FileHandle();

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // File leases (file_handle_lease.cpp). Takes the write lease of an O_APPEND descriptor of a
    // block-mode file; attr is updated with what the lease grant carries. Called without _mutex.
    base::Status acquire_write_lease(const TovraRequestKey& req_key, Attribute* attr);
    // Gives back the lease of append descriptor fd after it was removed (nothing when none is
    // held). A failed release is logged and tried again in the background, so that the close
    // still succeeds: the descriptor is gone, and its number must go back to the table. Called
    // without _mutex.
    void release_write_lease(const TovraRequestKey& req_key, int fd);
    // Whether descriptor flags (-1 for an expired one) took part in the file's lease: O_APPEND
    // in block mode.
    bool is_lease_descriptor(int flags) const;
    // Whether a change of the file must stop for its lease: an expired append descriptor exists,
    // or the first live one finds the namespace's leases older than tovrafs_lease_lifecycle_s.
    // Only block-mode append descriptors hold leases, so false otherwise. Caller holds _mutex.
    bool lease_expired(const TovraRequestKey& req_key) const;

    // The close of the last or an append descriptor: uploads and commits the file (repeating
    // while the upload is refused with EABORT), then forgets the descriptor and, when it was the
    // last, drops the local state. Called without _mutex.
    base::Status do_close(const TovraRequestKey& req_key, int fd);
    // do_close of the last descriptor of an unchanged file, in the background, with bounded
    // retries; holds a reference to the handle.
    void background_close(const TovraRequestKey& req_key, int fd);
    void background_close_attempts(const TovraRequestKey& req_key, int fd);
    // Removes the descriptor's record and its read detector. Caller holds _mutex.
    void forget_fd_locked(int fd);
    // Asks the uploader for a background upload of what is worth sending now. Caller holds _mutex.
    void request_changed_upload_locked();
    // The flush's continuation once its upload request ended with st; runs in a zthread.
    void after_flush_upload(const TovraRequestKey& req_key, int fd, bool sync_meta, bool wrote,
                            const base::Status& st, raft::Closure* done);
    // Whether descriptor info may change the file: 9 "fd is not writtable" without write access,
    // 16 "lease expired" for an expired append descriptor. Caller holds _mutex.
    base::Status check_write_access_locked(const FdInfo& info) const;

    // The slice table for a file of size bytes: ((size - 1) / slice size) + 1 entries, at least
    // one; new entries are null, surplus ones are deleted. Caller holds _mutex.
    void resize_slice_list(uint64_t size);
    // Sizes the slice table for _file_size and, in block mode, fills the etags _attr lists; true
    // when some are missing and a listing must fetch them (_fetching_etags is then set). Caller
    // holds _mutex.
    bool load_stored_layout_locked();
    // After a lease grant: takes the granted record into _attr. When the file changed since the
    // open's record, the size and slices are reloaded from it (cached data dropped), or, with
    // unstored local data, the grant is refused with 16 "file changed by another client" and
    // descriptor fd forgotten (the caller gives the lease back). *fetch_etags: in, the open's
    // listing is due (not started); out, a listing must start. Takes _mutex.
    base::Status adopt_granted_record(const Attribute& granted, int fd, bool* fetch_etags);
    // Hands slice idx's cache file to the clean queue and drops its record. Caller holds _mutex.
    void discard_slice_locked(size_t idx);

    // Forgets descriptor fd; when it was the last one, frees the memory blocks, hands the slice
    // cache files to the clean queue, drops the slice records, marks the handle stale and removes
    // it from the open-file table. Caller holds _mutex.
    void finish_close_locked(const TovraRequestKey& req_key, int fd);
    // Whether written data (a changed slice, a dirty memory block, a size not yet stored) would
    // be lost if the handle dropped its local state. Caller holds _mutex.
    bool has_unstored_data_locked() const;

    // Stamps the times with now (unless later), sets _file_changed and asks for a background
    // upload. Caller holds _mutex.
    void update_attr(bool file_change);
    // Grows the file to new_size (> _file_size) with holes: the cut block is filled with zero
    // bytes, the blocks after it are marked BLOCK_STATUS_TYPE_HOLE, their slices changed. Caller
    // holds _mutex.
    void extend_file(uint64_t new_size);

    // Slice accessors; caller holds _mutex. A slice without record reads as fd -1, not changed,
    // no etag, every block BLOCK_STATUS_TYPE_REMOTE.
    SliceInfo* slice_at(int64_t off) const;
    // The record of the slice holding off, made when missing (the table grows when needed).
    SliceInfo* get_or_create_slice(int64_t off);
    std::string slice_cache_path(int idx) const;
    int slice_fd(int64_t off) const;
    bool slice_changed(int64_t off) const;
    std::string slice_etag(int64_t off) const;
    BlockStatusType block_status(int64_t off) const;
    void set_block_status(int64_t off, BlockStatusType type);
    // Cache mode only: the slice's data went up as a part of a multipart upload not yet completed
    // (no cache file, an etag), so they cannot be read from the file's object yet.
    bool slice_cached_remote(int64_t off) const;
    // The memory block holding off, made (without reserving memory) when missing.
    BlockCache* get_allocate_block(int64_t off, DataSource source);
    // Frees the memory block starting at start, if any, and removes it from the block map.
    void free_block_locked(int64_t start);

    // The read path, one client block at a time.
    void read_block(const TovraRequestKey& req_key, const Segment& seg, base::IOBuf* buf,
                    DataSource* source, raft::Closure* done);
    // The memory step: cuts *seg at the end of the file and appends the bytes memory holds for it
    // (data null: only the status). BLOCK_STATUS_TYPE_MAX when nothing is left to read. Caller
    // holds _mutex.
    BlockStatusType read_memory(const TovraRequestKey& req_key, Segment* seg, base::IOBuf* data,
                                DataSource* source);
    // Memory, cache file or backend for one lock segment, caching what was read; buf null only
    // loads the block into memory. Takes _mutex itself; runs inside a queue operation over seg.
    base::Status do_read_cache_block(const TovraRequestKey& req_key, const Segment& seg,
                                     base::IOBuf* buf, DataSource* source);
    // A synchronous backend read of seg of the version *etag (empty: any), retried while the
    // backend reports an older copy (EEXPIRE) for up to tovrafs_wait_zobs_sync_ms; *etag becomes
    // the version read. A version that stays different is 116 (ESTALE).
    base::Status fetch_remote(const TovraRequestKey& req_key, const Attribute& attr,
                              std::string* etag, const Segment& seg, bool force_read_from_zobs,
                              base::IOBuf* buf, DataSource* source);
    base::Status read_cache_file(int fd, const Segment& seg, base::IOBuf* buf);
    // Block mode: learns the etags of the slices from the batch of off on in the background.
    // Caller has set _fetching_etags.
    void fetch_etag_list(uint64_t ino, int64_t off, int64_t fsize);
    // The listings' merge: stores the etags of slices that have none yet and clears
    // _fetching_etags; after a failed listing the flag stays set. Takes _mutex.
    void merge_etag_lists(int64_t first, const std::vector<std::vector<std::string>>& lists,
                          const std::vector<base::Status>& statuses);
    // The stored file is not the version this handle reads: every memory block that holds nothing
    // unstored is freed. Caller holds _mutex.
    void invalidate_cached_data_locked();

    // Flushing and dropping, caller holds _mutex for the need_ helpers.
    bool need_upload_slice(const Segment& seg, bool upload_all, std::vector<Segment>* flush_blocks);
    // Block mode with upload_all: seg lies wholly beyond the current size but within the stored
    // one, so its block object must go.
    bool need_delete_slice(const Segment& seg, bool upload_all) const;
    bool need_flush_block(Segment* seg, bool free_mem, base::IOBuf* data, uint32_t* version,
                          bool* all_hole);
    bool delay_deleting_cache_file(const Segment& seg, GcType type) const;
    // Whether slice seg may lose its cache file now: OK, or the refusal to report; *applies is
    // false when there is nothing to drop. Caller holds _mutex.
    base::Status check_delete_slice_cache_file(const Segment& seg, GcType type, bool* applies);
    base::Status do_flush_block(const Segment& seg, bool free_mem);
    // The slice steps inside their queue operations; each takes _mutex itself and waits for the
    // object store without it.
    base::Status do_upload_slice(const Segment& seg, bool upload_all);
    base::Status do_delete_slice(const Segment& seg, bool upload_all);
    // The three forms of the commit (cache mode, block mode, appendable cache-mode file).
    base::Status do_upload_file_cache(const TovraRequestKey& req_key, const Attribute& attr);
    base::Status do_upload_file_block(const TovraRequestKey& req_key, const Attribute& attr);
    base::Status do_upload_file_meta(const TovraRequestKey& req_key, const Attribute& flush_attr);
    // The truncation inside its queue operation over lock_seg (takes _mutex): ENEEDRELOCK when the
    // file changed beyond what lock_seg covers or a cut slice must be completed first.
    base::Status do_truncate(uint64_t size, const Segment& lock_seg, bool must_shorten,
                             bool to_stale_file_size);
    // Cuts the local state at new_size (< _file_size); no_change keeps the cut slice unchanged.
    // Caller holds _mutex.
    void shorten_file(uint64_t new_size, bool no_change);
    // Whether a cut at cut needs the pending multipart upload completed first. Caller holds _mutex.
    bool need_complete_before_cut(uint64_t cut) const;
    base::Status do_delete_slice_cache_file(const Segment& seg, GcType type);
    // The slice's cache file, opened (created 0600) when it has none yet; -1 with *st set on
    // failure. Takes _mutex itself.
    int open_slice_cache_file(int64_t off, base::Status* st);
    // Records slice idx as stored in the bucket: not changed unless a dirty memory block or a hole
    // remains, BLOCK_STATUS_TYPE_MODIFED blocks become BLOCK_STATUS_TYPE_CACHED. Caller holds
    // _mutex.
    void record_slice_uploaded(int idx);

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
    std::map<int64_t, BlockCache*> _block_map;  // memory blocks by block start offset
    std::vector<SliceInfo*> _slice_list;  // by slice index; null until the slice is needed
    std::map<int, FdInfo> _fd_map;        // by client fd
    scoped_refptr<SegmentRwQueue> _io_queue;  // orders the byte ranges of reads and flushes
    // Sequential-read detectors by client fd, or under 0 for all descriptors together.
    std::map<int, WarmupHinter> _warmup_hinters;
    uint64_t _replica_pick_seed;  // one draw per handle, so that it keeps choosing one replica
    // Carries the file's data to the bucket; made by the first open, deleted by the destructor.
    Uploader* _uploader;
};

// Whether a is later than b, nanoseconds normalised into 0..999999999 first.
bool timespec_later(const timespec& a, const timespec& b);

// Splits a block-mode file's etag attribute (slice etags joined by ",") and appends the non-empty
// fields to *etags in order.
void parse_etag_list(const std::string& estr, std::vector<std::string>* etags);

// ceil(offset / tovrafs_dataserver_block_size): the index the warm-up detectors count in; 0 when
// the flag is not positive.
uint64_t offset2index(uint64_t offset);

typedef scoped_refptr<FileHandle> FileHandlePtr;

}  // namespace tovrafs
