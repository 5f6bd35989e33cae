// The cluster backend: construction, the shared issuing of namespace-service requests, the
// metadata operations and the file-system statistics.

#include "client/cluster_backend.h"

#include <errno.h>

#include <algorithm>
#include <memory>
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
// (etag moved). Returns whether the reply succeeded.
template <typename Resp>
bool take_reply_attr(Resp* resp, Attribute* attr) {
    if (resp->status().errcode() != 0) {
        return false;
    }
    attr->deserialize(std::move(*resp->mutable_inode_attr()));
    return true;
}

// One metadata operation on the namespace service, owning req and resp. On the reply,
// `on_reply(resp)` takes what it gives and says whether it succeeded; the end is logged as
// "<op> success, req_key: ..., rpc_log_id: ...<details>, st: ..." (WARNING and "failed" when it
// did not), `details(os, ok)` writing the operation's own fields; then a failed status becomes
// done's and done runs. req_key must live until done runs.
template <typename Req, typename Resp, typename OnReply, typename Details>
void call_entry_operation(NamespaceServiceStub* stub, const char* op,
                          const TovraRequestKey& req_key, uint64_t rpc_log_id,
                          void (NamespaceServiceStub::*method)(const base::EndPoint&, Req*, Resp*,
                                                               google::protobuf::Closure*,
                                                               const RpcCallOptions*),
                          Req* req, Resp* resp, raft::Closure* done, OnReply on_reply,
                          Details details) {
    issue_namespace_request(
        stub, req_key.nsid, method, req, resp,
        create_pb_closure([op, &req_key, rpc_log_id, req, resp, done, on_reply, details]() {
            std::unique_ptr<Req> req_owner(req);
            std::unique_ptr<Resp> resp_owner(resp);
            const bool ok = on_reply(resp);
            std::ostringstream os;
            details(os, ok);
            if (ok) {
                LOG(INFO) << op << " success, req_key: " << req_key
                          << ", rpc_log_id: " << rpc_log_id << os.str()
                          << ", st: " << wire_status_text(resp->status());
            } else {
                LOG(WARNING) << op << " failed, req_key: " << req_key
                             << ", rpc_log_id: " << rpc_log_id << os.str()
                             << ", st: " << wire_status_text(resp->status());
            }
            set_mapped_status(resp->status(), done);
            req_owner.reset();
            resp_owner.reset();
            done->Run();
        }));
}

}  // namespace

void TovraBackendClient::create_file(const TovraRequestKey& req_key, Attribute* attr,
                                     raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new CreateRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    attr->serialize(req->mutable_inode_attr());
    call_entry_operation(
        &_stub, "create_file", req_key, rpc_log_id, &NamespaceServiceStub::create, req,
        new CreateResponse, done,
        [attr](CreateResponse* resp) { return take_reply_attr(resp, attr); },
        [attr, req](std::ostream& os, bool ok) {
            os << ", attr: " << *attr;
            if (ok) {
                os << ", req: " << redacted_short_text(*req);
            }
        });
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
    call_entry_operation(
        &_stub, "mkdir", req_key, rpc_log_id, &NamespaceServiceStub::mkdir, req,
        new MkdirResponse, done,
        [attr](MkdirResponse* resp) { return take_reply_attr(resp, attr); },
        [attr, create_parent](std::ostream& os, bool) {
            os << ", create_parent: " << create_parent << ", attr: " << *attr;
        });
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
    call_entry_operation(
        &_stub, "delete_object", req_key, rpc_log_id, &NamespaceServiceStub::delete_path, req,
        new DeletePathResponse, done,
        [](DeletePathResponse* resp) { return resp->status().errcode() == 0; },
        [recursive](std::ostream& os, bool) { os << ", recursive: " << recursive; });
}

void TovraBackendClient::rename(const TovraRequestKey& req_key, const Attribute& attr,
                                const TovraRequestKey& t_req_key, raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new RenameRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_old_path(req_key.rpath);
    req->set_new_path(t_req_key.rpath);
    call_entry_operation(
        &_stub, "rename", req_key, rpc_log_id, &NamespaceServiceStub::rename, req,
        new RenameResponse, done,
        [](RenameResponse* resp) { return resp->status().errcode() == 0; },
        [t_req_key, attr](std::ostream& os, bool) {
            os << ", t_req_key: " << t_req_key << ", attr: " << attr;
        });
}

void TovraBackendClient::get_attr(const TovraRequestKey& req_key, Attribute* attr,
                                  raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new GetAttrRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    call_entry_operation(
        &_stub, "get_attr", req_key, rpc_log_id, &NamespaceServiceStub::getattr, req,
        new GetAttrResponse, done,
        [attr](GetAttrResponse* resp) {
            // A missing entry is an answer: the empty record (ino 0) is what the metadata
            // manager caches as "does not exist".
            const int code = resp->status().errcode();
            if (code != 0 && code != ENOENT) {
                return false;
            }
            attr->deserialize(std::move(*resp->mutable_inode_attr()));
            return true;
        },
        [attr](std::ostream& os, bool) { os << ", attr: " << *attr; });
}

void TovraBackendClient::set_attr(const TovraRequestKey& req_key, const InodeAttr& info,
                                  Attribute* attr, raft::Closure* done) {
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new SetAttrRequest;
    fill_request(req, req_key, rpc_log_id);
    req->set_path(req_key.rpath);
    *req->mutable_inode_attr() = info;
    call_entry_operation(
        &_stub, "setattr", req_key, rpc_log_id, &NamespaceServiceStub::setattr, req,
        new SetAttrResponse, done,
        [attr](SetAttrResponse* resp) { return take_reply_attr(resp, attr); },
        [attr](std::ostream& os, bool) { os << ", attr: " << *attr; });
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
