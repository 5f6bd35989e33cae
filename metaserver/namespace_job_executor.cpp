// The namespace job executor: registration, runs on the leader, restarts across leader changes,
// retries of failed runs, and the release of jobs.

#include "metaserver/namespace_job_executor.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "common/closure_helper.h"
#include "metaserver/namespace.h"
#include "metaserver/zobs_executor.h"
#include "metaserver/zobs_prefix_ops.h"
#include "zthread/zthread.h"

DEFINE_int32(tovrafs_namespace_job_executor_map_size, 64,
             "the initial size of NamespaceJobExecutorMap");

namespace tovrafs {

namespace {

// A failed run is tried again after these pauses, doubling, while the replica leads.
const int64_t RETRY_FIRST_PAUSE_US = 50 * 1000;
const int64_t RETRY_LONGEST_PAUSE_US = 5 * 1000 * 1000;
// A pause is slept in slices so that a canceled run ends soon.
const int64_t RETRY_SLICE_US = 10 * 1000;

void default_delete_object(TaskId tid, uint64_t nsid, const std::string& path,
                           raft::Closure* done) {
    delete_object(tid, nsid, normalize_object_name(path), done);
}

void default_rename_object(TaskId tid, uint64_t nsid, const std::string& src_path,
                           const std::string& dst_path, raft::Closure* done) {
    rename_object(tid, nsid, normalize_object_name(src_path), normalize_object_name(dst_path),
                  done);
}

void default_delete_objects(TaskId tid, Namespace* ns, const std::string& dir_path,
                            raft::Closure* done) {
    delete_objects(tid, ns, dir_path, done);
}

void default_rename_objects(TaskId tid, Namespace* ns, const std::string& src_dir,
                            const std::string& dst_dir, raft::Closure* done) {
    rename_objects(tid, ns, src_dir, dst_dir, done);
}

std::mutex g_steps_mutex;
NamespaceJobObjectStoreSteps g_steps = {default_delete_object, default_rename_object,
                                        default_delete_objects, default_rename_objects};

std::string meta_text(const NamespaceJob* job) {
    return job->job_meta != nullptr ? job->job_meta->ShortDebugString() : std::string("{}");
}

}  // namespace

void set_namespace_job_object_store_steps(const NamespaceJobObjectStoreSteps& steps) {
    std::lock_guard<std::mutex> guard(g_steps_mutex);
    if (steps.delete_object != nullptr) g_steps.delete_object = steps.delete_object;
    if (steps.rename_object != nullptr) g_steps.rename_object = steps.rename_object;
    if (steps.delete_objects != nullptr) g_steps.delete_objects = steps.delete_objects;
    if (steps.rename_objects != nullptr) g_steps.rename_objects = steps.rename_objects;
}

const NamespaceJobObjectStoreSteps& namespace_job_object_store_steps() {
    std::lock_guard<std::mutex> guard(g_steps_mutex);
    return g_steps;
}

// One registered job. The reference taken at creation belongs to the job table (or to the refused
// registration); every run in progress holds one more. The last release finishes and deletes the
// job: the only place where a registered job is deleted.
struct NamespaceJobSubExecutor::JobStatus {
    explicit JobStatus(NamespaceJob* job) : context(job) {}

    void add_ref() { references.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            context->on_finished(status);
            delete context;
            delete this;
        }
    }

    // Of the run in progress; 0 when none. Written under the sub-executor's mutex.
    TaskId task_id = INVALID_ZTHREAD_ID;
    NamespaceJob* context;
    bool flying = false;
    base::Status status;
    // Failed runs in a row of the current leadership; sets the pause before the next try.
    int failures = 0;
    std::atomic<int> references{1};
};

NamespaceJobSubExecutor::NamespaceJobSubExecutor(Namespace* ns)
    : _stopped(false),
      _flying_requests(0),
      _leader_status(NOT_LEADER),
      _nsid(ns->nsid()),
      _namespace(ns),
      _token(1) {
    const int rc = _jobs.init(std::max(1, FLAGS_tovrafs_namespace_job_executor_map_size), 80);
    LOG_IF(FATAL, rc != 0) << "Check failed: 0 == _jobs.init(FLAGS_tovrafs_namespace_job_executor_map_size)";
}

