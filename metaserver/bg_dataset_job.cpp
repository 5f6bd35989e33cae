#include "metaserver/bg_dataset_job.h"

#include <errno.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/types.h"

DEFINE_int32(tovrafs_namespace_dataset_job_batch_size, 128,
             "the batch size to handle requests for a dataset job");

namespace {
const bool g_batch_size_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_namespace_dataset_job_batch_size, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

std::string block_key_text(const BlockKey& key) {
    return url_encode(key.obj_key, true) + ":" + std::to_string(key.index) + ":" +
           std::to_string(key.inode);
}

BgDatasetJob::BgDatasetJob(const std::string& job_uuid, uint32_t replica_size)
    : DatasetJob(job_uuid, replica_size, false),
      _prefetched(0),
      _prefetch_size(0),
      _batch_limit(0),
      _eof(false),
      _primary_replica_round(true),
      _flying_jobs(0),
      _bg_num(0),
      _done(nullptr) {
    const int rc = zthread::execution_queue_start(&_queue, nullptr, &BgDatasetJob::on_execute,
                                                  this);
    CHECK_EQ(0, rc) << "dataset job " << job_uuid << " fail to start its execution queue";
}

BgDatasetJob::~BgDatasetJob() {
    // The queue may be running this very destructor (its last task dropped the last
    // reference): stop it without waiting for it.
    zthread::execution_queue_stop(_queue);
    raft::Closure* done = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        std::swap(done, _done);
    }
    if (done != nullptr) {
        done->status().set_error(ESTOP, "Job stopped");
        raft::run_closure_in_zthread(done);
    }
}

base::Status BgDatasetJob::on_start() { return base::Status::OK(); }
base::Status BgDatasetJob::rewind() { return base::Status::OK(); }
void BgDatasetJob::on_stop() {}

base::Status BgDatasetJob::query_block_group_count(uint32_t* bg_num) {
    return query_bg_num(bg_num);
}

uint32_t BgDatasetJob::get_bgid(const BlockKey& key, uint32_t index) const {
    if (_bg_num == 0) {
        return 0;
    }
    // The mount client places a chunk by the chunk index its offset falls in; the first byte of
    // the block names the same chunk.
    const uint64_t offset = key.index * static_cast<uint64_t>(FLAGS_tovrafs_client_chunk_size);
    return chunk_bg_id(key.obj_key, static_cast<int64_t>(offset), index, _bg_num);
}

void BgDatasetJob::start(raft::Closure* done) {
    uint32_t bg_num = 0;
    base::Status st = query_block_group_count(&bg_num);
    if (st.ok() && bg_num == 0) {
        st.set_error(ENOTREADY, "cluster not ready");
    }
    if (!st.ok()) {
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            _done = done;
        }
        set_status(st);
        return;
    }
    _bg_num = bg_num;
    _bg_jobs.resize(bg_num);
    for (BgJobs& group : _bg_jobs) {
        group.jobs.emplace_back();
    }
    _batch_limit = static_cast<uint64_t>(std::max(1, FLAGS_tovrafs_namespace_dataset_job_batch_size));
    _prefetch_size = static_cast<uint64_t>(bg_num) * _batch_limit * 2;
    CHECK_GT(_prefetch_size, 0u);
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _done = done;
    }
    Task task;
    task.type = START_JOB;
    queue_task(task);
}

void BgDatasetJob::cancel() {
    Task task;
    task.type = STOP_JOB;
    task.status.set_error(ECANCELED, "Job is canceled");
    queue_task(task);
}

void BgDatasetJob::abort() {
    Task task;
    task.type = STOP_JOB;
    task.status.set_error(ESTOP, "Job is aborted");
    queue_task(task);
}

void BgDatasetJob::queue_task(const Task& task) {
    AddRef();
    const int rc = zthread::execution_queue_execute(_queue, task);
    if (rc != 0) {
        LOG(FATAL) << "dataset job " << job_uuid() << " fail to queue task " << task.type
                   << ", error " << rc;
        Release();
    }
}

int BgDatasetJob::on_execute(void* meta, zthread::TaskIterator<Task>& iter) {
    if (iter.is_queue_stopped()) {
        // The job may be gone already: the queue is stopped by its destructor.
        return 0;
    }
    BgDatasetJob* job = static_cast<BgDatasetJob*>(meta);
    for (; iter; ++iter) {
        switch (iter->type) {
        case START_JOB:
            job->start_job();
            break;
        case BG_JOB_DONE:
            job->finish_bg_job(iter->bg, iter->status);
            break;
        case STOP_JOB:
            job->set_status(iter->status);
            break;
        default:
            LOG(ERROR) << "dataset job " << job->job_uuid() << " unknown task " << iter->type;
            break;
        }
        // Every task carries one reference; the last one deletes the job, after which no task
        // of this batch is left to touch it.
        job->Release();
    }
    return 0;
}

void BgDatasetJob::start_job() {
    if (stopped()) {
        return;
    }
    const base::Status st = on_start();
    if (!st.ok()) {
        LOG(ERROR) << "dataset job " << job_uuid() << " fail to start, error " << st;
        set_status(st);
        return;
    }
    prefetch_blocks();
}

