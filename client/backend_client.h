// BackendClient: the storage backend beneath the metadata manager and the file handles.
//
// Two implementations exist: the cluster backend (metadata servers and data servers) and the
// object-store backend (a bucket alone). The process uses one, reached through g_backend_client,
// which the client's start-up sets before the metadata manager serves its first call.
//
// Every operation is asynchronous: it returns at once and runs done exactly once, from any thread,
// with the result in done->status(): 0 for success, else a code. Arguments passed by pointer must
// stay alive until done runs; the backend writes them before running done and not after.
// Implementations must be callable from any number of threads at once.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "client/attribute.h"
#include "client/request_key.h"
#include "proto/common.pb.h"
#include "raft/util.h"

// The port every block location names after a data server's address, for readers that expect
// HDFS-style locations.
DECLARE_int32(tovrafs_data_transfer_port);

namespace tovrafs {

// Which storage a backend keeps the namespace in.
enum BackendClientType {
    BACKEND_CLIENT_TYPE_ZOBS = 0,   // one object-store bucket
    BACKEND_CLIENT_TYPE_TOVRA = 1,  // the cluster's metadata and data servers
    BACKEND_CLIENT_TYPE_END = 2,    // a bound, never returned
};

// Where one chunk of a file's data lies.
struct TovraBlock {
    std::vector<std::string> names;  // "<host>:<port>" of each server holding the chunk
    std::vector<std::string> hosts;  // the same servers' host names
    int64_t off = 0;                 // the chunk's byte offset in the file
    int64_t len = 0;                 // its length in bytes
};

// A namespace's file-system statistics; sizes in bytes.
struct BackendFilesystemStats {
    std::string name;
    uint64_t max_size = 0;
    uint64_t used_size = 0;
    uint64_t avail_size = 0;
    uint64_t max_inodes = 0;
    uint64_t num_inodes = 0;
    uint64_t avail_inodes = 0;
};

// One page of a directory listing: the caller sets marker and count, the backend fills the rest.
struct ReaddirPage {
    // Where the listing continues (the name the previous page ended with); null or "" from the
    // start. Not owned: the caller keeps the text alive until done runs.
    const char* marker = nullptr;
    // How many entries the caller wants; 0 asks for the whole directory.
    uint32_t count = 0;
    // The entries of this page by name.
    std::map<std::string, Attribute> attr_map;
    // Where the next page starts.
    std::string next_marker;
    // No entries follow.
    bool eof = false;
};

// "ReaddirPage{marker: <marker or null>, count: <count>, real_count: <entries>, eof: <0|1>}".
std::ostream& operator<<(std::ostream& os, const ReaddirPage& page);

class BackendClient {
public:
    virtual ~BackendClient() {}

    // The kind of storage behind this backend; never BACKEND_CLIENT_TYPE_END.
    virtual BackendClientType type() const = 0;

    // Fills *attr with the entry's record; 2 (ENOENT) when it does not exist.
    virtual void get_attr(const TovraRequestKey& req_key, Attribute* attr,
                          raft::Closure* done) = 0;
    // Applies the changes present in info and fills *attr with the resulting record; 2 when the
    // entry does not exist.
    virtual void set_attr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr,
                          raft::Closure* done) = 0;
    // Creates the regular file *attr describes; on success *attr is the created record; 17
    // (EEXIST) when the path exists.
    virtual void create_file(const TovraRequestKey& req_key, Attribute* attr,
                             raft::Closure* done) = 0;
    // The same for symlinks and device, socket and fifo entries.
    virtual void create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                                     raft::Closure* done) = 0;
    // Remove the entry; 2 when it does not exist.
    virtual void delete_file(const TovraRequestKey& req_key, raft::Closure* done) = 0;
    virtual void delete_special_file(const TovraRequestKey& req_key, raft::Closure* done) = 0;
    // Makes the directory, with its missing parents when create_parent; on success *attr is the
    // created record; 17 when it exists.
    virtual void mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
                       raft::Closure* done) = 0;
    // Removes the directory, with its contents when recursive; 2 when it does not exist.
    virtual void rmdir(const TovraRequestKey& req_key, bool recursive, raft::Closure* done) = 0;
    // Fills page's attr_map, next_marker and eof from its marker and count.
    virtual void readdir(const TovraRequestKey& req_key, ReaddirPage* page,
                         raft::Closure* done) = 0;
    // Moves the entry whose record is attr to t_req_key's path.
    virtual void rename(const TovraRequestKey& req_key, const Attribute& attr,
                        const TovraRequestKey& t_req_key, raft::Closure* done) = 0;
    // Appends the bytes [offset, offset + size) of the file to *buf. *etag is the expected version
    // on entry (empty: any) and the version read afterwards; *source tells where the data came
    // from. EEXPIRE when the stored data no longer match the expected etag. A size of 0 completes
    // at once. replica_pick_seed chooses the replica; force_read_from_zobs reads the bucket.
    virtual void read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset,
                      uint64_t size, uint64_t replica_pick_seed, bool force_read_from_zobs,
                      std::string* etag, base::IOBuf* buf, DataSource* source,
                      raft::Closure* done) = 0;
    // Asks the storage to load the file's data of the block indexes [lower_index, upper_index) into
    // its caches; no result.
    virtual void warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                        uint64_t lower_index, uint64_t upper_index,
                        uint64_t replica_pick_seed) = 0;
    // Appends to *blocks where the data of the byte range [off, off + len) of the file lies.
    // Synchronous: blocks the caller until answered.
    virtual base::Status get_location(const TovraRequestKey& req_key, off_t off, size_t len,
                                      std::vector<TovraBlock>* blocks) = 0;
    // Fills fs_stats for namespace ns_id. Synchronous. This default answers 95 (EOPNOTSUPP)
    // "not support" and leaves fs_stats untouched.
    virtual base::Status statfs(int64_t ns_id, BackendFilesystemStats& fs_stats);
};

// The backend in use; null until the client's start-up sets it. Not owned through this pointer.
extern BackendClient* g_backend_client;

}  // namespace tovrafs
