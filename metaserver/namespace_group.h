// NamespaceGroup: the namespaces of one metadata-server Raft group.
//
// The group keeps one in-memory table of its namespaces (status, Namespace object, counts), whose
// durable form is one NsStatusMeta record per namespace in table "ns_meta" of the group's
// key-value store, keyed by the namespace id in decimal. Records change only through replicated
// write batches of the store (user meta: an NsChangeMeta of type NS_CHANGE_TYPE_NS_GROUP); every
// replica applies them in on_change. On the leader a schedule timer drives each creating
// namespace through a NamespaceBuilder to NAMESPACE_STATUS_IN_SERVICE, each deleting namespace
// through the removal of its entries and its record, and collects records long DELETED.
//
// Not a state machine of the replica: its host (NamespaceGroupHost) calls init, then on_load,
// then hands it every applied group batch (on_change), the leadership changes and the snapshot
// loads, one call at a time in log order. Queries (get_namespace_and_status, list_namespaces,
// query_namespace) may run on any thread at any time and take only a per-thread read lock of the
// double-buffered table. One group per metadata group; the host owns it and calls stop, then
// join, before it is destroyed.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/endpoint.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/repeated_timer.h"
#include "metaserver/kv_storage.h"
#include "metaserver/ns_change_closure.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "zthread/mutex.h"

namespace tovrafs {

class DentryNode;
class InodeAllocator;
class Namespace;
class NamespaceBuilder;

class NamespaceGroup {
public:
    struct NamespaceInfo {
        NamespaceStatus status = NAMESPACE_STATUS_DELETED;
        uint64_t nsid = 0;
        scoped_refptr<Namespace> ns;
        // Seconds since the epoch when the entry was loaded or last written by a change.
        uint64_t timestamp = 0;
        uint64_t dataset_size = 0;
        // Set by on_load only.
        uint64_t directory_num = 0;
        uint64_t file_num = 0;
        // In service with its data loaded: only such a namespace answers requests and leads. An
        // in-service namespace whose data failed to load keeps its entry (so nothing recreates
        // it over its data) but is never served.
        bool is_serving = false;
    };
    typedef base::FlatMap<uint64_t, NamespaceInfo> NamespaceMap;
    typedef base::DoublyBufferedData<NamespaceMap> DBDNamespaceMap;

    // The leader's work on one creating or deleting namespace; owned by _tasks.
    class NsTask {
    public:
        virtual ~NsTask() {}
        // Runs under _mutex: its completion never runs inside it.
        virtual void execute() = 0;
        virtual void cancel() = 0;

        NamespaceGroup* group = nullptr;
        uint64_t nsid = 0;
        NamespaceStatus status = NAMESPACE_STATUS_DELETED;
        int64_t token = 0;
    };
    class CreatingTask;
    class DeletingTask;

    class ScheduleTimer : public RepeatedTimer<NamespaceGroup> {
    public:
        ~ScheduleTimer() override {}

    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    // inode_allocator: the allocator of the group's replica, not owned; null takes the
    // process-wide one.
    explicit NamespaceGroup(InodeAllocator* inode_allocator = nullptr);
    ~NamespaceGroup();

    // Before anything else; kv_storage is not owned and must outlive the group.
    base::Status init(KVStorage* kv_storage);
    // Tells the members of the group apart from other callers; handed to every namespace object
    // the group creates from now on (Namespace::set_group_member_check). Call before on_load.
    void set_member_check(std::function<bool(const base::EndPoint&)> check);
    // Marks the group stopped (tasks that end later record nothing), cancels and drains every
    // task and stops every namespace.
    void stop();
    // Empties the table and joins every namespace that was in it.
    void join();

    // Leader entry points; done (never null) runs exactly once, possibly later in another
    // zthread. create: EINPROGRESS "Creating in progress" once the creation is recorded or while
    // it runs; success for a namespace in service; EBUSY for one being deleted; ENOTLEADER "No
    // permission to create namespace" on a follower. delete: success once DELETING is recorded,
    // or for an absent, deleting or deleted namespace; EBUSY while a status change of it is in
    // flight.
    void create_namespace(uint64_t nsid, raft::Closure* done);
    void delete_namespace(uint64_t nsid, raft::Closure* done);

