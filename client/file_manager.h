// FileManager: the process-wide table of open files of the mount client.
//
// It keeps one FileHandle per absolute path (TovraRequestKey::apath), hands out the client file
// descriptors that the facade returns for each open, and passes every read, write, truncate, flush,
// close and attribute call on an open file to that file's handle, waiting for its completion. It
// also moves open files when they are renamed and lists them for directory listings and cache
// collection.
//
// The table is spread over FILE_SHARD_NUM shards by path_shard_index(apath), each with its own
// mutex, its ordered map of paths and its table of minor fd numbers. The client fd of minor m in
// shard s is MIN_FD_VALUE + m * 256 + s; the shard in an fd is the shard of the file's path when
// the fd was allocated (after a rename the entry moves to the new path's shard, the fd keeps its
// number and its minor stays allocated where it was). A descriptor's number is released only by
// its own successful close, or when the open that allocated it fails.
//
// A process-wide singleton (GetInstance), created on first use and never destroyed in the mount
// process. Every operation is thread-safe. A shard mutex is held only for map and fd-table work,
// never while a handle operation runs, never across a wait and never together with another shard's
// mutex; the handles call erase holding their own mutex, so the table never takes a handle's mutex
// under a shard mutex.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/status.h"
#include "client/attribute.h"
#include "client/file_handle.h"
#include "client/request_key.h"
#include "common/bit_array.h"
#include "proto/common.pb.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_client_rename_retry_times);
DECLARE_int32(tovrafs_client_rename_retry_interval_ms);

namespace tovrafs {

class FileManager {
public:
    static constexpr int FILE_SHARD_NUM = 256;
    static constexpr int MIN_FD_VALUE = 10000;
    // The largest minor whose fd still fits a 32-bit signed integer in every shard.
    static constexpr int MAX_MINOR_FD = 8388567;

    // One shard: the open files whose paths hash here, and the minor fd numbers allocated here.
    // Every field is guarded by mutex.
    struct FileManagerShard {
        // Minors at construction, and the step by which a full table grows.
        static constexpr int FD_TABLE_SIZE = 32768;

        FileManagerShard() : fd_table(FD_TABLE_SIZE), next_fd(0) {}

        // A free minor, taken in circular order from the cursor (a released minor is reused only
        // when none is free between the cursor and the end). A full table grows by FD_TABLE_SIZE
        // (a WARNING). -1 when every minor up to MAX_MINOR_FD is taken. Caller holds mutex.
        int allocate_minor_fd();
        // Frees minor fd; one that is not allocated is a failed check and changes nothing. Caller
        // holds mutex.
        void release_minor_fd(int fd);

        BitArray fd_table;  // bit i set: minor i is allocated
        int32_t next_fd;    // where the next search starts; below fd_table.size()
        std::map<std::string, FileHandlePtr> file_map;  // byte-wise path order
        zthread::Mutex mutex;
    };

    static FileManager* GetInstance();

    // An empty table; the process uses GetInstance(), tests may make their own to look at fd
    // numbering.
    FileManager() = default;

    // Starts the local cache managers the open files use; 0, or -1 when one fails.
    int start();
    // Closes every descriptor of every open file (storing changed files), then stops the cache
    // managers. -1 after "fail to close all, st: ..." when a close failed (the managers then keep
    // running); else 0.
    int stop();

    // Opens the file at req_key.apath for one more descriptor, in the storage mode of its
    // namespace's configuration (read when the path's handle is made). On success *fd is the new
    // client fd; a failure leaves *fd -1, or untouched with 5 (EIO) "ns not found" when the
    // namespace's configuration cannot be had.
    base::Status open(const TovraRequestKey& req_key, const Attribute& attr, int flags, int* fd,
                      bool need_upload_new_file);
    // open once the storage mode is known. *fd -1 asks for a new number, which a failure releases
    // (and *fd is -1 again); any other value is used as it is. A handle that is closing is waited
    // out: one second, then again, with the same fd number.
    base::Status open_core(const TovraRequestKey& req_key, const Attribute& attr, int flags, int* fd,
                           bool block_mode, bool need_upload_new_file);

