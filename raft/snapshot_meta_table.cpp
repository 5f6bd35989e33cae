#include "raft/snapshot_meta_table.h"

#include <errno.h>

#include "base/logging.h"
#include "raft/file_system_adaptor.h"
#include "raft/protobuf_file.h"
#include "raft/storage.h"
#include "proto/raft/local_storage.pb.h"

namespace raft {

const char* const kSnapshotMetaFile = "__raft_snapshot_meta";

bool is_valid_snapshot_file_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

LocalSnapshotMetaTable::LocalSnapshotMetaTable() {}

LocalSnapshotMetaTable::~LocalSnapshotMetaTable() {}

LocalSnapshotMetaTable& LocalSnapshotMetaTable::operator=(const LocalSnapshotMetaTable& rhs) {
    _file_map = rhs._file_map;
    _meta = rhs._meta;
    return *this;
}

int LocalSnapshotMetaTable::add_file(const std::string& filename, const LocalFileMeta& meta) {
    if (!_file_map.emplace(filename, meta).second) {
        LOG(WARNING) << "file=" << filename << " already exists in snapshot";
        return -1;
    }
    return 0;
}

int LocalSnapshotMetaTable::remove_file(const std::string& filename) {
    return _file_map.erase(filename) == 1 ? 0 : -1;
}

int LocalSnapshotMetaTable::get_file_meta(const std::string& filename,
                                          LocalFileMeta* file_meta) const {
    Map::const_iterator it = _file_map.find(filename);
    if (it == _file_map.end()) {
        return -1;
    }
    if (file_meta != nullptr) {
        *file_meta = it->second;
    }
    return 0;
}

void LocalSnapshotMetaTable::list_files(std::vector<std::string>* files) const {
    if (files == nullptr) {
        return;
    }
    files->clear();
    files->reserve(_file_map.size());
    for (const auto& entry : _file_map) {
        files->push_back(entry.first);
    }
}

bool LocalSnapshotMetaTable::has_meta() const {
    return _meta.has_last_included_index() && _meta.has_last_included_term();
}

void LocalSnapshotMetaTable::to_message(LocalSnapshotPbMeta* message, bool as_remote) const {
    if (has_meta()) {
        *message->mutable_meta() = _meta;
    }
    for (const auto& entry : _file_map) {
        LocalSnapshotPbMeta::File* file = message->add_files();
        file->set_name(entry.first);
        *file->mutable_meta() = entry.second;
        if (as_remote) {
            file->mutable_meta()->clear_source();
        }
    }
}

void LocalSnapshotMetaTable::from_message(const LocalSnapshotPbMeta& message) {
    if (message.has_meta()) {
        _meta = message.meta();
    } else {
        _meta.Clear();
    }
    _file_map.clear();
    for (int i = 0; i < message.files_size(); ++i) {
        _file_map[message.files(i).name()] = message.files(i).meta();
    }
}

int LocalSnapshotMetaTable::save_to_file(FileSystemAdaptor* fs, const std::string& path) const {
    LocalSnapshotPbMeta message;
    to_message(&message, false);
    ProtoBufFile file(path, fs);
    const int rc = file.save(&message, FLAGS_raft_sync || FLAGS_raft_sync_meta);
    if (rc != 0) {
        PLOG(ERROR) << "Fail to save meta to " << path;
    }
    return rc;
}

int LocalSnapshotMetaTable::load_from_file(FileSystemAdaptor* fs, const std::string& path) {
    LocalSnapshotPbMeta message;
    ProtoBufFile file(path, fs);
    if (file.load(&message) != 0) {
        PLOG(ERROR) << "Fail to load meta from " << path;
        return -1;
    }
    from_message(message);
    return 0;
}

int LocalSnapshotMetaTable::save_to_iobuf_as_remote(base::IOBuf* buf) const {
    LocalSnapshotPbMeta message;
    to_message(&message, true);
    buf->clear();
    base::IOBufAsZeroCopyOutputStream stream(buf);
    return message.SerializeToZeroCopyStream(&stream) ? 0 : -1;
}

int LocalSnapshotMetaTable::load_from_iobuf_as_remote(const base::IOBuf& buf) {
    LocalSnapshotPbMeta message;
    base::IOBufAsZeroCopyInputStream stream(buf);
    if (!message.ParseFromZeroCopyStream(&stream)) {
        LOG(ERROR) << "Fail to parse LocalSnapshotPbMeta";
        return -1;
    }
    // The names become paths beneath our snapshot directory: a peer must not reach outside it.
    for (int i = 0; i < message.files_size(); ++i) {
        if (!is_valid_snapshot_file_name(message.files(i).name())) {
            LOG(ERROR) << "Fail to parse LocalSnapshotPbMeta: refused file name `"
                       << message.files(i).name() << "'";
            return -1;
        }
    }
    from_message(message);
    return 0;
}

}  // namespace raft
