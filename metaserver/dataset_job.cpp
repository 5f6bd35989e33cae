#include "metaserver/dataset_job.h"

#include <errno.h>

#include <mutex>

#include "common/zthread_runner.h"
#include "zthread/types.h"

namespace tovrafs {

DatasetJob::DatasetJob(const std::string& job_uuid, uint32_t replica_size,
                       bool trigger_by_policy)
    : _data_size(0),
      _status(EINPROGRESS, "Operation in progress"),
      _job_uuid(job_uuid),
      _replica_size(replica_size),
      _trigger_by_policy(trigger_by_policy) {}

DatasetJob::~DatasetJob() {}

base::Status DatasetJob::status() const {
    static const base::Status* const in_progress =
        new base::Status(EINPROGRESS, "Job is in progress");
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_status.error_code() == ESTOP) {
        return *in_progress;
    }
    return _status;
}

base::Status DatasetJob::final_status() const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _status;
}

bool DatasetJob::stopped() const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _status.error_code() != EINPROGRESS;
}

void DatasetJob::set_status(const base::Status& st) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_status.error_code() == EINPROGRESS) {
        _status = st;
    }
}

void DatasetJob::run_in_background(std::function<void()> work, raft::Closure* done) {
    AddRef();
    run_in_zthread([this, work = std::move(work), done]() {
        work();
        if (done != nullptr) {
            done->status() = final_status();
            done->Run();
        }
        Release();
    });
}

}  // namespace tovrafs
