// TovraBackendClient: the storage backend of the default backend mode ("tovra"). A namespace's
// metadata live on its metadata group (the namespace service of a Raft group), file data on the
// data servers, which cache the namespace's object-store bucket; the bucket is read directly when
// the caller asks for it, for a configured share of files, and when a data-server read fails.
//
// Every metadata request is sent to the leader of the namespace's metadata group, with every member
// as a backup, found anew per request (client/metadata_group.h); the cluster call retries and
// follows leader hints. Reply codes reach callers mapped by map_cluster_reply_code.
//
// One instance per process (GetInstance), never destroyed. Thread-safe and lock-free on every
// path but the record of failing block groups. Completions run in the RPC framework's or the
// object-store executor's zthreads, or in the caller's thread when a request cannot be sent.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/singleton.h"
#include "client/backend_client.h"
#include "common/bg_router_cache.h"
#include "common/rpc_stub.h"
#include "proto/namespace.pb.h"
#include "zthread/mutex.h"

// Entries asked for per request of a whole-directory listing.
DECLARE_int32(tovrafs_client_readdir_batch);
// n > 0: about one file in n is read from the bucket instead of the data servers (1: every file).
DECLARE_int32(tovrafs_client_read_zobs_fraction);
// Whether reads may go to the bucket at all.
DECLARE_bool(tovrafs_client_enable_read_zobs);
// > 0: a block group failing reads for longer than this many seconds fails them, without falling
// back to the bucket.
DECLARE_int32(tovrafs_client_read_fail_after_second);

namespace tovrafs {

// The code a caller gets for a namespace-service or data reply code: codes up to 34 (negative ones
// too) and 39 (ENOTEMPTY) unchanged, 200008 (no such object) as ENOENT, every other code EIO.
int map_cluster_reply_code(int code);

// "{ errcode: <code>, errmsg: <text> }" of a wire status.
std::string wire_status_text(const Status& status);

// The block groups whose reads failed recently, each with the monotonic second of its first
// failure since it last served a read. Thread-safe; the lock is held only for one map operation.
class FailedBgMap {
public:
    // Records the failure of id at now_s (the current monotonic second when omitted). True when id
    // has been failing for more than tovrafs_client_read_fail_after_second seconds since its first
    // recorded failure; false for a first failure.
    bool as_failed(BgId id);
    bool as_failed(BgId id, int64_t now_s);
    // id served a read: its next failure starts a new allowance.
    void remove(BgId id);

private:
    zthread::Mutex _mutex;
    std::map<BgId, int64_t> _map;
};

class TovraBackendClient : public BackendClient {
public:
    static TovraBackendClient* GetInstance();

    BackendClientType type() const override { return BACKEND_CLIENT_TYPE_TOVRA; }

