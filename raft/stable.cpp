#include "raft/stable.h"

#include <errno.h>

#include "base/clock.h"
#include "base/files/file_path.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/protobuf_file.h"
#include "zvar/latency_recorder.h"

namespace raft {

namespace {

zvar::LatencyRecorder g_load_pb_stable_meta("raft_load_pb_stable_meta");
zvar::LatencyRecorder g_save_pb_stable_meta("raft_save_pb_stable_meta");

}  // namespace

const char* FileBasedSingleStableStorage::_s_stable_meta = "stable_meta";

FileBasedSingleStableStorage::FileBasedSingleStableStorage(const std::string& path)
    : _is_inited(false), _path(path), _term(1) {}

FileBasedSingleStableStorage::FileBasedSingleStableStorage()
    : FileBasedSingleStableStorage(std::string()) {}

base::Status FileBasedSingleStableStorage::init() {
    if (_is_inited) {
        return base::Status::OK();
    }
    const base::Status created = create_stable_storage_dir(_path, "SingleStableStorage");
    if (!created.ok()) {
        return created;
    }
    if (load() != 0) {
        LOG(ERROR) << "Fail to load pb meta when init single stable storage, path: " << _path;
        return base::Status(EIO, "Fail to load pb meta when init stabel storage, path: %s",
                            _path.c_str());
    }
    _is_inited = true;
    return base::Status::OK();
}

int FileBasedSingleStableStorage::load() {
    const int64_t start_time_us = base::cpuwide_time_us();
    const std::string path = meta_path();
    ProtoBufFile pb_file(path);
    StablePBMeta meta;
    errno = 0;
    int ret = pb_file.load(&meta);
    if (ret == 0) {
        _term = meta.term();
        if (_votedfor.parse(meta.votedfor()) != 0) {
            _votedfor.reset();
            ret = -1;
        }
    } else if (errno == ENOENT && !base::PathExists(base::FilePath(path))) {
        // Never written. A file that is there but unreadable must not pass for a fresh node:
        // that would forget the term and the vote.
        ret = 0;
    } else {
        PLOG(ERROR) << "Fail to load meta from " << path;
    }
    const int64_t elapsed_us = base::cpuwide_time_us() - start_time_us;
    g_load_pb_stable_meta << elapsed_us;
    LOG(INFO) << "Loaded single stable meta, path " << _path << " term " << _term << " votedfor "
              << _votedfor << " time: " << elapsed_us;
    return ret;
}

int FileBasedSingleStableStorage::save() {
    const int64_t start_time_us = base::cpuwide_time_us();
    StablePBMeta meta;
    meta.set_term(_term);
    meta.set_votedfor(_votedfor.to_string());
    const std::string path = meta_path();
    ProtoBufFile pb_file(path);
    // Always synced, whatever raft_sync says: a vote must be on disk before it is granted.
    const int ret = pb_file.save(&meta, true);
    PLOG_IF(ERROR, ret != 0) << "Fail to save meta to " << path;
    const int64_t elapsed_us = base::cpuwide_time_us() - start_time_us;
    g_save_pb_stable_meta << elapsed_us;
    LOG(INFO) << "Saved single stable meta, path " << _path << " term " << _term << " votedfor "
              << _votedfor << " time: " << elapsed_us;
    return ret;
}

base::Status FileBasedSingleStableStorage::set_term_and_votedfor(const int64_t term,
                                                                 const PeerId& peer_id,
                                                                 const VersionedGroupId&) {
    if (!_is_inited) {
        return base::Status(EINVAL, "SingleStableStorage not init, path: %s", _path.c_str());
    }
    _term = term;
    _votedfor = peer_id;
    if (save() != 0) {
        return base::Status(EIO, "SingleStableStorage failed to save pb meta, path: %s",
                            _path.c_str());
    }
    return base::Status::OK();
}

base::Status FileBasedSingleStableStorage::get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                                                 const VersionedGroupId&) {
    if (!_is_inited) {
        return base::Status(EINVAL, "SingleStableStorage not init, path: %s", _path.c_str());
    }
    *term = _term;
    *peer_id = _votedfor;
    return base::Status::OK();
}

StableStorage* FileBasedSingleStableStorage::new_instance(const std::string& uri) const {
    return new FileBasedSingleStableStorage(uri);
}

base::Status FileBasedSingleStableStorage::gc_instance(const std::string& uri,
                                                       const VersionedGroupId& vgid) const {
    if (gc_dir(uri) != 0) {
        LOG(WARNING) << "Group " << vgid << " failed to gc single stable storage, path: " << uri;
        return base::Status(EIO, "Group %s failed to gc single stable storage, path: %s",
                            vgid.c_str(), uri.c_str());
    }
    LOG(INFO) << "Group " << vgid << " succeed to gc single stable storage, path: " << uri;
    return base::Status::OK();
}

}  // namespace raft
