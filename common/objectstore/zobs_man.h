// ZOBSMan: the process-wide executor of object-store requests.
//
// A caller fills a ZOBSController with one option record (zobs_request.h) and hands it to
// issue_zobs_request() with a completion closure; the call returns at once. The executor queues
// the operation's handler on its thread pool ("zobs_man") at the controller's priority; the
// handler makes the blocking call on the namespace's ObjectClient on a pool thread. The attempt's
// result then decides, in a zthread:
//   - the caller's task is gone (its id can no longer be locked): done gets
//     (125, "request canceled"), without retry;
//   - a code in the operation's no-retry list (success included), 95 (an operation the object
//     client does not offer), or a used-up time limit
//     (zobs_request_timeout_s of time not lost to 429 answers, or more than
//     zobs_request_flow_control_timeout_s lost to them): done gets the attempt's raw status;
//   - anything else: the next attempt starts zobs_request_retry_interval_s later.
// done runs exactly once. Callers map an HTTP status to the product's codes with
// check_zobs_error(). Refusals of the executor itself carry 22 ("not support",
// "submit task failed", "invalid options", "get object client failed").
//
// The singleton is made on first use and never destroyed. Requests are accepted at once, but until
// the client facade starts the pool (thread_pool()->start()) each completes with
// (22, "submit task failed").

#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/scoped_refptr.h"
#include "base/memory/singleton.h"
#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/objectstore/thread_pool.h"
#include "common/objectstore/zobs_request.h"
#include "raft/util.h"

DECLARE_string(zobs_log_path);
DECLARE_int32(zobsman_high_threads);
DECLARE_int32(zobsman_low_threads);
DECLARE_int32(zobs_op_timeout_s);
DECLARE_int32(zobs_multipart_max_number);
DECLARE_int32(zobs_sdk_log_level);
DECLARE_int32(zobs_request_retry_interval_s);
DECLARE_int32(zobs_request_timeout_s);
DECLARE_int32(zobs_request_flow_control_timeout_s);

namespace tovrafs {

class S3Client;
class ZOBSClient;
struct ZOBSManMetrics;

// Hands the request to the executor (made on first use). Preconditions: cntl and done are set;
// cntl->options names the record of its op_type; priority is LOW_PRIORITY to URGENT_PRIORITY;
// id is 0 or the caller's zthread id. The caller keeps cntl and its record alive and untouched
// until done has run. Never blocks; done runs later in a zthread, except for a request refused at
// once (no options: (22, "invalid options"); op_type outside 0 to 23: (22, "not support")), whose
// done runs on the caller's thread before this returns.
void issue_zobs_request(ZOBSController* cntl, raft::Closure* done);

// Maps an object store's HTTP status to a product status in *st: 0 success, 400 200012
// "bad request", 403 200009 "zobs object is forbidden", 404 200008 "zobs object is not exist",
// 409 200011 "conflict", any other 200010 "request zobs failed". True when *st is a success.
bool check_zobs_error(int errcode, base::Status& st);

// The result codes never retried, per operation (a multi-object operation shares the list of its
// single-object sister). Built once, never freed.
const std::vector<int>* get_object_no_need_retry_codes();
const std::vector<int>* put_object_no_need_retry_codes();
const std::vector<int>* list_objects_no_need_retry_codes();
const std::vector<int>* head_object_no_need_retry_codes();
const std::vector<int>* delete_object_no_need_retry_codes();
const std::vector<int>* copy_object_no_need_retry_codes();
const std::vector<int>* rename_object_no_need_retry_codes();
const std::vector<int>* init_multipart_no_need_retry_codes();
const std::vector<int>* upload_part_no_need_retry_codes();
const std::vector<int>* copy_part_no_need_retry_codes();
const std::vector<int>* list_parts_no_need_retry_codes();
const std::vector<int>* complete_multipart_no_need_retry_codes();
const std::vector<int>* abort_multipart_no_need_retry_codes();
const std::vector<int>* get_symlink_no_need_retry_codes();
const std::vector<int>* put_symlink_no_need_retry_codes();
const std::vector<int>* head_bucket_no_need_retry_codes();
const std::vector<int>* get_bucket_stats_no_need_retry_codes();
const std::vector<int>* append_object_no_need_retry_codes();

// The validator of zobs_sdk_log_level: 0 to 15 is applied to the SDK at once and accepted.
bool validate_zobs_sdk_log_level(const char* flag_name, int32_t new_value);

class ZOBSMan {
public:
    // A forwarding member: submits its operation's handler.
    typedef int (ZOBSMan::*ZobsRun)(ZOBSController* cntl, raft::Closure* done);
    // A handler: one attempt on a pool thread, ending by starting done in a new zthread.
    typedef void (ZOBSMan::*ZobsHandler)(ZOBSController* cntl, raft::Closure* done);

    static ZOBSMan* GetInstance();

    // Stamps options->start_time_us and starts the first attempt; see issue_zobs_request().
    void start_zobs_request(ZOBSController* cntl, raft::Closure* done);
    // Starts one attempt whose decision retries through zobs_run with the given no-retry list.
    int start_zobs_request(ZOBSController* cntl, raft::Closure* done, ZobsRun zobs_run,
                           const std::vector<int>* no_need_retry_codes);

