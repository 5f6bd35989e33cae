// The client lease protocol of NamespaceLeaseManager: acquire, release and renew, the steps the
// queued tasks run, the completions of synchronous mode and the size update of a recovered file.

#include <errno.h>
#include <inttypes.h>
#include <sys/stat.h>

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

base::EndPoint node_of(const RequestId& req_id) {
    return base::EndPoint(base::int2ip(req_id.node().ip()), req_id.node().port());
}

void fail(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    done->Run();
}

}  // namespace

base::Status NamespaceLeaseManager::check_client_node_locked(uint64_t client_id,
                                                             const base::EndPoint& node) {
    auto it = _client_map.find(client_id);
    if (it == _client_map.end() || it->second.addr == node) {
        return base::Status::OK();
    }
    LOG(WARNING) << "namespace " << nsid() << " client " << client_id << " is bound to "
                 << it->second.addr << ", refused a call from " << node;
    return base::Status(ENOPERMISSION, "client id %ju is bound to another node",
                        static_cast<uintmax_t>(client_id));
}

void NamespaceLeaseManager::acquire_lease(const AcquireLeaseRequest* request,
                                          AcquireLeaseResponse* response, raft::Closure* done) {
    if (!_namespace->is_leader()) {
        return fail(done, base::Status(ENOTLEADER, "Not leader"));
    }
    if (grace_period()) {
        return fail(done, base::Status(EBUSY, "in grace period"));
    }
    InodeAttr* attr = response->mutable_attr();
    base::Status st = _namespace->lookup(request->key().path(), attr);
    if (!st.ok()) {
        return fail(done, st);
    }
    if ((attr->mode() & S_IFMT) != S_IFREG) {
        return fail(done, base::Status(EISDIR, "acquire_lease for dir"));
    }
    // The lease is filed under the inode the path names now; a client that means an older file
    // at that path must not take the lease of the new one.
    if (attr->inode() != request->key().inode()) {
        LOG(WARNING) << "acquire lease file renamed, found inode " << attr->inode()
                     << ", request: " << request->ShortDebugString();
        return fail(done, base::Status(ENOENT, "acquire_lease file renamed"));
    }
    const uint64_t ino = attr->inode();
    raft::Closure* user_done = done;
    if (FLAGS_tovrafs_lease_sync_operation) {
        user_done = new_sync_done(ino, request->client_id(), FILE_LEASE_VOLATILE, done);
    }
    LeaseTask* task = new AcquireLeaseTask(ino, request, response, user_done, this);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    append_task(task);
}

void NamespaceLeaseManager::do_acquire_lease(const AcquireLeaseRequest* request,
                                             AcquireLeaseResponse* /*response*/,
                                             raft::Closure* done) {
    const uint64_t client_id = request->client_id();
    const uint64_t ino = request->key().inode();
    const base::EndPoint node = node_of(request->req_id());
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        const base::Status st = check_client_node_locked(client_id, node);
        if (!st.ok()) {
            lock.unlock();
            return fail(done, st);
        }
        const uint64_t now = now_s();
        auto it = _client_map.find(client_id);
        if (it != _client_map.end() && !request->first_lease()) {
            if (!client_alive_locked(client_id, now)) {
                lock.unlock();
                return fail(done, base::Status(ELEASEEXPIRED, "client lease expired"));
            }
        } else {
            ClientLease& client = _client_map[client_id];
            client.lease_start_ts = now;
            client.addr = node;
        }
    }
    LeaseMsg msg;
    msg.st = FILE_LEASE_VOLATILE;
    msg.client_id = client_id;
    msg.path = request->key().path();
    if (acquire_memory_lease(ino, msg, done)) {
        return;
    }
    uint64_t holder = 0;
    const base::Status st = get_persistent_lease(ino, &holder);
    if (st.ok() && holder == client_id) {
        done->Run();
        return;
    }
    if (st.ok()) {
        bool holder_alive = false;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            holder_alive = client_alive_locked(holder, now_s());
        }
        if (holder_alive) {
            return fail(done, base::Status(EBUSY, "in lease owner %ju",
                                           static_cast<uintmax_t>(holder)));
        }
        raft::Closure* recovered = create_closure([this, done, ino, client_id, msg,
                                                   holder](base::Status& recover_st) {
            if (!recover_st.ok()) {
                done->status().swap(recover_st);
                done->Run();
                return;
            }
            PersistLeaseJob* job = new PersistLeaseJob;
            job->add_leases.emplace_back(ino, client_id);
            job->add_clients.emplace_back(ino, msg);
            job->remove_clients.emplace_back(holder, ino);
            persist_lease(job, done);
        });
        do_recover_lease(ino, msg.path, holder, recovered);
        return;
    }
    if (st.error_code() != ENOENT) {
        return fail(done, st);
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _file_map.find(ino);
        // Only the holder replaces its own entry; another client's entry (left by a renewal
        // meanwhile) keeps its lease.
        if (it != _file_map.end() && it->second.client_id != client_id) {
            done->status().set_error(EBUSY, "in lease owner %ju",
                                     static_cast<uintmax_t>(it->second.client_id));
        } else {
            _file_map[ino] = msg;
        }
    }
    done->Run();
}

