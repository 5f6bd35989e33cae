#include "metaserver/dataset_job_manager.h"

#include <errno.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/config.h"
#include "common/namespace_config.h"
#include "metaserver/dentry_node.h"
#include "metaserver/evict_dataset_job.h"
#include "metaserver/meta_sync_dataset_job.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/warmup_dataset_job.h"
#include "proto/error_codes.h"
#include "zthread/types.h"

namespace tovrafs {

namespace {

void fill_status(const base::Status& st, Status* out) {
    out->set_errcode(st.error_code());
    out->set_errmsg(st.ok() ? std::string() : st.error_str());
}

const char* job_kind_name(int kind) {
    static const char* const names[] = {"warmup", "evict", "meta sync"};
    return names[kind];
}

}  // namespace

// The completion a job runs once: it holds the job, so that the manager can tell it from a job
// started again under the same key, and reads the job's final status from itself.
class DatasetJobManager::FinishClosure : public raft::Closure {
public:
    FinishClosure(DatasetJobManager* manager, JobKey key, DatasetJob* job)
        : _manager(manager), _key(std::move(key)), _job(job) {}

    void Run() override {
        _manager->finish_job(_key, _job.get(), status());
        delete this;
    }

private:
    DatasetJobManager* _manager;
    const JobKey _key;
    scoped_refptr<DatasetJob> _job;
};

void DatasetJobManager::CleanTimer::run_timer() { _owner->clean_finished_jobs(); }

bool DatasetJobManager::CleanTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_dataset_job_gc_interval_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

DatasetJobManager* DatasetJobManager::GetInstance() {
    return Singleton<DatasetJobManager>::get();
}

DatasetJobManager::DatasetJobManager() : _active_index(0) {
    _meta_sync_job_factory = [](Namespace* ns, const std::string& job_uuid,
                                const std::string& path, bool trigger_by_policy) -> DatasetJob* {
        return new MetaSyncDatasetJob(ns, job_uuid, path, trigger_by_policy);
    };
    CHECK(0 == _clean_timer.init(this, FLAGS_tovrafs_dataset_job_gc_interval_s * 1000));
    _clean_timer.start();
}

DatasetJobManager::~DatasetJobManager() {
    _clean_timer.destroy();
    _clean_timer.join();
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _jobs.clear();
    _meta_sync_jobs_rename_records.clear();
    _finished_jobs[0].clear();
    _finished_jobs[1].clear();
}

void DatasetJobManager::set_namespace_lookup(NamespaceLookup lookup) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _namespace_lookup = std::move(lookup);
}

void DatasetJobManager::set_meta_sync_job_factory(MetaSyncJobFactory factory) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _meta_sync_job_factory = std::move(factory);
}

// ---- status and records ----

base::Status DatasetJobManager::unsafe_stat_job(const JobKey& key, uint64_t* data_size) {
    const auto running = _jobs.find(key);
    if (running != _jobs.end()) {
        if (data_size != nullptr) {
            *data_size = running->second->data_size();
        }
        return running->second->status();
    }
    for (int i : {_active_index, 1 - _active_index}) {
        const auto finished = _finished_jobs[i].find(key);
        if (finished != _finished_jobs[i].end()) {
            if (data_size != nullptr) {
                *data_size = finished->second.data_size;
            }
            return finished->second.status;
        }
    }
    return base::Status(ENOENT, "No such job");
}

void DatasetJobManager::unsafe_erase_finished_job(const JobKey& key) {
    _finished_jobs[_active_index].erase(key);
    _finished_jobs[1 - _active_index].erase(key);
}

base::Status DatasetJobManager::stat_job(uint64_t nsid, const std::string& job_uuid,
                                         uint64_t* data_size) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return unsafe_stat_job(JobKey(nsid, job_uuid), data_size);
}

size_t DatasetJobManager::running_job_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _jobs.size();
}

void DatasetJobManager::clean_finished_jobs() {
    std::map<JobKey, FinishedJob> expired;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _active_index = 1 - _active_index;
        _finished_jobs[_active_index].swap(expired);
    }
    VLOG(87) << "dataset job manager drops " << expired.size() << " finished jobs";
    // expired is freed here, after the mutex is released.
}

// ---- submissions ----

