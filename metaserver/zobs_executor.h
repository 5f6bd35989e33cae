// The metadata server's object-store executor of namespace jobs: creates, deletes, renames,
// heads, reads symlink targets of and lists the objects of a namespace's source bucket over the
// process-wide request executor (issue_zobs_request). Names are relative to the namespace's
// source prefix; a name ending in "/" is a directory marker.
//
// Every operation returns at once; `done` runs exactly once with the outcome:
//   - success, also when the object store answers 404 for a name (already deleted, nothing to
//     rename, no metadata): such names count as done; heads and symlink reads also count a 400
//     as done (no entry);
//   - 125 (ECANCELED) when the caller's task id was destroyed (the job lost leadership);
//   - 22 (EINVAL) without any request for a name with a "." or ".." segment (HTTP clients fold
//     them, so another object would be addressed), and for deletes and renames an empty name;
//   - deletes and renames end with a 403 at once, and with their last failure once
//     tovrafs_namespace_zobs_executor_retry_timeout_s seconds have passed since the first issue;
//   - every other failure is issued again every zobs_request_retry_interval_s seconds, with a
//     WARNING line per retry; a batch retries only the names that still failed.
// list_objects without retry is the exception: it ends with the request executor's own outcome.
//
//   delete_object(tid, nsid, "/a//b/", done);   // deletes the marker "a/b/"
//
// Outputs (metas, targets, objects, next_marker) belong to the request until done has run.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/objectstore/zobs_request.h"
#include "common/task_id.h"
#include "raft/util.h"

DECLARE_int32(tovrafs_namespace_zobs_executor_retry_timeout_s);

namespace tovrafs {

// Leading "/" dropped, inner runs of "/" made one, a trailing run made exactly one "/".
std::string normalize_object_name(const std::string& path);
// Empty for the whole source prefix, else the name ending in exactly one "/".
std::string normalize_object_prefix(const std::string& path);
// False when a "/"-separated segment of name is "." or "..".
bool is_safe_object_name(const std::string& name);

// Decides whether a failed request counts as done (0) or is issued again (non-zero); it may trim
// the request it is given before the retry. Shared by concurrent requests: no per-request state.
class ErrorHandler {
public:
    virtual ~ErrorHandler() {}
    virtual int handle(const base::Status& st, ZOBSController* cntl) const = 0;
    // For a failure handle() refused: the status that ends the request at once, or OK (the
    // default) to issue it again.
    virtual base::Status final_status(const base::Status& st, ZOBSController* cntl) const;
    // Seconds after the first issue within which a refused request is issued again; 0 (the
    // default) for no limit. Read when the request is first issued.
    virtual int64_t retry_timeout_s() const { return 0; }
};

// Done when the code is one of its codes.
class ArrayErrorHandler : public ErrorHandler {
public:
    ArrayErrorHandler(const int* error_codes, int n);
    ~ArrayErrorHandler() override;
    int handle(const base::Status& st, ZOBSController* cntl) const override;

private:
    int* _error_codes;
    int _n;