bool NamespaceLeaseManager::acquire_memory_lease(uint64_t ino, const LeaseMsg& msg,
                                                 raft::Closure* done) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    auto it = _file_map.find(ino);
    if (it == _file_map.end()) {
        return false;
    }
    LeaseMsg& entry = it->second;
    if (entry.st == FILE_LEASE_VOLATILE) {
        if (entry.client_id != msg.client_id) {
            done->status().set_error(EBUSY, "in lease owner %ju",
                                     static_cast<uintmax_t>(entry.client_id));
        }
        lock.unlock();
        done->Run();
        return true;
    }
    LOG_IF(FATAL, entry.st != FILE_LEASE_RELEASED)
        << "Check failed: fit->second.st == FILE_LEASE_RELEASED (" << FileLeaseStatus_Name(entry.st)
        << " vs FILE_LEASE_RELEASED), ino: " << ino << ", msg: " << msg;
    if (entry.client_id == msg.client_id) {
        entry.st = FILE_LEASE_VOLATILE;
        lock.unlock();
        done->Run();
        return true;
    }
    // The hand-over of a released lease is written at once. The former holder's released entry
    // goes once that write succeeded: left behind, the next persistence would delete the file
    // record just written for the new holder.
    const uint64_t former = entry.client_id;
    PersistLeaseJob* job = new PersistLeaseJob;
    job->add_leases.emplace_back(ino, msg.client_id);
    job->add_clients.emplace_back(ino, msg);
    job->remove_clients.emplace_back(former, ino);
    lock.unlock();
    persist_lease(job, create_closure([this, ino, former, done](base::Status& st) {
        if (st.ok()) {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            auto it = _file_map.find(ino);
            if (it != _file_map.end() && it->second.client_id == former &&
                it->second.st == FILE_LEASE_RELEASED) {
                _file_map.erase(it);
            }
        }
        done->status().swap(st);
        done->Run();
    }));
    return true;
}

raft::Closure* NamespaceLeaseManager::new_sync_done(uint64_t ino, uint64_t client_id,
                                                    FileLeaseStatus st, raft::Closure* done) {
    return create_closure([this, ino, client_id, st, done](base::Status& task_st) {
        if (!task_st.ok()) {
            done->status().swap(task_st);
            done->Run();
            return;
        }
        PersistLeaseJob* job = nullptr;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            auto it = _file_map.find(ino);
            // The queue has moved on: only an entry of this call's own client, in the state the
            // call left, is its change to write.
            if (it != _file_map.end() && it->second.client_id == client_id &&
                it->second.st == st) {
                job = new PersistLeaseJob;
                add_to_job(ino, it->second, job);
                _file_map.erase(it);
            }
        }
        if (job == nullptr) {
            done->Run();
            return;
        }
        persist_lease(job, done);
    });
}

