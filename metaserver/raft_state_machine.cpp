#include "metaserver/raft_state_machine.h"

#include <mutex>

#include "raft/file_system_adaptor.h"
#include "raft/storage.h"
#include "zthread/mutex.h"

namespace tovrafs {

std::string RaftSnapshot::get_path() { return _raft_snapshot->get_path(); }

void RaftSnapshot::list_files(std::vector<std::string>* files) {
    std::vector<std::string> all;
    _raft_snapshot->list_files(&all);
    for (std::string& name : all) {
        if (_filter->filter(name)) {
            files->push_back(std::move(name));
        }
    }
}

int RaftSnapshot::get_file_meta(const std::string& name, google::protobuf::Message* meta) {
    return _raft_snapshot->get_file_meta(name, meta);
}

int RaftSnapshotReader::load_meta(raft::SnapshotMeta* meta) {
    return static_cast<raft::SnapshotReader*>(_raft_snapshot)->load_meta(meta);
}

int RaftSnapshotWriter::add_file(const std::string& name, google::protobuf::Message* file_meta) {
    raft::SnapshotWriter* writer = static_cast<raft::SnapshotWriter*>(_raft_snapshot);
    if (_mutex == nullptr) {
        return writer->add_file(name, file_meta);
    }
    std::lock_guard<zthread::Mutex> lock(*_mutex);
    return writer->add_file(name, file_meta);
}

raft::FileAdaptor* RaftStateMachine::open_snapshot_file(const std::string& path, int oflag,
                                                        const google::protobuf::Message* file_meta,
                                                        base::File::Error* error) {
    return raft::default_file_system()->open(path, oflag, file_meta, error);
}

}  // namespace tovrafs
