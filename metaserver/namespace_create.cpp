// The create and mkdir calls of the namespace: the decision under the path locks, the batch with
// the new entry, every missing parent and the raised times of the deepest existing directory, and
// the applier that puts the new directories into the tree on every replica.

#include <errno.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <time.h>

#include <utility>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/namespace_request_job.h"
#include "metaserver/path_locker.h"

namespace {

bool validate_permission_bits(const char* name, int32_t value) {
    if (value < 0 || value > 07777) {
        LOG(ERROR) << "Invalid value " << value << " of " << name
                   << ": permission bits only (0 to 07777)";
        return false;
    }
    return true;
}

}  // namespace

DEFINE_int32(tovrafs_namespace_default_dir_mode, 0755,
             "permission bits of a directory made without attributes from the client");
DEFINE_validator(tovrafs_namespace_default_dir_mode, validate_permission_bits);
DEFINE_int32(tovrafs_namespace_default_file_mode, 0644,
             "permission bits of a file created with attributes that carry no mode");
DEFINE_validator(tovrafs_namespace_default_file_mode, validate_permission_bits);

namespace tovrafs {

namespace {

// Bit 0 of a directory's flags: the directory has been seen in the source bucket.
const uint32_t DIRECTORY_FLAG_EXIST_IN_SOURCE = 1;

bool is_symlink(const InodeAttr& attr) {
    return (attr.mode() & S_IFMT) == S_IFLNK;
}

// The target of a create: the client's attribute, a regular file with the default permission
// bits when it carries no mode.
InodeAttr create_target_attr(const CreateRequest& request) {
    InodeAttr attr = request.inode_attr();
    if (!attr.has_mode()) {
        attr.set_mode(S_IFREG | static_cast<uint32_t>(FLAGS_tovrafs_namespace_default_file_mode));
    }
    return attr;
}

// Parents made on the way to a new entry share its owner, permission bits and times.
InodeAttr directory_template(const InodeAttr& attr) {
    InodeAttr dir;
    if (attr.has_ctime()) {
        *dir.mutable_ctime() = attr.ctime();
    }
    if (attr.has_mtime()) {
        *dir.mutable_mtime() = attr.mtime();
    }
    if (attr.has_atime()) {
        *dir.mutable_atime() = attr.atime();
    }
    dir.set_mode((attr.mode() & ~uint64_t(S_IFMT)) | S_IFDIR);
    dir.set_uid(attr.uid());
    dir.set_gid(attr.gid());
    dir.set_nlinks(2);
    return dir;
}

Timespec now_timespec() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    Timespec value;
    value.set_tv_sec(now.tv_sec);
    value.set_tv_nsec(now.tv_nsec);
    return value;
}

InodeAttr default_directory_attr(bool in_source) {
    InodeAttr attr;
    const Timespec now = now_timespec();
    *attr.mutable_ctime() = now;
    *attr.mutable_atime() = now;
    *attr.mutable_mtime() = now;
    attr.set_mode(S_IFDIR | static_cast<uint32_t>(FLAGS_tovrafs_namespace_default_dir_mode));
    attr.set_uid(0);
    attr.set_gid(0);
    if (in_source) {
        attr.set_flags(DIRECTORY_FLAG_EXIST_IN_SOURCE);
    }
    return attr;
}

// (seconds, nanoseconds) with the nanoseconds carried into 0..999999999.
std::pair<int64_t, int64_t> normalized(const Timespec& t) {
    int64_t sec = t.tv_sec() + t.tv_nsec() / 1000000000;
    int64_t nsec = t.tv_nsec() % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    return {sec, nsec};
}

// *to becomes from when from is later or *to is unset.
void raise_time(const Timespec& from, bool has_to, Timespec* to) {
    if (!has_to || normalized(from) > normalized(*to)) {
        *to = from;
    }
}

// A time the client did not send changes nothing.
void raise_times(const InodeAttr& from, InodeAttr* to) {
    if (from.has_ctime()) {
        const bool has_to = to->has_ctime();
        raise_time(from.ctime(), has_to, to->mutable_ctime());
    }
    if (from.has_mtime()) {
        const bool has_to = to->has_mtime();
        raise_time(from.mtime(), has_to, to->mutable_mtime());
    }
    if (from.has_atime()) {
        const bool has_to = to->has_atime();
        raise_time(from.atime(), has_to, to->mutable_atime());
    }
}

// The index of the deepest path node that is an existing directory, or -1.
int64_t deepest_existing(const std::vector<BasicPathLocker::PathNode>& nodes, uint64_t* inode) {
    for (int64_t i = int64_t(nodes.size()) - 1; i >= 0; --i) {
        *inode = nodes[i].node->inode();
        if (*inode != 0) {
            return i;
        }
    }
    *inode = 0;
    return -1;
}

// The job of a create or mkdir call, with its path locker (parent held as shared update).
CreateJob* new_create_job(Namespace* ns, const RequestId& req_id, raft::Closure* finish,
                          google::protobuf::Message* response, bool in_reply_cache,
                          bool from_metasync) {
    CreateJob* job = new CreateJob(ns, req_id);
    job->user_done = finish;
    job->response = response;
    job->in_reply_cache = in_reply_cache;
    job->from_metasync = from_metasync;
    job->path_locker = new BasicPathLocker;
    job->path_locker->set_use_parent_shared_update_lock(true);
    return job;
}

}  // namespace

