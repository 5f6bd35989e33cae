#include "raft/mixed_stable.h"

#include <errno.h>

#include "base/logging.h"
#include "raft/merged_stable.h"
#include "raft/stable.h"

namespace raft {

MixedStableStorage::MixedStableStorage()
    : _is_inited(false), _is_bad(false), _single_impl(nullptr) {}

MixedStableStorage::MixedStableStorage(const std::string& uri) : MixedStableStorage() {
    std::string merged_path;
    std::string single_path;
    if (parse_mixed_path(uri, merged_path, single_path) != 0) {
        LOG(ERROR) << "node parse mixed path failed, uri " << uri;
        _is_bad = true;
        return;
    }
    _path = single_path;
    _single_impl = new FileBasedSingleStableStorage(single_path);
    _merged_impl = StableStorageManager::GetInstance()->register_stable_storage(merged_path);
    if (_merged_impl == nullptr) {
        LOG(ERROR) << "MixedStableStorage failed to create both sub stable storage, uri " << uri;
        _is_bad = true;
    }
}

MixedStableStorage::~MixedStableStorage() { delete _single_impl; }

int MixedStableStorage::parse_mixed_path(const std::string& uri, std::string& merged_path,
                                         std::string& single_path) {
    static const std::string kMergedMarker = "merged_path=";
    static const std::string kSingleMarker = "&&single_path=";
    std::string rest = uri;
    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        rest.erase(0, scheme_end + 3);
    }
    const size_t merged_at = rest.find(kMergedMarker);
    if (merged_at == std::string::npos) {
        return -1;
    }
    rest.erase(0, merged_at + kMergedMarker.size());
    const size_t single_at = rest.find(kSingleMarker);
    if (single_at == std::string::npos) {
        return -1;
    }
    merged_path = rest.substr(0, single_at);
    single_path = rest.substr(single_at + kSingleMarker.size());
    return 0;
}

base::Status MixedStableStorage::init() {
    if (_is_inited) {
        return base::Status::OK();
    }
    if (_is_bad) {
        return base::Status(EINVAL, "MixedStableStorage is bad, path %s", _path.c_str());
    }
    base::Status status = _single_impl->init();
    if (!status.ok()) {
        LOG(ERROR) << "Init Mixed stable storage failed because init Single stable storage "
                      "failed, path "
                   << _path;
        return status;
    }
    status = _merged_impl->init();
    if (!status.ok()) {
        LOG(ERROR) << "Init Mixed stable storage failed because init merged stable storage "
                      "failed, path "
                   << _path;
        return status;
    }
    _is_inited = true;
    LOG(NOTICE) << "Succeed to init MixedStableStorage, path: " << _path;
    return base::Status::OK();
}

base::Status MixedStableStorage::set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                                       const VersionedGroupId& group) {
    if (!_is_inited) {
        LOG(WARNING) << "MixedStableStorage not init, path: " << _path;
        return base::Status(EINVAL, "MixedStableStorage of group %s not init, path: %s",
                            group.c_str(), _path.c_str());
    }
    const base::Status status = _single_impl->set_term_and_votedfor(term, peer_id, group);
    if (!status.ok()) {
        LOG(WARNING) << "node " << group
                     << " single stable storage failed to set_term_and_votedfor, path: " << _path;
        return status;
    }
    StableMetaClosure done(term, peer_id, group, _path);
    _merged_impl->set_term_and_votedfor(term, peer_id, group, &done);
    done.wait();
    return done.status();
}

base::Status MixedStableStorage::catch_up_merged(int64_t term, const PeerId& peer_id,
                                                 const VersionedGroupId& group) {
    StableMetaClosure done(term, peer_id, group, _path);
    _merged_impl->set_term_and_votedfor(term, peer_id, group, &done);
    done.wait();
    if (!done.status().ok()) {
        LOG(WARNING) << "node " << group << " merged stable storage failed to set term " << term
                     << " and vote for peer " << peer_id << " when catch up data, path " << _path
                     << ", error: " << done.status();
    } else {
        LOG(NOTICE) << "node " << group << " merged stable storage succeed to set term " << term
                    << " and vote for peer " << peer_id << " when catch up data, path " << _path;
    }
    return done.status();
}

