// The cluster backend: construction, the shared issuing of namespace-service requests, the
// metadata operations and the file-system statistics.

#include "client/cluster_backend.h"

#include <errno.h>

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/cluster_backend_call.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "proto/redacted_text.h"

namespace tovrafs {

int map_cluster_reply_code(int code) {
    if (code <= 34 || code == ENOTEMPTY) {
        return code;
    }
    return code == ENOZOBSOBJ ? ENOENT : EIO;
}

std::string wire_status_text(const Status& status) {
    std::ostringstream os;
    os << "{ errcode: " << status.errcode() << ", errmsg: " << status.errmsg() << " }";
    return os.str();
}

void set_mapped_status(const Status& status, raft::Closure* done) {
    if (status.errcode() != 0) {
        done->status().set_error(map_cluster_reply_code(status.errcode()), status.errmsg());
    }
}

TovraBackendClient* TovraBackendClient::GetInstance() {
    return Singleton<TovraBackendClient>::get();
}

TovraBackendClient::TovraBackendClient() : _stub(get_local_addr()) {
    register_read_metrics();
    LOG(INFO) << "use tovra backend client";
}

namespace {

template <typename Req>
void fill_request(Req* req, const TovraRequestKey& req_key, uint64_t rpc_log_id) {
    req->mutable_req_id()->set_log_id(rpc_log_id);
    req->mutable_user_info()->set_uid(0);
    req->set_nsid(req_key.nsid);
}

// The reply of a request that returns an attribute: on success *attr takes the reply's record
// (etag moved). Returns whether the reply succeeded; the caller logs and completes.
template <typename Resp>
bool take_reply_attr(Resp* resp, Attribute* attr) {
    if (resp->status().errcode() != 0) {
        return false;
    }
    attr->deserialize(std::move(*resp->mutable_inode_attr()));
    return true;
}

}  // namespace

void TovraBackendClient::create_file(const TovraRequestKey& req_key, Attribute* attr,
                                     raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new CreateRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    attr->serialize(req->mutable_inode_attr());
    auto* resp = new CreateResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::create, req, resp,
        create_pb_closure([&req_key, done, req, resp, attr, rpc_log_id]() {
            if (take_reply_attr(resp, attr)) {
                LOG(INFO) << "create_file success, req_key: " << req_key
                          << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                          << ", st: " << wire_status_text(resp->status())
                          << ", req: " << redacted_short_text(*req);
            } else {
                LOG(WARNING) << "create_file failed, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                             << ", st: " << wire_status_text(resp->status());
                set_mapped_status(resp->status(), done);
            }
            delete resp;
            delete req;
            done->Run();
        }));
}

void TovraBackendClient::create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                                             raft::Closure* done) {
    create_file(req_key, attr, done);
}

void TovraBackendClient::mkdir(const TovraRequestKey& req_key, Attribute* attr,
                               bool create_parent, raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new MkdirRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    req->set_recursive(create_parent);
    attr->serialize(req->mutable_inode_attr());
    auto* resp = new MkdirResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::mkdir, req, resp,
        create_pb_closure([&req_key, done, req, resp, attr, rpc_log_id, create_parent]() {
            const bool ok = take_reply_attr(resp, attr);
            LOG_IF(INFO, ok) << "mkdir success, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id
                             << ", create_parent: " << create_parent << ", attr: " << *attr
                             << ", st: " << wire_status_text(resp->status());
            LOG_IF(WARNING, !ok) << "mkdir failed, req_key: " << req_key
                                 << ", rpc_log_id: " << rpc_log_id
                                 << ", create_parent: " << create_parent << ", attr: " << *attr
                                 << ", st: " << wire_status_text(resp->status());
            set_mapped_status(resp->status(), done);
            delete resp;
            delete req;
            done->Run();
        }));
}

void TovraBackendClient::delete_file(const TovraRequestKey& req_key, raft::Closure* done) {
    delete_object(req_key, false, done);
}

void TovraBackendClient::delete_special_file(const TovraRequestKey& req_key,
                                             raft::Closure* done) {
    delete_file(req_key, done);
}

void TovraBackendClient::rmdir(const TovraRequestKey& req_key, bool recursive,
                               raft::Closure* done) {
    delete_object(req_key, recursive, done);
}

void TovraBackendClient::delete_object(const TovraRequestKey& req_key, bool recursive,
                                       raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new DeletePathRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    req->set_recursive(recursive);
    auto* resp = new DeletePathResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::delete_path, req, resp,
        create_pb_closure([&req_key, done, req, resp, rpc_log_id, recursive]() {
            const bool ok = resp->status().errcode() == 0;
            LOG_IF(INFO, ok) << "delete_object success, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << ", recursive: " << recursive
                             << ", st: " << wire_status_text(resp->status());
            LOG_IF(WARNING, !ok) << "delete_object failed, req_key: " << req_key
                                 << ", rpc_log_id: " << rpc_log_id
                                 << ", recursive: " << recursive
                                 << ", st: " << wire_status_text(resp->status());
            set_mapped_status(resp->status(), done);
            delete resp;
            delete req;
            done->Run();
        }));
}

