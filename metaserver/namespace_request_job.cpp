#include "metaserver/namespace_request_job.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/proto_helpers.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"
#include "metaserver/path_locker.h"
#include "proto/error_codes.h"

namespace tovrafs {

NamespaceRequestJob::NamespaceRequestJob(Namespace* ns, const RequestId& req_id)
    : path_locker(nullptr),
      user_done(nullptr),
      response(nullptr),
      ns(ns),
      req_id(req_id),
      ok(false),
      in_reply_cache(false) {}

NamespaceRequestJob::~NamespaceRequestJob() {
    if (path_locker != nullptr) {
        path_locker->release();
        delete path_locker;
    }
    base::Status st;
    if (user_done != nullptr) {
        st = user_done->status();
    }
    // The outcome is recorded before the answer leaves, so a retry sent after the answer always
    // finds it rather than "In progress".
    if (in_reply_cache && !ns->stopped()) {
        if (st.ok() && ok && !attrs.empty()) {
            NsReplyCacheValue result;
            result.mutable_status()->set_errcode(0);
            *result.mutable_inode_attr() = attrs[0];
            ns->reply_cache()->end_request(req_id, req_id.retry(), user_done != nullptr,
                                           &result);
        } else {
            ns->reply_cache()->end_request(req_id, req_id.retry(), user_done != nullptr,
                                           nullptr);
        }
    }
    if (user_done != nullptr) {
        if (st.ok() && response != nullptr && !attrs.empty()) {
            set_response_inode_attr(response, attrs[0]);
        }
        user_done->Run();
    }
}

CreateJob::~CreateJob() {
    if (ok && directory_num_delta != 0) {
        *Singleton<ZvarMonitor>::get()->GetMultiAdder(NAMESPACE_DIRECTORY_NUM,
                                                      {std::to_string(ns->nsid())})
            << directory_num_delta;
    }
}

void end_request_job(NamespaceRequestJob* job, const base::Status& st) {
    if (job->user_done != nullptr) {
        job->user_done->status() = st;
    }
    delete job;
}

bool is_directory_attr(const InodeAttr& attr) {
    return (attr.mode() & S_IFMT) == S_IFDIR;
}

void set_response_inode_attr(google::protobuf::Message* response, const InodeAttr& attr) {
    if (auto* create = dynamic_cast<CreateResponse*>(response)) {
        *create->mutable_inode_attr() = attr;
    } else if (auto* mkdir = dynamic_cast<MkdirResponse*>(response)) {
        *mkdir->mutable_inode_attr() = attr;
    } else if (auto* setattr = dynamic_cast<SetAttrResponse*>(response)) {
        *setattr->mutable_inode_attr() = attr;
    }
}

bool begin_change_request(Namespace* ns, const RequestId& req_id, const std::string& path,
                          bool has_valid_attr, const zelno::rpc::Controller* cntl,
                          raft::Closure* finish, google::protobuf::Message* response,
                          std::vector<std::string>* components, int64_t* token,
                          bool* in_reply_cache) {
    *in_reply_cache = false;
    if (!ns->is_leader(token)) {
        finish->status().set_error(ENOTLEADER, "Not leader");
        finish->Run();
        return false;
    }
    if (!has_valid_attr) {
        finish->status().set_error(EINVAL, "No valid attr");
        finish->Run();
        return false;
    }
    const base::Status st = Namespace::parse_path(path, components);
    if (!st.ok()) {
        finish->status() = st;
        finish->Run();
        return false;
    }
    if (ns->should_use_reply_cache(req_id, cntl)) {
        NsReplyCacheValue cached;
        if (!ns->reply_cache()->begin_request(req_id, req_id.retry(), &cached)) {
            if (cached.status().errcode() != 0) {
                finish->status().set_error(cached.status().errcode(), "%s",
                                           cached.status().errmsg().c_str());
            } else if (cached.has_inode_attr()) {
                set_response_inode_attr(response, cached.inode_attr());
            }
            finish->Run();
            return false;
        }
        *in_reply_cache = true;
    }
    return true;
}

namespace {

// The request id and reply-cache entry of a change applied without the leader's closure, and the
// components of its path (false, with the failed check logged, when it does not parse).
bool prepare_applied_job(const NsChange& meta, NamespaceRequestJob* job,
                         std::vector<std::string>* components) {
    // The leader carries the id only when it cached the call under it, so recording it here lets
    // a retry that reaches the next leader be answered without running twice.
    job->in_reply_cache = meta.has_req_id() && meta.req_id().IsInitialized() &&
                          FLAGS_tovrafs_namespace_enable_reply_cache &&
                          meta.req_id().node().ip() != 0;
    const base::Status st = Namespace::parse_path(meta.path(), components);
    if (!st.ok()) {
        LOG(ERROR) << "Check failed: parse_path(meta.path(), &components).ok(). "
                   << meta.ShortDebugString() << " " << st;
        return false;
    }
    return true;
}

// Every change of the batch, in batch order, as a put of one attribute; anything else is a failed
// check and skipped.
void parse_applied_attrs(uint64_t nsid, const KVStorageChangeBatch& change_batch,
                         std::vector<InodeAttr>* attrs) {
    attrs->reserve(change_batch.count());
    for (size_t i = 0; i < change_batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = change_batch.change(i);
        if (change.type != KVStorageChangeBatch::PUT) {
            LOG(ERROR) << "Check failed: change.type == KVStorageChangeBatch::PUT. namespace "
                       << nsid << " change " << i << " type " << change.type;
            continue;
        }
        InodeAttr attr;
        if (!parse_message_from_iobuf(&attr, change.value, nullptr)) {
            LOG(ERROR) << "Check failed: parse_message_from_iobuf(&attr, change.value, nullptr). "
                          "namespace "
                       << nsid << " key " << change.key;
            continue;
        }
        attrs->push_back(std::move(attr));
    }
}

}  // namespace

void apply_request_change(Namespace* ns, const NsChange& meta,
                          const KVStorageChangeBatch& change_batch, NsChangeClosure* done,
                          const std::function<NamespaceRequestJob*()>& rebuild,
                          bool create_missing_parents,
                          std::function<void(NamespaceRequestJob*)> finish) {
    if (done != nullptr && done->context() != nullptr) {
        NamespaceRequestJob* job = static_cast<NamespaceRequestJob*>(done->context());
        run_in_zthread([job, done, finish] {
            finish(job);
            done->Run();
        });
        return;
    }
    NamespaceRequestJob* job = rebuild();
    parse_applied_attrs(ns->nsid(), change_batch, &job->attrs);
    std::vector<std::string> components;
    if (!prepare_applied_job(meta, job, &components)) {
        delete job;
    } else {
        const uint64_t nsid = ns->nsid();
        const uint32_t op_type = meta.op_type();
        job->path_locker->init(ns->root().get(), create_missing_parents, AWLT_NONE,
                               std::move(components),
                               [job, finish, nsid, op_type](const base::Status& st) {
                                   LOG_IF(ERROR, !st.ok())
                                       << "Check failed: st.ok(). namespace " << nsid
                                       << " locks of an applied change of type " << op_type
                                       << ": " << st;
                                   finish(job);
                               });
        job->path_locker->acquire();
    }
    if (done != nullptr) {
        raft::run_closure_in_zthread(done);
    }
}

}  // namespace tovrafs
