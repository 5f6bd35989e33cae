// The three kinds of a Raft node's durable state, each behind an interface chosen by URI
// ("scheme://path"): the log (LogStorage), the current term and vote (StableStorage) and the
// snapshots (SnapshotStorage). Implementations register a prototype under a scheme, and
// create(uri) asks the prototype for a new instance bound to the path; the caller owns it and
// initialises it. destroy(uri) removes the data such an instance would use.
//
// The registries may be used from any thread; the prototypes are shared and their
// new_instance / gc_instance are const and may run concurrently.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gflags/gflags_declare.h>
#include <google/protobuf/message.h>

#include "base/status.h"
#include "base/strings/string_piece.h"
#include "raft/peer_id.h"
#include "zelno-rpc/extension.h"

namespace raft {

DECLARE_bool(raft_sync);
DECLARE_bool(raft_create_parent_directories);
DECLARE_bool(raft_sync_meta);

class ConfigurationManager;
class LogEntry;
class SnapshotMeta;

// Names one node for a stable storage that several nodes share: group id, "_", replica index.
typedef std::string VersionedGroupId;

// Timings of one append batch, in microseconds. The log manager sets start_time_us; the segment
// log storage adds to the last three.
struct IOMetric {
    int64_t start_time_us = 0;
    int64_t zthread_queue_time_us = 0;
    int64_t open_segment_time_us = 0;
    int64_t append_entry_time_us = 0;
    int64_t sync_segment_time_us = 0;
};

// A node's log. Exactly one writer (the log manager's disk thread) calls the changing operations,
// one at a time; reads may come from any thread.
class LogStorage {
public:
    virtual ~LogStorage() {}

    // Opens or loads the storage; configuration entries found are added to the manager. 0 or an
    // error.
    virtual int init(ConfigurationManager* configuration_manager) = 0;
    virtual int64_t first_log_index() = 0;
    // first_log_index() - 1 when empty.
    virtual int64_t last_log_index() = 0;
    // The entry with one reference added for the caller, who releases it; null when not held.
    virtual LogEntry* get_entry(const int64_t index) = 0;
    // 0 when the index is not held.
    virtual int64_t get_term(const int64_t index) = 0;
    // Appends one entry whose index must be last_log_index() + 1. 0 or an error.
    virtual int append_entry(const LogEntry* entry) = 0;
    // Appends the entries in order and returns how many are stored (and, where the storage
    // syncs, durable): fewer than entries.size() is an I/O failure.
    virtual int append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) = 0;
    // Drops every entry below first_index_kept. 0 or an error.
    virtual int truncate_prefix(const int64_t first_index_kept) = 0;
    // Drops every entry above last_index_kept. 0 or an error.
    virtual int truncate_suffix(const int64_t last_index_kept) = 0;
    // Drops every entry; the next one appended has index next_log_index. 0 or an error.
    virtual int reset(const int64_t next_log_index) = 0;
    // On the registered prototype: a new uninitialised storage for the path, owned by the caller.
    virtual LogStorage* new_instance(const std::string& uri) const = 0;
    // On the registered prototype: removes the data of the storage at the path.
    virtual base::Status gc_instance(const std::string& uri) const = 0;

    // A new storage from "scheme://path", or null after an ERROR line ("Invalid log storage
    // uri=`<uri>'" or "Fail to find log storage type <scheme>, uri=<uri>").
    static LogStorage* create(const std::string& uri);
    // Removes the data of the storage named by uri; EINVAL for a URI create() refuses.
    static base::Status destroy(const std::string& uri);
};

// A node's current term and vote.
class StableStorage {
public:
    virtual ~StableStorage() {}

    virtual base::Status init() = 0;
    virtual base::Status set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                               const VersionedGroupId& group) = 0;
    virtual base::Status get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                               const VersionedGroupId& group) = 0;
    virtual StableStorage* new_instance(const std::string& uri) const = 0;
    virtual base::Status gc_instance(const std::string& uri,
                                     const VersionedGroupId& group) const = 0;

    static StableStorage* create(const std::string& uri);
    static base::Status destroy(const std::string& uri, const VersionedGroupId& vgid);
};

// One snapshot as the state machine and the snapshot executor see it: a directory of files. Every
// snapshot object carries a status, OK when built, that its implementation sets when it fails.
class Snapshot : public base::Status {
public:
    virtual ~Snapshot() {}
    // The snapshot's directory.
    virtual std::string get_path() = 0;
    // Replaces *files with the names of the snapshot's files.
    virtual void list_files(std::vector<std::string>* files) = 0;
    // 0 and *file_meta filled when filename belongs to the snapshot, else nonzero.
    virtual int get_file_meta(const std::string& filename,
                              ::google::protobuf::Message* file_meta) = 0;
};