void TovraBackendClient::rename(const TovraRequestKey& req_key, const Attribute& attr,
                                const TovraRequestKey& t_req_key, raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new RenameRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_old_path(req_key.rpath);
    req->set_new_path(t_req_key.rpath);
    auto* resp = new RenameResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::rename, req, resp,
        create_pb_closure([&req_key, done, req, resp, rpc_log_id, t_req_key, attr]() {
            const bool ok = resp->status().errcode() == 0;
            LOG_IF(INFO, ok) << "rename success, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << ", t_req_key: " << t_req_key
                             << ", attr: " << attr
                             << ", st: " << wire_status_text(resp->status());
            LOG_IF(WARNING, !ok) << "rename failed, req_key: " << req_key
                                 << ", rpc_log_id: " << rpc_log_id
                                 << ", t_req_key: " << t_req_key << ", attr: " << attr
                                 << ", st: " << wire_status_text(resp->status());
            set_mapped_status(resp->status(), done);
            delete resp;
            delete req;
            done->Run();
        }));
}

void TovraBackendClient::get_attr(const TovraRequestKey& req_key, Attribute* attr,
                                  raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new GetAttrRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    auto* resp = new GetAttrResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::getattr, req, resp,
        create_pb_closure([&req_key, done, req, resp, attr, rpc_log_id]() {
            // A missing entry is an answer: the empty record (ino 0) is what the metadata
            // manager caches as "does not exist".
            const int code = resp->status().errcode();
            if (code == 0 || code == ENOENT) {
                attr->deserialize(std::move(*resp->mutable_inode_attr()));
                LOG(INFO) << "get_attr success, req_key: " << req_key
                          << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                          << ", st: " << wire_status_text(resp->status());
            } else {
                LOG(WARNING) << "get_attr failed, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                             << ", st: " << wire_status_text(resp->status());
            }
            set_mapped_status(resp->status(), done);
            delete resp;
            delete req;
            done->Run();
        }));
}

void TovraBackendClient::set_attr(const TovraRequestKey& req_key, const InodeAttr& info,
                                  Attribute* attr, raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new SetAttrRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    *req->mutable_inode_attr() = info;
    auto* resp = new SetAttrResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::setattr, req, resp,
        create_pb_closure([&req_key, done, req, resp, attr, rpc_log_id]() {
            const bool ok = take_reply_attr(resp, attr);
            LOG_IF(INFO, ok) << "setattr success, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                             << ", st: " << wire_status_text(resp->status());
            LOG_IF(WARNING, !ok) << "setattr failed, req_key: " << req_key
                                 << ", rpc_log_id: " << rpc_log_id << ", attr: " << *attr
                                 << ", st: " << wire_status_text(resp->status());
            set_mapped_status(resp->status(), done);
            delete resp;
            delete req;
            done->Run();
        }));
}

// --- file-system statistics ---

namespace {

const uint64_t kAllOnes = ~static_cast<uint64_t>(0);
const uint64_t kDefaultMaxInodes = 1000000000000000ULL;  // 10^15

uint64_t inodes_left(uint64_t max_inodes, uint64_t used) {
    return used >= max_inodes ? 0 : max_inodes - used;
}

// Without an object quota: 10^15 inodes, none left once 10^15 - 1 are used.
uint64_t default_avail_inodes(uint64_t objects) {
    return objects > kDefaultMaxInodes - 1 ? 0 : kDefaultMaxInodes - objects;
}

}  // namespace

void fill_filesystem_stats(const ZOBSBucketStats& bucket, BackendFilesystemStats* stats) {
    const int64_t free_kb = bucket.pool_free_size;
    const int64_t max_kb = bucket.max_size;
    const int64_t used_kb = bucket.used_size;
    const uint64_t objects = static_cast<uint64_t>(bucket.num_objects);
    stats->name = bucket.name;
    stats->used_size = static_cast<uint64_t>(used_kb) * 1024;
    stats->num_inodes = objects;
    if (!bucket.quota_enabled) {
        stats->max_size = kAllOnes;
        stats->avail_size = static_cast<uint64_t>(free_kb) * 1024;
        stats->max_inodes = kDefaultMaxInodes;
        stats->avail_inodes = default_avail_inodes(objects);
        return;
    }
    if (max_kb <= 0) {
        stats->max_size = kAllOnes;
        stats->avail_size = static_cast<uint64_t>(free_kb) * 1024;
    } else {
        stats->max_size = static_cast<uint64_t>(max_kb) * 1024;
        const int64_t room_kb = used_kb >= max_kb ? 0 : max_kb - used_kb;
        stats->avail_size = static_cast<uint64_t>(std::min(free_kb, room_kb)) * 1024;
    }
    if (bucket.max_objects <= 0) {
        stats->max_inodes = kDefaultMaxInodes;
        stats->avail_inodes = default_avail_inodes(objects);
    } else {
        stats->max_inodes = static_cast<uint64_t>(bucket.max_objects);
        stats->avail_inodes = inodes_left(stats->max_inodes, objects);
    }
}

base::Status TovraBackendClient::statfs(int64_t ns_id, BackendFilesystemStats& fs_stats) {
    ZOBSController::GetBucketStatsOptions options;
    ZOBSController cntl(static_cast<uint64_t>(ns_id), TaskId{0});
    cntl.options = &options;
    cntl.priority = ThreadPool::HIGH_PRIORITY;
    SynchronizedClosure done;
    issue_zobs_request(&cntl, &done);
    done.wait();
    if (done.status().error_code() != 0) {
        check_zobs_error(done.status().error_code(), done.status());
        return done.status();
    }
    const ZOBSBucketStats& bucket = options.bucket_stats;
    LOG(INFO) << "bucket_stats of nsid: " << ns_id
              << ", pool_free_size_kb:" << bucket.pool_free_size
              << ", max_size_kb:" << bucket.max_size << ", used_size_kb:" << bucket.used_size
              << ", max_objects:" << bucket.max_objects
              << ", num_objects:" << bucket.num_objects;
    fill_filesystem_stats(bucket, &fs_stats);
    return base::Status();
}

}  // namespace tovrafs
