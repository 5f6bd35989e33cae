#include "metaserver/raft_snapshot_file_system_adaptor.h"

#include "metaserver/raft_replica.h"

namespace tovrafs {

raft::FileAdaptor* RaftSnapshotFileSystemAdaptor::open(const std::string& path, int oflag,
                                                       const google::protobuf::Message* file_meta,
                                                       base::File::Error* error) {
    return _raft_replica->open_snapshot_file(path, oflag, file_meta, error);
}

}  // namespace tovrafs
