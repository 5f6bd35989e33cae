// Lease persistence: one replicated batch of record changes (persist_lease), its apply step on
// every replica (on_change), and the periodic batch of pending changes (persist_all_lease).

#include <errno.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "metaserver/lease_task.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_lease_manager.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

base::IOBuf client_id_value(uint64_t client_id) {
    unsigned char bytes[8];
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(client_id & 0xFF);
        client_id >>= 8;
    }
    base::IOBuf value;
    value.append(bytes, sizeof(bytes));
    return value;
}

// Ends the tasks in place: each unlinks its task and starts the next task of the inode in a
// zthread of its own, so the caller returns only once none of its tasks touches the manager.
void run_all(const std::vector<raft::Closure*>& closures) {
    for (raft::Closure* closure : closures) {
        closure->Run();
    }
}

}  // namespace

void NamespaceLeaseManager::add_to_job(uint64_t ino, const LeaseMsg& entry,
                                       PersistLeaseJob* job) {
    if (entry.st == FILE_LEASE_VOLATILE) {
        job->add_leases.emplace_back(ino, entry.client_id);
        job->add_clients.emplace_back(ino, entry);
        return;
    }
    LOG_IF(FATAL, entry.st != FILE_LEASE_RELEASED)
        << "Check failed: it->second.st == FILE_LEASE_RELEASED ("
        << FileLeaseStatus_Name(entry.st) << " vs FILE_LEASE_RELEASED). ";
    job->remove_leases.push_back(ino);
    job->remove_clients.emplace_back(entry.client_id, ino);
}

void NamespaceLeaseManager::persist_lease(PersistLeaseJob* job, raft::Closure* done) {
    int64_t token = 0;
    if (!_namespace->is_leader(&token)) {
        delete job;
        done->status().set_error(ENOTLEADER, "Not leader");
        done->Run();
        return;
    }
    KVStorage* storage = _namespace->kv_storage();
    KVStorageWriteBatch* batch = storage->new_batch();
    const uint64_t ns = nsid();
    for (const auto& lease : job->add_leases) {
        batch->put(FILE_LEASE_TABLE, generate_file_lease_key(ns, lease.first),
                   client_id_value(lease.second));
    }
    for (uint64_t ino : job->remove_leases) {
        batch->remove(FILE_LEASE_TABLE, generate_file_lease_key(ns, ino));
    }
    for (const auto& client : job->add_clients) {
        base::IOBuf path;
        path.append(client.second.path);
        batch->put(CLIENT_LEASE_TABLE,
                   generate_client_lease_key(ns, client.second.client_id, client.first), path);
    }
    for (const auto& client : job->remove_clients) {
        batch->remove(CLIENT_LEASE_TABLE,
                      generate_client_lease_key(ns, client.first, client.second));
    }
    Namespace::write_kv_storage(
        storage, ns, Namespace::OP_TYPE_PERSIST_FILE_LEASE, token, batch,
        [job, batch, done](base::Status& st) {
            delete job;
            delete batch;
            done->status().swap(st);
            done->Run();
        },
        [job](NsChangeClosure* change_done) {
            RequestId* req_id = change_done->meta().mutable_ns_meta()->mutable_req_id();
            req_id->set_log_id(base::fast_rand());
            const base::EndPoint local = get_local_addr();
            req_id->mutable_node()->set_ip(base::ip2int(local.ip));
            req_id->mutable_node()->set_port(local.port);
            change_done->set_context(job);
        });
}

void NamespaceLeaseManager::on_change(const NsChange& change, KVStorageChangeBatch& /*batch*/,
                                      NsChangeClosure* done) {
    if (change.op_type() != Namespace::OP_TYPE_PERSIST_FILE_LEASE) {
        LOG(FATAL) << "Check failed: false. " << "UNKNOWN TYPE: " << change.op_type();
        // The writer still gets an answer.
        if (done != nullptr) {
            done->status().set_error(EINVAL, "Unknown lease change type %u", change.op_type());
            raft::run_closure_in_zthread(done);
        }
        return;
    }
    if (done == nullptr) {
        return;
    }
    LOG(INFO) << "persist file lease from " << change.req_id().ShortDebugString();
    raft::run_closure_in_zthread(done);
}

base::Status NamespaceLeaseManager::persist_all_lease() {
    if (grace_period()) {
        return base::Status::OK();
    }
    if (!_namespace->is_leader()) {
        return base::Status(ENOTLEADER, "Not leader");
    }
    while (true) {
        std::vector<PersistLeaseTask*> tasks;
        raft::SynchronizedClosure synced;
        std::unique_ptr<ClosureGroup<false, 1>> group;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            const size_t n = std::min<size_t>(
                _file_map.size(),
                static_cast<size_t>(std::max(FLAGS_tovrafs_lease_batch_persist_size, 0)));
            if (n == 0) {
                return base::Status::OK();
            }
            group.reset(new ClosureGroup<false, 1>(n, &synced));
            tasks.reserve(n);
            auto it = _file_map.begin();
            for (size_t i = 0; i < n; ++i, ++it) {
                PersistLeaseTask* task = new PersistLeaseTask(it->first, group->sub_done(i), this);
                tasks.push_back(task);
                append_task(task);
            }
        }
        // Every picked inode is held by its task from here on: no call changes its entry.
        synced.wait();
        PersistLeaseJob* job = new PersistLeaseJob;
        std::vector<PersistLeaseTask*> kept;
        std::vector<raft::Closure*> set_aside;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            for (PersistLeaseTask* task : tasks) {
                auto it = _file_map.find(task->ino);
                if (it == _file_map.end()) {
                    set_aside.push_back(task->after);
                    continue;
                }
                add_to_job(task->ino, it->second, job);
                kept.push_back(task);
            }
        }
        run_all(set_aside);
        if (kept.empty()) {
            delete job;
            continue;
        }
        synced.reset();
        persist_lease(job, &synced);
        synced.wait();
        const base::Status st = synced.status();
        std::vector<raft::Closure*> afters;
        afters.reserve(kept.size());
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            for (PersistLeaseTask* task : kept) {
                if (st.ok()) {
                    _file_map.erase(task->ino);
                }
                afters.push_back(task->after);
            }
        }
        run_all(afters);
        return st;
    }
}

}  // namespace tovrafs