NamespaceJobSubExecutor::~NamespaceJobSubExecutor() {
    // Jobs still registered go with the executor (their runs have ended: join came first).
    std::vector<JobStatus*> records;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (auto it = _jobs.begin(); it != _jobs.end(); ++it) {
            records.push_back(it->second);
        }
        _jobs.clear();
    }
    for (JobStatus* record : records) {
        record->status.set_error(ESTOP, "Executor stopped");
        record->release();
    }
}

void NamespaceJobSubExecutor::start() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _stopped = false;
}

void NamespaceJobSubExecutor::stop() {
    std::vector<JobStatus*> records;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _stopped = true;
        for (auto it = _jobs.begin(); it != _jobs.end(); ++it) {
            JobStatus* record = it->second;
            if (record->task_id.value != 0) {
                cancel_task(record->task_id);
            }
            record->status.set_error(ESTOP, "Executor stopped");
            records.push_back(record);
        }
        _jobs.clear();
    }
    for (JobStatus* record : records) {
        record->release();
    }
}

void NamespaceJobSubExecutor::join() {
    int64_t waited_us = 0;
    while (flying_requests() != 0) {
        zthread_usleep(1000);
        waited_us += 1000;
        LOG_IF(WARNING, waited_us % (5 * 1000 * 1000) == 0)
            << "namespace " << _nsid << " still waits for " << flying_requests()
            << " job runs to end";
    }
}

void NamespaceJobSubExecutor::leader_start(int64_t token) {
    VLOG(87) << "namespace " << _nsid << " leader start, token " << token;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _token = token;
    if (_leader_status != NOT_LEADER) {
        return;
    }
    if (_flying_requests != 0) {
        // The last run of the earlier leadership starts the jobs.
        _leader_status = LEADER_STARTING;
        return;
    }
    _leader_status = LEADER_STARTED;
    restart_jobs();
}

void NamespaceJobSubExecutor::leader_stop() {
    VLOG(87) << "namespace " << _nsid << " leader stop";
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _token = 0;
    if (_leader_status == NOT_LEADER) {
        return;
    }
    _leader_status = NOT_LEADER;
    for (auto it = _jobs.begin(); it != _jobs.end(); ++it) {
        if (it->second->task_id.value != 0) {
            cancel_task(it->second->task_id);
        }
    }
}

void NamespaceJobSubExecutor::register_job(NamespaceJob* job) {
    add_new_job(new JobStatus(job));
}

void NamespaceJobSubExecutor::add_new_job(JobStatus* record) {
    const std::string& job_id = record->context->job_id;
    std::unique_lock<zthread::Mutex> lock(_mutex);
    if (_stopped) {
        record->status.set_error(ESTOP, "Executor stopped");
        lock.unlock();
        record->release();
        return;
    }
    if (_jobs.seek(job_id) != nullptr) {
        record->status.set_error(EEXIST, "Job already exist");
        lock.unlock();
        LOG(ERROR) << "namespace " << _nsid << " fail to add job " << job_id
                   << ", already exist";
        record->release();
        return;
    }
    VLOG(87) << "namespace " << _nsid << " register job " << job_id << " "
             << meta_text(record->context);
    _jobs[job_id] = record;
    if (_leader_status != LEADER_STARTED) {
        return;
    }
    record->task_id = new_task();
    record->flying = true;
    ++_flying_requests;
    record->add_ref();
    const int64_t token = _token;
    lock.unlock();
    execute(token, record);
}

NamespaceJob* NamespaceJobSubExecutor::get_job(const std::string& job_id) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    JobStatus** record = _jobs.seek(job_id);
    return record != nullptr ? (*record)->context : nullptr;
}

void NamespaceJobSubExecutor::finish_job(const std::string& job_id) {
    JobStatus* record = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_jobs.erase(job_id, &record) == 0) {
            record = nullptr;
        }
    }
    if (record == nullptr) {
        LOG(ERROR) << "namespace " << _nsid << " fail to finish job " << job_id
                   << ", not exist";
        return;
    }
    VLOG(87) << "namespace " << _nsid << " finish job " << job_id << " "
             << meta_text(record->context);
    record->release();
}

