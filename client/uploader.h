// Uploader: carries one open file's written data from its slice cache files into the bucket.
//
// Every open regular file's FileHandle owns one Uploader (made by the first open, deleted by the
// handle's destructor). It takes upload requests, runs one at a time with at most one waiting
// (of two waiting requests the higher type survives, of equal types the newer), walks the file's
// slices in order, takes an upload right at the process-wide gate (UploaderManager) for each slice
// that must be sent, has the handle synchronise that slice, and when every slice is done either
// ends the request or has the handle commit the whole file (FileHandle::upload_file).
//
// Per storage mode: block mode puts one block object per slice (BlockModeDef keys) and deletes
// slices cut off by a truncate; tail mode appends each slice to the appendable object; cache mode
// puts a file of at most one slice whole at the commit, and sends a larger file as a multipart
// upload (a part per slice, copies of the stored object for unchanged slices) completed at the
// commit. The multipart upload id outlives requests: a failed completion is continued by the next
// upload; the destructor aborts an upload that was never completed.
//
// Thread-safe. Lock order: the handle's mutex before the uploader's; the uploader never calls into
// the handle while holding its own mutex, and never runs a caller's done inside it. Every done is
// run exactly once.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "client/attribute.h"
#include "client/request_key.h"
#include "common/objectstore/zobs_request.h"
#include "common/segment_rw_queue.h"
#include "proto/common.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_client_wait_upload_ms);
DECLARE_int32(tovrafs_list_parts_max);
DECLARE_string(zobs_unmatched_parts_errmsg);
DECLARE_int32(tovrafs_lease_max_discontinuous_slices);

namespace tovrafs {

class FileHandle;

enum UploaderType : int32_t {
    UPLOAD_TYPE_CHANGED = 0,  // background, after writes: only slices worth sending now
    UPLOAD_TYPE_SYNC = 1,     // a flush without metadata: every unsent slice
    UPLOAD_TYPE_FLUSH = 2,    // a flush with metadata, a close: every unsent slice, then the commit
};

// "UPLOAD_TYPE_CHANGED", "UPLOAD_TYPE_SYNC", "UPLOAD_TYPE_FLUSH"; "UNKNOWN" otherwise.
const char* uploader_type_name(UploaderType type);

// The object name of a file: rpath without its leading "/", with "/" appended for a directory.
std::string path_to_object_name(ObjectType type, const std::string& rpath);

class Uploader {
public:
    struct UploadArgs {
        Attribute attr;            // attr.size is the handle's current size
        UploaderType type = UPLOAD_TYPE_CHANGED;
        raft::Closure* done = nullptr;  // may be null
        bool in_use = false;
    };

    // Copies req_key; fh owns this uploader and outlives it.
    Uploader(const TovraRequestKey& req_key, FileHandle* fh);
    // A request still running or waiting is a failed check (logged). An uncompleted multipart
    // upload is aborted (not waited for).
    ~Uploader();

    // Queues an upload request and returns at once; done (may be null) runs exactly once, in a new
    // zthread, with the request's status, or 400001 (EABORT) "abort upload" when the request is
    // refused or replaced. Callers may hold the handle's mutex.
    void start_upload(const Attribute& attr, UploaderType type, raft::Closure* done);
    // Runs one slice scan of the running upload (also the gate's restart entry).
    void sync_slices();

    // Object-store operations used by the handle's slice synchronisation and commit. Each returns
    // at once and runs done exactly once; new_etag / zobs_error stay valid until then. Failures:
    // 2 (ENOENT) when the store answered 404, else 5 (EIO), with the store's message.
    //
    // Block mode: stores bytes seg of slice cache file fd as the slice's block object. Otherwise:
    // stores them as the whole file's object (fd -1 with an empty range: an empty file).
    void put_slice(int fd, const Segment& seg, raft::Closure* done, std::string* new_etag);
    // Block mode only: deletes the slice's block object; a missing object is success.
    void delete_slice(const Segment& seg, raft::Closure* done);
    // Deletes the file's own object (an appendable file cut to zero starts a new one); a missing
    // object is success.
    void delete_file_object(raft::Closure* done);
    // Block mode only: *etags becomes exactly 1000 entries, entry i the etag of slice
    // 1000 * start_idx + i or empty; a missing prefix is OK; other failures leave *etags alone.
    void list_slices(uint64_t ino, int start_idx, std::vector<std::string>* etags,
                     raft::Closure* done);
    // Appends bytes seg of the file (read from cache file fd) at object offset seg.start. A 409
    // answer is resolved against the object's length: already longer, accepted only when the
    // object's bytes of the segment are this file's (checked by content); holding the segment's
    // beginning, continued from there; shorter, 200011 (EREQZOBSCONFLICT) in *zobs_error. Callers
    // pass null cntl and options.
    void append_slice(uint64_t ino, int fd, const Segment& seg, raft::Closure* done,
                      std::string* new_etag, int64_t* zobs_error, ZOBSController* cntl,
                      ZOBSController::AppendOptions* options);
    // One part per slice: part number seg.start / slice size + 1. 400001 (EABORT) "not
    // init_multipart" without a multipart upload.
    void upload_part(int fd, const Segment& seg, raft::Closure* done, std::string* new_etag);
    void copy_part(const Segment& seg, raft::Closure* done, std::string* new_etag,
                   int64_t* zobs_error);
    // Completes the multipart upload with etags in part order; success clears the upload id, a
    // failure keeps it for the next upload.
    void complete_multipart(std::vector<std::string>&& etags, raft::Closure* done,
                            std::string* new_etag);

    // For tests and status: the multipart upload in progress (empty: none), and whether a request
    // runs.
    std::string upload_id();
    bool is_uploading();

private:
    // Drives the private steps one at a time in the client's tests.
    friend class UploaderTestPeer;

    // The multipart upload in progress into *upload_id; without one, fails done with 400001
    // (EABORT) "not init_multipart" and returns false.
    bool current_upload_id(std::string* upload_id, raft::Closure* done);

    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    bool need_wait(int max_continuous_slices, int64_t off);
    void begin_upload();
    void end_upload(base::Status&& st);
    void after_sync_slice(base::Status&& st);
    void upload_file();
    void init_multipart();
    base::Status list_parts(std::vector<PartSummary>* part_summaries);
    void abort_multipart(const TovraRequestKey& req_key, const std::string& upload_id);
    // Deletes object_name (seg names the slice in the log); 404 is success.
    void delete_object(const std::string& object_name, const Segment& seg, raft::Closure* done);
    // The file's object name (from _req_key.rpath and the handle's object type).
    std::string object_name();
    // A controller for this uploader's namespace carrying options.
    ZOBSController* make_controller(ZOBSRequestOptions* options, ThreadPool::Priority priority);

    TovraRequestKey _req_key;
    FileHandle* const _fh;
    int32_t _uploading_cnt;
    int64_t _next_start;
    UploadArgs _cur_upload_args;
    UploadArgs _next_upload_args;
    base::Status _upload_ret;
    std::string _upload_id;
    zthread::Mutex _mutex;
};

}  // namespace tovrafs