    ArrayErrorHandler(const ArrayErrorHandler&) = delete;
    ArrayErrorHandler& operator=(const ArrayErrorHandler&) = delete;
};

// The handler of deletes and renames: done on 404 only (a 400 is the store refusing the request,
// not a missing object), final on 403, and issued again for at most
// tovrafs_namespace_zobs_executor_retry_timeout_s seconds.
class ObjectChangeErrorHandler : public ArrayErrorHandler {
public:
    ObjectChangeErrorHandler();
    base::Status final_status(const base::Status& st, ZOBSController* cntl) const override;
    int64_t retry_timeout_s() const override;
    static bool is_final(int code);
};

// The batch handlers: on a partial success (100007) the names that succeeded or answered a done
// code are dropped and only the others are issued again; any other failure retries the whole
// batch. Deletes and renames accept only 404 and end at once on a 403 of any name (the status
// then names it); heads and symlink reads accept 404 and 400 and never give up.
class DeleteObjectsErrorHandler : public ErrorHandler {
public:
    DeleteObjectsErrorHandler();
    int handle(const base::Status& st, ZOBSController* cntl) const override;
    base::Status final_status(const base::Status& st, ZOBSController* cntl) const override;
    int64_t retry_timeout_s() const override { return _error_handler.retry_timeout_s(); }

private:
    ObjectChangeErrorHandler _error_handler;
};

class HeadObjectsErrorHandler : public ErrorHandler {
public:
    HeadObjectsErrorHandler();
    int handle(const base::Status& st, ZOBSController* cntl) const override;

private:
    ArrayErrorHandler _error_handler;
};

class GetSymlinksErrorHandler : public ErrorHandler {
public:
    GetSymlinksErrorHandler();
    int handle(const base::Status& st, ZOBSController* cntl) const override;

private:
    ArrayErrorHandler _error_handler;
};

class RenameObjectsErrorHandler : public ErrorHandler {
public:
    RenameObjectsErrorHandler();
    int handle(const base::Status& st, ZOBSController* cntl) const override;
    base::Status final_status(const base::Status& st, ZOBSController* cntl) const override;
    int64_t retry_timeout_s() const override { return _error_handler.retry_timeout_s(); }

private:
    ObjectChangeErrorHandler _error_handler;
};

// The heads of the bucket double check: only 404 counts as absent. A name answered 400 counts
// as done but is filed, with its status, in the record's `refused` map, so that the caller
// tells "gone" apart from "could not be asked".
class CheckedHeadObjectsErrorHandler : public ErrorHandler {
public:
    CheckedHeadObjectsErrorHandler();
    int handle(const base::Status& st, ZOBSController* cntl) const override;

private:
    ArrayErrorHandler _error_handler;
};

// The completion step of every request issued with retry: OK or 125 complete `done`; otherwise
// the handler decides, and a request it does not accept, and whose failure it does not make
// final, is issued again after zobs_request_retry_interval_s seconds, until give_up_at_us (on
// the monotonic clock; 0: never) has passed.
void finish_zobs_request(ZOBSController* cntl, raft::Closure* done,
                         const ErrorHandler* error_handler, const base::Status& st,
                         int64_t give_up_at_us = 0);

void create_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done);
void delete_object(TaskId tid, uint64_t nsid, const std::string& object, raft::Closure* done);
void rename_object(TaskId tid, uint64_t nsid, const std::string& src_object,
                   const std::string& dst_object, raft::Closure* done);
// List names are sent as they are (the callers pass normalised names).
void delete_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& objects,
                    raft::Closure* done);
void rename_objects(TaskId tid, uint64_t nsid, std::vector<std::string>&& src_objects,
                    std::vector<std::string>&& dst_objects, raft::Closure* done);
// One entry per name whose head succeeded (names answering 404/400 get none).
void head_objects(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, ObjectMetaData>* metas, raft::Closure* done);
// As head_objects, but only a 404 leaves a name out silently: a name answered 400 gets its
// status in *refused instead. Both maps belong to the request until done has run.
void head_objects(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, ObjectMetaData>* metas,
                  std::map<std::string, base::Status>* refused, raft::Closure* done);
// One entry per name with a symlink target (an empty target counts as done, without an entry).
void get_symlinks(TaskId tid, uint64_t nsid, const std::vector<std::string>& objects,
                  std::map<std::string, std::string>* targets, raft::Closure* done);
// A flat listing under the normalised prefix; on success *objects and *next_marker are replaced.
void list_objects(TaskId tid, uint64_t nsid, bool retry, const std::string& prefix,
                  const std::string& marker, size_t max_count,
                  std::vector<ObjectSummary>* objects, std::string* next_marker,
                  raft::Closure* done);

}  // namespace tovrafs
