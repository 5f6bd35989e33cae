// MetaSyncDatasetJob: brings one subtree of a namespace in line with the objects under the same
// prefix of the namespace's source bucket. It walks the namespace's entries and the bucket's
// listing side by side in one path order (ordered_merge) and creates, updates or deletes entries
// where they differ; a difference is first confirmed against the bucket (the version double
// check) unless the listing was clearly received after the entry was read.
//
// Built and started by the dataset job manager. All of the job's own work runs in one background
// zthread, which holds a job reference until the completion has run; cancel and abort come from
// other threads. The job's task handle goes with every object-store request it makes:
// cancelling or aborting destroys it, so those requests end with 125 instead of being retried.
//
// This file holds the job's data, its driver and the helpers the merge and the applying
// operations share; the merge itself lives in its own file.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/task_id.h"
#include "metaserver/dataset_job.h"
#include "metaserver/subtree_iterator.h"
#include "metaserver/zobs_double_check.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_config.pb.h"
#include "zthread/mutex.h"

DECLARE_bool(tovrafs_meta_sync_enable_double_check_zobs);
DECLARE_bool(tovrafs_meta_sync_force_double_check_zobs);
DECLARE_int32(tovrafs_meta_sync_double_check_zobs_max_delay_s);
DECLARE_bool(tovrafs_meta_sync_skip_writting_file);
DECLARE_uint32(tovrafs_meta_sync_service_uid);

namespace google {
namespace protobuf {
class Closure;
}  // namespace protobuf
}  // namespace google

namespace tovrafs {

class Namespace;

class MetaSyncDatasetJob : public DatasetJob {
public:
    // Takes a reference to ns; base_path is normalised as an object prefix ("/a//b" syncs
    // "a/b/", the root syncs the whole bucket, prefix "").
    MetaSyncDatasetJob(Namespace* ns, const std::string& job_uuid, const std::string& base_path,
                       bool trigger_by_policy);

    // Runs the sync in a new zthread and returns; finish_done (may be null) runs once afterwards
    // with the job's final status as set (an aborted job's sees -20).
    void start(raft::Closure* finish_done) override;
    // 125 "Job is canceled": the merge takes no further entry, queued checks are skipped.
    void cancel() override;
    // -20 "Job is aborted": the namespace has a new leader; this job must change nothing more.
    void abort() override;

    // Logs an error with the job tag, then keeps st if it is the first final status.
    void set_status(const base::Status& st);

    // The object name of an iterator path: prefix() followed by the path without its one
    // trailing "/" ("a/b/" under "x/" is "x/a/b").
    std::string get_full_path(const std::string& path) const;
    // path without its last character when that is a "/"; only one "/" goes.
    static std::string remove_suffix_slash(const std::string& path);
    // Both records have the same file type, and it is one of FIFO, character device, directory,
    // block device, regular file, symlink or socket.
    static bool is_object_same_type(const InodeAttr& l, const InodeAttr& r);
    // Returns once no namespace request of the job is in flight (polls every millisecond).
    void wait_flying_requests_finish();

    Namespace* ns() const { return _ns.get(); }
    const std::string& prefix() const { return _prefix; }
    TaskId task_id() const { return TaskId{_tid.load(std::memory_order_acquire)}; }
    // "meta sync job <uuid> on <nsid>:<prefix>", the start of every log line of the job.
    const std::string& tag() const { return _tag; }
    // What the version double check needs of the job.
    ZobsCheckJob zobs_check_job();

    // --- applying the merge's decisions (meta_sync_ops.cpp) ---
    // Each sends one namespace request and returns at once; the completion judges the reply and
    // reports a failure through set_status. remote_attr is moved into the request (left empty);
    // local_attr is only read. full_path is an object name (no leading "/"). An aborted job, or
    // one being destroyed, sends nothing more.
    void create_new_file(const std::string& full_path, const std::shared_ptr<InodeAttr>& remote_attr);
    void create_new_directory(const std::string& full_path,
                              const std::shared_ptr<InodeAttr>& remote_attr);
    void update_to_file(const std::string& full_path, const std::shared_ptr<InodeAttr>& local_attr,
                        const std::shared_ptr<InodeAttr>& remote_attr);
    void update_to_dir(const std::string& full_path, const std::shared_ptr<InodeAttr>& local_attr,
                       const std::shared_ptr<InodeAttr>& remote_attr);
    // Takes request and response; resolve_conflict allows one conflict deletion and one retry.
    void request_create_new_file(CreateRequest* request, CreateResponse* response,
                                 bool resolve_conflict);
    void request_create_new_directory(MkdirRequest* request, MkdirResponse* response,
                                      bool resolve_conflict);
    // Deletes the entry at full_path when it still has the version local_attr saw; a directory
    // that is not empty yet (or a locked path) is postponed once when resolve_conflict.
    void delete_path(const std::string& full_path, const std::shared_ptr<InodeAttr>& local_attr,
                     bool resolve_conflict);
    // Clears the entry of type that stands in the way of a creation at full_path (a namespace
    // path, "/..."), walking up the ancestors for ONLY_FILE; done runs exactly once when the
    // handling has ended, whatever its outcome. local_attr may be null: the entry is then looked
    // up, so the deletion always expects the version it saw. A file with an empty etag (still
    // being written) is never deleted.
    void delete_conflict_path(std::string full_path, bool abort_on_ver_change,
                              std::shared_ptr<InodeAttr> local_attr,
                              google::protobuf::Closure* done, DeletePathType type,
                              bool resolve_conflict);