void Namespace::create(const CreateRequest* request, CreateResponse* response,
                       google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::create, request, response, done, FCOT_CREATE,
                           request->from_metasync(), ns_detail::is_forwarded_call(cntl));
    // A regular file needs its etag; an attribute without a mode makes a regular file.
    const InodeAttr& attr = request->inode_attr();
    const bool is_regular = !attr.has_mode() || (attr.mode() & S_IFMT) == S_IFREG;
    const bool has_valid_attr = request->has_inode_attr() && (!is_regular || attr.has_etag());
    std::vector<std::string> components;
    int64_t token = 0;
    bool in_reply_cache = false;
    if (!begin_change_request(this, request->req_id(), request->path(), has_valid_attr, cntl,
                              finish, response, &components, &token, &in_reply_cache)) {
        return;
    }
    CreateJob* job = new_create_job(this, request->req_id(), finish, response, in_reply_cache,
                                    request->from_metasync());
    BasicPathLocker* locker = job->path_locker;
    scoped_refptr<Namespace> self(this);
    locker->init(root().get(), true,
                 request->has_abort_wait_lock_type() ? request->abort_wait_lock_type()
                                                     : AWLT_NONE,
                 std::move(components), [self, request, job, token](const base::Status& st) {
                     self->on_create_locked(request, job, token, st);
                 });
    locker->acquire();
}

void Namespace::on_create_locked(const CreateRequest* request, CreateJob* job, int64_t token,
                                 const base::Status& st) {
    if (!st.ok()) {
        end_request_job(job, st);
        return;
    }
    const InodeAttr attr = create_target_attr(*request);
    const base::Status decision = check_create_target(*request, attr, job->path_locker);
    if (!decision.ok()) {
        end_request_job(job, decision);
        return;
    }
    create(job, attr, request->path(), token, false, false);
}

base::Status Namespace::check_create_target(const CreateRequest& request, const InodeAttr& attr,
                                            BasicPathLocker* locker) {
    const std::vector<BasicPathLocker::PathNode>& nodes = locker->path_nodes();
    const std::vector<std::string>& components = locker->path_components();
    const int64_t n = int64_t(nodes.size()) - 1;
    const bool check_version = request.overwrite() && request.has_abort_on_ver_change() &&
                               request.abort_on_ver_change() && request.has_expect_ver();
    uint64_t inode = 0;
    const int64_t i = deepest_existing(nodes, &inode);
    if (i < 0) {
        // The root always has an inode once the namespace is loaded; without one there is no
        // directory to anchor the new entries under.
        LOG(ERROR) << "Check failed: i >= 0. namespace " << _nsid << " " << locker->desc();
        return base::Status(EIO, "No existing directory on the path");
    }
    if (i == n) {
        // Also with the version check: a file's expected version never matches a directory, and
        // going on would only rewrite the directory's own entry.
        return base::Status(EISDIR, "Directory with the same path already exist");
    }
    if (i == n - 1) {
        base::IOBuf value;
        if (!get_file_attr(inode, components[n], &value)) {
            if (check_version) {
                return base::Status(ENOENT, "File not exist on update");
            }
            return base::Status::OK();
        }
        // A directory entry beside a file entry of the same name would make the name two
        // entries at once.
        if (is_directory_attr(attr)) {
            return base::Status(EEXIST, "File with the same path already exist");
        }
        if (!check_version) {
            if (is_symlink(attr) || !request.overwrite()) {
                return base::Status(EEXIST, "File with the same path already exist");
            }
            return base::Status::OK();
        }
        InodeAttr stored;
        LOG_IF(ERROR, !parse_message_from_iobuf(&stored, value, nullptr))
            << "Check failed: parse_message_from_iobuf(&stored, value, nullptr). namespace "
            << _nsid << " path " << request.path();
        const bool stored_symlink = is_symlink(stored);
        const std::string& actual_etag =
            stored_symlink && stored.etag().empty() ? stored.path() : stored.etag();
        const ExpectLocalVer& expect = request.expect_ver();
        if (actual_etag == expect.etag() && stored.inode() == expect.inode()) {
            return base::Status::OK();
        }
        return base::Status(EBUSY,
                            "File ver change on update, expect etag:%s, actual etag:%s, "
                            "symlink:%d, expect inode:%" PRIu64 ", actual inode:%" PRIu64,
                            expect.etag().c_str(), actual_etag.c_str(), stored_symlink ? 1 : 0,
                            expect.inode(), stored.inode());
    }
    if (check_version) {
        return base::Status(ENOENT, "File not exist on update");
    }
    if (file_exist(inode, components[i + 1], nullptr)) {
        return base::Status(ENOTDIR, "A conflict file as a prefix already exist");
    }
    return base::Status::OK();
}