base::Status DatasetJobManager::check_and_get_namespace(uint64_t nsid,
                                                        scoped_refptr<Namespace>* ns) {
    NamespaceLookup lookup;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        lookup = _namespace_lookup;
    }
    NamespaceStatus status = NAMESPACE_STATUS_IN_SERVICE;
    if (lookup) {
        *ns = lookup(nsid, &status);
    } else {
        LOG(ERROR) << "dataset job manager has no namespace lookup, namespace " << nsid
                   << " cannot be found";
    }
    if (*ns == nullptr) {
        return base::Status(ENONS, "No such namespace");
    }
    switch (status) {
    case NAMESPACE_STATUS_CREATING:
        return base::Status(EAGAIN, "Namespace is still creating");
    case NAMESPACE_STATUS_DELETING:
    case NAMESPACE_STATUS_DELETED:
        return base::Status(ENONS, "Namespace is deleted");
    default:
        break;
    }
    if (!(*ns)->is_leader()) {
        return base::Status(ENOTLEADER, "Not leader");
    }
    return base::Status::OK();
}

base::Status DatasetJobManager::replica_size(uint64_t nsid, uint32_t* size) {
    NamespaceConfigReadPtr config;
    const base::Status st = NamespaceConfigCache::GetInstance()->query(nsid, &config);
    if (!st.ok()) {
        return st;
    }
    *size = config->replica_size();
    if (*size == 0) {
        // Every block has at least the copy it is read from.
        LOG(WARNING) << "namespace " << nsid << " has replica_size 0 in its configuration, "
                     << "dataset jobs take 1";
        *size = 1;
    }
    return base::Status::OK();
}

base::Status DatasetJobManager::check_request(const JobRequest& request,
                                              scoped_refptr<Namespace>* ns,
                                              scoped_refptr<DentryNode>* node,
                                              uint32_t* replicas) {
    base::Status st = check_and_get_namespace(request.key.first, ns);
    if (!st.ok()) {
        return st;
    }
    if (request.kind != JOB_META_SYNC) {
        st = (*ns)->lookup_directory(request.path, node);
        if (!st.ok()) {
            return st;
        }
    }
    // Outside the mutex: the query may wait for the master, and every other request of the
    // manager would wait with it.
    if (request.kind == JOB_WARMUP) {
        return replica_size(request.key.first, replicas);
    }
    return base::Status::OK();
}

bool DatasetJobManager::unsafe_known_job(const JobRequest& request, const base::Status& st) {
    if (st.error_code() == ENOENT) {
        return false;
    }
    if (request.kind == JOB_META_SYNC && request.trigger_by_policy && st.ok()) {
        unsafe_erase_finished_job(request.key);
    }
    return true;
}

base::Status DatasetJobManager::submit(const JobRequest& request, uint64_t* data_size) {
    const JobKey& key = request.key;
    if (request.kind == JOB_META_SYNC) {
        if (request.path.empty() || request.path.back() != '/') {
            base::Status st;
            st.set_error(EINVAL, "invalid path:%s, need be dir", request.path.c_str());
            LOG(WARNING) << "meta sync dataset fail, request job_uuid:" << key.second
                         << ", ns:" << key.first
                         << ", trigger_by_policy:" << (request.trigger_by_policy ? 1 : 0)
                         << ", error: " << st.error_str();
            return st;
        }
    } else if (data_size != nullptr) {
        *data_size = 0;
    }
    uint64_t* const stat_data_size = request.kind == JOB_META_SYNC ? nullptr : data_size;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const base::Status st = unsafe_stat_job(key, stat_data_size);
        if (unsafe_known_job(request, st)) {
            return st;
        }
    }

    scoped_refptr<Namespace> ns;
    scoped_refptr<DentryNode> node;
    uint32_t replicas = 1;
    base::Status st = check_request(request, &ns, &node, &replicas);
    if (!st.ok()) {
        LOG(WARNING) << "dataset job " << key.second << " on namespace " << key.first << ":"
                     << request.path << " (" << job_kind_name(request.kind)
                     << ") refused, error: " << st;
        return st;
    }

    scoped_refptr<DatasetJob> job;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        // A concurrent request under the same key may have started the job meanwhile.
        st = unsafe_stat_job(key, stat_data_size);
        if (unsafe_known_job(request, st)) {
            return st;
        }
        if (!ns->is_leader()) {
            return base::Status(ENOTLEADER, "Not leader");
        }
        switch (request.kind) {
        case JOB_WARMUP:
            job = new WarmupDatasetJob(ns.get(), key.second, node.get(), request.path, replicas,
                                       request.preemptive_warmup);
            break;
        case JOB_EVICT:
            job = new EvictDatasetJob(key.first, key.second, request.path);
            break;
        case JOB_META_SYNC:
            if (!_meta_sync_job_factory) {
                return base::Status(ENOSYS, "meta sync is not supported by this server");
            }
            job = _meta_sync_job_factory(ns.get(), key.second, request.path,
                                         request.trigger_by_policy);
            if (job == nullptr) {
                return base::Status(ENOMEM, "Fail to build meta sync job");
            }
            // Records left by an aborted run whose completion has not come yet belong to that
            // run; the new run gets its own.
            _meta_sync_jobs_rename_records[key] =
                RecordsEntry{new RenamePathRecords(key.first, request.path), job.get()};
            break;
        }
        _jobs[key] = job;
    }
    LOG(INFO) << "dataset job " << key.second << " on namespace " << key.first << ":"
              << request.path << " starts " << job_kind_name(request.kind);
    // The manager's reference may go with a completion that runs inside start: ours keeps the
    // job for the status read.
    job->start(new FinishClosure(this, key, job.get()));
    return job->status();
}

