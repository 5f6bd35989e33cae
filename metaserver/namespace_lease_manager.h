// NamespaceLeaseManager: the file leases of one block-mode namespace. It gives one mount client
// at a time the right to write a regular file (a file lease), keeps track of which clients are
// alive (client leases, memory only), and serves the three lease calls of the namespace service.
//
// A granted lease first lives only in memory (volatile); the periodic persistence, or the call
// itself in synchronous mode, writes it into "file_lease" (nsid//inode → holder, 8 bytes
// big-endian) and "client_lease" (nsid//client//inode → path) through one replicated batch. A
// release marks the memory entry released and the records are deleted later. Clients that stop
// renewing are found by the cleaner, which sizes each of their files from its block objects and
// deletes their records. After this server becomes the namespace's leader a grace period of
// tovrafs_lease_lifecycle_s seconds lets the clients rebuild the memory state by renewing.
//
// A client id is bound to the node (req_id ip and port) that registered it with this leader: a
// call carrying the id from another node is refused with ENOPERMISSION.
//
// Created and owned by its Namespace (block mode only), which calls leader_start/leader_stop with
// its leadership and stop then join before destroying it. Thread-safe: calls arrive on RPC
// zthreads, the timers run in zthreads of their own, on_change on the store's apply path. No
// completion ever runs under the manager's mutex.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/containers/linked_list.h"
#include "base/endpoint.h"
#include "base/status.h"
#include "common/repeated_timer.h"
#include "cppsdk/include/zcesdk/zobs/model/summaries.h"
#include "metaserver/kv_storage.h"
#include "metaserver/ns_change_closure.h"
#include "metaserver/settings.h"
#include "proto/common.pb.h"
#include "proto/namespace.pb.h"
#include "zthread/mutex.h"

DECLARE_bool(tovrafs_lease_sync_operation);
DECLARE_int32(tovrafs_lease_clean_interval_s);
DECLARE_bool(tovrafs_lease_enable_clean);
DECLARE_int32(tovrafs_lease_persist_interval_s);
DECLARE_int32(tovrafs_lease_batch_persist_size);
DECLARE_int32(tovrafs_lease_batch_recover_size);
DECLARE_int32(tovrafs_lease_max_discontinuous_slices);

namespace tovrafs {

class Namespace;
class LeaseTask;

class NamespaceLeaseManager {
public:
    // One lease change not yet in the store (an entry of the file map).
    struct LeaseMsg {
        FileLeaseStatus st = FILE_LEASE_VOLATILE;  // VOLATILE or RELEASED, never PERSISTENT
        uint64_t client_id = 0;                    // who holds, or released, the lease
        std::string path;                          // as the client named the file
    };
    // One client known to this leader.
    struct ClientLease {
        uint64_t lease_start_ts = 0;  // seconds of the lease clock: last grant or renewal
        base::EndPoint addr;          // the node the client id is bound to
    };
    // The record changes of one replicated batch (persist_lease).
    struct PersistLeaseJob {
        std::vector<std::pair<uint64_t, uint64_t>> add_leases;     // (inode, client id)
        std::vector<uint64_t> remove_leases;                       // inode
        std::vector<std::pair<uint64_t, LeaseMsg>> add_clients;    // (inode, msg)
        std::vector<std::pair<uint64_t, uint64_t>> remove_clients;  // (client id, inode)
    };

    // ns is not owned and outlives the manager. The timers are made here and stay idle until
    // leader_start.
    explicit NamespaceLeaseManager(Namespace* ns);
    ~NamespaceLeaseManager();

    // --- keys: unsigned decimals joined by "//" ---
    static std::string generate_file_lease_key(uint64_t nsid, uint64_t inode);
    // True when key is exactly nsid "//" inode.
    static bool parse_file_lease_key(const std::string& key, uint64_t* nsid, uint64_t* inode);
    static std::string generate_client_lease_key(uint64_t nsid, uint64_t client_id,
                                                 uint64_t inode);
    // True when key is exactly nsid "//" client_id "//" inode.
    static bool parse_client_lease_key(const std::string& key, uint64_t* nsid,
                                       uint64_t* client_id, uint64_t* inode);

    // --- life cycle, called by the namespace ---
    // Starts a grace period and the timers.
    void leader_start();
    // Stops the timers, ends the grace period and forgets both maps (queued tasks go on).
    void leader_stop();
    // Destroys the timers; then join() waits for a run in progress. Once each.
    void stop();
    void join();

    // --- the client calls; each runs done exactly once, request and response stay alive until
    // then. The status left in done is the call's answer.
    // ENOTLEADER, EBUSY "in grace period", the lookup's failure, EISDIR "acquire_lease for dir",
    // ENOENT "acquire_lease file renamed" (the path names another inode now), ENOPERMISSION
    // (the client id is bound to another node), ELEASEEXPIRED "client lease expired", EBUSY
    // "in lease owner <id>", a store or recovery failure. Fills the response's attr.
    void acquire_lease(const AcquireLeaseRequest* request, AcquireLeaseResponse* response,
                       raft::Closure* done);
    // Succeeds also for a missing or replaced file and a lease held by someone else; fails with
    // ENOTLEADER, EISDIR, ENOPERMISSION, a lookup or store failure.
    void release_lease(const ReleaseLeaseRequest* request, ReleaseLeaseResponse* response,
                       raft::Closure* done);
    // Renews the client and reports which of its volatile files are persisted and which of its
    // released files it may forget (and, during the grace period, files another client holds).
    // ENOTLEADER, ENOPERMISSION, ELEASEEXPIRED.
    void renew_lease(const RenewLeaseRequest* request, RenewLeaseResponse* response,
                     raft::Closure* done);