    // Appends one element per table entry to each given vector (statuses may be null).
    void list_namespaces(std::vector<scoped_refptr<Namespace>>* nss,
                         std::vector<NamespaceStatus>* statuses);
    // Sets ns_stat.dataset_size for a namespace in service, else done gets ENOENT "namespace not
    // ready". Runs done (not null) before it returns.
    void query_namespace(uint64_t nsid, QueryNsResponse* response, raft::Closure* done);
    // The namespace of any status (null when absent); the outputs given are filled when present.
    scoped_refptr<Namespace> get_namespace_and_status(uint64_t nsid, NamespaceStatus* status,
                                                      uint64_t* dataset_size);
    // The namespace only when it is in service with its data loaded: what requests are served by.
    scoped_refptr<Namespace> get_serving_namespace(uint64_t nsid);

    void on_leader_start(int64_t token);
    void on_leader_stop();
    bool is_leader() const { return _leader_and_token.load() < 0; }

    // Rebuilds the table from "ns_meta" of the store given to init, after stopping and clearing
    // everything of the previous table. 0; EIO when the table cannot be read (the table is then
    // empty), or when a record does not parse or a namespace in service fails to load (those are
    // left out of service, the rest is installed).
    int on_load(KVStorage* kv_storage);
    // One applied group batch. done is the proposer's closure on the proposing replica, else
    // null; it runs in a new zthread after the table has been updated. A batch that is not one
    // PUT or REMOVE of "ns_meta" with a decimal key and a parsable record is refused whole (on
    // every replica alike) and done gets EINVAL.
    void on_change(const NsGroupChange& change, KVStorageChangeBatch& change_batch,
                   NsChangeClosure* done);

    // The table key of nsid, and back (false for anything but one decimal number).
    static std::string nsid2key(uint64_t nsid);
    static bool key2nsid(const std::string& key, uint64_t* nsid);
    // "creating", "in service", "deleting", "deleted", else "unknown".
    static const char* status_name(int status);

    // Tasks registered now (for tests and status pages).
    size_t task_count();

private:
    friend class NamespaceGroupTestPeer;

    void init_inode_allocator(uint64_t nsid, raft::Closure* done);
    base::Status add_operation(uint64_t nsid);
    void remove_operation(uint64_t nsid);
    bool check_operation_without_lock(uint64_t nsid);
    void schedule();
    void stop_the_world();
    void gc_namespace(uint64_t nsid, int64_t token);
    // Destroys task when it is the one registered for its namespace.
    void finish_task(NsTask* task);
    void finish_creating(uint64_t nsid, int64_t token, scoped_refptr<DentryNode> root,
                         uint64_t dataset_size, uint64_t directory_num, uint64_t file_num,
                         raft::Closure* done);
    void finish_deleting(uint64_t nsid, int64_t token);
    static int64_t make_leader_and_token(bool is_leader, int64_t token);
    bool is_leader(int64_t* token) const;
    bool stopped() const { return _stopped.load(); }
    // Proposes the status record; done (may be null) runs exactly once with the outcome.
    void sync_namespace_status(uint64_t nsid, uint64_t root_ino, int64_t token,
                               NamespaceStatus status, raft::Closure* done, void* context,
                               uint64_t dataset_size, uint64_t directory_num, uint64_t file_num);
    void apply_put(uint64_t nsid, const base::IOBuf& value, NsChangeClosure* done);
    scoped_refptr<Namespace> new_namespace(uint64_t nsid, const NsStatusMeta& meta);

    std::atomic<int64_t> _leader_and_token;
    DBDNamespaceMap _namespaces;
    // Guards _tasks and _operating_namespaces only.
    zthread::Mutex _mutex;
    std::map<uint64_t, NsTask*> _tasks;
    // Namespaces with a status change or a record removal in flight.
    std::set<uint64_t> _operating_namespaces;
    KVStorage* _kv_storage;
    ScheduleTimer* _schedule_timer;
    std::atomic<bool> _stopped;
    InodeAllocator* _inode_allocator;
    std::function<bool(const base::EndPoint&)> _member_check;

    NamespaceGroup(const NamespaceGroup&) = delete;
    NamespaceGroup& operator=(const NamespaceGroup&) = delete;
};

}  // namespace tovrafs
