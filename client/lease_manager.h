// LeaseManager: the client side of file leases. A file of a block-mode namespace may be appended
// to by one client at a time; the namespace's metadata servers grant that right as a lease held by
// a client id, which the client renews periodically and gives back when done.
//
// One process-wide manager (GetInstance), created on first use. Per namespace it keeps a
// LeaseGroup: the client id the namespace's requests carry, the time at which the group's leases
// were last known valid (lease_start_ts, which the file handles compare with
// tovrafs_lease_lifecycle_s) and one FileLease record per leased path.
//
// Client ids: every namespace's group carries an id allocated for this process by that
// namespace's own metadata group (allocate_unique_id; the namespace's allocator never hands a
// number out twice). The id is taken before the group's first acquisition, is never 0 in a
// request that asks for or holds a lease, lives only in this process's memory and is replaced by
// a newly allocated one when the service reports it expired, so no two mounts ever lease under
// one id. The first acquisition also starts the renewal timer (init).
//
//   LeaseManager* leases = LeaseManager::GetInstance();
//   base::Status st = leases->acquire_lease(req_key, &attr, handle);   // open of an append fd
//   ...
//   st = leases->release_lease(req_key);                                 // its close
//
// Thread safety: every member may be called from any thread (FUSE workers, zthreads). The group
// map is read without locks; a group's mtx guards its records and client id and is held for
// bookkeeping only, except that allocating a group's client id (first acquisition, expiry) calls
// the namespace service under it. Lock order: a group's mtx before a file handle's mutex (expiry
// tells the handles); never two groups' mutexes at once; _mutex only in init.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>

#include <gflags/gflags_declare.h>
#include <google/protobuf/stubs/callback.h>

#include "base/endpoint.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "client/attribute.h"
#include "client/file_handle.h"
#include "client/request_key.h"
#include "common/dbd_flat_map.h"
#include "common/repeated_timer.h"
#include "common/rpc_call.h"
#include "common/rpc_stub.h"
#include "proto/common.pb.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_lease_renew_interval_ms);
DECLARE_int32(tovrafs_client_namespace_map_size);
DECLARE_int32(tovrafs_lease_lifecycle_s);

namespace tovrafs {

class LeaseManager {
public:
    // One lease record, keyed by the file's rpath in its group.
    struct FileLease {
        FileHandlePtr fh;  // the handle that took the lease; empty in a record made by a release
        uint64_t ino = 0;  // the file's inode at the namespace service
        FileLeaseStatus st = FILE_LEASE_VOLATILE;
    };

    // The lease state of one namespace. Shared by counted references; never removed from the
    // manager once made.
    struct LeaseGroup : public base::RefCountedThreadSafe<LeaseGroup> {
        LeaseGroup();

        std::map<std::string, FileLease> lease_map;  // guarded by mtx
        // Monotonic seconds at which the group's leases were last known valid; read without mtx.
        std::atomic<uint64_t> lease_start_ts;
        uint64_t client_id;  // guarded by mtx; 0 until the namespace allocated one
        zthread::Mutex mtx;

    private:
        friend class base::RefCountedThreadSafe<LeaseGroup>;
        ~LeaseGroup();
    };
    typedef scoped_refptr<LeaseGroup> LeaseGroupPtr;

    // The process-wide manager.
    static LeaseManager* GetInstance();

    // A manager with no groups, no client id and a stopped renewal timer. Tests make their own;
    // the process uses GetInstance.
    LeaseManager();
    // Stops the renewal timer (waiting for a pass in progress) and drops the groups, which drops
    // the handle references of their records.
    ~LeaseManager();

    // Prepares the process-wide part once (the group map, the renewal timer, started), then makes
    // sure the group of nsid carries a client id of its own: success at once when it has one.
    // Can be called again after a failure. Failures: 5 (EIO) "init ns map failed", 5 "fail to
    // start renew timer", or new_client_id's failure.
    base::Status init(uint64_t nsid);