void Namespace::mkdir(const MkdirRequest* request, MkdirResponse* response,
                      google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::mkdir, request, response, done, FCOT_MKDIR,
                           request->from_metasync(), ns_detail::is_forwarded_call(cntl));
    std::vector<std::string> components;
    int64_t token = 0;
    bool in_reply_cache = false;
    if (!begin_change_request(this, request->req_id(), request->path(), true, cntl, finish,
                              response, &components, &token, &in_reply_cache)) {
        return;
    }
    CreateJob* job = new_create_job(this, request->req_id(), finish, response, in_reply_cache,
                                    request->from_metasync());
    BasicPathLocker* locker = job->path_locker;
    scoped_refptr<Namespace> self(this);
    locker->init(root().get(), request->recursive(), AWLT_NONE, std::move(components),
                 [self, request, job, token](const base::Status& st) {
                     self->on_mkdir_locked(request, job, token, st);
                 });
    locker->acquire();
}

void Namespace::on_mkdir_locked(const MkdirRequest* request, CreateJob* job, int64_t token,
                                const base::Status& st) {
    if (!st.ok()) {
        end_request_job(job, st);
        return;
    }
    const bool overwrite_dir_attr = request->overwrite_dir_attr();
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    const std::vector<std::string>& components = job->path_locker->path_components();
    const int64_t n = int64_t(nodes.size()) - 1;
    // The root has no parent entry to hold its attributes next to, and no one may replace them
    // by a mkdir.
    if (n == 0 || (nodes[n].node->valid() && !overwrite_dir_attr)) {
        end_request_job(job, base::Status(EEXIST, "Directory with the same name already exist"));
        return;
    }
    uint64_t inode = 0;
    const int64_t i = deepest_existing(nodes, &inode);
    if (i >= 0 && i < n && file_exist(inode, components[i + 1], nullptr)) {
        // The first missing name is a file: with it as a parent or as the new directory, the
        // name would become two entries.
        if (i + 1 == n) {
            end_request_job(job, base::Status(EEXIST, "File with the same name already exist"));
        } else {
            end_request_job(job, base::Status(ENOTDIR, "A conflict file as a prefix already exist"));
        }
        return;
    }
    const InodeAttr attr = request->has_inode_attr() ? request->inode_attr()
                                                     : default_directory_attr(request->in_source());
    create(job, attr, request->path(), token, true, overwrite_dir_attr);
}

