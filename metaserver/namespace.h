// Namespace: the metadata server's object for one namespace, one directory tree with its own
// namespace id served by the metadata Raft group that hosts it.
//
// It keeps the directories of the tree in memory (DentryNodes from _root), keeps every entry and
// every unfinished job in the group's replicated key-value store, answers the NamespaceService
// calls on the group's leader (a follower forwards them to the leader once), and applies every
// replicated change through on_change on every replica.
//
// Ownership: reference-counted; the namespace group holds one reference and every request context
// or job in flight another. It owns the root, the reply cache and the job executor; the store and
// the inode allocator are the group's and must outlive it. Requests arrive on the RPC server's
// zthreads, on_change on the store's apply path, leadership and loading from the group's
// state-machine callbacks: every public operation is thread-safe unless said otherwise.
//
// The key layout (table names, entry keys, job keys, readdir markers, ranges) is stored on disk and
// replicated, so every component builds and parses keys only through the static operations below.
// They are reentrant and never throw: a malformed input makes a parse return false, after which
// its out values must not be used.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>
#include <google/protobuf/service.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/reply_cache.h"
#include "metaserver/dentry_node.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/ns_change_closure.h"
#include "proto/namespace.pb.h"
#include "zthread/countdown_event.h"

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

DECLARE_bool(tovrafs_namespace_enable_follower_read);
DECLARE_int32(tovrafs_namespace_rmdir_recursive_batch_size);
DECLARE_int32(tovrafs_namespace_path_locker_hung_ms);
DECLARE_int64(tovrafs_namespace_slow_method_low_threshold_ms);
DECLARE_int64(tovrafs_namespace_slow_method_high_threshold_ms);
DECLARE_bool(tovrafs_namespace_rename_share_prefix_locks);
DECLARE_bool(tovrafs_namespace_enable_update_lock);
DECLARE_int32(tovrafs_namespace_default_dir_mode);
DECLARE_int32(tovrafs_namespace_default_file_mode);

