// One asynchronous object-store request: a ZOBSController and one option record.
//
//   ZOBSController::PutOptions* options = new ZOBSController::PutOptions();
//   options->object_name = "a/b";
//   options->data = body;
//   ZOBSController* cntl = new ZOBSController(nsid, task_id);
//   cntl->options = options;
//   cntl->priority = ThreadPool::LOW_PRIORITY;
//   issue_zobs_request(cntl, create_closure([cntl, options](base::Status& st) {
//       ... read st and options->etag ...
//       delete options;
//       delete cntl;
//   }));
//
// The caller owns the controller and its record (and whatever meta, metas, target and targets
// point to), keeps them alive and untouched from issue until its closure has run, and frees them
// afterwards; destroying a controller never frees its record. In between, the executor lets one
// attempt at a time touch them: the handlers write the outputs, the executor the common fields.
// The records carry no lock.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/iobuf.h"
#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/objectstore/thread_pool.h"
#include "common/task_id.h"
#include "proto/namespace_config.pb.h"

namespace tovrafs {

enum ZOBSOpType : int32_t {
    ZOBS_OP_TYPE_GET_OBJECT = 0,
    ZOBS_OP_TYPE_PUT_OBJECT = 1,
    ZOBS_OP_TYPE_LIST_OBJECTS = 2,
    ZOBS_OP_TYPE_HEAD_OBJECT = 3,
    ZOBS_OP_TYPE_HEAD_OBJECTS = 4,
    ZOBS_OP_TYPE_DELETE_OBJECT = 5,
    ZOBS_OP_TYPE_DELETE_OBJECTS = 6,
    ZOBS_OP_TYPE_COPY_OBJECT = 7,
    ZOBS_OP_TYPE_COPY_OBJECTS = 8,
    ZOBS_OP_TYPE_RENAME_OBJECT = 9,
    ZOBS_OP_TYPE_RENAME_OBJECTS = 10,
    ZOBS_OP_TYPE_INIT_MULTIPART = 11,
    ZOBS_OP_TYPE_UPLOAD_PART = 12,
    ZOBS_OP_TYPE_COPY_PART = 13,
    ZOBS_OP_TYPE_LIST_PARTS = 14,
    ZOBS_OP_TYPE_COMPLETE_MULTIPART = 15,
    ZOBS_OP_TYPE_ABORT_MULTIPART = 16,
    ZOBS_OP_TYPE_GET_SYMLINK = 17,
    ZOBS_OP_TYPE_PUT_SYMLINK = 18,
    ZOBS_OP_TYPE_GET_SYMLINKS = 19,
    ZOBS_OP_TYPE_PUT_SYMLINKS = 20,
    ZOBS_OP_TYPE_HEAD_BUCKET = 21,
    ZOBS_OP_TYPE_GET_BUCKET_STATS = 22,
    ZOBS_OP_TYPE_APPEND_OBJECT = 23,
};

// "GetObject", "PutObject", ... (the enumerator's name in camel case); for any other value a
// failed check is logged and the text is "Unknown".
const char* zobs_op_type_name(ZOBSOpType op);
std::ostream& operator<<(std::ostream& os, ZOBSOpType op);

// The common part of every option record; a record is told apart by its dynamic type.
struct ZOBSRequestOptions {
    explicit ZOBSRequestOptions(ZOBSOpType op);
    virtual ~ZOBSRequestOptions() {}

    void aggregate_flow_control_time(int64_t us) { flow_control_time_us += us; }
    // Whether the request has used up its time: more flow-control time than
    // zobs_request_flow_control_timeout_s (when that flag is positive), or at least
    // zobs_request_timeout_s of elapsed time not lost to flow control.
    bool is_timeout() const;

