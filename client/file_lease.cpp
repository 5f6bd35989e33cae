// File leases: acquiring the lease of a file for an append descriptor, giving it back at its close,
// and renewing all leases of one namespace, each one call of the namespace service.

#include <errno.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "client/lease_manager.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "raft/util.h"

namespace tovrafs {

base::Status LeaseManager::acquire_lease(const TovraRequestKey& req_key, Attribute* attr,
                                         FileHandle* fh) {
    // The group's client id is allocated, and the renewals run, before any lease is asked for.
    base::Status st = init(req_key.nsid);
    if (!st.ok()) {
        LOG(WARNING) << "acquire_lease failed, no client id, req_key: " << req_key
                     << ", st: " << StatusText(st);
        return st;
    }
    LeaseGroupPtr group = emplace_lease_group(req_key.nsid);
    uint64_t client_id = 0;
    bool first_lease = false;
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        auto it = group->lease_map.find(req_key.rpath);
        if (it != group->lease_map.end() && it->second.st != FILE_LEASE_RELEASED) {
            return base::Status(EBUSY, "lease owned by others");
        }
        client_id = group->client_id;
        first_lease = group->lease_map.empty();
    }
    AcquireLeaseRequest request;
    request.mutable_req_id()->set_log_id(next_log_id());
    request.set_nsid(req_key.nsid);
    request.set_client_id(client_id);
    request.mutable_key()->set_path(req_key.rpath);
    request.mutable_key()->set_inode(static_cast<uint64_t>(attr->ino));
    request.set_first_lease(first_lease);
    AcquireLeaseResponse response;
    base::EndPoint remote;
    RpcCallOptions options;
    st = find_target(req_key.nsid, &remote, &options);
    if (!st.ok()) {
        LOG(WARNING) << "acquire_lease failed, req_key: " << req_key << ", st: " << StatusText(st);
        return st;
    }
    raft::SynchronizedClosure done;
    _stub.acquire_lease(remote, &request, &response, &done, &options);
    done.wait();
    const Status& status = response.status();
    if (status.errcode() != 0) {
        LOG(WARNING) << "acquire_lease failed, req_key: " << req_key
                     << ", client_id: " << client_id << ", st: " << status.ShortDebugString();
        if (status.errcode() == EBUSY) {
            return base::Status(EBUSY, "lease owned by others");
        }
        if (status.errcode() == ELEASEEXPIRED) {
            return base::Status(EBUSY, "client lease expired");
        }
        return base::Status(status.errcode(), "%s", status.errmsg().c_str());
    }
    LOG(INFO) << "acquire_lease success, req_key: " << req_key << ", client_id: " << client_id
              << ", st: " << status.ShortDebugString();
    attr->deserialize(std::move(*response.mutable_attr()));

    group = emplace_lease_group(req_key.nsid);
    FileHandlePtr previous;
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        FileLease& lease = group->lease_map[req_key.rpath];
        previous.swap(lease.fh);
        lease.fh = fh;
        lease.ino = static_cast<uint64_t>(attr->ino);
        lease.st = FILE_LEASE_VOLATILE;
    }
    return base::Status();
}

base::Status LeaseManager::release_lease(const TovraRequestKey& req_key,
                                         const FileHandle* holder) {
    LeaseGroupPtr group = emplace_lease_group(req_key.nsid);
    uint64_t client_id = 0;
    uint64_t ino = 0;
    // The record's key: the path the lease was taken under, which a rename of the open file
    // leaves behind.
    std::string record_path = req_key.rpath;
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        auto it = group->lease_map.find(req_key.rpath);
        if (holder != nullptr && (it == group->lease_map.end() || it->second.fh.get() != holder)) {
            it = find_held_by(group.get(), holder);
        }
        if (it == group->lease_map.end() || it->second.st == FILE_LEASE_RELEASED ||
            (holder != nullptr && it->second.fh.get() != holder)) {
            return base::Status();
        }
        record_path = it->first;
        ino = it->second.ino;
        client_id = group->client_id;
    }
    ReleaseLeaseRequest request;
    request.mutable_req_id()->set_log_id(next_log_id());
    request.set_nsid(req_key.nsid);
    request.set_client_id(client_id);
    request.mutable_key()->set_path(req_key.rpath);
    request.mutable_key()->set_inode(ino);
    ReleaseLeaseResponse response;
    base::EndPoint remote;
    RpcCallOptions options;
    base::Status st = find_target(req_key.nsid, &remote, &options);
    if (!st.ok()) {
        LOG(WARNING) << "release_lease failed, req_key: " << req_key << ", st: " << StatusText(st);
        return st;
    }
    raft::SynchronizedClosure done;
    _stub.release_lease(remote, &request, &response, &done, &options);
    done.wait();
    const base::Status answer = status_of(response.status());
    if (!answer.ok()) {
        LOG(WARNING) << "release_lease failed, req_key: " << req_key
                     << ", client_id: " << client_id << ", st: " << StatusText(answer);
        return answer;
    }
    LOG(INFO) << "release_lease success, req_key: " << req_key << ", client_id: " << client_id
              << ", st: " << StatusText(answer);
    std::lock_guard<zthread::Mutex> guard(group->mtx);
    group->lease_map[record_path].st = FILE_LEASE_RELEASED;
    return base::Status();
}