    // An applied lease change (OP_TYPE_PERSIST_FILE_LEASE) on any replica; done is the writer's
    // completion on the proposing replica, run here, null elsewhere.
    void on_change(const NsChange& change, KVStorageChangeBatch& batch, NsChangeClosure* done);

    // --- steps run by the tasks while they head their inode's queue ---
    void do_acquire_lease(const AcquireLeaseRequest* request, AcquireLeaseResponse* response,
                          raft::Closure* done);
    void do_release_lease(const ReleaseLeaseRequest* request, ReleaseLeaseResponse* response,
                          raft::Closure* done);
    // Settles the file at path that client_id left behind (its size and etag from its block
    // objects) and runs done with success when its lease may be handed on; EBUSY "in lease owner
    // <id>" when the stored holder is someone else, ENOENT without a stored lease, EIO when a
    // block object's key does not parse, the listing's or the setattr's failure.
    void do_recover_lease(uint64_t ino, const std::string& path, uint64_t client_id,
                          raft::Closure* done);

    // The size and etag a file's block objects give (listing in ascending key order, so the
    // highest slice first): the end of the contiguous run of slices that starts at the lowest
    // listed one; the etag of slice 0 when it is listed. EIO when a key is not a block of ino.
    static base::Status recovered_size(
        const std::vector<zelno::zobs::cppsdk::ObjectSummary>& listing, uint64_t ino,
        uint64_t* size, std::string* etag);

    // The lease clock in whole seconds (the monotonic clock unless a test replaced it).
    typedef uint64_t (*Clock)();
    void set_clock_for_testing(Clock clock) { _clock = clock; }

private:
    friend class LeaseManagerTestPeer;

    class PersistLeaseTimer : public RepeatedTimer<NamespaceLeaseManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };
    class CleanLeaseTimer : public RepeatedTimer<NamespaceLeaseManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    uint64_t now_s() const { return _clock(); }
    uint64_t nsid() const;
    // Whether the grace period runs; the first call that finds it over ends it. A leader whose
    // leader_start has not come yet counts as in grace, so it grants nothing before it.
    bool grace_period();
    // Registered and lease_start_ts + lifecycle >= now. Caller holds _mutex.
    bool client_alive_locked(uint64_t client_id, uint64_t now);

    // The per-inode queue. append_task: caller holds _mutex; starts the task when it heads its
    // queue. finish_task: unlinks and deletes the task, starts the next one, then runs user_done.
    void append_task(LeaseTask* task);
    void run_task_background(LeaseTask* task);
    void finish_task(LeaseTask* task);

    // True when the file map decided the acquisition (and took charge of done).
    bool acquire_memory_lease(uint64_t ino, const LeaseMsg& msg, raft::Closure* done);
    // The completion of synchronous mode of an acquisition (st VOLATILE) or a release (st
    // RELEASED) by client_id: writes the inode's entry when it is still that client's, in st.
    raft::Closure* new_sync_done(uint64_t ino, uint64_t client_id, FileLeaseStatus st,
                                 raft::Closure* done);
    // ENOPERMISSION when client_id is registered from a node other than node. Caller holds _mutex.
    base::Status check_client_node_locked(uint64_t client_id, const base::EndPoint& node);

    // The stored holder of ino's lease; ENOENT without a record.
    base::Status get_persistent_lease(uint64_t ino, uint64_t* client_id);
    // Sets the size and etag of the file at path through the namespace's setattr.
    void update_file_size(uint64_t ino, const std::string& path, uint64_t fsize,
                          const std::string& etag, uint64_t client_id, raft::Closure* done);

    // The record changes that write entry (VOLATILE: the two records; RELEASED: their removal).
    static void add_to_job(uint64_t ino, const LeaseMsg& entry, PersistLeaseJob* job);
    // Writes the job (taken over) as one replicated batch; done gets the outcome. ENOTLEADER
    // when not leading.
    void persist_lease(PersistLeaseJob* job, raft::Closure* done);
    // One batch of up to tovrafs_lease_batch_persist_size pending changes, lowest inodes first.
    // Blocks the calling zthread; timers only.
    base::Status persist_all_lease();
    // Recovers the leases of clients that expired and deletes their records. Timers only.
    void clean_lease();
    base::Status clean_expired_client(uint64_t client_id);
    base::Status batch_recover_lease(const std::map<uint64_t, LeaseMsg>& leases);

    Namespace* _namespace;
    // Bit 63 set: grace period running since the low bits (lease clock seconds); GRACE_OVER:
    // over; 0: no leader_start since the last leader_stop. One word, so a reader never pairs a
    // new flag with an old start time.
    std::atomic<uint64_t> _grace_state;
    std::map<uint64_t, ClientLease> _client_map;
    std::map<uint64_t, LeaseMsg> _file_map;
    // An inode has an entry exactly while its queue is not empty.
    std::map<uint64_t, base::LinkedList<LeaseTask>> _task_map;
    KVStorageReadOptions _read_options;
    PersistLeaseTimer _persist_timer;
    CleanLeaseTimer _clean_timer;
    std::atomic<bool> _stopped;
    std::atomic<bool> _joined;
    Clock _clock;
    // Guards the three maps; never held across a store access, a lookup or a completion.
    zthread::Mutex _mutex;

    NamespaceLeaseManager(const NamespaceLeaseManager&) = delete;
    NamespaceLeaseManager& operator=(const NamespaceLeaseManager&) = delete;
};

std::ostream& operator<<(std::ostream& os, const NamespaceLeaseManager::LeaseMsg& msg);
std::ostream& operator<<(std::ostream& os, const NamespaceLeaseManager::ClientLease& lease);

}  // namespace tovrafs