    // Dispatch to the handle of req_key.apath: 2 (ENOENT) "file handle not found" when the path has
    // no valid handle. read appends to buf and sets *source. A flush refused with EABORT (nothing
    // changed) is a success. A successful close releases the fd's number; a failed one keeps it.
    base::Status read(const TovraRequestKey& req_key, int fd, off_t offset, size_t size,
                      base::IOBuf& buf, DataSource* source);
    base::Status write(const TovraRequestKey& req_key, int fd, off_t offset, const base::IOBuf& buf);
    base::Status truncate(const TovraRequestKey& req_key, int fd, size_t size);
    base::Status flush(const TovraRequestKey& req_key, int fd, bool sync_meta);
    base::Status close(const TovraRequestKey& req_key, int fd);
    base::Status getattr(const TovraRequestKey& req_key, Attribute* attr);
    base::Status setattr(const TovraRequestKey& req_key, const InodeAttr& to_attr);
    base::Status refresh_attr(const TovraRequestKey& req_key, const InodeAttr& to_attr);

    // Whether a valid handle is open at apath, or, for OBJECT_TYPE_DIR, anywhere below apath.
    bool is_opend(const std::string& apath, ObjectType type);
    // Removes the entry of req_key.apath if it still holds fh (and fh is valid).
    void erase(const TovraRequestKey& req_key, FileHandle* fh);
    // The valid handle registered at apath, or null.
    FileHandlePtr get_file_handle(const std::string& apath);
    // Closes every descriptor of every valid handle, going on after failures; the first failure.
    base::Status close_all();

    // Counts the closes of unchanged files that finish in the background (FileHandle::close);
    // stop waits for them (at most kStopWaitBackgroundClosesMs) before it stops the cache
    // managers. wait_background_closes: whether none runs any more within timeout_ms.
    static constexpr int kStopWaitBackgroundClosesMs = 60000;
    void background_close_began();
    void background_close_ended();
    bool wait_background_closes(int timeout_ms);

    // A new client fd of shard idx; -1 when the shard has no minor left. Caller holds the shard's
    // mutex.
    int allocate_fd(int idx);
    // Frees the number of client fd; takes the shard's mutex itself.
    void release_fd(int fd);

    // Renames the open file (or every open file below the directory) at req_key to t_req_key: its
    // descriptors are closed (storing changed data under the old name), the metadata manager renames
    // the entry, and the same descriptor numbers are opened again at the new path (at the old one
    // when the rename failed). attr is the source's record as the facade read it. A close that
    // keeps failing (after tovrafs_client_rename_retry_times attempts) stops the rename before the
    // metadata changes: the descriptors closed so far are opened again at the old path and the
    // close's failure is returned. Otherwise the metadata rename's status.
    base::Status rename_file(const TovraRequestKey& req_key, const Attribute& attr,
                             const TovraRequestKey& t_req_key);
    base::Status rename_dir(const TovraRequestKey& req_key, const Attribute& attr,
                            const TovraRequestKey& t_req_key);

    // Adds to *files up to count valid open files of shard idx whose paths sort after marker, in
    // path order; a path already in *files counts but is not replaced.
    void list_files(int idx, const std::string& marker, int count,
                    std::map<std::string, FileHandlePtr>* files);
    // Adds every valid open file with begin_path <= path < end_path, in all shards, unless
    // opened_files already holds its path.
    void list_opened_files(const std::string& begin_path, const std::string& end_path,
                           std::map<std::string, FileHandlePtr>& opened_files);

    static int get_shard(const std::string& apath);

    // Shard idx itself, for tests that set up or look at its state.
    FileManagerShard& shard(int idx) { return _shards[idx]; }

private:
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // call(handle) on the valid handle of req_key.apath, or 2 "file handle not found" (nothing
    // logged).
    template <typename Call>
    base::Status with_handle(const TovraRequestKey& req_key, Call call);

    // Finds or makes the handle of req_key.apath (a new one in block_mode and tail_mode), takes a
    // new fd number when *fd is -1, and opens the descriptor on the handle, waiting out a closing
    // handle. The number is kept whatever the result.
    base::Status open_on_handle(const TovraRequestKey& req_key, const Attribute& attr, int flags,
                                int* fd, bool block_mode, bool tail_mode,
                                bool need_upload_new_file);
    // Closes descriptor fd of h for a rename, trying again while it fails with anything but ENOENT.
    base::Status close_for_rename(FileHandle* h, const TovraRequestKey& key, int fd);
    // Opens descriptor fd again (flags as before) at key's path for a rename, trying again while it
    // fails; a descriptor that cannot be reopened is logged.
    void reopen_for_rename(const TovraRequestKey& key, const Attribute& attr, const FdInfo& info,
                           bool block_mode, bool tail_mode);

    FileManagerShard _shards[FILE_SHARD_NUM];
    std::atomic<int32_t> _background_closes{0};
};

}  // namespace tovrafs
