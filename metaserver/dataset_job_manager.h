// DatasetJobManager: the metadata server's registry of dataset jobs (warm-up, evict, meta-sync).
// It checks a request's namespace and path, builds the job, starts it and tracks it until its
// completion; it keeps each job's final status and data size for one to two clean periods
// (tovrafs_dataset_job_gc_interval_s) so that a repeated request or a status query gets the
// result; it cancels a job on request, aborts every job of a namespace that stops leading, and
// holds the rename records of running meta-sync jobs (meta_sync_rename_records.h).
//
// A job is named by the namespace id and the job uuid its caller chose: the same uuid in two
// namespaces names two jobs, and a request about one namespace never sees another's.
//
// One instance per process (GetInstance); tests build their own. Every operation is thread-safe.
// One zthread mutex guards the registry; it is never held while a job starts, stops or completes,
// nor while the namespace is checked or the namespace configuration is fetched.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/repeated_timer.h"
#include "metaserver/dataset_job.h"
#include "metaserver/meta_sync_rename_records.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_config.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "zthread/mutex.h"

namespace tovrafs {

class DentryNode;
class Namespace;

class DatasetJobManager {
public:
    // Finds a namespace of this server: a new reference and its status, or null when the server
    // has no such namespace (the namespace group's get_namespace_and_status).
    typedef std::function<scoped_refptr<Namespace>(uint64_t nsid, NamespaceStatus* status)>
        NamespaceLookup;
    // Builds a meta-sync job over path (an object-prefix directory) of ns; the manager starts it.
    typedef std::function<DatasetJob*(Namespace* ns, const std::string& job_uuid,
                                      const std::string& path, bool trigger_by_policy)>
        MetaSyncJobFactory;

    // The process's manager, created on first use (which starts its clean timer) and deleted by
    // the process's exit manager.
    static DatasetJobManager* GetInstance();

    DatasetJobManager();
    // Stops the clean timer and waits for a run in progress; jobs still running are neither
    // cancelled nor aborted, and their completions must not run afterwards.
    ~DatasetJobManager();

    // The host sets the lookup before the first request; requests without one answer ENONS.
    // The factory builds a MetaSyncDatasetJob unless replaced; without one (set to null)
    // meta-sync requests answer ENOSYS.
    void set_namespace_lookup(NamespaceLookup lookup);
    void set_meta_sync_job_factory(MetaSyncJobFactory factory);

    // Submissions. A job already running or recorded under (nsid, job_uuid) is answered with its
    // status (and, for warm-up and evict, its data size into *data_size, which may be null) and
    // nothing is started; a record of ENOENT counts as no record. Otherwise the namespace is
    // checked (ENONS "No such namespace" / "Namespace is deleted", EAGAIN "Namespace is still
    // creating", ENOTLEADER "Not leader"), warm-up and evict look path up as a directory (ENOENT
    // "No such directory" or the path's parse error), and a new job is started: the answer is its
    // status after start, normally 115 "Operation in progress".
    base::Status warmup(uint64_t nsid, const std::string& job_uuid, const std::string& path,
                        bool preemptive_warmup, uint64_t* data_size);
    base::Status evict(uint64_t nsid, const std::string& job_uuid, const std::string& path,
                       uint64_t* data_size);
    // path must end with "/" (EINVAL "invalid path:<path>, need be dir"). A policy-triggered
    // request that finds a successful record erases it, so the policy's next run starts anew.
    base::Status meta_sync(uint64_t nsid, const std::string& job_uuid, const std::string& path,
                           bool trigger_by_policy);

    // The status of the running or recorded job; ENOENT "No such job" otherwise. A job that
    // clear_jobs took out is unknown here. data_size may be null.
    base::Status stat_job(uint64_t nsid, const std::string& job_uuid, uint64_t* data_size);
    // Asks the running job to stop; it ends, through its completion, with 125 "Job is canceled".
    // An unknown job is ignored.
    void cancel_job(uint64_t nsid, const std::string& job_uuid);
    // The same for a caller that cannot name the namespace: every running job under job_uuid.
    void cancel_job(const std::string& job_uuid);
    // The namespace stops leading: its running jobs leave the registry and are aborted; their
    // completions record nothing.
    void clear_jobs(uint64_t nsid);

