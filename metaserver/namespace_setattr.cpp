// The setattr call of the namespace: the selected attributes of one entry merged into its record
// under the path locks, one put of the record, and the applier that copies a directory's new
// attributes into its tree node on every replica. The parent's record is not touched.

#include <errno.h>
#include <sys/stat.h>

#include <utility>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/namespace_request_job.h"
#include "metaserver/path_locker.h"

namespace tovrafs {

namespace {

// Only the fields the request carries change; inode, link count, flags, device and link target
// never do.
void merge_setattr_request(const InodeAttr& request, InodeAttr* attr) {
    if (request.has_mode()) {
        // The entry's type is never changed by a setattr.
        attr->set_mode((request.mode() & ~uint64_t(S_IFMT)) | (attr->mode() & S_IFMT));
    }
    if (request.has_uid()) {
        attr->set_uid(request.uid());
    }
    if (request.has_gid()) {
        attr->set_gid(request.gid());
    }
    if (request.has_size()) {
        attr->set_size(request.size());
    }
    if (request.has_etag()) {
        attr->set_etag(request.etag());
    }
    if (request.has_object_type()) {
        attr->set_object_type(request.object_type());
    }
    if (request.has_atime()) {
        *attr->mutable_atime() = request.atime();
    }
    if (request.has_mtime()) {
        *attr->mutable_mtime() = request.mtime();
    }
    if (request.has_ctime()) {
        *attr->mutable_ctime() = request.ctime();
    }
}

}  // namespace

void Namespace::setattr(const SetAttrRequest* request, SetAttrResponse* response,
                        google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::setattr, request, response, done,
                           FCOT_SETATTR, false, ns_detail::is_forwarded_call(cntl));
    std::vector<std::string> components;
    int64_t token = 0;
    bool in_reply_cache = false;
    if (!begin_change_request(this, request->req_id(), request->path(),
                              request->has_inode_attr(), cntl, finish, response, &components,
                              &token, &in_reply_cache)) {
        return;
    }
    SetAttrJob* job = new SetAttrJob(this, request->req_id());
    job->user_done = finish;
    job->response = response;
    job->in_reply_cache = in_reply_cache;
    BasicPathLocker* locker = new BasicPathLocker;
    locker->set_use_attr_update_lock(FLAGS_tovrafs_namespace_enable_update_lock);
    job->path_locker = locker;
    scoped_refptr<Namespace> self(this);
    locker->init(root().get(), true, AWLT_NONE, std::move(components),
                 [self, request, job, token](const base::Status& st) {
                     self->on_setattr_locked(request, job, token, st);
                 });
    locker->acquire();
}

void Namespace::on_setattr_locked(const SetAttrRequest* request, SetAttrJob* job, int64_t token,
                                  const base::Status& st) {
    if (!st.ok()) {
        end_request_job(job, st);
        return;
    }
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    const std::vector<std::string>& components = job->path_locker->path_components();
    const size_t n = nodes.size() - 1;
    InodeAttr attr;
    bool found = false;
    if (nodes[n].node->valid()) {
        nodes[n].node->get_attr(&attr);
        found = true;
    } else if (n >= 1) {
        const uint64_t parent_ino = nodes[n - 1].node->inode();
        base::IOBuf value;
        if (parent_ino != 0 && get_file_attr(parent_ino, components[n], &value)) {
            LOG_IF(ERROR, !parse_message_from_iobuf(&attr, value, nullptr))
                << "Check failed: parse_message_from_iobuf(&attr, value, nullptr). namespace "
                << _nsid << " path " << request->path();
            found = true;
        }
    }
    if (!found) {
        end_request_job(job, base::Status(ENOENT, "No such file or directory"));
        return;
    }
    merge_setattr_request(request->inode_attr(), &attr);
    setattr(job, attr, request->path(), token);
}

void Namespace::setattr(SetAttrJob* job, const InodeAttr& attr, const std::string& path,
                        int64_t token) {
    job->attrs.assign(1, attr);
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    const std::vector<std::string>& components = job->path_locker->path_components();
    if (nodes.empty()) {
        LOG(ERROR) << "Check failed: nodes.size() > 0. namespace " << _nsid << " path " << path;
        end_request_job(job, base::Status(EIO, "Path not locked"));
        return;
    }
    const size_t n = nodes.size() - 1;
    const uint64_t parent_ino = n >= 1 ? nodes[n - 1].node->inode() : _root_ino;
    base::IOBuf value;
    if (!serialize_message_to_iobuf(&attr, &value, nullptr)) {
        LOG(ERROR) << "Check failed: serialize_message_to_iobuf(&attr, &value, nullptr). "
                   << "namespace " << _nsid << " " << attr.ShortDebugString();
        end_request_job(job, base::Status(EIO, "Fail to serialize attribute"));
        return;
    }
    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    // A tree node is a directory whatever mode its record holds (a root never stored has none).
    const bool directory = is_directory_attr(attr) || nodes[n].node->valid();
    batch->put(directory ? DIRECTORY_ENTRY_TABLE : FILE_ENTRY_TABLE,
               generate_entry_key(_nsid, parent_ino, components[n]), value);
    const bool update_lock = job->path_locker->use_attr_update_lock();
    write_kv_storage(
        _kv_storage, _nsid, OP_TYPE_SETATTR, token, batch,
        [job, batch](const base::Status& st) {
            // On success the applier has already ended the job.
            if (!st.ok()) {
                end_request_job(job, st);
            }
            delete batch;
        },
        [job, &path, update_lock](NsChangeClosure* done) {
            NsChange* change = done->meta().mutable_ns_meta();
            change->set_path(path);
            // Replicas lock as this leader did, whatever their own flag says.
            change->mutable_primary_configs()->set_enable_setattr_update_lock(update_lock);
            if (job->in_reply_cache && job->req_id.IsInitialized()) {
                *change->mutable_req_id() = job->req_id;
            }
            done->set_context(static_cast<NamespaceRequestJob*>(job));
        });
}

void Namespace::on_setattr(const NsChange& meta, KVStorageChangeBatch& change_batch,
                           NsChangeClosure* done) {
    scoped_refptr<Namespace> self(this);
    apply_request_change(
        this, meta, change_batch, done,
        [self, &meta] {
            SetAttrJob* job = new SetAttrJob(self.get(), meta.req_id());
            job->path_locker = new BasicPathLocker;
            // The leader's choice, so that every replica takes the same lock modes.
            job->path_locker->set_use_attr_update_lock(
                meta.has_primary_configs() &&
                meta.primary_configs().enable_setattr_update_lock());
            return static_cast<NamespaceRequestJob*>(job);
        },
        false,
        [self](NamespaceRequestJob* job) { self->finish_setattr(static_cast<SetAttrJob*>(job)); });
}

void Namespace::finish_setattr(SetAttrJob* job) {
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    if (nodes.size() != job->path_locker->path_components().size()) {
        LOG(ERROR) << "namespace " << _nsid << " leaves the tree as it is for an applied "
                   << "setattr: its path is not locked, " << job->path_locker->desc();
    } else {
        auto iter = nodes.rbegin();
        for (size_t k = 0; k < job->attrs.size() && iter != nodes.rend(); ++k, ++iter) {
            if (iter->node->valid() || is_directory_attr(job->attrs[k])) {
                iter->node->set_attr(job->attrs[k]);
            }
        }
    }
    job->ok = true;
    delete job;
}

}  // namespace tovrafs