    const ZOBSOpType op_type;
    const std::string request_id;      // a fresh lower-case GUID, for log lines
    int32_t retry_times = 0;           // retries made so far
    int64_t start_time_us = 0;         // stamped at every issue (monotonic clock)
    int64_t flow_control_time_us = 0;  // time lost so far to 429 answers
};

class ZOBSController {
public:
    // Outputs are marked "out"; everything else is read only.
    struct GetOptions : public ZOBSRequestOptions {
        GetOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_GET_OBJECT) {}
        std::string object_name;
        off_t offset = 0;
        uint64_t size = 0;               // 0 reads the whole object
        base::IOBuf data;                // out; emptied before every attempt
        ObjectMetaData* meta = nullptr;  // out when not null
        bool try_backup_bucket = false;  // carried for the caller
        bool check_trash_dir = false;    // carried for the caller
    };

    struct PutOptions : public ZOBSRequestOptions {
        PutOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_PUT_OBJECT) {}
        std::string object_name;
        int fd = -1;  // -1: the body is data
        off_t offset = 0;
        uint64_t size = 0;
        std::string etag;  // out
        base::IOBuf data;
        ObjectMetaData* meta = nullptr;  // stored with the object when not null
    };

    struct AppendOptions : public ZOBSRequestOptions {
        AppendOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_APPEND_OBJECT) {}
        std::string object_name;
        int fd = -1;
        off_t offset = 0;
        uint64_t size = 0;
        std::string etag;                 // out
        int64_t next_append_offset = -1;  // in/out: where to append; then where the next goes
        base::IOBuf data;
        ObjectMetaData* meta = nullptr;
    };

    struct DeleteOptions : public ZOBSRequestOptions {
        DeleteOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_DELETE_OBJECT) {}
        std::string object_name;
    };

    struct DeleteObjectsOptions : public ZOBSRequestOptions {
        DeleteObjectsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_DELETE_OBJECTS) {}
        std::vector<std::string> object_names;
    };

    struct HeadOptions : public ZOBSRequestOptions {
        HeadOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_HEAD_OBJECT) {}
        std::string object_name;
        ObjectMetaData* meta = nullptr;  // out when not null
    };

    struct HeadObjectsOptions : public ZOBSRequestOptions {
        HeadObjectsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_HEAD_OBJECTS) {}
        std::vector<std::string> object_names;
        std::map<std::string, ObjectMetaData>* metas = nullptr;  // out
    };

    struct ListOptions : public ZOBSRequestOptions {
        ListOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_LIST_OBJECTS) {}
        std::string prefix;
        std::string delimiter;  // empty lists recursively
        std::string marker;     // empty starts at the beginning
        uint64_t max_count = 1024;
        std::vector<ObjectSummary> object_summaries;  // out
        std::vector<std::string> common_prefixes;     // out
        std::string next_marker;                      // out
        bool is_truncated = false;                    // out
    };

    struct CopyOptions : public ZOBSRequestOptions {
        CopyOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_COPY_OBJECT) {}
        uint64_t dst_nsid = 0;  // the controller's nsid is the source's
        std::string src_object_name;
        std::string dst_object_name;
        ObjectMetaData* meta = nullptr;  // the copy's new metadata when not null
        std::string etag;                // out: the copy's etag
    };

    struct CopyObjectsOptions : public ZOBSRequestOptions {
        CopyObjectsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_COPY_OBJECTS) {}
        uint64_t dst_nsid = 0;
        std::vector<std::string> src_object_names;
        std::vector<std::string> dst_object_names;
    };

    struct RenameOptions : public ZOBSRequestOptions {
        RenameOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_RENAME_OBJECT) {}
        std::string src_object_name;
        std::string dst_object_name;
    };

    struct RenameObjectsOptions : public ZOBSRequestOptions {
        RenameObjectsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_RENAME_OBJECTS) {}
        std::vector<std::string> src_object_names;
        std::vector<std::string> dst_object_names;
    };

    struct InitMultipartOptions : public ZOBSRequestOptions {
        InitMultipartOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_INIT_MULTIPART) {}
        std::string object_name;
        std::string upload_id;  // out
    };

    struct UploadPartOptions : public ZOBSRequestOptions {
        UploadPartOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_UPLOAD_PART) {}
        std::string object_name;
        std::string upload_id;
        std::string etag;  // out
        int32_t part_number = 0;
        int fd = -1;  // the file holding the part's bytes
        off_t off = 0;
        uint64_t size = 0;
    };

    struct CopyPartOptions : public ZOBSRequestOptions {
        CopyPartOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_COPY_PART) {}
        uint64_t dst_nsid = 0;  // the upload's namespace; the controller's nsid is the source's
        std::string upload_id;
        std::string src_object_name;
        std::string dst_object_name;
        std::string etag;  // out
        off_t off = 0;
        uint64_t size = 0;
        int32_t part_number = 0;
    };

    struct ListPartsOptions : public ZOBSRequestOptions {
        ListPartsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_LIST_PARTS) {}
        int32_t marker = 0;
        int32_t next_marker = 0;  // out
        int32_t max_parts = 1024;
        std::vector<PartSummary> part_summaries;  // out
        bool is_truncated = false;                // out
        std::string object_name;
        std::string upload_id;
    };

    struct CompleteMultipartOptions : public ZOBSRequestOptions {
        CompleteMultipartOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_COMPLETE_MULTIPART) {}
        std::string object_name;
        std::string upload_id;
        std::vector<std::pair<int, std::string>> part_list;  // (part number, etag), in order
        std::string etag;                                    // out
        ObjectMetaData* meta = nullptr;                      // carried for the caller; not sent
    };

    struct AbortMultipartOptions : public ZOBSRequestOptions {
        AbortMultipartOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_ABORT_MULTIPART) {}
        std::string object_name;
        std::string upload_id;
    };

    struct GetSymlinkOptions : public ZOBSRequestOptions {
        GetSymlinkOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_GET_SYMLINK) {}
        std::string object;
        std::string* target = nullptr;  // out
    };

    struct PutSymlinkOptions : public ZOBSRequestOptions {
        PutSymlinkOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_PUT_SYMLINK) {}
        std::string object;
        std::string target;
        bool fix_source_prefix = false;
    };

    struct GetSymlinksOptions : public ZOBSRequestOptions {
        GetSymlinksOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_GET_SYMLINKS) {}
        std::vector<std::string> objects;
        std::map<std::string, std::string>* targets = nullptr;  // out
    };

    struct PutSymlinksOptions : public ZOBSRequestOptions {
        PutSymlinksOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_PUT_SYMLINKS) {}
        std::vector<std::string> objects;
        std::vector<std::string> targets;  // parallel to objects
        bool fix_source_prefix = false;
    };

    struct HeadBucketOptions : public ZOBSRequestOptions {
        HeadBucketOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_HEAD_BUCKET) {}
        ZobsConfig zobs_config;  // the bucket and credentials to try
        std::string source_endpoint;
    };

    struct GetBucketStatsOptions : public ZOBSRequestOptions {
        GetBucketStatsOptions() : ZOBSRequestOptions(ZOBS_OP_TYPE_GET_BUCKET_STATS) {}
        ZOBSBucketStats bucket_stats;  // out
    };

    ZOBSController(uint64_t nsid, TaskId id);

    // Runs prepare_func, then leaves a callable that does nothing in its place, so that the
    // caller's preparation runs once per request.
    void prepare();

    // The caller's task: once it is destroyed the request ends with (125, "request canceled").
    TaskId id;
    uint64_t nsid;                          // whose bucket the request addresses
    ZOBSRequestOptions* options = nullptr;  // not owned
    ThreadPool::Priority priority = ThreadPool::LOW_PRIORITY;
    // Run on the pool worker just before the object-store call; never empty.
    std::function<void()> prepare_func;
    // For batches: the failure of each failed element, by the element's index.
    FailStatusMap fail_statuses;
};

}  // namespace tovrafs
