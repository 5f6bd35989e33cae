// raft::FileBasedSingleStableStorage, the stable storage of the URI scheme "local": the current term
// and vote of one Raft node in the meta file "stable_meta" (a StablePBMeta) of a directory of its
// own. Reads are served from memory; every write rewrites the whole file through ProtoBufFile and
// syncs file and directory before it returns, so the file always holds the old or the new pair
// and a granted vote is on disk before anybody hears of it.
//
// A fresh node (no "stable_meta") reads term 1 and the empty vote; nothing is written until the
// first set_term_and_votedfor. The versioned group id plays no part: the directory alone tells the
// nodes apart.
//
// No lock: the owner serialises the calls (the node under its mutex, or the mixed storage).

#pragma once

#include <stdint.h>

#include <string>

#include "raft/storage.h"

namespace raft {

class FileBasedSingleStableStorage : public StableStorage {
public:
    explicit FileBasedSingleStableStorage(const std::string& path);
    // The registry's prototype: an empty path.
    FileBasedSingleStableStorage();
    ~FileBasedSingleStableStorage() override {}

    // Creates the directory (with its parents when raft_create_parent_directories) and loads the
    // file. OK (at once when already initialised); the base::File::Error value with
    // "Fail to create dir when init SingleStableStorage, path: %s"; EIO
    // "Fail to load pb meta when init stabel storage, path: %s" for a file that cannot be read or
    // parsed. A failed init may be repeated.
    base::Status init() override;
    // Stores both and saves the file before returning: OK; EINVAL before init; EIO
    // "SingleStableStorage failed to save pb meta, path: %s" (the new values stay in memory).
    base::Status set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                       const VersionedGroupId& group) override;
    // Never reads the file. OK, or EINVAL before init (outputs untouched).
    base::Status get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                       const VersionedGroupId& group) override;
    StableStorage* new_instance(const std::string& uri) const override;
    // Removes the directory uri with everything in it: OK (also when it does not exist), or EIO.
    base::Status gc_instance(const std::string& uri, const VersionedGroupId& vgid) const override;

private:
    static const char* _s_stable_meta;

    // 0 (also for a missing file) or -1.
    int load();
    // 0 or the save's error.
    int save();
    std::string meta_path() const { return _path + "/" + _s_stable_meta; }

    bool _is_inited;
    std::string _path;
    int64_t _term;
    PeerId _votedfor;
};

}  // namespace raft
