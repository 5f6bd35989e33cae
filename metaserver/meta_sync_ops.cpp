// The operations by which a meta-sync job changes its namespace: creating and updating files and
// directories found in the bucket, deleting entries whose objects are gone, and clearing an entry
// of the wrong kind that stands in the way of a creation. Each sends one in-process namespace
// request and judges the reply in its completion; nothing here waits.

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "metaserver/meta_sync_dataset_job.h"
#include "metaserver/namespace.h"

DECLARE_int32(tovrafs_namespace_default_dir_mode);
DECLARE_int32(tovrafs_namespace_default_file_mode);

DEFINE_uint32(tovrafs_meta_sync_service_uid, 65534,
              "uid under which the meta sync job sends its namespace requests");

namespace tovrafs {
namespace {

const uint32_t EXIST_IN_SOURCE_FLAG = 1;

bool is_directory(const InodeAttr& attr) { return (attr.mode() & S_IFMT) == S_IFDIR; }
bool is_symlink(const InodeAttr& attr) { return (attr.mode() & S_IFMT) == S_IFLNK; }
bool is_regular(const InodeAttr& attr) { return (attr.mode() & S_IFMT) == S_IFREG; }

int reply_code(const Status& status) { return status.errcode(); }

// "{ errcode: N, errmsg: M }", as statuses print.
std::string status_text(const Status& status) {
    return "{ errcode: " + std::to_string(status.errcode()) + ", errmsg: " + status.errmsg() +
           " }";
}

base::Status to_base_status(const Status& status) {
    return base::Status(status.errcode(), "%s", status.errmsg().c_str());
}

template <typename Request>
void fill_common(Request* request, uint64_t nsid) {
    request->mutable_req_id()->mutable_node()->set_ip(0);
    request->mutable_req_id()->mutable_node()->set_port(0);
    request->mutable_req_id()->set_log_id(base::fast_rand());
    // A service identity: the job acts for no user, and never as root.
    request->mutable_user_info()->set_uid(FLAGS_tovrafs_meta_sync_service_uid);
    request->set_nsid(nsid);
}

void set_expect_version(const InodeAttr& local, ExpectLocalVer* expect) {
    if (is_symlink(local) && local.etag().empty()) {
        expect->set_etag(local.path());
    } else {
        expect->set_etag(local.etag());
    }
    expect->set_inode(local.inode());
}

// The record an imported entry is written with. The listing knows no permission bits and gives
// 0777; a HEAD answer carries what a client stored with the object. Bits other than 0777 are
// such stored ones and stay; otherwise an entry that keeps its file type keeps its own bits, and
// a new one gets the configured default bits. A uid or gid the record lacks is the entry's own.
// Symlinks stay 0777.
void apply_owner_and_mode(const InodeAttr* local, InodeAttr* attr) {
    const uint64_t type = attr->mode() & S_IFMT;
    if (type == S_IFLNK) {
        return;
    }
    const bool keeps_type = local != nullptr && local->has_mode() && (local->mode() & S_IFMT) == type;
    if (keeps_type) {
        if (!attr->has_uid() && local->has_uid()) {
            attr->set_uid(local->uid());
        }
        if (!attr->has_gid() && local->has_gid()) {
            attr->set_gid(local->gid());
        }
    }
    if ((attr->mode() & 07777) != 0777) {
        return;
    }
    if (keeps_type) {
        attr->set_mode(type | (local->mode() & 07777));
        return;
    }
    const int32_t bits = type == S_IFDIR ? FLAGS_tovrafs_namespace_default_dir_mode
                                         : FLAGS_tovrafs_namespace_default_file_mode;
    attr->set_mode(type | (uint64_t(bits) & 07777));
}

// A new file request (update: overwrite and version expectation set by the caller).
CreateRequest* new_create_request(uint64_t nsid, const std::string& full_path,
                                  const InodeAttr* local, InodeAttr* remote) {
    CreateRequest* request = new CreateRequest;
    fill_common(request, nsid);
    request->set_path("/" + full_path);
    request->mutable_inode_attr()->Swap(remote);
    apply_owner_and_mode(local, request->mutable_inode_attr());
    request->set_abort_wait_lock_type(AWLT_LAST_COMPONENT);
    request->set_overwrite(false);
    request->set_from_metasync(true);
    return request;
}

// A directory request, its path without trailing "/"; null (nothing to send) for the root.
MkdirRequest* new_mkdir_request(uint64_t nsid, const std::string& full_path,
                                const InodeAttr* local, InodeAttr* remote) {
    std::string path = "/" + full_path;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    InodeAttr attr;
    attr.Swap(remote);
    if (path.empty()) {
        return nullptr;
    }
    MkdirRequest* request = new MkdirRequest;
    fill_common(request, nsid);
    request->set_path(path);
    InodeAttr* sent = request->mutable_inode_attr();
    sent->Swap(&attr);
    sent->set_size(0);
    sent->clear_etag();
    sent->set_flags(sent->flags() | EXIST_IN_SOURCE_FLAG);
    apply_owner_and_mode(local, sent);
    request->set_recursive(true);
    request->set_overwrite_dir_attr(true);
    request->set_from_metasync(true);
    return request;
}

// A non-recursive delete of path (a namespace path) that leaves the bucket alone and expects
// the version of local.
DeletePathRequest* new_delete_request(uint64_t nsid, const std::string& path,
                                      bool abort_on_ver_change, const InodeAttr& local) {
    DeletePathRequest* request = new DeletePathRequest;
    fill_common(request, nsid);
    request->set_path(path);
    request->set_recursive(false);
    request->set_abort_wait_lock_type(AWLT_LAST_COMPONENT);
    request->set_abort_on_ver_change(abort_on_ver_change);
    set_expect_version(local, request->mutable_expect_ver());
    request->set_delete_zobs(false);
    request->set_from_metasync(true);
    return request;
}

}  // namespace

void MetaSyncDatasetJob::create_new_file(const std::string& full_path,
                                         const std::shared_ptr<InodeAttr>& remote_attr) {
    CreateRequest* request = new_create_request(_ns->nsid(), full_path, nullptr, remote_attr.get());
    request_create_new_file(request, new CreateResponse, true);
}

void MetaSyncDatasetJob::create_new_directory(const std::string& full_path,
                                              const std::shared_ptr<InodeAttr>& remote_attr) {
    MkdirRequest* request = new_mkdir_request(_ns->nsid(), full_path, nullptr, remote_attr.get());
    if (request == nullptr) {
        return;
    }
    request_create_new_directory(request, new MkdirResponse, true);
}

void MetaSyncDatasetJob::update_to_file(const std::string& full_path,
                                        const std::shared_ptr<InodeAttr>& local_attr,
                                        const std::shared_ptr<InodeAttr>& remote_attr) {
    CreateRequest* request =
        new_create_request(_ns->nsid(), full_path, local_attr.get(), remote_attr.get());
    request->set_overwrite(true);
    CreateResponse* response = new CreateResponse;
    if (is_directory(*local_attr)) {
        google::protobuf::Closure* retry = create_pb_closure([this, request, response]() {
            request_create_new_file(request, response, false);
        });
        delete_conflict_path(request->path(), true, local_attr, retry, ONLY_DIRECTORY, true);
        return;
    }
    request->set_abort_on_ver_change(true);
    set_expect_version(*local_attr, request->mutable_expect_ver());
    request_create_new_file(request, response, false);
}

void MetaSyncDatasetJob::update_to_dir(const std::string& full_path,
                                       const std::shared_ptr<InodeAttr>& local_attr,
                                       const std::shared_ptr<InodeAttr>& remote_attr) {
    MkdirRequest* request =
        new_mkdir_request(_ns->nsid(), full_path, local_attr.get(), remote_attr.get());
    if (request == nullptr) {
        return;
    }
    MkdirResponse* response = new MkdirResponse;
    if (is_directory(*local_attr)) {
        request_create_new_directory(request, response, false);
        return;
    }
    google::protobuf::Closure* retry = create_pb_closure([this, request, response]() {
        request_create_new_directory(request, response, false);
    });
    delete_conflict_path(request->path(), true, local_attr, retry, ONLY_FILE, true);
}

void MetaSyncDatasetJob::begin_request() {
    AddRef();
    _flying.fetch_add(1, std::memory_order_acq_rel);
}

void MetaSyncDatasetJob::end_request() {
    _flying.fetch_sub(1, std::memory_order_acq_rel);
    Release();
}

bool MetaSyncDatasetJob::judge_create_reply(bool is_file, const std::string& path,
                                            const Status& status, bool resolve_conflict) {
    const int code = reply_code(status);
    // A file's creation meets a file among the ancestors (ENOTDIR); a directory's meets an
    // entry at its own name (EEXIST).
    if (resolve_conflict && code == (is_file ? ENOTDIR : EEXIST)) {
        return true;
    }
    const bool is_done = code == 0 || code == EEXIST || (is_file && code == ENOENT);
    if (is_done) {
        VLOG(87) << tag() << (is_file ? " create new file " : " create new directory ") << path
                 << ", error: " << status_text(status);
    } else if (code == EAGAIN) {
        LOG(INFO) << tag() << (is_file ? " ignore to create new file " : " ignore to create path ")
                  << path << ", error: " << status_text(status);
    } else if (is_file && code == EISDIR) {
        LOG(WARNING) << tag() << " ignore to create new file " << path
                     << ", error: " << status_text(status);
    } else {
        LOG(ERROR) << tag() << (is_file ? " fail to create new file " : " fail to create new directory ")
                   << path << ", error: " << status_text(status);
        set_status(to_base_status(status));
    }
    return false;
}

void MetaSyncDatasetJob::call_namespace(CreateRequest* request, CreateResponse* response,
                                        google::protobuf::Closure* done) {
    _ns->create(request, response, done);
}

void MetaSyncDatasetJob::call_namespace(MkdirRequest* request, MkdirResponse* response,
                                        google::protobuf::Closure* done) {
    _ns->mkdir(request, response, done);
}

template <typename Request, typename Response>
void MetaSyncDatasetJob::send_create(Request* request, Response* response, bool resolve_conflict) {
    if (must_stop_changes()) {
        delete request;
        delete response;
        return;
    }
    response->Clear();
    begin_request();
    const bool is_file = std::is_same<Request, CreateRequest>::value;
    call_namespace(request, response, create_pb_closure([this, request, response, is_file,
                                                         resolve_conflict]() {
        if (judge_create_reply(is_file, request->path(), response->status(), resolve_conflict)) {
            // Clear the file in the way, then send the same request once more.
            google::protobuf::Closure* retry = create_pb_closure([this, request, response]() {
                send_create(request, response, false);
            });
            delete_conflict_path(request->path(), false, nullptr, retry, ONLY_FILE, true);
        } else {
            delete request;
            delete response;
        }
        end_request();
    }));
}

void MetaSyncDatasetJob::request_create_new_file(CreateRequest* request, CreateResponse* response,
                                                 bool resolve_conflict) {
    send_create(request, response, resolve_conflict);
}

void MetaSyncDatasetJob::request_create_new_directory(MkdirRequest* request,
                                                      MkdirResponse* response,
                                                      bool resolve_conflict) {
    send_create(request, response, resolve_conflict);
}

void MetaSyncDatasetJob::delete_path(const std::string& full_path,
                                     const std::shared_ptr<InodeAttr>& local_attr,
                                     bool resolve_conflict) {
    if (must_stop_changes()) {
        return;
    }
    DeletePathRequest* request =
        new_delete_request(_ns->nsid(), "/" + full_path, true, *local_attr);
    DeletePathResponse* response = new DeletePathResponse;

    begin_request();
    google::protobuf::Closure* done = create_pb_closure([this, request, response, full_path,
                                                         local_attr, resolve_conflict]() {
        const int code = reply_code(response->status());
        if (code == 0 || code == ENOENT || code == EBUSY) {
            // EBUSY: the entry changed after the walk read it; it stays.
            VLOG(87) << tag() << " delete path:" << request->path()
                     << ", error: " << status_text(response->status());
        } else if ((code == EAGAIN || code == ENOTEMPTY) && resolve_conflict) {
            raft::Closure* postponed = create_closure([this, full_path,
                                                       local_attr](const base::Status& st) {
                if (st.ok()) {
                    delete_path(full_path, local_attr, false);
                    return;
                }
                LOG(NOTICE) << "meta sync skip postpone delete file: " << full_path
                            << ", st:" << st << ", local:" << local_attr->ShortDebugString();
            });
            _postpone_delete_non_empty_dir_context.append(full_path, local_attr.get(), nullptr,
                                                          postponed);
            LOG(NOTICE) << tag() << " postpone delete dir:" << request->path()
                        << ", error: " << status_text(response->status());
        } else if (code == EAGAIN || code == ENOTEMPTY) {
            LOG(NOTICE) << tag() << " skip twice postpone delete dir:" << request->path()
                        << ", error: " << status_text(response->status());
        } else {
            LOG(ERROR) << tag() << " fail to delete path " << request->path()
                       << ", error: " << status_text(response->status());
            set_status(to_base_status(response->status()));
        }
        delete request;
        delete response;
        end_request();
    });
    _ns->delete_path(request, response, done);
}

void MetaSyncDatasetJob::delete_conflict_path(std::string full_path, bool abort_on_ver_change,
                                              std::shared_ptr<InodeAttr> local_attr,
                                              google::protobuf::Closure* done,
                                              DeletePathType type, bool resolve_conflict) {
    if (full_path.empty() || full_path == "/" || must_stop_changes()) {
        done->Run();
        return;
    }
    const std::string prefix = tag();
    if (local_attr == nullptr) {
        // Delete only the version seen here, so an entry made meanwhile by a client stays.
        InodeAttr seen;
        const base::Status st = _ns->lookup(full_path, &seen);
        if (st.error_code() == ENOENT || st.error_code() == ENOTDIR) {
            if (type == ONLY_FILE) {
                // The conflicting file must be an ancestor.
                const size_t slash = full_path.rfind('/');
                const std::string parent =
                    slash == std::string::npos || slash == 0 ? std::string() : full_path.substr(0, slash);
                delete_conflict_path(parent, abort_on_ver_change, nullptr, done, type,
                                     resolve_conflict);
                return;
            }
            VLOG(87) << prefix << " delete conflict file " << full_path;
            done->Run();
            return;
        }
        if (!st.ok()) {
            LOG(WARNING) << prefix << " fail to delete conflict file " << full_path
                         << ", st: " << st;
            done->Run();
            return;
        }
        local_attr = std::make_shared<InodeAttr>(seen);
        abort_on_ver_change = true;
    }
    if (FLAGS_tovrafs_meta_sync_skip_writting_file && is_regular(*local_attr) &&
        local_attr->etag().empty()) {
        LOG(NOTICE) << prefix << " skip delete conflict file being written " << full_path
                    << ", local:" << local_attr->ShortDebugString();
        done->Run();
        return;
    }

    DeletePathRequest* request =
        new_delete_request(_ns->nsid(), full_path, abort_on_ver_change, *local_attr);
    request->set_type(type);
    DeletePathResponse* response = new DeletePathResponse;

    begin_request();
    google::protobuf::Closure* completion = create_pb_closure([=]() {
        const int code = reply_code(response->status());
        if (code == ENOENT && type == ONLY_FILE) {
            const size_t slash = full_path.rfind('/');
            const std::string parent =
                slash == std::string::npos || slash == 0 ? std::string() : full_path.substr(0, slash);
            delete_conflict_path(parent, abort_on_ver_change, nullptr, done, type,
                                 resolve_conflict);
        } else if (code == 0 || code == ENOENT) {
            VLOG(87) << prefix << " delete conflict file " << full_path;
            done->Run();
        } else if ((code == EAGAIN || code == ENOTEMPTY) && resolve_conflict) {
            raft::Closure* postponed = create_closure([=](const base::Status& st) {
                if (st.ok() || (st.error_code() == EEXIST && is_directory(*local_attr))) {
                    delete_conflict_path(full_path, abort_on_ver_change, local_attr, done, type,
                                         false);
                    return;
                }
                LOG(NOTICE) << prefix << " skip postpone delete file: " << full_path
                            << ", st:" << st << ", local:" << local_attr->ShortDebugString();
                done->Run();
            });
            // Keyed by the object name, as every other check of the job.
            _postpone_delete_non_empty_dir_context.append(full_path.substr(1), local_attr.get(),
                                                          nullptr, postponed);
            LOG(NOTICE) << prefix << " postpone delete dir:" << full_path << ", error: " << code
                        << ", " << response->status().errmsg();
        } else if (code == EAGAIN || code == ENOTEMPTY) {
            LOG(NOTICE) << prefix << " skip twice postpone delete conflict dir:" << full_path
                        << ", error: " << code << ", " << response->status().errmsg();
            done->Run();
        } else {
            LOG(WARNING) << prefix << " fail to delete conflict file " << full_path
                         << ", st: " << status_text(response->status());
            done->Run();
        }
        delete request;
        delete response;
        end_request();
    });
    _ns->delete_path(request, response, completion);
}

}  // namespace tovrafs