// A snapshot being written: the state machine writes its files into get_path() and adds them.
class SnapshotWriter : public Snapshot {
public:
    ~SnapshotWriter() override {}
    // Records the snapshot's meta. 0 or an error.
    virtual int save_meta(const SnapshotMeta& meta) = 0;
    virtual int add_file(const std::string& filename) { return add_file(filename, nullptr); }
    // Adds a file the caller has written into get_path(). 0 or an error.
    virtual int add_file(const std::string& filename,
                         const ::google::protobuf::Message* file_meta) = 0;
    virtual int remove_file(const std::string& filename) = 0;
};

// A complete snapshot, read by the state machine when it loads it.
class SnapshotReader : public Snapshot {
public:
    ~SnapshotReader() override {}
    // Copies the snapshot's meta: 0, or EIO when it is incomplete or unreadable.
    virtual int load_meta(SnapshotMeta* meta) = 0;
    // The URI through which peers copy this snapshot; empty on failure.
    virtual std::string generate_uri_for_copy() = 0;
};

// Downloads a peer's snapshot in the background. Its status (OK until something fails) and
// get_reader() are meaningful once join() returned.
class SnapshotCopier : public base::Status {
public:
    virtual ~SnapshotCopier() {}
    // Stops the copy as soon as possible (it then ends with ECANCELED).
    virtual void cancel() = 0;
    virtual void join() = 0;
    // The copied snapshot, null when the copy failed or the caller supplied the writer. The
    // caller closes it through the storage.
    virtual SnapshotReader* get_reader() = 0;
};

class FileSystemAdaptor;
class SnapshotThrottle;

// A node's snapshots: numbered complete snapshots and at most one being written. Writers,
// readers and copiers come from the storage and go back to it through close().
class SnapshotStorage {
public:
    virtual ~SnapshotStorage() {}

    // Keep a partial download for the next copy to reuse (before init). 0.
    virtual int set_filter_before_copy_remote() { return 0; }
    // 0, or -1 for a null adaptor.
    virtual int set_file_system_adaptor(FileSystemAdaptor* fs) { return 0; }
    virtual int set_snapshot_throttle(SnapshotThrottle* snapshot_throttle) { return 0; }
    virtual int64_t first_snapshot_index() = 0;
    virtual int64_t last_snapshot_index() = 0;
    // Prepares the directory and finds the stored snapshots: 0, -1 or EIO.
    virtual int init() = 0;
    // A writer of a new snapshot, or null.
    virtual SnapshotWriter* create() = 0;
    // Publishes the writer's snapshot (or drops it when it failed) and destroys the writer: 0,
    // or -1 on an I/O failure.
    virtual int close(SnapshotWriter* writer) = 0;
    // A reader of the newest snapshot, or null (errno ENODATA when there is none).
    virtual SnapshotReader* open() = 0;
    virtual int close(SnapshotReader* reader) = 0;
    // Copies a peer's snapshot synchronously: a reader of it, or null.
    virtual SnapshotReader* copy_from(const std::string& uri) = 0;
    // Starts copying a peer's snapshot, into writer when given: the copier, closed by the
    // caller through close(), or null.
    virtual SnapshotCopier* start_to_copy_from(const std::string& uri) = 0;
    virtual SnapshotCopier* start_to_copy_from(const std::string& uri, SnapshotWriter* writer) {
        return nullptr;
    }
    virtual int close(SnapshotCopier* copier) = 0;

    virtual SnapshotStorage* new_instance(const std::string& uri) const = 0;
    virtual base::Status gc_instance(const std::string& uri) const = 0;

    static SnapshotStorage* create(const std::string& uri);
    static base::Status destroy(const std::string& uri);
};

// Splits *uri at its first "://": returns the scheme (white space trimmed at both ends), leaves
// *uri holding the rest and *parameter the rest with white space trimmed at both ends. A URI
// without "://" gives an empty scheme and leaves both unchanged. A path with white space inside it
// is refused: ERROR line, empty scheme, *parameter cleared (blanks dropped silently could point
// the storage at another directory).
base::StringPiece parse_uri(base::StringPiece* uri, std::string* parameter);

// The registries, created on first use and never destroyed.
zelno::rpc::Extension<const LogStorage>* log_storage_extension();
zelno::rpc::Extension<const StableStorage>* stable_storage_extension();
zelno::rpc::Extension<const SnapshotStorage>* snapshot_storage_extension();

// Removes a storage directory: deletes a leftover path + ".tmp", renames path to path + ".tmp"
// and deletes that recursively, so an interrupted run leaves only the ".tmp" behind. 0, also for a
// path that does not exist (NOTICE line), or -1 after an ERROR line.
int gc_dir(const std::string& path);

// Creates the directory of a stable storage (with its parents when raft_create_parent_directories);
// an existing one is fine. OK, or the base::File::Error value (negative) with "Fail to create dir
// when init <storage_name>, path: <path>" after an ERROR line "Fail to create <path> : <error>".
base::Status create_stable_storage_dir(const std::string& path, const char* storage_name);

}  // namespace raft
