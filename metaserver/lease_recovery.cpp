// Lease recovery and cleaning: the file a gone client held is sized from its block objects
// (do_recover_lease); clients whose lease expired are found in "client_lease" and their files
// recovered and records deleted in batches (clean_lease, clean_expired_client,
// batch_recover_lease).

#include <errno.h>
#include <inttypes.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/logging.h"
#include "common/block_mode_def.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/objectstore/zobs_man.h"
#include "common/objectstore/zobs_request.h"
#include "metaserver/lease_task.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_lease_manager.h"

namespace tovrafs {

namespace {

// Ends the tasks in place (see persist_all_lease): the timer's run outlives none of them.
void run_afters(const std::vector<RecoverLeaseTask*>& tasks) {
    for (RecoverLeaseTask* task : tasks) {
        task->after->Run();
    }
}

std::string client_prefix(uint64_t nsid, uint64_t client_id) {
    return std::to_string(nsid) + "//" + std::to_string(client_id) + "//";
}

// The parts of the client-lease key under iter; false after a failed-check line when it does not
// parse.
bool parse_listed_key(const KVStorageIterator& iter, uint64_t* nsid, uint64_t* client_id,
                      uint64_t* inode) {
    if (NamespaceLeaseManager::parse_client_lease_key(iter.key(), nsid, client_id, inode)) {
        return true;
    }
    LOG(FATAL) << "Check failed: parse_client_lease_key(iter->key(), &nsid, &client_id, &inode). "
               << "key: " << iter.key();
    return false;
}

}  // namespace

base::Status NamespaceLeaseManager::recovered_size(
    const std::vector<zelno::zobs::cppsdk::ObjectSummary>& listing, uint64_t ino,
    uint64_t* size, std::string* etag) {
    *size = 0;
    etag->clear();
    if (listing.empty()) {
        return base::Status::OK();
    }
    // Keys fall as slice indexes grow: the last summary is the lowest slice listed.
    auto it = listing.rbegin();
    uint32_t idx = 0;
    if (!BlockModeDef::parse_object_id(it->key, ino, &idx)) {
        return base::Status(EIO, "invalid object format key: %s", it->key.c_str());
    }
    uint64_t last_size = static_cast<uint64_t>(it->size);
    if (idx == 0) {
        *etag = it->etag;
    }
    for (++it; it != listing.rend(); ++it) {
        uint32_t next_idx = 0;
        if (!BlockModeDef::parse_object_id(it->key, ino, &next_idx)) {
            return base::Status(EIO, "invalid object format key: %s", it->key.c_str());
        }
        if (next_idx != idx + 1) {
            break;
        }
        last_size = static_cast<uint64_t>(it->size);
        idx = next_idx;
    }
    *size = static_cast<uint64_t>(idx) *
                static_cast<uint64_t>(FLAGS_tovrafs_dataserver_block_size) +
            last_size;
    return base::Status::OK();
}

void NamespaceLeaseManager::do_recover_lease(uint64_t ino, const std::string& path,
                                             uint64_t client_id, raft::Closure* done) {
    uint64_t owner = 0;
    base::Status st = get_persistent_lease(ino, &owner);
    if (!st.ok()) {
        done->status().swap(st);
        done->Run();
        return;
    }
    if (owner != client_id) {
        done->status().set_error(EBUSY, "in lease owner %ju", static_cast<uintmax_t>(owner));
        done->Run();
        return;
    }
    auto* options = new ZOBSController::ListOptions();
    options->prefix = BlockModeDef::generate_object_prefix(ino);
    options->max_count = static_cast<uint64_t>(FLAGS_tovrafs_lease_max_discontinuous_slices);
    auto* cntl = new ZOBSController(nsid(), TaskId());
    cntl->options = options;
    cntl->priority = ThreadPool::LOW_PRIORITY;
    issue_zobs_request(
        cntl, create_closure([this, options, cntl, ino, path, client_id,
                              done](base::Status& list_st) {
            if (!list_st.ok()) {
                delete options;
                delete cntl;
                done->status().swap(list_st);
                done->Run();
                return;
            }
            uint64_t size = 0;
            std::string etag;
            base::Status parsed = recovered_size(options->object_summaries, ino, &size, &etag);
            delete options;
            delete cntl;
            if (!parsed.ok()) {
                // Read as slice 0 the key would cut the file short; the records stay and the
                // next cleaning run tries again.
                LOG(ERROR) << "Check failed: BlockModeDef::parse_object_id(it->key, ino, &idx). "
                           << parsed.error_str() << ", path: " << path
                           << " client_id: " << client_id << ", ino " << ino;
                done->status().swap(parsed);
                done->Run();
                return;
            }
            update_file_size(ino, path, size, etag, client_id, done);
        }));
}

void RecoverLeaseTask::on_acquired(raft::Closure* done) {
    after = done;
    lease_manager->do_recover_lease(ino, path, client_id,
                                    create_closure([this](base::Status& st) {
                                        batch->add_task(this, st);
                                        counter->status().swap(st);
                                        counter->Run();
                                    }));
}

base::Status NamespaceLeaseManager::batch_recover_lease(
    const std::map<uint64_t, LeaseMsg>& leases) {
    if (leases.empty()) {
        return base::Status::OK();
    }
    raft::SynchronizedClosure synced;
    ClosureGroup<false, 1> group(leases.size(), &synced);
    RecoverLeaseBatch batch;
    bool busy = false;
    size_t i = 0;
    for (const auto& entry : leases) {
        raft::Closure* sub = group.sub_done(i++);
        if (busy) {
            sub->Run();
            continue;
        }
        RecoverLeaseTask* task = new RecoverLeaseTask(entry.first, entry.second.path,
                                                      entry.second.client_id, sub, &batch, this);
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            auto queue = _task_map.find(entry.first);
            if (queue == _task_map.end() || queue->second.empty()) {
                append_task(task);
                task = nullptr;
            } else {
                busy = true;
            }
        }
        if (task != nullptr) {
            delete task;
            sub->Run();
        }
    }
    synced.wait();
    const base::Status recover_st = synced.status();
    if (!recover_st.ok()) {
        LOG(ERROR) << "batch recover lease failed, st: " << recover_st;
    } else {
        VLOG(87) << "batch recover lease success";
    }
    // The completions have all run: the vectors are no longer written.
    run_afters(batch.fail_tasks);
    if (busy) {
        run_afters(batch.succ_tasks);
        return base::Status(EBUSY, "need retry recover");
    }
    base::Status persist_st;
    if (!batch.succ_tasks.empty()) {
        PersistLeaseJob* job = new PersistLeaseJob;
        for (RecoverLeaseTask* task : batch.succ_tasks) {
            job->remove_leases.push_back(task->ino);
            job->remove_clients.emplace_back(task->client_id, task->ino);
        }
        const size_t count = batch.succ_tasks.size();
        synced.reset();
        persist_lease(job, &synced);
        synced.wait();
        persist_st = synced.status();
        if (!persist_st.ok()) {
            LOG(ERROR) << "persist_lease failed, st: " << persist_st << ", batch_size: " << count;
        } else {
            VLOG(87) << "persist_lease success, batch_size: " << count;
        }
        run_afters(batch.succ_tasks);
    }
    if (!persist_st.ok()) {
        return persist_st;
    }
    return recover_st;
}