namespace tovrafs {

class InodeAllocator;
class NamespaceLeaseManager;
class TrashManager;
class BasicPathLocker;
class DeleteJob;
class DentryDfsIterator;
class CreateJob;
class SetAttrJob;
class RenameJob;

// Table names, shared by every namespace of a metadata group (defined with the group settings).
extern const char* const DIRECTORY_ENTRY_TABLE;  // "directory_entry": entry key → InodeAttr
extern const char* const FILE_ENTRY_TABLE;       // "file_entry": entry key → InodeAttr
extern const char* const NS_JOB_TABLE;           // "ns_job": job key → NamespaceJobMeta
extern const char* const TRASH_ENTRY_TABLE;      // "trash_entry_table"
extern const char* const NS_META_TABLE;          // "ns_meta"

// Metric families of the namespace requests; label lists below.
extern const char* const NAMESPACE_SERVICE_GETATTR_MINUTE;        // lookups and getattrs
extern const char* const NAMESPACE_SERVICE_GETATTR;
extern const char* const NAMESPACE_SERVICE_READDIR_MINUTE;
extern const char* const NAMESPACE_SERVICE_READDIR;
extern const char* const NAMESPACE_SERVICE_SETATTR_MINUTE;
extern const char* const NAMESPACE_SERVICE_SETATTR;
extern const char* const NAMESPACE_SERVICE_CREATE_PATH_MINUTE;    // creates and mkdirs
extern const char* const NAMESPACE_SERVICE_CREATE_PATH;
extern const char* const NAMESPACE_SERVICE_RENAME_MINUTE;
extern const char* const NAMESPACE_SERVICE_RENAME;
extern const char* const NAMESPACE_SERVICE_DELETE_PATH_MINUTE;
extern const char* const NAMESPACE_SERVICE_DELETE_PATH;
extern const char* const NAMESPACE_METASYNC_CREATE_PATH_MINUTE;   // sent by the bucket meta sync
extern const char* const NAMESPACE_METASYNC_CREATE_PATH;
extern const char* const NAMESPACE_METASYNC_DELETE_PATH_MINUTE;
extern const char* const NAMESPACE_METASYNC_DELETE_PATH;
extern const char* const NAMESPACE_DIRECTORY_NUM;                 // adder, labelled by nsid
extern const char* const NAMESPACE_FILE_NUM;                      // adder, labelled by nsid
extern const char* const NAMESPACE_WARMUP_FILE_NUM_MINUTE;
extern const char* const NAMESPACE_WARMUP_REQUEST_MINUTE;
extern const char* const NAMESPACE_EVICT_REQUEST_MINUTE;
extern const char* const NAMESPACE_QUERY_JOB_STATE_MINUTE;
// "ret_code", "nsid", "is_slow".
extern const std::vector<std::string> metaserver_request_labels;
// "nsid".
extern const std::vector<std::string> metaserver_namespace_labels;
// Adds the namespace core's families above to the process's metric configuration tables (call
// before ZvarMonitor::Init; the metaserver program does).
void register_namespace_metric_families();

// The request attachment by which a metadata server marks a call it forwards to the leader: a
// forwarded call is never forwarded again, and its req_id node is trusted for the reply cache when
// the sender is a member of the group. Older peers ignore attachments of these calls.
extern const char* const NS_FORWARDED_CALL_MARK;

class Namespace : public base::RefCountedThreadSafe<Namespace> {
public:
    // The change types of every replicated NsChange: part of the log, never renumbered.
    enum OpType {
        OP_TYPE_NOOP = 1,
        OP_TYPE_CREATE_FILE = 2,
        OP_TYPE_DELETE_FILE = 3,
        OP_TYPE_DELETE_FILE_FINISH = 4,
        OP_TYPE_MKDIR = 5,
        OP_TYPE_ONE_STAGE_DELETE_PATH = 6,
        OP_TYPE_RMDIR_RECURSIVE = 7,
        OP_TYPE_RMDIR_RECURSIVE_FINISH = 8,
        OP_TYPE_RENAME_FILE = 9,
        OP_TYPE_RENAME_FILE_FINISH = 10,
        OP_TYPE_RENAME_DIRECTORY = 11,
        OP_TYPE_RENAME_DIRECTORY_FINISH = 12,
        OP_TYPE_SETATTR = 13,
        OP_TYPE_ONE_STAGE_RENAME = 14,
        OP_TYPE_PERSIST_FILE_LEASE = 1001,
        OP_TYPE_TRASH_ENTRY = 1002,
        OP_TYPE_GC_ENTRY = 1003,
    };

    // The request kind a finish closure completes; the first three are queries.
    enum FinishClosureOpType {
        FCOT_LOOKUP = 0,
        FCOT_GETATTR = 1,
        FCOT_READDIR = 2,
        FCOT_ALLOCATE_UNIQUE_ID = 3,
        FCOT_SETATTR = 4,
        FCOT_MKDIR = 5,
        FCOT_CREATE = 6,
        FCOT_ACQUIRE_LEASE = 7,
        FCOT_RELEASE_LEASE = 8,
        FCOT_RENEW_LEASE = 9,
        FCOT_RENAME = 10,
        FCOT_DELETE = 11,
        FCOT_MAX = 12,
    };
    // "lookup" ... "delete"; "unknown" from FCOT_MAX up.
    static const char* FinishClosureOpType2str(int op_type);

    // kv_storage and inode_allocator are not owned and must outlive the namespace. block_mode
    // namespaces also get a lease manager and a trash manager.
    Namespace(uint64_t nsid, uint64_t root_ino, bool block_mode, KVStorage* kv_storage,
              InodeAllocator* inode_allocator);

    // --- accessors ---
    uint64_t nsid() const { return _nsid; }
    uint64_t root_ino() const { return _root_ino; }
    // The current root (replaced as a whole by on_load(node)).
    scoped_refptr<DentryNode> root() const;
    KVStorage* kv_storage() const { return _kv_storage; }
    InodeAllocator* inode_allocator() const { return _inode_allocator; }
    NamespaceJobExecutor* job_executor() { return &_job_executor; }
    ReplyCache* reply_cache() { return &_reply_cache; }
    const KVStorageReadOptions& read_options() const { return _read_options; }
    NamespaceLeaseManager* lease_manager() const { return _lease_manager; }
    TrashManager* trash_manager() const { return _trash_manager; }
    bool block_mode() const { return _lease_manager != nullptr; }
    bool stopped() const { return _stopped.load(std::memory_order_acquire); }
    // Top bit of the leader word set.
    bool is_leader() const { return _leader_and_token.load(std::memory_order_acquire) < 0; }
    // Reads the leader word once: true with *token = the term when leading, else false.
    bool is_leader(int64_t* token) const;