void Namespace::create(CreateJob* job, const InodeAttr& attr, const std::string& path,
                       int64_t token, bool mkdir, bool overwrite_dir_attr) {
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    const std::vector<std::string>& components = job->path_locker->path_components();
    const int64_t n = int64_t(nodes.size()) - 1;
    job->attrs.reserve(nodes.size());
    const InodeAttr parent_template = directory_template(attr);
    int64_t i = n;
    for (; i >= 0; --i) {
        uint64_t inode = nodes[i].node->inode();
        const bool reused = inode != 0;
        if (reused && !(overwrite_dir_attr && i == n)) {
            break;
        }
        if (!reused) {
            inode = _inode_allocator != nullptr ? _inode_allocator->allocate() : 0;
        }
        LOG_IF(ERROR, nodes[i].mode != PATH_LOCK_MODE_EXCLUSIVE)
            << "Check failed: PATH_LOCK_MODE_EXCLUSIVE == nodes[i].mode ("
            << PATH_LOCK_MODE_EXCLUSIVE << " vs. " << nodes[i].mode << "). namespace " << _nsid
            << " " << job->path_locker->desc();
        if (inode == 0) {
            end_request_job(job, base::Status(EIO, "Fail to allocate or get inode, overwrite_dir_attr:%d",
                                      overwrite_dir_attr ? 1 : 0));
            return;
        }
        job->attrs.push_back(i == n ? attr : parent_template);
        job->attrs.back().set_inode(inode);
        // A directory whose attributes are only replaced is not one more directory.
        if (is_directory_attr(job->attrs.back()) && !reused) {
            ++job->directory_num_delta;
        }
    }
    if (i < 0) {
        LOG(ERROR) << "Check failed: i >= 0. namespace " << _nsid << " "
                   << job->path_locker->desc();
        end_request_job(job, base::Status(EIO, "No existing directory on the path"));
        return;
    }
    InodeAttr anchor;
    nodes[i].node->get_attr(&anchor);
    raise_times(attr, &anchor);
    job->attrs.push_back(std::move(anchor));

    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    const size_t count = job->attrs.size();
    for (size_t j = 0; j < count; ++j) {
        const InodeAttr& element = job->attrs[j];
        uint64_t parent_ino = 0;
        if (j + 1 < count) {
            parent_ino = job->attrs[j + 1].inode();
        } else {
            parent_ino = i > 0 ? nodes[i - 1].node->inode() : _root_ino;
        }
        base::IOBuf value;
        if (!serialize_message_to_iobuf(&element, &value, nullptr)) {
            LOG(ERROR) << "Check failed: serialize_message_to_iobuf(&attr, &value, nullptr). "
                       << "namespace " << _nsid << " " << element.ShortDebugString();
            delete batch;
            end_request_job(job, base::Status(EIO, "Fail to serialize attribute"));
            return;
        }
        // Everything above the target is a directory node, whatever mode its record holds (a
        // root never stored has none).
        const bool directory = j > 0 || is_directory_attr(element);
        batch->put(directory ? DIRECTORY_ENTRY_TABLE : FILE_ENTRY_TABLE,
                   generate_entry_key(_nsid, parent_ino, components[n - j]), value);
    }
    write_kv_storage(
        _kv_storage, _nsid, mkdir ? OP_TYPE_MKDIR : OP_TYPE_CREATE_FILE, token, batch,
        [job, batch](const base::Status& st) {
            // On success the applier has already ended the job.
            if (!st.ok()) {
                end_request_job(job, st);
            }
            delete batch;
        },
        [job, &path](NsChangeClosure* done) {
            NsChange* change = done->meta().mutable_ns_meta();
            change->set_path(path);
            change->set_directory_num_delta(job->directory_num_delta);
            // Replicas record the outcome under the id only when this leader cached it.
            if (job->in_reply_cache && job->req_id.IsInitialized()) {
                *change->mutable_req_id() = job->req_id;
            }
            done->set_context(static_cast<NamespaceRequestJob*>(job));
        });
}

void Namespace::on_create(const NsChange& meta, KVStorageChangeBatch& change_batch,
                          NsChangeClosure* done) {
    scoped_refptr<Namespace> self(this);
    apply_request_change(
        this, meta, change_batch, done,
        [self, &meta] {
            CreateJob* job = new CreateJob(self.get(), meta.req_id());
            job->directory_num_delta = meta.directory_num_delta();
            job->path_locker = new BasicPathLocker;
            job->path_locker->set_use_parent_shared_update_lock(true);
            return static_cast<NamespaceRequestJob*>(job);
        },
        true,
        [self](NamespaceRequestJob* job) { self->finish_create(static_cast<CreateJob*>(job)); });
}

void Namespace::finish_create(CreateJob* job) {
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    if (nodes.size() != job->path_locker->path_components().size()) {
        // Without the whole path held the nodes cannot be matched with the attributes; the
        // entries are in the store and a reload builds them.
        LOG(ERROR) << "namespace " << _nsid << " leaves the tree as it is for an applied create: "
                   << "its path is not locked, " << job->path_locker->desc();
    } else {
        auto iter = nodes.rbegin();
        for (size_t k = 0; k < job->attrs.size() && iter != nodes.rend(); ++k, ++iter) {
            const InodeAttr& attr = job->attrs[k];
            // Parents and the anchor are directories by their place in the path.
            if (k > 0 || is_directory_attr(attr)) {
                iter->node->set_attr(attr);
            }
        }
        LOG_IF(ERROR, !(iter == nodes.rend() || iter->node->valid()))
            << "Check failed: iter == nodes.rend() || iter->node->valid(). namespace " << _nsid
            << " " << job->path_locker->desc();
    }
    job->ok = true;
    delete job;
}

}  // namespace tovrafs
