#include "raft/storage.h"

#include <ctype.h>
#include <errno.h>

#include <gflags/gflags.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_bool(raft_sync, true, "call fsync when need");
static const bool raft_sync_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_sync, zelno::rpc::PassValidate);
DEFINE_bool(raft_create_parent_directories, true,
            "Create parent directories of the path in local storage if true");
DEFINE_bool(raft_sync_meta, false, "sync log meta, snapshot meta and stable meta");
static const bool raft_sync_meta_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_sync_meta, zelno::rpc::PassValidate);

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

base::StringPiece trim(base::StringPiece text) {
    while (!text.empty() && is_space(text[0])) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text[text.size() - 1])) {
        text.remove_suffix(1);
    }
    return text;
}

// What a kind of storage prints and returns when a URI names nothing it knows.
struct StorageKind {
    const char* name;  // "log", "stable", "snapshot"
};

// The prototype registered for uri's scheme with *path set to the URI's path, or null after the
// kind's ERROR line; *status (when given) then holds the EINVAL status of destroy().
template <typename T>
const T* find_prototype(zelno::rpc::Extension<const T>* registry, const StorageKind& kind,
                        const std::string& uri, std::string* path, base::Status* status) {
    base::StringPiece rest(uri);
    const base::StringPiece scheme = parse_uri(&rest, path);
    if (scheme.empty()) {
        LOG(ERROR) << "Invalid " << kind.name << " storage uri=`" << uri << '\'';
        if (status != nullptr) {
            status->set_error(EINVAL, "Invalid %s storage uri = %s", kind.name, uri.c_str());
        }
        return nullptr;
    }
    const T* prototype = registry->Find(scheme.as_string().c_str());
    if (prototype == nullptr) {
        LOG(ERROR) << "Fail to find " << kind.name << " storage type " << scheme
                   << ", uri=" << uri;
        if (status != nullptr) {
            status->set_error(EINVAL, "Fail to find %s storage type %s uri %s", kind.name,
                              scheme.as_string().c_str(), uri.c_str());
        }
    }
    return prototype;
}

const StorageKind kLogKind = {"log"};
const StorageKind kStableKind = {"stable"};
const StorageKind kSnapshotKind = {"snapshot"};

}  // namespace

base::StringPiece parse_uri(base::StringPiece* uri, std::string* parameter) {
    const size_t pos = uri->find("://");
    if (pos == base::StringPiece::npos) {
        return base::StringPiece();
    }
    const base::StringPiece scheme = trim(uri->substr(0, pos));
    uri->remove_prefix(pos + 3);
    const base::StringPiece path = trim(*uri);
    for (size_t i = 0; i < path.size(); ++i) {
        if (is_space(path[i])) {
            LOG(ERROR) << "Refuse the blank inside the path of `" << *uri << '\'';
            parameter->clear();
            return base::StringPiece();
        }
    }
    if (path.size() != uri->size()) {
        LOG(WARNING) << "Removed " << uri->size() - path.size() << " spaces from `" << *uri << '\'';
    }
    parameter->assign(path.data(), path.size());
    return scheme;
}

zelno::rpc::Extension<const LogStorage>* log_storage_extension() {
    return zelno::rpc::Extension<const LogStorage>::instance();
}

zelno::rpc::Extension<const StableStorage>* stable_storage_extension() {
    return zelno::rpc::Extension<const StableStorage>::instance();
}

zelno::rpc::Extension<const SnapshotStorage>* snapshot_storage_extension() {
    return zelno::rpc::Extension<const SnapshotStorage>::instance();
}

LogStorage* LogStorage::create(const std::string& uri) {
    std::string path;
    const LogStorage* prototype = find_prototype(log_storage_extension(), kLogKind, uri, &path, nullptr);
    return prototype != nullptr ? prototype->new_instance(path) : nullptr;
}

base::Status LogStorage::destroy(const std::string& uri) {
    std::string path;
    base::Status status;
    const LogStorage* prototype = find_prototype(log_storage_extension(), kLogKind, uri, &path, &status);
    return prototype != nullptr ? prototype->gc_instance(path) : status;
}

StableStorage* StableStorage::create(const std::string& uri) {
    std::string path;
    const StableStorage* prototype =
        find_prototype(stable_storage_extension(), kStableKind, uri, &path, nullptr);
    return prototype != nullptr ? prototype->new_instance(path) : nullptr;
}

base::Status StableStorage::destroy(const std::string& uri, const VersionedGroupId& vgid) {
    std::string path;
    base::Status status;
    const StableStorage* prototype =
        find_prototype(stable_storage_extension(), kStableKind, uri, &path, &status);
    return prototype != nullptr ? prototype->gc_instance(path, vgid) : status;
}

SnapshotStorage* SnapshotStorage::create(const std::string& uri) {
    std::string path;
    const SnapshotStorage* prototype =
        find_prototype(snapshot_storage_extension(), kSnapshotKind, uri, &path, nullptr);
    return prototype != nullptr ? prototype->new_instance(path) : nullptr;
}

base::Status SnapshotStorage::destroy(const std::string& uri) {
    std::string path;
    base::Status status;
    const SnapshotStorage* prototype =
        find_prototype(snapshot_storage_extension(), kSnapshotKind, uri, &path, &status);
    return prototype != nullptr ? prototype->gc_instance(path) : status;
}

base::Status create_stable_storage_dir(const std::string& path, const char* storage_name) {
    base::File::Error error;
    if (!base::CreateDirectoryAndGetError(base::FilePath(path), &error,
                                          FLAGS_raft_create_parent_directories)) {
        LOG(ERROR) << "Fail to create " << path << " : " << error;
        return base::Status(error, "Fail to create dir when init %s, path: %s", storage_name,
                            path.c_str());
    }
    return base::Status::OK();
}

int gc_dir(const std::string& path) {
    const base::FilePath target_path(path);
    const base::FilePath tmp_path(path + ".tmp");
    if (!base::DeleteFile(tmp_path, true)) {
        LOG(ERROR) << "Fail to delete tmp file, path: " << tmp_path.value();
        return -1;
    }
    if (!base::PathExists(target_path)) {
        LOG(NOTICE) << "Target path not exist, so no need to gc, path: " << target_path.value();
        return 0;
    }
    base::File::Error error;
    if (!base::ReplaceFile(target_path, tmp_path, &error)) {
        LOG(ERROR) << "Fail to rename `" << target_path.value() << " to `" << tmp_path.value()
                   << "' : " << error;
        return -1;
    }
    if (!base::DeleteFile(tmp_path, true)) {
        LOG(ERROR) << "Fail to delete tmp file, path: " << tmp_path.value();
        return -1;
    }
    return 0;
}

}  // namespace raft