    // A rename job of namespace nsid completed: every running meta-sync job of the namespace
    // records its source and destination (the rename_file payload for type 3, else
    // rename_directory). A job whose records are full fails with ENOBUFS.
    void register_rename_record(const NamespaceJobMeta& job_meta, uint64_t nsid);
    // Whether the meta-sync job's records hold path or an ancestor among the sources (is_src) or
    // the destinations; false for a job without records.
    bool check_meta_sync_rename_records(uint64_t nsid, const std::string& job_uuid,
                                        const std::string& path, bool is_src);

    // NamespaceControlService, in-process: each fills the response's status (and data size).
    void warmup_dataset(const WarmupNsDatasetRequest& request, WarmupNsDatasetResponse* response);
    void evict_dataset(const EvictNsDatasetRequest& request, EvictNsDatasetResponse* response);
    void meta_sync_dataset(const MetaSyncNsDatasetRequest& request,
                           MetaSyncNsDatasetResponse* response);
    // The request names no namespace: cancels every running job under its uuid; answers 0.
    void cancel_dataset_job(const CancelNsDatasetJobRequest& request,
                            CancelNsDatasetJobResponse* response);

    // The jobs started whose completion has not run yet (clear_jobs takes jobs out early). Whoever
    // destroys a manager waits for 0 first: a completion must not outlive its manager.
    size_t running_job_count();

    // One run of the clean timer: the older generation of finished records is dropped.
    void clean_finished_jobs();

private:
    typedef std::pair<uint64_t, std::string> JobKey;  // (nsid, job uuid)

    enum JobKind { JOB_WARMUP, JOB_EVICT, JOB_META_SYNC };
    struct JobRequest {
        JobKind kind;
        JobKey key;
        const std::string& path;
        bool preemptive_warmup;
        bool trigger_by_policy;
    };
    struct FinishedJob {
        base::Status status;
        uint64_t data_size;
    };
    struct RecordsEntry {
        scoped_refptr<RenamePathRecords> records;
        // The job the records were built for: a late completion of an aborted job must not drop
        // the records of a job started again under the same uuid.
        const DatasetJob* owner;
    };
    class FinishClosure;
    class CleanTimer : public RepeatedTimer<DatasetJobManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    base::Status submit(const JobRequest& request, uint64_t* data_size);
    // The completion of job, registered under key.
    void finish_job(const JobKey& key, DatasetJob* job, const base::Status& status);
    // Caller holds _mutex.
    base::Status unsafe_stat_job(const JobKey& key, uint64_t* data_size);
    void unsafe_erase_finished_job(const JobKey& key);
    // Whether a submission stops at what unsafe_stat_job answered (a known job); erases the
    // successful record a policy-triggered meta-sync finds. Caller holds _mutex.
    bool unsafe_known_job(const JobRequest& request, const base::Status& st);
    // Without _mutex: the namespace check, the directory of a warm-up or evict, the replica
    // size of a warm-up.
    base::Status check_request(const JobRequest& request, scoped_refptr<Namespace>* ns,
                               scoped_refptr<DentryNode>* node, uint32_t* replicas);
    base::Status check_and_get_namespace(uint64_t nsid, scoped_refptr<Namespace>* ns);
    // The namespace's replica_size from the configuration cache (may wait for the master).
    base::Status replica_size(uint64_t nsid, uint32_t* size);
    // The renames records of a job, or null.
    scoped_refptr<RenamePathRecords> find_records(const JobKey& key);

    zthread::Mutex _mutex;
    std::map<JobKey, scoped_refptr<DatasetJob>> _jobs;  // started, completion not run yet
    std::map<JobKey, RecordsEntry> _meta_sync_jobs_rename_records;
    // Two generations of finished records; new ones go to _finished_jobs[_active_index], and a
    // key has a record in at most one of them.
    std::map<JobKey, FinishedJob> _finished_jobs[2];
    int _active_index;
    NamespaceLookup _namespace_lookup;
    MetaSyncJobFactory _meta_sync_job_factory;
    CleanTimer _clean_timer;

    DatasetJobManager(const DatasetJobManager&) = delete;
    DatasetJobManager& operator=(const DatasetJobManager&) = delete;
};

}  // namespace tovrafs
