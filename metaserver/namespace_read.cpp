// The namespace's reads: paths, the walk of the in-memory tree, the store reads of files, and the
// lookup, getattr, readdir and allocate_unique_id calls.

#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"

namespace tovrafs {

namespace {

// Bit 0 of a file's flags: the file has been seen in the source bucket.
const uint32_t FILE_FLAG_EXIST_IN_SOURCE = 1;

// Runs the finish closure when the handler leaves, whatever the path.
class FinishGuard {
public:
    explicit FinishGuard(raft::Closure* finish) : _finish(finish) {}
    ~FinishGuard() { _finish->Run(); }
    base::Status& status() { return _finish->status(); }

private:
    raft::Closure* _finish;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace ns_detail {

bool is_forwarded_call(const zelno::rpc::Controller* cntl) {
    return cntl != nullptr && cntl->request_attachment().equals(NS_FORWARDED_CALL_MARK);
}

}  // namespace ns_detail

base::Status Namespace::parse_path(const std::string& path,
                                   std::vector<std::string>* components) {
    components->clear();
    // The path splitter stops at a NUL: "/a\0b" would otherwise name /a.
    if (path.find('\0') != std::string::npos) {
        return base::Status(EINVAL, "Path contains NUL");
    }
    base::FilePath(path).GetComponents(components);
    if (components->empty()) {
        return base::Status(EINVAL, "Path empty");
    }
    if ((*components)[0] == "/" || (*components)[0] == "//") {
        (*components)[0].clear();
    }
    if (!(*components)[0].empty()) {
        return base::Status(EINVAL, "Abosulute path not start with slash");
    }
    return base::Status::OK();
}

scoped_refptr<DentryNode> Namespace::lookup_directory(const std::vector<std::string>& components,
                                                      size_t end_pos) {
    scoped_refptr<DentryNode> node = root();
    for (size_t i = 1; i < end_pos && node != nullptr; ++i) {
        node = node->lookup_subentry(components[i]);
    }
    return node;
}

base::Status Namespace::lookup_directory(const std::string& path,
                                         scoped_refptr<DentryNode>* node) {
    std::vector<std::string> components;
    base::Status st = parse_path(path, &components);
    if (!st.ok()) {
        return st;
    }
    scoped_refptr<DentryNode> found = lookup_directory(components, components.size());
    if (found == nullptr) {
        return base::Status(ENOENT, "No such directory");
    }
    *node = std::move(found);
    return base::Status::OK();
}

base::Status Namespace::lookup(const std::string& path, InodeAttr* attr) {
    std::vector<std::string> components;
    base::Status st = parse_path(path, &components);
    if (!st.ok()) {
        return st;
    }
    if (components.size() == 1) {
        root()->get_attr(attr);
        return base::Status::OK();
    }
    const scoped_refptr<DentryNode> parent = lookup_directory(components, components.size() - 1);
    const uint64_t parent_ino = parent != nullptr ? parent->inode() : 0;
    if (parent_ino == 0) {
        return base::Status(ENOENT, "No such directory");
    }
    const std::string& name = components.back();
    const scoped_refptr<DentryNode> child = parent->lookup_subentry(name);
    if (child != nullptr && child->valid()) {
        child->get_attr(attr);
        return base::Status::OK();
    }
    base::IOBuf value;
    st = _kv_storage->get(_read_options, FILE_ENTRY_TABLE,
                          generate_entry_key(_nsid, parent_ino, name), &value);
    if (!st.ok()) {
        return st;
    }
    if (!parse_message_from_iobuf(attr, value, nullptr)) {
        LOG(ERROR) << "namespace " << _nsid << " the stored attribute of " << path
                   << " does not parse";
        attr->Clear();
        return base::Status(EIO, "Fail to parse attribute");
    }
    return base::Status::OK();
}

bool Namespace::directory_empty(DentryNode* node) {
    if (node->first_subentry_valid()) {
        return false;
    }
    const std::string prefix = generate_entry_key(_nsid, node->inode(), "");
    for (const char* table : {DIRECTORY_ENTRY_TABLE, FILE_ENTRY_TABLE}) {
        std::unique_ptr<KVStorageIterator> iter(_kv_storage->new_iterator(_read_options, table));
        if (iter == nullptr) {
            LOG(ERROR) << "Check failed: iter->status().ok(). no table " << table;
            continue;
        }
        iter->seek(prefix);
        if (iter->valid() && starts_with(iter->key(), prefix)) {
            return false;
        }
        LOG_IF(ERROR, !iter->status().ok())
            << "Check failed: iter->status().ok(). " << iter->status();
    }
    return true;
}

bool Namespace::file_exist(uint64_t parent_ino, const std::string& name, bool* in_source) {
    base::IOBuf value;
    const base::Status st = _kv_storage->get(_read_options, FILE_ENTRY_TABLE,
                                             generate_entry_key(_nsid, parent_ino, name), &value);
    if (!st.ok()) {
        LOG_IF(ERROR, st.error_code() != ENOENT)
            << "Check failed: st.ok() || st.error_code() == ENOENT. " << st;
        return false;
    }
    if (in_source != nullptr) {
        InodeAttr attr;
        LOG_IF(ERROR, !parse_message_from_iobuf(&attr, value, nullptr))
            << "Check failed: parse_message_from_iobuf(&attr, value, nullptr). ";
        *in_source = (attr.mode() & S_IFMT) == S_IFREG ||
                     (attr.flags() & FILE_FLAG_EXIST_IN_SOURCE) != 0;
    }
    return true;
}

bool Namespace::get_file_attr(uint64_t parent_ino, const std::string& name,
                              base::IOBuf* attr_iobuf) {
    const base::Status st = _kv_storage->get(
        _read_options, FILE_ENTRY_TABLE, generate_entry_key(_nsid, parent_ino, name), attr_iobuf);
    LOG_IF(ERROR, !st.ok() && st.error_code() != ENOENT)
        << "Check failed: st.ok() || st.error_code() == ENOENT. " << st;
    return st.ok();
}

template <typename Req, typename Resp>
void Namespace::do_getattr(const Req* request, Resp* response, raft::Closure* finish) {
    FinishGuard guard(finish);
    if (!FLAGS_tovrafs_namespace_enable_follower_read && !is_leader()) {
        guard.status().set_error(ENOTLEADER, "Not leader");
        return;
    }
    const base::Status st = lookup(request->path(), response->mutable_inode_attr());
    if (!st.ok()) {
        response->clear_inode_attr();
        guard.status() = st;
    }
}

void Namespace::lookup(const LookupRequest* request, LookupResponse* response,
                       google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    do_getattr(request, response,
               new_finish_closure(&NamespaceService_Stub::lookup, request, response, done,
                                  FCOT_LOOKUP, false, ns_detail::is_forwarded_call(cntl)));
}

void Namespace::getattr(const GetAttrRequest* request, GetAttrResponse* response,
                        google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    do_getattr(request, response,
               new_finish_closure(&NamespaceService_Stub::getattr, request, response, done,
                                  FCOT_GETATTR, false, ns_detail::is_forwarded_call(cntl)));
}

void Namespace::readdir(const ReaddirRequest* request, ReaddirResponse* response,
                        google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    FinishGuard guard(new_finish_closure(&NamespaceService_Stub::readdir, request, response, done,
                                         FCOT_READDIR, false,
                                         ns_detail::is_forwarded_call(cntl)));
    if (!FLAGS_tovrafs_namespace_enable_follower_read && !is_leader()) {
        guard.status().set_error(ENOTLEADER, "Not leader");
        return;
    }
    bool is_dir = true;
    uint64_t inode = 0;
    std::string entry_name;
    if (!request->marker().empty()) {
        if (!parse_readdir_marker(request->marker(), &is_dir, &inode, &entry_name)) {
            guard.status().set_error(EINVAL, "Invalid marker");
            return;
        }
    } else {
        std::vector<std::string> components;
        base::Status st = parse_path(request->path(), &components);
        if (!st.ok()) {
            guard.status() = st;
            return;
        }
        const scoped_refptr<DentryNode> node = lookup_directory(components, components.size());
        inode = node != nullptr ? node->inode() : 0;
        if (inode == 0) {
            guard.status().set_error(ENOENT, "No such directory");
            return;
        }
    }
    const std::string prefix = generate_entry_key(_nsid, inode, "");
    uint32_t remaining = request->max_count();
    while (true) {
        std::unique_ptr<KVStorageIterator> iter(_kv_storage->new_iterator(
            _read_options, is_dir ? DIRECTORY_ENTRY_TABLE : FILE_ENTRY_TABLE));
        if (iter == nullptr) {
            response->Clear();
            guard.status().set_error(EIO, "Fail to readdir");
            return;
        }
        iter->seek(generate_entry_key(_nsid, inode, entry_name));
        // The root's own entry lies under its own prefix; it is no child of itself.
        if (inode == _root_ino && entry_name.empty() && is_dir && iter->valid() &&
            iter->key() == prefix) {
            iter->next();
        }
        for (; iter->valid(); iter->next()) {
            const std::string key = iter->key();
            if (!starts_with(key, prefix)) {
                break;
            }
            if (remaining == 0) {
                response->set_next_marker(
                    generate_readdir_marker(is_dir, inode, key.substr(prefix.size())));
                response->set_is_eof(false);
                return;
            }
            Dentry* dentry = response->add_dentries();
            dentry->set_name(key.substr(prefix.size()));
            if (!parse_message_from_array(dentry->mutable_inode_attr(), iter->raw_value(),
                                          iter->value_size(), nullptr)) {
                LOG(ERROR) << "namespace " << _nsid << " the stored attribute of " << key
                           << " does not parse";
                response->Clear();
                guard.status().set_error(EIO, "Fail to parse attribute");
                return;
            }
            --remaining;
        }
        if (!iter->valid() && !iter->status().ok()) {
            LOG(ERROR) << "namespace " << _nsid << " fail to readdir " << request->ShortDebugString()
                       << ": " << iter->status();
            response->Clear();
            guard.status().set_error(EIO, "Fail to readdir");
            return;
        }
        if (!is_dir) {
            break;
        }
        is_dir = false;
        entry_name.clear();
    }
    response->set_is_eof(true);
}

void Namespace::allocate_unique_id(const AllocateUniqueIdRequest* request,
                                   AllocateUniqueIdResponse* response,
                                   google::protobuf::Closure* done,
                                   const zelno::rpc::Controller* cntl) {
    FinishGuard guard(new_finish_closure(&NamespaceService_Stub::allocate_unique_id, request,
                                         response, done, FCOT_ALLOCATE_UNIQUE_ID, false,
                                         ns_detail::is_forwarded_call(cntl)));
    // Numbers already claimed into this replica's buffer stay unique after it stops leading, so
    // the allocator is asked first; once it has none, only the leader can claim more, and a
    // follower's "Not leader" sends the caller there.
    const uint64_t id = _inode_allocator != nullptr ? _inode_allocator->allocate() : 0;
    if (id == 0 && !is_leader()) {
        guard.status().set_error(ENOTLEADER, "Not leader");
        return;
    }
    if (id == 0) {
        guard.status().set_error(EIO, "Fail to allocate unique id");
        return;
    }
    response->set_unique_id(id);
}

}  // namespace tovrafs