    // Allocates a client id through the metadata group of namespace nsid and sets *client_id
    // (also remembered as the manager's most recent id). Synchronous. Failures: 5 (EIO) "ns not
    // found" without a configuration or tracker of the namespace's group; the service's code and
    // text otherwise (logged "allocate client id failed, req: ..."). A failure changes nothing.
    base::Status new_client_id(uint64_t nsid, uint64_t* client_id);

    // The group of nsid, made on first use (client id 0, lease_start_ts now). Two first users at
    // once: the loser gets a group that is not in the map (WARNING "duplicated add entry ").
    LeaseGroupPtr emplace_lease_group(uint64_t nsid);

    // The service answered a renewal of group sent with expired_client_id with "client lease
    // expired": unless the group already moved to another id, a new id is allocated for it
    // (on failure nothing changes and the next renewal tries again), every leasing handle is
    // told (FileHandle::expire_lease), every record is dropped and lease_start_ts is reset.
    void expire_client(uint64_t nsid, LeaseGroupPtr group, uint64_t expired_client_id);

    // One renewal pass: renews every group at once and returns when all renewals are over.
    void renew_lease();

    // File leases ---------------------------------------------------------------------------

    // Takes the lease of req_key.rpath for handle fh (a block-mode file opened with O_APPEND);
    // *attr (the caller's copy of the file's record) becomes the record the service returned.
    // Synchronous; call without fh's mutex. Failures: 16 (EBUSY) "lease owned by others" when
    // this process or another client holds it, 16 "client lease expired" when the service no
    // longer knows the client id, 5 (EIO) "ns not found", init's failure, or the service's (or
    // the call's) code and text.
    base::Status acquire_lease(const TovraRequestKey& req_key, Attribute* attr, FileHandle* fh);

    // Gives the lease of req_key.rpath back; success at once when none is held. With holder, the
    // lease is the one holder took, wherever the file has been renamed since (the request names
    // the file's current path), and a record of another handle at the path is left alone.
    // Synchronous. On failure (5 "ns not found", the service's or the call's code) the record is
    // kept unchanged.
    base::Status release_lease(const TovraRequestKey& req_key,
                               const FileHandle* holder = nullptr);

    // Renews every lease of group (namespace nsid) and applies the answer; returns after sending.
    // done (may be null) runs exactly once when the renewal is over, whatever its outcome.
    void renew_lease(uint64_t nsid, LeaseGroupPtr group, google::protobuf::Closure* done);

    // The client id most recently allocated (0 while none was); for tests and logs.
    uint64_t last_client_id() const { return _new_client_id.load(std::memory_order_relaxed); }
    // Whether the renewal timer runs.
    bool is_renewing();

private:
    class RenewLeaseTimer : public RepeatedTimer<LeaseManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    // The leader (or a member) of namespace nsid's metadata group as remote, and the call options
    // of a lease call with every member as backup. 5 (EIO) "ns not found" when the namespace's
    // configuration or its group's tracker cannot be found.
    base::Status find_target(uint64_t nsid, base::EndPoint* remote, RpcCallOptions* options);

    // The record of group that holder took and has not released, or the map's end. Caller holds
    // group->mtx.
    static std::map<std::string, FileLease>::iterator find_held_by(LeaseGroup* group,
                                                                   const FileHandle* holder);
    // Gives group a client id allocated through namespace nsid when it has none. Caller holds
    // group->mtx (the allocation is a synchronous call under it).
    base::Status ensure_client_id_locked(uint64_t nsid, LeaseGroup* group);

    std::atomic<uint64_t> _new_client_id;
    DBDFlatMap<uint64_t, LeaseGroupPtr> _ns_map;
    RenewLeaseTimer _renew_timer;
    NamespaceServiceStub _stub;
    zthread::Mutex _mutex;  // serialises init
    bool _timer_started;    // guarded by _mutex
};

// Seconds of the monotonic clock, the unit of lease_start_ts.
uint64_t lease_clock_s();

// Whether the leases of namespace nsid are older than tovrafs_lease_lifecycle_s (unsigned
// comparison of now - lease_start_ts with the flag): the check of an append descriptor's writes.
bool lease_outdated(uint64_t nsid);

}  // namespace tovrafs
