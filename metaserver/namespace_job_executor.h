// NamespaceJobExecutor: runs a namespace's persisted multi-step jobs (the bucket side of a delete or
// rename, then the change that ends the job) on the namespace's leader.
//
// Every replica registers the same jobs while it applies the log (or loads the namespace); only a
// replica that leads runs them. leader_start runs every registered job again under the new token
// as soon as the runs of the earlier leadership have ended; leader_stop cancels the runs in
// progress (their task ids are destroyed) and keeps the jobs registered. A run whose steps fail
// while this replica still leads is tried again after a growing pause; a job leaves the executor
// only through finish_job, after its finishing change was applied.
//
// The executor belongs to its Namespace (held by value, built with it). Jobs are spread over 16
// sub-executors by the MurmurHash3 of their id; each sub-executor has its own zthread mutex. All
// operations are thread-safe. A registered job is owned by the executor until its last reference
// is released, which calls its on_finished and deletes it.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/containers/flat_map.h"
#include "base/status.h"
#include "common/task_id.h"
#include "proto/namespace.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_namespace_job_executor_map_size);

namespace tovrafs {

class Namespace;

enum NamespaceJobType {
    NAMESPACE_JOB_DELETE_FILE = 1,
    NAMESPACE_JOB_RMDIR_RECURSIVE = 2,
    NAMESPACE_JOB_RENAME_FILE = 3,
    NAMESPACE_JOB_RENAME_DIRECTORY = 4,
};

// One persisted job. Built by the operation (leader) or from its record (other replicas, loads),
// then handed to register_job, which takes ownership.
class NamespaceJob {
public:
    // Takes ownership of job_meta (may be null only for jobs that are never run).
    NamespaceJob(const std::string& job_id, NamespaceJobMeta* job_meta)
        : job_id(job_id), job_meta(job_meta) {}
    virtual ~NamespaceJob() { delete job_meta; }

    // The metadata step of one run; runs done exactly once (possibly before returning), with an
    // error on failure. tid is destroyed when the run is canceled.
    virtual void execute(TaskId tid, int64_t token, raft::Closure* done) = 0;
    // Builds the finishing change and writes it with token; runs finish_done exactly once, when
    // the change was applied or failed.
    virtual void finish(int64_t token, raft::Closure* finish_done) = 0;
    // Once, just before the job is deleted: the final in-memory effects and the answer to the
    // waiting request. st is OK, or why the executor refused or dropped the job.
    virtual void on_finished(const base::Status& st) = 0;

    const std::string job_id;
    NamespaceJobMeta* const job_meta;
};

// The bucket side of a job, by kind. Each runs done exactly once and ends early with 125 "Task
// canceled" once tid is destroyed. The executor uses the steps set for the process; tests and the
// metadata server fill them (the directory-wide ones walk the namespace's tree).
struct NamespaceJobObjectStoreSteps {
    void (*delete_object)(TaskId tid, uint64_t nsid, const std::string& path,
                          raft::Closure* done);
    void (*rename_object)(TaskId tid, uint64_t nsid, const std::string& src_path,
                          const std::string& dst_path, raft::Closure* done);
    void (*delete_objects)(TaskId tid, Namespace* ns, const std::string& dir_path,
                           raft::Closure* done);
    void (*rename_objects)(TaskId tid, Namespace* ns, const std::string& src_dir,
                           const std::string& dst_dir, raft::Closure* done);
};

// Replaces the process's steps (a null member keeps the current one). Call before jobs run.
// The initial single-object steps go to the object-store executor of namespace jobs; the initial
// directory-wide steps walk the namespace's own tree (zobs_prefix_ops.h).
void set_namespace_job_object_store_steps(const NamespaceJobObjectStoreSteps& steps);
const NamespaceJobObjectStoreSteps& namespace_job_object_store_steps();

class NamespaceJobSubExecutor {
public:
    enum LeaderStatus { NOT_LEADER = 0, LEADER_STARTING = 1, LEADER_STARTED = 2 };

    explicit NamespaceJobSubExecutor(Namespace* ns);
    ~NamespaceJobSubExecutor();

    void start();
    void stop();
    void join();
    void leader_start(int64_t token);
    void leader_stop();
    void register_job(NamespaceJob* job);
    NamespaceJob* get_job(const std::string& job_id);
    void finish_job(const std::string& job_id);

    // For tests and diagnostics.
    LeaderStatus leader_status();
    int flying_requests();
    size_t job_count();

private:
    struct JobStatus;
    typedef base::FlatMap<std::string, JobStatus*> TaskMap;

    void add_new_job(JobStatus* record);
    void execute(int64_t token, JobStatus* record);
    void issue_zobs(NamespaceJobMeta* meta, TaskId tid, raft::Closure* done);
    void finish_task(int64_t token, JobStatus* record, const base::Status& status);
    // Ends one run: cancels its id, updates the counts, may start the jobs of a starting leader.
    void release_run(JobStatus* record);
    // Called with _mutex held, when no run is in progress.
    void restart_jobs();

    zthread::Mutex _mutex;
    bool _stopped;
    TaskMap _jobs;
    int _flying_requests;
    LeaderStatus _leader_status;
    uint64_t _nsid;
    Namespace* _namespace;
    int64_t _token;
};

class NamespaceJobExecutor {
public:
    static const int SUB_COUNT = 16;

    explicit NamespaceJobExecutor(Namespace* ns);
    ~NamespaceJobExecutor();

    // Accept jobs again after stop.
    void start();
    // Drops every job with ESTOP (-20) "Executor stopped"; refuses registrations until start.
    void stop();
    // Returns when no run is in progress.
    void join();
    void leader_start(int64_t token);
    void leader_stop();
    // Takes ownership; a refused job is finished (on_finished with the reason) and deleted.
    void register_job(NamespaceJob* job);
    // The registered job or null; valid only while it stays registered.
    NamespaceJob* get_job(const std::string& job_id);
    // After the job's finishing change was applied.
    void finish_job(const std::string& job_id);

    // The sub-executor of a job id (low four bits of its 32-bit MurmurHash3, seed 0).
    static int sub_executor_index(const std::string& job_id);
    NamespaceJobSubExecutor* sub_executor(int index);

private:
    NamespaceJobExecutor(const NamespaceJobExecutor&) = delete;
    NamespaceJobExecutor& operator=(const NamespaceJobExecutor&) = delete;

    alignas(NamespaceJobSubExecutor) unsigned char _subs[SUB_COUNT * sizeof(NamespaceJobSubExecutor)];
};

}  // namespace tovrafs