base::Status DatasetJobManager::warmup(uint64_t nsid, const std::string& job_uuid,
                                       const std::string& path, bool preemptive_warmup,
                                       uint64_t* data_size) {
    return submit(JobRequest{JOB_WARMUP, JobKey(nsid, job_uuid), path, preemptive_warmup, false},
                  data_size);
}

base::Status DatasetJobManager::evict(uint64_t nsid, const std::string& job_uuid,
                                      const std::string& path, uint64_t* data_size) {
    return submit(JobRequest{JOB_EVICT, JobKey(nsid, job_uuid), path, false, false}, data_size);
}

base::Status DatasetJobManager::meta_sync(uint64_t nsid, const std::string& job_uuid,
                                          const std::string& path, bool trigger_by_policy) {
    return submit(
        JobRequest{JOB_META_SYNC, JobKey(nsid, job_uuid), path, false, trigger_by_policy},
        nullptr);
}

// ---- completion, cancel, leader stop ----

void DatasetJobManager::finish_job(const JobKey& key, DatasetJob* job,
                                   const base::Status& status) {
    LOG(INFO) << "dataset job " << key.second << " on namespace " << key.first
              << " finished with { errcode: " << status.error_code()
              << ", errmsg: " << (status.ok() ? "" : status.error_str()) << " }";
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (status.error_code() != ESTOP) {
        unsafe_erase_finished_job(key);
        _finished_jobs[_active_index][key] = FinishedJob{status, job->data_size()};
    }
    // Entries under key may belong to a job started again after clear_jobs took this one out.
    const auto running = _jobs.find(key);
    if (running != _jobs.end() && running->second.get() == job) {
        _jobs.erase(running);
    }
    const auto records = _meta_sync_jobs_rename_records.find(key);
    if (records != _meta_sync_jobs_rename_records.end() && records->second.owner == job) {
        _meta_sync_jobs_rename_records.erase(records);
    }
}

void DatasetJobManager::cancel_job(uint64_t nsid, const std::string& job_uuid) {
    scoped_refptr<DatasetJob> job;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const auto it = _jobs.find(JobKey(nsid, job_uuid));
        if (it == _jobs.end()) {
            return;
        }
        job = it->second;
    }
    LOG(INFO) << "dataset job " << job_uuid << " on namespace " << nsid << " is canceled";
    job->cancel();
}

void DatasetJobManager::cancel_job(const std::string& job_uuid) {
    std::vector<uint64_t> nsids;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (const auto& entry : _jobs) {
            if (entry.first.second == job_uuid) {
                nsids.push_back(entry.first.first);
            }
        }
    }
    for (uint64_t nsid : nsids) {
        cancel_job(nsid, job_uuid);
    }
}

void DatasetJobManager::clear_jobs(uint64_t nsid) {
    std::vector<scoped_refptr<DatasetJob>> jobs;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _jobs.lower_bound(JobKey(nsid, std::string()));
        while (it != _jobs.end() && it->first.first == nsid) {
            jobs.push_back(std::move(it->second));
            it = _jobs.erase(it);
        }
    }
    if (jobs.empty()) {
        return;
    }
    LOG(NOTICE) << "namespace " << nsid << " stops leading, abort " << jobs.size()
                << " dataset jobs";
    for (const scoped_refptr<DatasetJob>& job : jobs) {
        job->abort();
    }
}