    // --- life cycle ---
    // Loads the tree, then the jobs, from the namespace's own store (storage is not consulted).
    // 0, or EIO when a read fails or a stored key or value does not parse; a tree that failed to
    // load is taken apart again (the root keeps no children), and no job is loaded after it.
    int on_load(KVStorage* storage);
    // Adopts a complete tree built by the namespace builder; its inode must be the root's.
    void on_load(DentryNode* node);
    void on_leader_start(int64_t token);
    void on_leader_stop();
    // Once (later calls do nothing): stops jobs and managers and tears the tree down as soon as
    // the requests holding locks in it have released them. Returns at once.
    void stop();
    // Waits for the job executor, the managers and the teardown of stop().
    void join();

    // One applied change, on every replica, in log order. done is the writer's closure on the
    // replica that wrote the change, null elsewhere.
    void on_change(const NsChange& meta, KVStorageChangeBatch& change_batch, NsChangeClosure* done);

    // Writes one change: a new NsChangeClosureWithLambda over l (called with the write's status)
    // whose meta is type NS_CHANGE_TYPE_NS with nsid and op_type; init(closure) adds the change's
    // own fields and context; the meta becomes the batch's user meta, token its token. The batch
    // must outlive the closure.
    template <typename L, typename I>
    static void write_kv_storage(KVStorage* storage, uint64_t nsid, OpType op_type, int64_t token,
                                 KVStorageWriteBatch* batch, L&& l, I&& init);
    // One change removing the namespace's whole key range from "directory_entry" and
    // "file_entry", written with token; done gets the write's status.
    static void gc_garbage(KVStorage* kv_storage, uint64_t nsid, int64_t token,
                           raft::Closure* done);

    // --- reads ---
    // Component 0 is "" (the root), one component per name; EINVAL "Path empty" and
    // "Abosulute path not start with slash".
    static base::Status parse_path(const std::string& path, std::vector<std::string>* components);
    // The node of the first end_pos components (the root for 0 or 1), placeholder or not; null
    // when a component is missing.
    scoped_refptr<DentryNode> lookup_directory(const std::vector<std::string>& components,
                                               size_t end_pos);
    // ENOENT "No such directory" when no node is found (a placeholder counts as found).
    base::Status lookup_directory(const std::string& path, scoped_refptr<DentryNode>* node);
    // The attributes of the entry at path: a directory from the tree, a file from the store.
    // ENOENT "No such directory" for a missing parent; the store's ENOENT for a missing entry;
    // EIO "Fail to parse attribute" when the stored value does not parse.
    base::Status lookup(const std::string& path, InodeAttr* attr);
    bool directory_empty(DentryNode* node);
    bool file_exist(uint64_t parent_ino, const std::string& name, bool* in_source);
    bool get_file_attr(uint64_t parent_ino, const std::string& name, base::IOBuf* attr_iobuf);