void NamespaceLeaseManager::release_lease(const ReleaseLeaseRequest* request,
                                          ReleaseLeaseResponse* response, raft::Closure* done) {
    if (!_namespace->is_leader()) {
        return fail(done, base::Status(ENOTLEADER, "Not leader"));
    }
    InodeAttr attr;
    const base::Status st = _namespace->lookup(request->key().path(), &attr);
    if (st.error_code() == ENOENT) {
        LOG(WARNING) << "release lease file not found" << ", request: "
                     << request->ShortDebugString();
        done->Run();
        return;
    }
    if (!st.ok()) {
        return fail(done, st);
    }
    if ((attr.mode() & S_IFMT) != S_IFREG) {
        return fail(done, base::Status(EISDIR, "acquire_lease for dir"));
    }
    if (attr.inode() != request->key().inode()) {
        LOG(WARNING) << "release lease file renamed" << ", request: "
                     << request->ShortDebugString();
        done->Run();
        return;
    }
    const uint64_t ino = request->key().inode();
    raft::Closure* user_done = done;
    if (FLAGS_tovrafs_lease_sync_operation) {
        user_done = new_sync_done(ino, request->client_id(), FILE_LEASE_RELEASED, done);
    }
    LeaseTask* task = new ReleaseLeaseTask(ino, request, response, user_done, this);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    append_task(task);
}

void NamespaceLeaseManager::do_release_lease(const ReleaseLeaseRequest* request,
                                             ReleaseLeaseResponse* /*response*/,
                                             raft::Closure* done) {
    const uint64_t client_id = request->client_id();
    const uint64_t ino = request->key().inode();
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        const base::Status st = check_client_node_locked(client_id, node_of(request->req_id()));
        if (!st.ok()) {
            lock.unlock();
            return fail(done, st);
        }
        auto it = _file_map.find(ino);
        if (it != _file_map.end()) {
            LeaseMsg& entry = it->second;
            if (entry.client_id == client_id) {
                if (entry.st == FILE_LEASE_VOLATILE) {
                    entry.st = FILE_LEASE_RELEASED;
                } else {
                    LOG_IF(FATAL, entry.st != FILE_LEASE_RELEASED)
                        << "Check failed: fit->second.st == FILE_LEASE_RELEASED ("
                        << FileLeaseStatus_Name(entry.st)
                        << " vs FILE_LEASE_RELEASED), req: " << request->ShortDebugString();
                    LOG(WARNING) << "lease already released by " << entry.client_id
                                 << ", request: " << request->ShortDebugString();
                }
            } else {
                LOG(WARNING) << "lease released by " << entry.client_id << ", and new owner "
                             << client_id << ", request: " << request->ShortDebugString();
            }
            lock.unlock();
            done->Run();
            return;
        }
    }
    uint64_t holder = 0;
    const base::Status st = get_persistent_lease(ino, &holder);
    if (st.ok() && holder == client_id) {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_file_map.find(ino) == _file_map.end()) {
            LeaseMsg& entry = _file_map[ino];
            entry.st = FILE_LEASE_RELEASED;
            entry.client_id = client_id;
            entry.path = request->key().path();
        }
    } else if (!st.ok() && st.error_code() != ENOENT) {
        done->status() = st;
    }
    done->Run();
}

