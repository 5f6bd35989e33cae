// LocalSnapshotMetaTable: the in-memory form of a snapshot's "__raft_snapshot_meta" file, the
// list of the snapshot's files (each with its LocalFileMeta) and the snapshot's SnapshotMeta.
// Stored on disk behind a length header (ProtoBufFile), and sent to peers bare, with every file's
// source cleared (the "remote form").
//
// No lock: each writer, reader, file reader and copier owns its own table and guards it itself.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "proto/raft/local_file_meta.pb.h"
#include "proto/raft/raft.pb.h"

namespace raft {

class FileSystemAdaptor;

// The name of a snapshot's meta file, beside the state machine's files.
extern const char* const kSnapshotMetaFile;

// Whether a file name taken from a peer may be used beneath a snapshot directory: not empty, not
// absolute, no NUL byte and no "." or ".." component (nor an empty one, as in "a//b").
bool is_valid_snapshot_file_name(const std::string& name);

class LocalSnapshotMetaTable {
public:
    LocalSnapshotMetaTable();
    ~LocalSnapshotMetaTable();
    LocalSnapshotMetaTable& operator=(const LocalSnapshotMetaTable& rhs);

    // 0, or -1 with a WARNING when the name is present already (its meta stays).
    int add_file(const std::string& filename, const LocalFileMeta& meta);
    // 0, or -1 when the name is not in the table.
    int remove_file(const std::string& filename);
    // 0 with *file_meta (when not null) filled, or -1 when the name is not in the table.
    int get_file_meta(const std::string& filename, LocalFileMeta* file_meta) const;
    // The names in ascending byte order; nothing for a null files.
    void list_files(std::vector<std::string>* files) const;
    // Both required fields of the meta are set.
    bool has_meta() const;
    const SnapshotMeta& meta() const { return _meta; }
    void set_meta(const SnapshotMeta& meta) { _meta = meta; }

    // Stores the table at path (synced when raft_sync or raft_sync_meta): 0 or EIO.
    int save_to_file(FileSystemAdaptor* fs, const std::string& path) const;
    // Replaces the table with the file's contents: 0, or -1 leaving the table unchanged.
    int load_from_file(FileSystemAdaptor* fs, const std::string& path);
    // Replaces *buf with the remote form: 0 or -1.
    int save_to_iobuf_as_remote(base::IOBuf* buf) const;
    // Replaces the table with a remote form: 0, or -1 leaving the table unchanged. A remote form
    // naming a file that is_valid_snapshot_file_name refuses is refused whole.
    int load_from_iobuf_as_remote(const base::IOBuf& buf);

private:
    typedef std::map<std::string, LocalFileMeta> Map;
    void to_message(class LocalSnapshotPbMeta* message, bool as_remote) const;
    void from_message(const class LocalSnapshotPbMeta& message);

    Map _file_map;
    SnapshotMeta _meta;
};

}  // namespace raft