    // --- metadata (the requests carry the key's rpath and nsid, uid 0) ---
    void create_file(const TovraRequestKey& req_key, Attribute* attr,
                     raft::Closure* done) override;
    void create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                             raft::Closure* done) override;
    void delete_file(const TovraRequestKey& req_key, raft::Closure* done) override;
    void delete_special_file(const TovraRequestKey& req_key, raft::Closure* done) override;
    void mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
               raft::Closure* done) override;
    void rmdir(const TovraRequestKey& req_key, bool recursive, raft::Closure* done) override;
    // The one delete request behind delete_file, delete_special_file and rmdir.
    void delete_object(const TovraRequestKey& req_key, bool recursive, raft::Closure* done);
    // Only the source key's namespace is sent; t_req_key and attr are for the log.
    void rename(const TovraRequestKey& req_key, const Attribute& attr,
                const TovraRequestKey& t_req_key, raft::Closure* done) override;
    // A missing entry is an answer: *attr becomes the empty record (ino 0) and done reports 2.
    // Other failures leave *attr as it was.
    void get_attr(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done) override;
    void set_attr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr,
                  raft::Closure* done) override;

    // --- listing: entries are merged into what the map already holds, in byte order of names ---

    // count 0: the whole directory (eof set true at once); otherwise one page.
    void readdir(const TovraRequestKey& req_key, ReaddirPage* page, raft::Closure* done) override;
    // Batches of tovrafs_client_readdir_batch entries until the service says the end is reached. A
    // batch that claims more entries follow without moving its marker ends the listing with EIO.
    void readdir_all(const TovraRequestKey& req_key, std::map<std::string, Attribute>* attr_map,
                     raft::Closure* done);
    // One request of at most page->count entries from page->marker. A reply that claims more
    // entries follow with an empty or unmoved marker ends with EIO.
    void readdir_page(const TovraRequestKey& req_key, ReaddirPage* page, raft::Closure* done);

    // --- data ---

    // See BackendClient::read. A range crossing a data-server block or chunk boundary is read as
    // one request per block, concurrently, and completes once with the first failure in file
    // order (its etag in *etag) or with all bytes appended in order.
    void read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset, uint64_t size,
              uint64_t replica_pick_seed, bool force_read_from_zobs, std::string* etag,
              base::IOBuf* buf, DataSource* source, raft::Closure* done) override;
    // The bucket road of read, for a range within one data-server block.
    void read_from_zobs(const TovraRequestKey& req_key, const Attribute& attr, std::string* etag,
                        int64_t offset, uint64_t size, base::IOBuf* buf, raft::Closure* done);
    // The replica a read of nsid starts at (seed modulo the namespace's replica count) and, when
    // count is not null, that count. A namespace without configuration, or with a replica count of
    // 0, counts as one replica.
    uint32_t pick_replica(uint64_t nsid, uint64_t seed, uint32_t* count);
    // Whether the reads of rpath go to the bucket under tovrafs_client_read_zobs_fraction.
    static bool reads_from_zobs(const std::string& rpath);

    // One block per chunk touched by [off, off + len), in chunk order, with the serving data
    // server's address (port tovrafs_data_transfer_port) and host name. EINVAL for len 0, a
    // negative off or a range past the largest offset; ENOTREADY when the block-group count is
    // unknown; the router's failure otherwise. *blocks is untouched on failure.
    base::Status get_location(const TovraRequestKey& req_key, off_t off, size_t len,
                              std::vector<TovraBlock>* blocks) override;
    // One urgent warm request per data-server block index in [lower_index, upper_index), not
    // awaited; nothing while any share of reads goes to the bucket or the block-group count is
    // unknown.
    void warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                uint64_t lower_index, uint64_t upper_index, uint64_t replica_pick_seed) override;

    // The namespace's bucket statistics, as object-store product codes on failure.
    base::Status statfs(int64_t ns_id, BackendFilesystemStats& fs_stats) override;

    FailedBgMap* failed_bg_map() { return &_bg_map; }

private:
    friend struct DefaultSingletonTraits<TovraBackendClient>;
    TovraBackendClient();
    ~TovraBackendClient() override {}

    // The request-level step of readdir_all: sends req, then from its reply either the next batch
    // or done.
    void readdir_batch(const TovraRequestKey& req_key, ReaddirRequest* req, ReaddirResponse* res,
                       std::map<std::string, Attribute>* attr_map, raft::Closure* done);
    // A read within one data-server block and one chunk, by the road the file takes.
    void read_block(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset,
                    uint64_t size, uint64_t replica_pick_seed, bool force_read_from_zobs,
                    std::string* etag, base::IOBuf* buf, DataSource* source, raft::Closure* done);
    void read_from_dataserver(const TovraRequestKey& req_key, const Attribute& attr,
                              int64_t offset, uint64_t size, uint64_t replica_pick_seed,
                              std::string* etag, base::IOBuf* buf, DataSource* source,
                              raft::Closure* done);

    NamespaceServiceStub _stub;
    FailedBgMap _bg_map;
};

}  // namespace tovrafs