base::Status NamespaceLeaseManager::clean_expired_client(uint64_t client_id) {
    const uint64_t ns = nsid();
    const std::string prefix = client_prefix(ns, client_id);
    while (true) {
        std::map<uint64_t, LeaseMsg> leases;
        std::unique_ptr<KVStorageIterator> iter(
            _namespace->kv_storage()->new_iterator(_read_options, CLIENT_LEASE_TABLE));
        if (iter == nullptr) {
            return base::Status(EIO, "No table %s", CLIENT_LEASE_TABLE);
        }
        const size_t limit =
            static_cast<size_t>(std::max(FLAGS_tovrafs_lease_batch_recover_size, 1));
        bool foreign = false;
        for (iter->seek(prefix); iter->valid() && leases.size() < limit; iter->next()) {
            uint64_t tnsid = 0;
            uint64_t tcid = 0;
            uint64_t tino = 0;
            if (!parse_listed_key(*iter, &tnsid, &tcid, &tino) || tnsid != ns ||
                tcid != client_id) {
                foreign = true;
                break;
            }
            LeaseMsg& msg = leases[tino];
            msg.client_id = client_id;
            msg.path.assign(iter->raw_value(), iter->value_size());
        }
        if (!iter->status().ok()) {
            const base::Status st = iter->status();
            LOG(ERROR) << "fail to read leases, nsid: " << ns << ", client_id: " << client_id
                       << ", st: " << st;
            return st;
        }
        const bool more = !foreign && iter->valid();
        iter.reset();
        if (leases.empty()) {
            return base::Status::OK();
        }
        const base::Status st = batch_recover_lease(leases);
        if (!st.ok()) {
            return st;
        }
        if (!more) {
            return base::Status::OK();
        }
    }
}

