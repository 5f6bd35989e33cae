#include "metaserver/raft_snapshot_file_system_adaptor.h"

#include <mutex>

#include "metaserver/raft_replica.h"

namespace tovrafs {

raft::FileAdaptor* RaftSnapshotFileSystemAdaptor::open(const std::string& path, int oflag,
                                                       const google::protobuf::Message* file_meta,
                                                       base::File::Error* error) {
    std::lock_guard<zthread::Mutex> lock(_mutex);
    if (_raft_replica == nullptr) {
        return raft::PosixFileSystemAdaptor::open(path, oflag, file_meta, error);
    }
    return _raft_replica->open_snapshot_file(path, oflag, file_meta, error);
}

void RaftSnapshotFileSystemAdaptor::detach() {
    std::lock_guard<zthread::Mutex> lock(_mutex);
    _raft_replica = nullptr;
}

}  // namespace tovrafs