// ---- rename records ----

void DatasetJobManager::register_rename_record(const NamespaceJobMeta& job_meta, uint64_t nsid) {
    std::vector<std::pair<std::string, scoped_refptr<RenamePathRecords>>> targets;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _jobs.lower_bound(JobKey(nsid, std::string()));
        for (; it != _jobs.end() && it->first.first == nsid; ++it) {
            const auto records = _meta_sync_jobs_rename_records.find(it->first);
            if (records != _meta_sync_jobs_rename_records.end()) {
                targets.emplace_back(it->first.second, records->second.records);
            }
        }
    }
    if (targets.empty()) {
        return;
    }
    if (job_meta.type() != NAMESPACE_JOB_RENAME_FILE &&
        job_meta.type() != NAMESPACE_JOB_RENAME_DIRECTORY) {
        LOG(ERROR) << "namespace " << nsid << " registers job " << job_meta.ShortDebugString()
                   << " as a rename, meta sync jobs ignore it";
        return;
    }
    const bool is_file = job_meta.type() == NAMESPACE_JOB_RENAME_FILE;
    const std::string& src =
        is_file ? job_meta.rename_file().src_path() : job_meta.rename_directory().src_path();
    const std::string& dst =
        is_file ? job_meta.rename_file().dst_path() : job_meta.rename_directory().dst_path();
    for (const auto& target : targets) {
        if (target.second->add_rename_record(src, dst)) {
            continue;
        }
        // The merge can no longer tell every renamed path: stop it rather than let it undo a
        // rename it was not told of. The full records keep it from changing anything meanwhile.
        scoped_refptr<DatasetJob> job;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            const auto it = _jobs.find(JobKey(nsid, target.first));
            if (it != _jobs.end()) {
                job = it->second;
            }
        }
        // Only meta-sync jobs have records, and their status is the base's own: setting it
        // here, then cancelling, ends the job with this status.
        if (job != nullptr) {
            LOG(WARNING) << "meta sync job " << target.first << " on " << nsid << ":"
                         << target.second->prefix() << " fails, its rename records are full";
            job->set_status(base::Status(
                ENOBUFS, "Too many renames during meta sync, rename records are full"));
            job->cancel();
        }
    }
}

scoped_refptr<RenamePathRecords> DatasetJobManager::find_records(const JobKey& key) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const auto it = _meta_sync_jobs_rename_records.find(key);
    if (it == _meta_sync_jobs_rename_records.end()) {
        return nullptr;
    }
    return it->second.records;
}

bool DatasetJobManager::check_meta_sync_rename_records(uint64_t nsid, const std::string& job_uuid,
                                                       const std::string& path, bool is_src) {
    const scoped_refptr<RenamePathRecords> records = find_records(JobKey(nsid, job_uuid));
    return records != nullptr && records->prefix_exist_in_records(path, is_src);
}

// ---- NamespaceControlService ----

void DatasetJobManager::warmup_dataset(const WarmupNsDatasetRequest& request,
                                       WarmupNsDatasetResponse* response) {
    uint64_t data_size = 0;
    const base::Status st = warmup(request.nsid(), request.job_uuid(), request.path(),
                                   request.preemptive_warmup(), &data_size);
    fill_status(st, response->mutable_status());
    response->set_data_size(data_size);
}

void DatasetJobManager::evict_dataset(const EvictNsDatasetRequest& request,
                                      EvictNsDatasetResponse* response) {
    uint64_t data_size = 0;
    const base::Status st = evict(request.nsid(), request.job_uuid(), request.path(), &data_size);
    fill_status(st, response->mutable_status());
    response->set_data_size(data_size);
}

void DatasetJobManager::meta_sync_dataset(const MetaSyncNsDatasetRequest& request,
                                          MetaSyncNsDatasetResponse* response) {
    const base::Status st = meta_sync(request.nsid(), request.job_uuid(), request.path(),
                                      request.trigger_by_policy());
    fill_status(st, response->mutable_status());
}

void DatasetJobManager::cancel_dataset_job(const CancelNsDatasetJobRequest& request,
                                           CancelNsDatasetJobResponse* response) {
    cancel_job(request.job_uuid());
    fill_status(base::Status::OK(), response->mutable_status());
}

}  // namespace tovrafs