void NamespaceLeaseManager::clean_lease() {
    if (grace_period()) {
        return;
    }
    if (!_namespace->is_leader()) {
        LOG(ERROR) << "Not leader";
        return;
    }
    const uint64_t ns = nsid();
    LOG(NOTICE) << "namespace " << ns << " LeaseManager fetch expired_clients";
    const int64_t start_ns = base::cpuwide_time_ns();
    std::map<uint64_t, ClientLease> expired;
    int ret = 0;
    std::unique_ptr<KVStorageIterator> iter(
        _namespace->kv_storage()->new_iterator(_read_options, CLIENT_LEASE_TABLE));
    std::string seek_key = std::to_string(ns) + "//";
    while (iter != nullptr) {
        iter->seek(seek_key);
        if (!iter->status().ok()) {
            LOG(ERROR) << "namespace " << ns << " fail to fetch expired_clients";
            ret = 5;
            break;
        }
        if (!iter->valid()) {
            break;
        }
        uint64_t tnsid = 0;
        uint64_t client_id = 0;
        uint64_t inode = 0;
        // Seeking past a key that names no client could not move on: the scan ends there.
        if (!parse_listed_key(*iter, &tnsid, &client_id, &inode) || tnsid != ns) {
            break;
        }
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            auto it = _client_map.find(client_id);
            if (it == _client_map.end()) {
                expired.emplace(client_id, ClientLease());
            } else if (it->second.lease_start_ts +
                           static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s) <
                       now_s()) {
                expired.emplace(client_id, it->second);
                _client_map.erase(it);
            }
        }
        // Past every record of this client: "/" + 1 is "0".
        seek_key = client_prefix(ns, client_id);
        seek_key.back() = static_cast<char>(seek_key.back() + 1);
    }
    if (iter == nullptr) {
        LOG(ERROR) << "namespace " << ns << " fail to fetch expired_clients: no table "
                   << CLIENT_LEASE_TABLE;
        ret = 5;
    }
    iter.reset();
    const int64_t cost_us = (base::cpuwide_time_ns() - start_ns) / 1000;
    if (ret != 0) {
        LOG(ERROR) << "namespace " << ns << " LeaseManager fetch expired_clients failed, cost "
                   << cost_us << "us" << ", ret " << ret << ", size: " << expired.size();
    } else {
        LOG(NOTICE) << "namespace " << ns << " LeaseManager fetch expired_clients success, cost "
                    << cost_us << "us, size: " << expired.size();
    }
    if (expired.empty()) {
        return;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (const auto& entry : _file_map) {
            expired.erase(entry.second.client_id);
        }
    }
    for (const auto& client : expired) {
        const base::Status st = clean_expired_client(client.first);
        if (!st.ok()) {
            LOG(ERROR) << "clean expired client failed, client_id: " << client.first
                       << ", client: " << client.second << ", st: " << st;
            return;
        }
        LOG(NOTICE) << "clean expired client success, client_id: " << client.first
                    << ", client: " << client.second;
    }
}

}  // namespace tovrafs