void BgDatasetJob::prefetch_blocks() {
    std::vector<BlockKey> keys;
    for (;;) {
        if (stopped()) {
            return;
        }
        // One unit per key and replica it is sent to: in the second pass a key goes to the
        // groups of replicas 1 .. replica size - 1.
        const uint64_t units_per_key = _primary_replica_round ? 1 : replica_size() - 1;
        const uint64_t left = _prefetch_size > _prefetched ? _prefetch_size - _prefetched : 0;
        const uint64_t want64 = std::min<uint64_t>(left / units_per_key,
                                                   std::numeric_limits<int32_t>::max());
        if (want64 == 0) {
            return;
        }
        const int32_t want = static_cast<int32_t>(want64);
        keys.clear();
        const base::Status st = fetch_next_block_keys(want, &keys);
        if (!st.ok()) {
            set_status(st);
            return;
        }
        const size_t n = std::min(keys.size(), static_cast<size_t>(want));
        _prefetched += n * units_per_key;
        const uint32_t first_index = _primary_replica_round ? 0 : 1;
        const uint32_t end_index = _primary_replica_round ? 1 : replica_size();
        for (size_t i = 0; i < n; ++i) {
            for (uint32_t index = first_index; index < end_index; ++index) {
                if (!add_key(keys[i], index)) {
                    set_status(base::Status(ENOTREADY, "cluster not ready"));
                    return;
                }
            }
        }
        if (n >= static_cast<size_t>(want) || replica_size() < 2 || !_primary_replica_round) {
            _eof = n < static_cast<size_t>(want);
            break;
        }
        // The first pass has exhausted the source: walk it again for the other replicas.
        _primary_replica_round = false;
        const base::Status rewound = rewind();
        if (!rewound.ok()) {
            set_status(rewound);
            return;
        }
    }
    if (_eof) {
        drain_after_end_of_input();
    }
}

bool BgDatasetJob::add_key(const BlockKey& key, uint32_t replica_index) {
    const uint32_t bgid = get_bgid(key, replica_index);
    if (bgid == 0 || bgid > _bg_jobs.size()) {
        LOG(ERROR) << "dataset job " << job_uuid() << " has no block group for "
                   << block_key_text(key) << " index " << replica_index << " of " << _bg_num;
        return false;
    }
    VLOG(87) << "dataset job " << job_uuid() << " prefetch block " << block_key_text(key)
             << " bgid " << bgid << " index " << replica_index;
    BgJobs& group = _bg_jobs[bgid - 1];
    group.jobs.back().batch.push_back(key);
    if (group.jobs.back().batch.size() >= _batch_limit) {
        group.jobs.emplace_back();
        if (!group.flying) {
            issue_front_batch(bgid);
        }
    }
    return true;
}

void BgDatasetJob::issue_front_batch(uint32_t bgid) {
    BgJobs& group = _bg_jobs[bgid - 1];
    AddRef();  // carried by the batch, then by its BG_JOB_DONE task
    group.flying = true;
    ++_flying_jobs;
    raft::Closure* done = create_closure([this, bgid](const base::Status& st) {
        bg_job_done(bgid, st);
    });
    issue_bg_job(bgid, group.jobs.front(), done);
}

void BgDatasetJob::bg_job_done(uint32_t bgid, const base::Status& st) {
    Task task;
    task.type = BG_JOB_DONE;
    task.bg = bgid;
    task.status = st;
    const int rc = zthread::execution_queue_execute(_queue, task);
    if (rc != 0) {
        LOG(FATAL) << "dataset job " << job_uuid() << " fail to queue the result of bgid "
                   << bgid << ", error " << rc;
        Release();
    }
}

void BgDatasetJob::finish_bg_job(uint32_t bgid, const base::Status& st) {
    BgJobs& group = _bg_jobs[bgid - 1];
    _prefetched -= std::min<uint64_t>(_prefetched, group.jobs.front().batch.size());
    group.flying = false;
    --_flying_jobs;
    if (!st.ok()) {
        set_status(st);
        return;
    }
    if (stopped()) {
        return;
    }
    group.jobs.pop_front();
    if (group.jobs.empty()) {
        group.jobs.emplace_back();
    } else if (!_eof && group.jobs.front().batch.size() < _batch_limit) {
        // The next batch goes out when it fills, or at the end of input.
        prefetch_blocks();
        return;
    } else if (!group.jobs.front().batch.empty()) {
        // A batch with no key is never sent: the end of input may leave one behind a full
        // batch.
        issue_front_batch(bgid);
    }
    if (!_eof) {
        prefetch_blocks();
    } else if (_flying_jobs == 0) {
        set_status(base::Status::OK());
    }
}

void BgDatasetJob::drain_after_end_of_input() {
    for (uint32_t bgid = 1; bgid <= _bg_num; ++bgid) {
        BgJobs& group = _bg_jobs[bgid - 1];
        if (!group.flying && !group.jobs.front().batch.empty()) {
            issue_front_batch(bgid);
        }
    }
    if (_flying_jobs == 0) {
        set_status(base::Status::OK());
    }
}

void BgDatasetJob::set_status(const base::Status& st) {
    raft::Closure* done = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (stopped()) {
            return;
        }
        DatasetJob::set_status(st);
        std::swap(done, _done);
    }
    LOG(NOTICE) << "dataset job " << job_uuid() << " finish, status " << st;
    if (done != nullptr) {
        done->status() = st;
        raft::run_closure_in_zthread(done);
    }
    on_stop();
}

}  // namespace tovrafs