base::Status MixedStableStorage::catch_up_single(int64_t term, const PeerId& peer_id,
                                                 const VersionedGroupId& group) {
    const base::Status status = _single_impl->set_term_and_votedfor(term, peer_id, group);
    if (!status.ok()) {
        LOG(WARNING) << "node " << group << " single stable storage failed to set term " << term
                     << " and vote for peer " << peer_id << " when catch up data, path " << _path
                     << ", error: " << status;
    } else {
        LOG(NOTICE) << "node " << group << " single stable storage succeed to set term " << term
                    << " and vote for peer " << peer_id << " when catch up data, path " << _path;
    }
    return status;
}

base::Status MixedStableStorage::get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                                       const VersionedGroupId& group) {
    if (!_is_inited) {
        LOG(WARNING) << "MixedStableStorage not init, path: " << _path;
        return base::Status(EINVAL, "MixedStableStorage of group %s not init, path: %s",
                            group.c_str(), _path.c_str());
    }
    int64_t single_term = 0;
    PeerId single_votedfor;
    base::Status status = _single_impl->get_term_and_votedfor(&single_term, &single_votedfor, group);
    if (!status.ok()) {
        LOG(WARNING) << "node " << group
                     << " single stable storage failed to get_term_and_votedfor, path: " << _path
                     << ", error: " << status;
        return status;
    }
    int64_t merged_term = 0;
    PeerId merged_votedfor;
    status = _merged_impl->get_term_and_votedfor(&merged_term, &merged_votedfor, group);
    if (!status.ok()) {
        LOG(WARNING) << "node " << group << " merged stable storage failed to get_term_and_votdfor,"
                     << " path: " << _path << ", error: " << status;
        return status;
    }
    if (single_term == merged_term && single_votedfor == merged_votedfor) {
        *term = single_term;
        *peer_id = single_votedfor;
        return base::Status::OK();
    }
    if (single_term > merged_term ||
        (single_term == merged_term && merged_votedfor.is_empty())) {
        *term = single_term;
        *peer_id = single_votedfor;
        return catch_up_merged(single_term, single_votedfor, group);
    }
    if (single_term < merged_term || single_votedfor.is_empty()) {
        *term = merged_term;
        *peer_id = merged_votedfor;
        return catch_up_single(merged_term, merged_votedfor, group);
    }
    CHECK(false) << "Unexpected conflict when mixed stable storage of " << group
                 << " get_term_and_votedfor, the same term " << single_term
                 << ", but different non-empty votdfor(" << single_votedfor
                 << " from single stable storage and " << merged_votedfor
                 << " from merged stable storage), path: " << _path;
    return base::Status(EINVAL, "Unexpected conflict");
}

StableStorage* MixedStableStorage::new_instance(const std::string& uri) const {
    return new MixedStableStorage(uri);
}

base::Status MixedStableStorage::gc_instance(const std::string& uri,
                                             const VersionedGroupId& vgid) const {
    std::string merged_path;
    std::string single_path;
    if (parse_mixed_path(uri, merged_path, single_path) != 0) {
        LOG(WARNING) << "node parse mixed path failed, uri " << uri;
        return base::Status(EINVAL, "Group %s failed to parse mixed path, uri %s", vgid.c_str(),
                            uri.c_str());
    }
    if (gc_dir(single_path) != 0) {
        LOG(WARNING) << "Group " << vgid << " failed to gc path " << single_path;
        return base::Status(EIO, "Group %s failed to gc path %s", vgid.c_str(),
                            single_path.c_str());
    }
    if (StableStorageManager::GetInstance()->remove_instance_from_stable_storage(merged_path,
                                                                                 vgid) != 0) {
        LOG(ERROR) << "Group " << vgid << " failed to gc kv from path: " << merged_path;
        return base::Status(EIO, "Group %s failed to gc kv from path %s", vgid.c_str(),
                            merged_path.c_str());
    }
    LOG(INFO) << "Group " << vgid << " succeed to gc from single path: " << single_path
              << " and merged path: " << merged_path;
    return base::Status::OK();
}

}  // namespace raft