void NamespaceJobSubExecutor::execute(int64_t token, JobStatus* record) {
    NamespaceJob* job = record->context;
    TaskId tid = INVALID_ZTHREAD_ID;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        tid = record->task_id;
    }
    VLOG(87) << "namespace " << _nsid << " execute job " << job->job_id << " " << meta_text(job)
             << " token " << token;
    raft::Closure* done = create_closure([this, token, record](const base::Status& st) {
        finish_task(token, record, st);
    });
    NamespaceJobMeta* meta = job->job_meta;
    if (meta != nullptr && meta->has_skip_changing_zobs() && meta->skip_changing_zobs()) {
        VLOG(87) << "namespace job skip changing zobs:" << job->job_id << " " << meta_text(job);
        job->execute(tid, token, done);
        return;
    }
    // The metadata step's failure wins over the object-store step's.
    ClosureGroup<true, 2>* group = new ClosureGroup<true, 2>(2, done);
    job->execute(tid, token, group->sub_done(0));
    issue_zobs(meta, tid, group->sub_done(1));
}

void NamespaceJobSubExecutor::issue_zobs(NamespaceJobMeta* meta, TaskId tid,
                                         raft::Closure* done) {
    const NamespaceJobObjectStoreSteps& steps = namespace_job_object_store_steps();
    const uint32_t type = meta != nullptr ? meta->type() : 0;
    switch (type) {
    case NAMESPACE_JOB_DELETE_FILE:
        steps.delete_object(tid, _nsid, meta->delete_file().path(), done);
        return;
    case NAMESPACE_JOB_RMDIR_RECURSIVE:
        steps.delete_objects(tid, _namespace, meta->rmdir_recursive().path(), done);
        return;
    case NAMESPACE_JOB_RENAME_FILE:
        if (meta->rename_file().src_not_exist_in_source()) {
            steps.delete_object(tid, _nsid, meta->rename_file().dst_path(), done);
        } else {
            steps.rename_object(tid, _nsid, meta->rename_file().src_path(),
                                meta->rename_file().dst_path(), done);
        }
        return;
    case NAMESPACE_JOB_RENAME_DIRECTORY:
        steps.rename_objects(tid, _namespace, meta->rename_directory().src_path(),
                             meta->rename_directory().dst_path(), done);
        return;
    default:
        // A record of another version, or a damaged one: nothing in the bucket may be touched.
        LOG(ERROR) << "namespace " << _nsid << " job of unknown type " << type;
        done->status().set_error(EINVAL, "Unknown job type %u", type);
        done->Run();
        return;
    }
}

void NamespaceJobSubExecutor::finish_task(int64_t token, JobStatus* record,
                                          const base::Status& status) {
    NamespaceJob* job = record->context;
    TaskId tid = INVALID_ZTHREAD_ID;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        tid = record->task_id;
    }
    const bool canceled = is_task_canceled(tid);
    if (status.ok() && !canceled) {
        VLOG(87) << "namespace " << _nsid << " finish job " << job->job_id << " "
                 << meta_text(job) << " token " << token;
        job->finish(token, create_closure([this, record](const base::Status&) {
                        release_run(record);
                    }));
        return;
    }
    VLOG(87) << "namespace " << _nsid << " job " << job->job_id << " failed or canceled, "
             << meta_text(job) << " token " << token;
    if (canceled) {
        release_run(record);
        return;
    }
    // A failed step while this replica still leads the same term: the job would otherwise wait
    // for the next leader change, and its client with it. Try again after a growing pause.
    int64_t pause_us = 0;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const bool retry = !_stopped && _leader_status == LEADER_STARTED && _token == token &&
                           _jobs.seek(job->job_id) != nullptr;
        if (retry) {
            pause_us = RETRY_FIRST_PAUSE_US << std::min(record->failures, 10);
            pause_us = std::min(pause_us, RETRY_LONGEST_PAUSE_US);
            ++record->failures;
        }
    }
    if (pause_us == 0) {
        release_run(record);
        return;
    }
    LOG(WARNING) << "namespace " << _nsid << " job " << job->job_id << " failed: " << status
                 << ", tried again in " << pause_us / 1000 << " ms";
    google::protobuf::Closure* retry = create_pb_closure([this, token, record, tid, pause_us]() {
        for (int64_t slept_us = 0; slept_us < pause_us; slept_us += RETRY_SLICE_US) {
            if (is_task_canceled(tid)) {
                release_run(record);
                return;
            }
            zthread_usleep(RETRY_SLICE_US);
        }
        if (is_task_canceled(tid)) {
            release_run(record);
            return;
        }
        execute(token, record);
    });
    raft::run_closure_in_zthread(retry);
}