    // --- the double check (meta_sync_double_check.cpp) ---
    // Empties the five batch contexts in order (deletions of files, of directories, creations of
    // directories, of files, symlink candidates), each stage after the previous one's requests
    // have completed; a stopped job releases them unapplied.
    void double_check_zobs(bool import_symlink_as_file);
    // Asks the bucket which queued small objects are symlinks and applies those as symlinks; the
    // others go through the version check.
    void double_check_symlink(bool import_symlink_as_file);

protected:
    ~MetaSyncDatasetJob() override;

    // True once the job was aborted or is being destroyed: nothing more goes to the namespace.
    bool must_stop_changes() const;
    // Releases every queued action unapplied (run with meta_sync_released_status()).
    void release_pending_actions();
    // The passes of the merge after the walk (meta_sync_merge.cpp).
    void check_postponed_deletions();
    // Moves the iterator on; false (the job failed with the iterator's error) when it failed.
    bool advance(SubtreeIterator* iter, const char* side, bool* eof);

    // A namespace request of the job is in flight from begin_request to end_request: it holds a
    // job reference and one count in _flying.
    void begin_request();
    void end_request();
    // Sends a create or mkdir (request_create_new_file / _directory); takes both messages.
    template <typename Request, typename Response>
    void send_create(Request* request, Response* response, bool resolve_conflict);
    void call_namespace(CreateRequest* request, CreateResponse* response,
                        google::protobuf::Closure* done);
    void call_namespace(MkdirRequest* request, MkdirResponse* response,
                        google::protobuf::Closure* done);
    // Logs a create (is_file) or mkdir reply and fails the job on an error; true when the reply
    // calls for clearing a conflicting entry and sending the request once more.
    bool judge_create_reply(bool is_file, const std::string& path, const Status& status,
                            bool resolve_conflict);

    // The work of the background zthread: reads the namespace configuration, opens the local
    // and the remote walk of prefix() and merges them.
    void meta_sync_in_background();
    // The merge of the two walks; local_iter is null when the subtree does not exist locally.
    // Every error goes to set_status.
    virtual void ordered_merge(SubtreeIterator* local_iter, SubtreeIterator* remote_iter,
                               bool check_symlink, bool import_symlink_as_file, bool local_eof,
                               bool remote_eof);

    // Namespace requests of the job in flight: the applying operations count them.
    std::atomic<int32_t> _flying;

    MetaSyncCheckCtx<PathDepthIncreaseOrder> _symlink_check_context;
    MetaSyncCheckCtx<PathDepthIncreaseOrder> _double_check_create_file_context;
    // Keyed by the directory's full path followed by "/".
    MetaSyncCheckCtx<PathDepthIncreaseOrder> _double_check_create_dir_context;
    MetaSyncCheckCtx<PathDepthDecreaseOrder> _double_check_delete_file_context;
    MetaSyncCheckCtx<PathDepthDecreaseOrder> _double_check_delete_dir_context;
    // Deletions the namespace refused with EAGAIN or ENOTEMPTY, retried deepest first after the
    // merge; appended from delete completions on other zthreads.
    LayeredMetaSyncCheckCtx<PathDepthDecreaseOrder> _postpone_delete_non_empty_dir_context;

private:
    // Destroys the task handle once; later calls do nothing.
    void cancel_task_once();
    // Opens one walk of prefix(): the ordered local one (refreshed) or the ordered bucket one.
    base::Status open_iterator(SubtreeIterator::Type type, SubtreeIterator** iterator);

    scoped_refptr<Namespace> _ns;
    const std::string _prefix;
    const std::string _tag;
    std::atomic<uint64_t> _tid;  // the task handle's value; 0 before start and once destroyed
    // Set when destruction begins: completions released then must not start requests.
    std::atomic<bool> _is_releasing;
};

}  // namespace tovrafs