    // --- NamespaceService calls served here ---
    // Each answers exactly once through done. cntl is the server-side controller of the call, or
    // null for an in-process call: it tells a forwarded call (never forwarded again) and the
    // caller's address (checked against a request's req_id node).
    void lookup(const LookupRequest* request, LookupResponse* response,
                google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    void getattr(const GetAttrRequest* request, GetAttrResponse* response,
                 google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    void readdir(const ReaddirRequest* request, ReaddirResponse* response,
                 google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    void allocate_unique_id(const AllocateUniqueIdRequest* request,
                            AllocateUniqueIdResponse* response, google::protobuf::Closure* done,
                            const zelno::rpc::Controller* cntl = nullptr);

    // --- request completion ---
    // The finish closure of one call: records the metrics, forwards a not-leader answer once to
    // the leader the store names, maps 100008 to 1, writes the status into the response and runs
    // done. forwarded: the call already came forwarded. Defined in namespace_finish_closure.h,
    // which the files defining request handlers include.
    template <typename Req, typename Resp, typename Stub>
    raft::Closure* new_finish_closure(void (Stub::*redirect_method)(
                                          google::protobuf::RpcController*, const Req*, Resp*,
                                          google::protobuf::Closure*),
                                      const Req* request, Resp* response,
                                      google::protobuf::Closure* done, FinishClosureOpType op_type,
                                      bool internal_req, bool forwarded);
    // One finished call into the request metrics.
    void update_request_mzvars(FinishClosureOpType op_type, bool internal_req,
                               const base::Status& st, int64_t used_time_us);
    static bool is_slow_method(int64_t used_time_us, FinishClosureOpType op_type);

    // Whether a call came forwarded from a member of this namespace's group.
    bool is_forwarded_by_member(const zelno::rpc::Controller* cntl) const;
    // Whether a changing request's req_id may key the reply cache: the flag is on, the node's ip
    // is not 0, and it is the caller's own address (or the call came forwarded by a member, or
    // in-process).
    bool should_use_reply_cache(const RequestId& req_id, const zelno::rpc::Controller* cntl) const;
    // Tells whether an endpoint is a member of the namespace's group; set by the group (and
    // tests). Without one no sender counts as a member. Thread-safe against the checks.
    typedef std::function<bool(const base::EndPoint&)> MemberCheck;
    void set_group_member_check(MemberCheck check);

    // --- key layout ---
    // Entry key: nsid "//" parent_ino "//" name, numbers in plain unsigned decimal, the name
    // byte for byte (empty only for the root's own entry, whose parent is the root itself).
    static std::string generate_entry_key(uint64_t nsid, uint64_t parent_ino,
                                          const std::string& name);
    // True when key has the entry form; the name is everything after the second "//".
    static bool parse_entry_key(const std::string& key, uint64_t* nsid, uint64_t* inode,
                                std::string* name);
    // Job key: nsid "//" uuid.
    static std::string generate_job_key(uint64_t nsid, const std::string& uuid);
    static bool parse_job_key(const std::string& key, uint64_t* nsid, std::string* uuid);
    // Readdir marker: "dir" or "file", "/", the listed directory's inode, "/", the name at which
    // the next page begins. A name holding "/" makes a marker that parse refuses.
    static std::string generate_readdir_marker(bool is_dir, uint64_t inode,
                                               const std::string& entry_name);
    static bool parse_readdir_marker(const std::string& marker, bool* is_dir, uint64_t* inode,
                                     std::string* entry_name);
    // Half-open range of every entry key and job key of namespace nsid: [nsid "//", nsid "/@").
    static void kv_storage_key_range(uint64_t nsid, std::string* begin, std::string* end);
    // Half-open range of every child entry of directory inode of namespace nsid.
    static void kv_storage_inode_range(uint64_t nsid, uint64_t inode, std::string* begin,
                                       std::string* end);

    // --- change-batch helpers ---
    // A follower applies a delete or rename from the replicated batch alone, so the leader puts
    // into it what cannot be recomputed on another replica. All four need a locker of a target
    // below the root (at least two components) whose path locks the caller holds; their broken
    // invariants (a message or key that does not parse, a missing record) are failed checks.
    //
    // Fills attr with the parent directory's attributes (kept from attr when the parent node is
    // not valid), all three times set to now, and adds their put under the parent's own entry.
    void prepare_parent_attributes_change(BasicPathLocker* path_locker, InodeAttr& attr,
                                          KVStorageWriteBatch* batch);
    // Finds the parent's put that prepare_parent_attributes_change added (the first in batch
    // order keyed by the parent's own entry) and parses it into attr.
    void restore_parent_attributes_from_change(KVStorageChangeBatch& change_batch,
                                               BasicPathLocker* path_locker, InodeAttr& attr);
    // Adds the put of the job's record (its job_meta under generate_job_key(nsid, job_id)).
    void append_job_meta_to_batch(KVStorageWriteBatch* batch, NamespaceJob* job);
    // Reads back the first change of the job table in batch order into job_id and job_meta.
    void restore_job_meta_from_change(KVStorageChangeBatch& change_batch, std::string& job_id,
                                      NamespaceJobMeta* job_meta);

    // --- delete, recursive removal ---
    // Serves NamespaceService.delete_path (also for the meta-sync job); done runs exactly once.
    // A delete is one change (one stage), or a persisted DeleteJob whose first change stores its
    // record and whose finishing change, written once the bucket and the subtree are cleared,
    // removes the entry (see delete_job.h).
    void delete_path(const DeletePathRequest* request, DeletePathResponse* response,
                     google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    // Appliers of OP_TYPE_ONE_STAGE_DELETE_PATH, of OP_TYPE_DELETE_FILE and
    // OP_TYPE_RMDIR_RECURSIVE, and of their _FINISH changes; done as for on_change (its context
    // is the request's DeleteJob).
    void on_one_stage_delete_path(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                  NsChangeClosure* done);
    void on_delete_path(const NsChange& meta, KVStorageChangeBatch& change_batch,
                        NsChangeClosure* done);
    void on_delete_path_finish(const NsChange& meta, KVStorageChangeBatch& change_batch,
                               NsChangeClosure* done);
    // Rebuilds a delete job from its record (a replica that did not serve the request, or a
    // load): locks its path and registers it once the locks are held. Never waits. Takes
    // job_meta.
    void restore_delete_path_job(std::string&& job_id, NamespaceJobMeta* job_meta);
    // The delete's effect on the tree, under the job's locks: the entry's node is cleared, the
    // parent node takes job->parent_attr.
    void finish_delete_path(DeleteJob* job);
    // Removes every stored entry below the job's directory (its last path node), deepest
    // directories first, tovrafs_namespace_rmdir_recursive_batch_size directories per change,
    // each change written with token. done: OK, the failed write's status, or 125 "Task
    // canceled" once tid was destroyed between two changes.
    void rmdir_recursive(DeleteJob* job, TaskId tid, int64_t token, raft::Closure* done);
    // One change of the walk, continued from its closure; takes iter.
    void rmdir_recursive(TaskId tid, int64_t token, DentryDfsIterator* iter, raft::Closure* done);

    // --- create, mkdir ---
    // The calls (namespace_create.cpp): each answers exactly once through done, as the reads do.
    // create makes a file, symbolic link or special file (a directory when the attribute says
    // so) with the client's attribute, mkdir a directory; both make every missing parent when
    // asked (create always, mkdir with recursive). A regular file needs an etag; an attribute
    // without a mode is a regular file with tovrafs_namespace_default_file_mode, a mkdir without
    // an attribute gets tovrafs_namespace_default_dir_mode. A name that exists is refused
    // (EISDIR, EEXIST, ENOTDIR, or for a version-checked create ENOENT and EBUSY), except a file
    // that create may overwrite and a directory whose attribute mkdir may overwrite (never the
    // root's).
    void create(const CreateRequest* request, CreateResponse* response,
                google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    void mkdir(const MkdirRequest* request, MkdirResponse* response,
               google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    // With the job's path held: allocates the inodes and writes one batch with attr for the
    // target, a directory for every missing parent and the deepest existing directory with its
    // times raised to attr's. Takes the job; a failure ends it with the cause.
    void create(CreateJob* job, const InodeAttr& attr, const std::string& path, int64_t token,
                bool mkdir, bool overwrite_dir_attr);
    // The applier of OP_TYPE_CREATE_FILE and OP_TYPE_MKDIR.
    void on_create(const NsChange& meta, KVStorageChangeBatch& change_batch,
                   NsChangeClosure* done);
    // Puts the change's directories into the tree and ends the job.
    void finish_create(CreateJob* job);

    // --- setattr ---
    // The call (namespace_setattr.cpp): the attributes the request carries replace the entry's
    // (the mode's file-type bits excepted); ENOENT "No such file or directory" when there is no
    // entry at the path. Only the entry's own record is written.
    void setattr(const SetAttrRequest* request, SetAttrResponse* response,
                 google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    // With the job's path held: writes attr as the entry's record. Takes the job.
    void setattr(SetAttrJob* job, const InodeAttr& attr, const std::string& path, int64_t token);
    // The applier of OP_TYPE_SETATTR.
    void on_setattr(const NsChange& meta, KVStorageChangeBatch& change_batch,
                    NsChangeClosure* done);
    // Puts a directory's new attributes into its node and ends the job.
    void finish_setattr(SetAttrJob* job);

    // --- rename ---
    // Moves a file, or a directory with its subtree, to new_path; answers once through done when
    // the rename has ended (the tree mirrors it and the locks are gone) or failed. In block mode one
    // change does it; otherwise a rename job moves the bucket's objects between its two changes.
    void rename(const RenameRequest* request, RenameResponse* response,
                google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);
    // Mirrors a finished rename in the tree: the destination node takes the source's children and
    // record, the source node is cleared, the parents get the job's new records. Called while the
    // job holds both paths' locks.
    void finish_rename(RenameJob* context);
    // Rebuilds a rename job from its stored record (owned from here on), locks its paths and
    // registers it with the job executor; returns once that is done (a lock that takes longer than
    // tovrafs_namespace_path_locker_hung_ms is reported, then waited for). For loading only: the
    // apply path rebuilds without waiting.
    void restore_rename_job(std::string&& job_id, NamespaceJobMeta* job_meta);

    // --- file leases ---
    // The lease calls of NamespaceService, answered by the lease manager (namespace_lease.cpp);
    // EINVAL on a namespace that is not in block mode. Each answers exactly once through done;
    // cntl as for the reads above.
    void acquire_lease(const AcquireLeaseRequest* request, AcquireLeaseResponse* response,
                       google::protobuf::Closure* done,
                       const zelno::rpc::Controller* cntl = nullptr);
    void release_lease(const ReleaseLeaseRequest* request, ReleaseLeaseResponse* response,
                       google::protobuf::Closure* done,
                       const zelno::rpc::Controller* cntl = nullptr);
    void renew_lease(const RenewLeaseRequest* request, RenewLeaseResponse* response,
                     google::protobuf::Closure* done, const zelno::rpc::Controller* cntl = nullptr);

private:
    friend class base::RefCountedThreadSafe<Namespace>;
    ~Namespace();

    int load_entries();
    int load_jobs();
    // The appliers of the changing operations, their jobs and the lease and trash managers live
    // with those operations; a change of a type this build cannot apply completes done with
    // ENOSYS and is logged.
    void apply_unsupported(const NsChange& meta, NsChangeClosure* done);
    // A job record of type 1 to 4 read while loading: handed to the job rebuilding of the delete
    // and rename operations. Takes job_meta.
    void restore_job(const std::string& job_id, NamespaceJobMeta* job_meta);
    // The actor of stop()'s root lock.
    void on_root_locked_for_stop(BasicPathLocker* locker, const base::Status& st);
    // Shared by lookup and getattr.
    template <typename Req, typename Resp>
    void do_getattr(const Req* request, Resp* response, raft::Closure* finish);

    uint64_t _nsid;
    uint64_t _root_ino;
    // Replaced as a whole by on_load(node); read under _root_mutex.
    scoped_refptr<DentryNode> _root;
    KVStorage* _kv_storage;
    NamespaceJobExecutor _job_executor;
    zthread::CountdownEvent _shutdown_event;
    std::atomic<bool> _stopped;
    // 0 while not leader; while leader the term with bit 63 set (so negative).
    std::atomic<int64_t> _leader_and_token;
    InodeAllocator* _inode_allocator;
    KVStorageReadOptions _read_options;
    ReplyCache _reply_cache;
    NamespaceLeaseManager* _lease_manager;
    TrashManager* _trash_manager;
    mutable zthread::Mutex _root_mutex;
    mutable zthread::Mutex _member_check_mutex;
    MemberCheck _member_check;

    // --- delete, recursive removal ---
    // The lock callback of delete_path: decides the kind of delete and writes its change.
    void on_delete_path_locked(DeleteJob* job, const DeletePathRequest* request, int64_t token,
                               const base::Status& st);
    // The lock callback of a rebuilt delete job: registers it, or completes it at once when its
    // finishing change was applied meanwhile.
    void on_rebuilt_delete_job_locked(DeleteJob* job, const base::Status& st);
    // Rebuilt delete jobs still waiting for their path locks, by job id.
    zthread::Mutex _rebuilding_delete_jobs_mutex;
    std::map<std::string, DeleteJob*> _rebuilding_delete_jobs;

    // --- create, mkdir ---
    // The actors of the calls' path locks.
    void on_create_locked(const CreateRequest* request, CreateJob* job, int64_t token,
                          const base::Status& st);
    void on_mkdir_locked(const MkdirRequest* request, CreateJob* job, int64_t token,
                         const base::Status& st);
    // Whether create may go on with attr at the locked path: OK or the refusal.
    base::Status check_create_target(const CreateRequest& request, const InodeAttr& attr,
                                     BasicPathLocker* locker);

    // --- setattr ---
    void on_setattr_locked(const SetAttrRequest* request, SetAttrJob* job, int64_t token,
                           const base::Status& st);

    // --- rename ---
    // The appliers of the rename changes (see on_change).
    void on_rename(const NsChange& meta, KVStorageChangeBatch& change_batch,
                   NsChangeClosure* done);
    void on_one_stage_rename(const NsChange& meta, KVStorageChangeBatch& change_batch,
                             NsChangeClosure* done);
    void on_rename_finish(const NsChange& meta, KVStorageChangeBatch& change_batch,
                          NsChangeClosure* done);
    // The leader's checks and write once both paths of a rename request are locked.
    void on_rename_locked(int64_t token, const RenameRequest* request, RenameJob* job,
                          const std::string& dst_path, bool must_be_file_rename,
                          const base::Status& st);
    // Rebuilds a rename job from its record without waiting: registered (then registered runs,
    // when given) once its locks are held.
    void rebuild_rename_job(std::string&& job_id, NamespaceJobMeta* job_meta,
                            raft::Closure* registered);
    // Starts locking the next queued rebuild unless one is locking already. Under the mutex.
    void lock_next_rename_rebuild();
    void on_rebuilt_rename_locked(RenameJob* job, const base::Status& st);
    // Fills the parents' records from the finishing change and ends a rebuilt job.
    void finish_rebuilt_rename(const std::string& job_id, KVStorageChangeBatch* change_batch);
    // Rebuilt rename jobs not registered yet. They take their locks one after the other in the
    // order of their changes: on the leader the same jobs never waited for each other in a
    // cycle, and a rebuild that overtook an earlier one could. A finishing change applied while
    // its job still waits is kept with the job (it then ends the job instead of registering it).
    struct RenameRebuild {
        RenameJob* job = nullptr;
        raft::Closure* registered = nullptr;
        std::unique_ptr<KVStorageChangeBatch> finish_batch;
    };
    zthread::Mutex _rename_rebuilds_mutex;
    // In change order; the first one is locking when _is_locking_rename_rebuild.
    std::deque<std::unique_ptr<RenameRebuild>> _rename_rebuild_queue;
    bool _is_locking_rename_rebuild = false;
    // The queued rebuilds by job id.
    std::map<std::string, RenameRebuild*> _rename_rebuilds;

    // --- file leases ---
    // The applier of OP_TYPE_PERSIST_FILE_LEASE: the lease manager's, or an answer that this
    // namespace keeps no leases.
    void on_lease_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                         NsChangeClosure* done);

    // --- trash ---
    // The applier of OP_TYPE_TRASH_ENTRY and OP_TYPE_GC_ENTRY: the trash manager's, or an answer
    // that this namespace keeps no trash.
    void on_trash_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                         NsChangeClosure* done);
    // Hands the loaded directories whose own row is gone (a deleted directory whose subtree the
    // trash had not finished) to the trash manager, each with its real inode. nodes: every node
    // the load made, by inode.
    void trash_detached_directories(const std::map<uint64_t, scoped_refptr<DentryNode>>& nodes);

    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
};

}  // namespace tovrafs

#include "metaserver/namespace_inl.h"