void NamespaceJobSubExecutor::release_run(JobStatus* record) {
    TaskId tid = INVALID_ZTHREAD_ID;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        tid = record->task_id;
    }
    if (tid.value != 0) {
        cancel_task(tid);
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        record->flying = false;
        record->task_id = INVALID_ZTHREAD_ID;
        --_flying_requests;
        LOG_IF(FATAL, _flying_requests < 0) << "Check failed: _flying_requests >= 0. ";
        if (_flying_requests == 0 && _leader_status == LEADER_STARTING) {
            _leader_status = LEADER_STARTED;
            restart_jobs();
        }
    }
    record->release();
}

void NamespaceJobSubExecutor::restart_jobs() {
    const int64_t token = _token;
    for (auto it = _jobs.begin(); it != _jobs.end(); ++it) {
        JobStatus* record = it->second;
        record->task_id = new_task();
        record->flying = true;
        record->failures = 0;
        ++_flying_requests;
        record->add_ref();
        raft::run_closure_in_zthread_nosig(
            create_pb_closure([this, token, record]() { execute(token, record); }));
    }
    zthread_flush();
}

NamespaceJobSubExecutor::LeaderStatus NamespaceJobSubExecutor::leader_status() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _leader_status;
}

int NamespaceJobSubExecutor::flying_requests() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _flying_requests;
}

size_t NamespaceJobSubExecutor::job_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _jobs.size();
}

NamespaceJobExecutor::NamespaceJobExecutor(Namespace* ns) {
    for (int i = 0; i < SUB_COUNT; ++i) {
        new (sub_executor(i)) NamespaceJobSubExecutor(ns);
    }
}

NamespaceJobExecutor::~NamespaceJobExecutor() {
    for (int i = 0; i < SUB_COUNT; ++i) {
        sub_executor(i)->~NamespaceJobSubExecutor();
    }
}

NamespaceJobSubExecutor* NamespaceJobExecutor::sub_executor(int index) {
    return reinterpret_cast<NamespaceJobSubExecutor*>(_subs) + index;
}

int NamespaceJobExecutor::sub_executor_index(const std::string& job_id) {
    uint32_t hash = 0;
    base::MurmurHash3_x86_32(job_id.data(), static_cast<int>(job_id.size()), 0, &hash);
    return static_cast<int>(hash % SUB_COUNT);
}

void NamespaceJobExecutor::start() {
    for (int i = 0; i < SUB_COUNT; ++i) sub_executor(i)->start();
}

void NamespaceJobExecutor::stop() {
    for (int i = 0; i < SUB_COUNT; ++i) sub_executor(i)->stop();
}

void NamespaceJobExecutor::join() {
    for (int i = 0; i < SUB_COUNT; ++i) sub_executor(i)->join();
}

void NamespaceJobExecutor::leader_start(int64_t token) {
    for (int i = 0; i < SUB_COUNT; ++i) sub_executor(i)->leader_start(token);
}

void NamespaceJobExecutor::leader_stop() {
    for (int i = 0; i < SUB_COUNT; ++i) sub_executor(i)->leader_stop();
}

void NamespaceJobExecutor::register_job(NamespaceJob* job) {
    sub_executor(sub_executor_index(job->job_id))->register_job(job);
}

NamespaceJob* NamespaceJobExecutor::get_job(const std::string& job_id) {
    return sub_executor(sub_executor_index(job_id))->get_job(job_id);
}

void NamespaceJobExecutor::finish_job(const std::string& job_id) {
    sub_executor(sub_executor_index(job_id))->finish_job(job_id);
}

}  // namespace tovrafs