std::map<std::string, LeaseManager::FileLease>::iterator LeaseManager::find_held_by(
    LeaseGroup* group, const FileHandle* holder) {
    for (auto it = group->lease_map.begin(); it != group->lease_map.end(); ++it) {
        if (it->second.fh.get() == holder && it->second.st != FILE_LEASE_RELEASED) {
            return it;
        }
    }
    return group->lease_map.end();
}

namespace {

// What one renewal keeps until its answer is applied.
struct RenewCall {
    LeaseManager* manager;
    uint64_t nsid;
    LeaseManager::LeaseGroupPtr group;
    int64_t send_time_us;  // cycle clock, for the latency only
    uint64_t send_time_s;  // the lease clock: what lease_start_ts becomes on success
    uint64_t client_id;
    RenewLeaseRequest request;
    RenewLeaseResponse response;
    google::protobuf::Closure* done;
};

std::string renew_text(const RenewCall& call, const char* req_label) {
    std::ostringstream os;
    os << "nsid: " << call.request.nsid() << ", client_id: " << call.client_id << req_label
       << call.request.req_id().ShortDebugString()
       << ", volatile file size: " << call.request.volatile_files_size()
       << ", st: " << call.response.status().ShortDebugString()
       << ", latency_us: " << base::cpuwide_time_us() - call.send_time_us;
    return os.str();
}

// Applies a successful answer to the group's records. Caller holds the group's mtx; the handle
// references of erased records land in *dropped.
void apply_renewal_locked(const RenewCall& call, std::vector<FileHandlePtr>* dropped) {
    LeaseManager::LeaseGroup* group = call.group.get();
    // The lease clock, never the cycle clock: the handles compare lease_start_ts with it.
    group->lease_start_ts.store(call.send_time_s, std::memory_order_release);
    for (const FileKey& key : call.response.persistent_files()) {
        auto it = group->lease_map.find(key.path());
        if (it == group->lease_map.end()) {
            LOG(ERROR) << "persistent file not found, path: " << key.ShortDebugString();
            continue;
        }
        if (it->second.st == FILE_LEASE_VOLATILE) {
            it->second.st = FILE_LEASE_PERSISTENT;
        }
    }
    for (const FileKey& key : call.response.removed_files()) {
        auto it = group->lease_map.find(key.path());
        if (it == group->lease_map.end()) {
            LOG(ERROR) << "released file not found, path: " << key.ShortDebugString();
            continue;
        }
        if (it->second.st == FILE_LEASE_RELEASED) {
            dropped->push_back(std::move(it->second.fh));
            group->lease_map.erase(it);
        }
    }
}

}  // namespace

void LeaseManager::renew_lease(uint64_t nsid, LeaseGroupPtr group,
                               google::protobuf::Closure* done) {
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        if (group->lease_map.empty()) {
            group->lease_start_ts.store(lease_clock_s(), std::memory_order_release);
        }
        if (group->client_id == 0) {
            // No id was ever allocated here, so no lease can be held: nothing to renew.
            if (done != nullptr) {
                done->Run();
            }
            return;
        }
    }
    base::EndPoint remote;
    RpcCallOptions options;
    base::Status st = find_target(nsid, &remote, &options);
    if (!st.ok()) {
        LOG(ERROR) << "ns or tracker not found, st: " << StatusText(st);
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    RenewCall* call = new RenewCall;
    call->manager = this;
    call->nsid = nsid;
    call->group = group;
    call->done = done;
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        call->client_id = group->client_id;
        call->request.mutable_req_id()->set_log_id(next_log_id());
        call->request.set_nsid(nsid);
        call->request.set_client_id(call->client_id);
        for (const auto& entry : group->lease_map) {
            FileKey* key = nullptr;
            if (entry.second.st == FILE_LEASE_VOLATILE) {
                key = call->request.add_volatile_files();
            } else if (entry.second.st == FILE_LEASE_RELEASED) {
                key = call->request.add_released_files();
            } else {
                continue;
            }
            key->set_path(entry.first);
            key->set_inode(entry.second.ino);
        }
    }
    call->send_time_us = base::cpuwide_time_us();
    call->send_time_s = lease_clock_s();
    google::protobuf::Closure* completion = create_pb_closure([call]() {
        std::unique_ptr<RenewCall> owned(call);
        const Status& status = call->response.status();
        if (status.errcode() != 0) {
            LOG(WARNING) << "renew_lease failed, " << renew_text(*call, ", req: ");
            if (status.errcode() == ELEASEEXPIRED) {
                call->manager->expire_client(call->nsid, call->group, call->client_id);
            }
        } else {
            LOG(INFO) << "renew_lease success, " << renew_text(*call, ", req_id: ");
            std::vector<FileHandlePtr> dropped;
            std::lock_guard<zthread::Mutex> guard(call->group->mtx);
            apply_renewal_locked(*call, &dropped);
        }
        if (call->done != nullptr) {
            call->done->Run();
        }
    });
    _stub.renew_lease(remote, &call->request, &call->response, completion, &options);
}

}  // namespace tovrafs