    // The object client for the namespace's type, or null (logged) when its configuration
    // cannot be had or its type has none.
    ObjectClient* get_object_client(uint64_t nsid);

    // The pool, for the client facade to start.
    ThreadPool* thread_pool() const { return _thread_pool.get(); }

    // Hands the handler call to the pool at cntl->priority: 0, or 22 after completing done with
    // (22, "submit task failed") in a new zthread.
    int submit(ZOBSController* cntl, raft::Closure* done, const char* method, ZobsHandler func);
    // The pool's cancel callback of a discarded job: done gets (125, "request canceled") and
    // runs in a new zthread.
    static void cancel_request(raft::Closure* done);

    // Forwarding members, one per operation.
    int get_object(ZOBSController* cntl, raft::Closure* done);
    int put_object(ZOBSController* cntl, raft::Closure* done);
    int append_object(ZOBSController* cntl, raft::Closure* done);
    int delete_object(ZOBSController* cntl, raft::Closure* done);
    int delete_multi_objects(ZOBSController* cntl, raft::Closure* done);
    int head_object(ZOBSController* cntl, raft::Closure* done);
    int head_multi_objects(ZOBSController* cntl, raft::Closure* done);
    int list_objects(ZOBSController* cntl, raft::Closure* done);
    int copy_object(ZOBSController* cntl, raft::Closure* done);
    int copy_multi_objects(ZOBSController* cntl, raft::Closure* done);
    int rename_object(ZOBSController* cntl, raft::Closure* done);
    int rename_multi_objects(ZOBSController* cntl, raft::Closure* done);
    int get_symlink(ZOBSController* cntl, raft::Closure* done);
    int get_multi_symlinks(ZOBSController* cntl, raft::Closure* done);
    int put_symlink(ZOBSController* cntl, raft::Closure* done);
    int put_multi_symlinks(ZOBSController* cntl, raft::Closure* done);
    int init_multipart(ZOBSController* cntl, raft::Closure* done);
    int upload_part(ZOBSController* cntl, raft::Closure* done);
    int complete_multipart(ZOBSController* cntl, raft::Closure* done);
    int copy_part(ZOBSController* cntl, raft::Closure* done);
    int list_parts(ZOBSController* cntl, raft::Closure* done);
    int abort_multipart(ZOBSController* cntl, raft::Closure* done);
    int head_bucket(ZOBSController* cntl, raft::Closure* done);
    int get_bucket_stats(ZOBSController* cntl, raft::Closure* done);

private:
    friend struct LeakySingletonTraits<ZOBSMan>;
    friend struct DefaultSingletonTraits<ZOBSMan>;
    ZOBSMan();
    ~ZOBSMan();

    // The handlers (zobs_man_handlers.cpp).
    void do_get_object(ZOBSController* cntl, raft::Closure* done);
    void do_put_object(ZOBSController* cntl, raft::Closure* done);
    void do_append_object(ZOBSController* cntl, raft::Closure* done);
    void do_delete_object(ZOBSController* cntl, raft::Closure* done);
    void do_delete_multi_objects(ZOBSController* cntl, raft::Closure* done);
    void do_head_object(ZOBSController* cntl, raft::Closure* done);
    void do_head_multi_objects(ZOBSController* cntl, raft::Closure* done);
    void do_list_objects(ZOBSController* cntl, raft::Closure* done);
    void do_copy_object(ZOBSController* cntl, raft::Closure* done);
    void do_copy_multi_objects(ZOBSController* cntl, raft::Closure* done);
    void do_rename_object(ZOBSController* cntl, raft::Closure* done);
    void do_rename_multi_objects(ZOBSController* cntl, raft::Closure* done);
    void do_get_symlink(ZOBSController* cntl, raft::Closure* done);
    void do_get_multi_symlinks(ZOBSController* cntl, raft::Closure* done);
    void do_put_symlink(ZOBSController* cntl, raft::Closure* done);
    void do_put_multi_symlinks(ZOBSController* cntl, raft::Closure* done);
    void do_init_multipart(ZOBSController* cntl, raft::Closure* done);
    void do_upload_part(ZOBSController* cntl, raft::Closure* done);
    void do_complete_multipart(ZOBSController* cntl, raft::Closure* done);
    void do_copy_part(ZOBSController* cntl, raft::Closure* done);
    void do_list_parts(ZOBSController* cntl, raft::Closure* done);
    void do_abort_multipart(ZOBSController* cntl, raft::Closure* done);
    void do_head_bucket(ZOBSController* cntl, raft::Closure* done);
    void do_get_bucket_stats(ZOBSController* cntl, raft::Closure* done);

    std::unique_ptr<ZOBSManMetrics> _metrics;
    scoped_refptr<ThreadPool> _thread_pool;
    FILE* _logfp = nullptr;  // the SDK log "zobs_sdk.log", or none
    std::unique_ptr<ZOBSClient> _zobs_client;
    std::unique_ptr<S3Client> _s3_client;

    ZOBSMan(const ZOBSMan&) = delete;
    ZOBSMan& operator=(const ZOBSMan&) = delete;
};

}  // namespace tovrafs
