// raft::MixedStableStorage, the stable storage of the URI scheme "local-mixed": a node's term and
// vote kept in both forms at once, a single-file storage in the node's own directory and the
// shared merged database under the node's versioned group id. The URI parameter names both:
// "merged_path=" <database directory> "&&single_path=" <node directory>.
//
// Every write goes to both (the file first). Every read takes both, returns the newer pair and
// copies it into the side that lags ("catch up data"), so a node that crashed between the two
// writes is repaired at its next start. The same term with two different votes is refused
// ("Unexpected conflict"): neither side can be trusted then.
//
// No lock of its own: the owner serialises the calls. Writes block until both sides are synced.

#pragma once

#include <stdint.h>

#include <string>

#include "base/memory/scoped_refptr.h"
#include "raft/storage.h"

namespace raft {

class FileBasedSingleStableStorage;
class KVBasedMergedStableStorageImpl;

class MixedStableStorage : public StableStorage {
public:
    // Parses uri and creates both halves; a uri that does not parse leaves the storage bad, and a
    // bad storage never initialises.
    explicit MixedStableStorage(const std::string& uri);
    // The registry's prototype: no halves.
    MixedStableStorage();
    // Deletes the single-file half (its file stays); the database stays open in the registry.
    ~MixedStableStorage() override;

    // OK (also when already initialised); EINVAL "MixedStableStorage is bad, path %s"; the failing
    // half's status.
    base::Status init() override;
    // The file, then the database: OK once both hold the pair; EINVAL before init; the failing
    // half's status (a failed file write leaves the database alone).
    base::Status set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                       const VersionedGroupId& group) override;
    // The newer pair of the two sides, the lagging side caught up first; EINVAL before init or for
    // "Unexpected conflict"; a failing read's or catch-up write's status.
    base::Status get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                       const VersionedGroupId& group) override;
    StableStorage* new_instance(const std::string& uri) const override;
    // Removes the single directory, then the group's key: OK, EINVAL for a uri that does not
    // parse, EIO.
    base::Status gc_instance(const std::string& uri, const VersionedGroupId& vgid) const override;

    bool is_bad() const { return _is_bad; }

private:
    // Accepts the whole URI or the bare parameter. 0, or -1 with both outputs untouched.
    static int parse_mixed_path(const std::string& uri, std::string& merged_path,
                                std::string& single_path);
    // Writes the pair into one side while catching up: the write's status.
    base::Status catch_up_merged(int64_t term, const PeerId& peer_id, const VersionedGroupId& group);
    base::Status catch_up_single(int64_t term, const PeerId& peer_id, const VersionedGroupId& group);

    bool _is_inited;
    bool _is_bad;
    std::string _path;  // the single directory
    FileBasedSingleStableStorage* _single_impl;
    scoped_refptr<KVBasedMergedStableStorageImpl> _merged_impl;
};

}  // namespace raft