void NamespaceLeaseManager::renew_lease(const RenewLeaseRequest* request,
                                        RenewLeaseResponse* response, raft::Closure* done) {
    if (!_namespace->is_leader()) {
        return fail(done, base::Status(ENOTLEADER, "Not leader"));
    }
    const bool grace = grace_period();
    const uint64_t client_id = request->client_id();
    const base::EndPoint node = node_of(request->req_id());
    std::unique_lock<zthread::Mutex> lock(_mutex);
    base::Status st = check_client_node_locked(client_id, node);
    if (!st.ok()) {
        lock.unlock();
        return fail(done, st);
    }
    const uint64_t now = now_s();
    auto cit = _client_map.find(client_id);
    if (cit != _client_map.end()) {
        if (!client_alive_locked(client_id, now)) {
            lock.unlock();
            return fail(done, base::Status(ELEASEEXPIRED, "client lease expired"));
        }
        cit->second.lease_start_ts = now;
    } else if (grace) {
        ClientLease& client = _client_map[client_id];
        client.lease_start_ts = now;
        client.addr = node;
    } else {
        lock.unlock();
        return fail(done,
                    base::Status(ELEASEEXPIRED, "client renew lease after grace period"));
    }
    for (const FileKey& key : request->volatile_files()) {
        auto it = _file_map.find(key.inode());
        if (grace) {
            // Two clients claiming one file: the first to renew keeps it, the other hears of the
            // conflict through removed_files (it never wrote under a lease it held alone).
            if (it != _file_map.end() && it->second.client_id != client_id) {
                LOG(WARNING) << "volatile lease held by other" << ", request: "
                             << request->ShortDebugString() << ", msg: " << it->second;
                *response->add_removed_files() = key;
                continue;
            }
            LeaseMsg& entry = _file_map[key.inode()];
            entry.st = FILE_LEASE_VOLATILE;
            entry.client_id = client_id;
            entry.path = key.path();
        } else if (it != _file_map.end()) {
            LOG_IF(FATAL, request->client_id() != it->second.client_id)
                << "Check failed: request->client_id() == it->second.client_id ("
                << request->client_id() << " vs " << it->second.client_id
                << "), req: " << request->ShortDebugString();
            LOG_IF(FATAL, it->second.st != FILE_LEASE_VOLATILE)
                << "Check failed: FILE_LEASE_VOLATILE == it->second.st (FILE_LEASE_VOLATILE vs "
                << FileLeaseStatus_Name(it->second.st) << "), req: "
                << request->ShortDebugString();
        } else {
            *response->add_persistent_files() = key;
        }
    }
    for (const FileKey& key : request->released_files()) {
        auto it = _file_map.find(key.inode());
        if (it != _file_map.end() && it->second.client_id == client_id) {
            LOG_IF(FATAL, it->second.st != FILE_LEASE_RELEASED)
                << "Check failed: FILE_LEASE_RELEASED == it->second.st (FILE_LEASE_RELEASED vs "
                << FileLeaseStatus_Name(it->second.st) << "), req: "
                << request->ShortDebugString();
        } else if (it != _file_map.end()) {
            LOG(WARNING) << "released lease acquired by other" << ", request: "
                         << request->ShortDebugString() << ", msg: " << it->second;
            *response->add_removed_files() = key;
        } else if (grace) {
            LeaseMsg& entry = _file_map[key.inode()];
            entry.st = FILE_LEASE_RELEASED;
            entry.client_id = client_id;
            entry.path = key.path();
        } else {
            *response->add_removed_files() = key;
        }
    }
    lock.unlock();
    done->Run();
}

void NamespaceLeaseManager::update_file_size(uint64_t /*ino*/, const std::string& path,
                                             uint64_t fsize, const std::string& etag,
                                             uint64_t /*client_id*/, raft::Closure* done) {
    if (!_namespace->is_leader()) {
        return fail(done, base::Status(ENOTLEADER, "Not leader"));
    }
    InodeAttr attr;
    const base::Status st = _namespace->lookup(path, &attr);
    if (st.error_code() == ENOENT) {
        done->Run();
        return;
    }
    if (!st.ok()) {
        return fail(done, st);
    }
    InodeAttr update;
    bool changed = false;
    if (fsize != attr.size()) {
        update.set_size(fsize);
        changed = true;
    }
    if (fsize != 0) {
        if (!etag.empty() && etag != attr.etag()) {
            update.set_etag(etag);
            changed = true;
        }
    } else if (!attr.etag().empty()) {
        update.set_etag("");
        changed = true;
    }
    if (!changed) {
        done->Run();
        return;
    }
    SetAttrRequest* request = new SetAttrRequest;
    SetAttrResponse* response = new SetAttrResponse;
    const base::EndPoint local = get_local_addr();
    request->mutable_req_id()->set_log_id(base::fast_rand());
    request->mutable_req_id()->mutable_node()->set_ip(base::ip2int(local.ip));
    request->mutable_req_id()->mutable_node()->set_port(local.port);
    request->set_nsid(nsid());
    request->mutable_user_info()->set_uid(0);
    request->set_path(path);
    request->mutable_inode_attr()->Swap(&update);
    google::protobuf::Closure* answered = create_pb_closure([request, response, done] {
        if (response->status().errcode() != 0) {
            done->status().set_error(response->status().errcode(), "%s",
                                     response->status().errmsg().c_str());
        }
        done->Run();
        delete request;
        delete response;
    });
    _namespace->setattr(request, response, answered);
}

}  // namespace tovrafs
