// SnapshotExecutor: the one object through which a node works with its snapshots. It saves the
// state machine into a new snapshot (do_snapshot), loads the newest stored snapshot at start,
// installs a snapshot sent by the leader (install_snapshot), keeps the last snapshot's index and
// term, and tells the log manager which prefix of the log a snapshot covers. At most one save,
// one load and one download run at a time.
//
// Created and owned by the node when its options name a snapshot URI. Every field is guarded by
// _mutex, which is never held while calling the state-machine caller, the log manager, the node
// or a user completion.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "proto/raft/raft.pb.h"
#include "proto/raft/snapshot_service.pb.h"
#include "raft/file_system_adaptor.h"
#include "raft/peer_id.h"
#include "raft/snapshot_throttle.h"
#include "raft/storage.h"
#include "zelno-rpc/controller.h"
#include "zthread/countdown_event.h"
#include "zthread/id.h"
#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace raft {

DECLARE_int32(raft_do_snapshot_min_index_gap);
DECLARE_int32(raft_tail_snapshot_req_timeout_ms);
DECLARE_int32(raft_fetch_snapshot_reader_expire_time_s);

class Closure;
class FSMCaller;
class LogManager;
class NodeImpl;

struct SnapshotExecutorOptions {
    std::string uri;
    FSMCaller* fsm_caller = nullptr;
    NodeImpl* node = nullptr;
    LogManager* log_manager = nullptr;
    int64_t init_term = 0;
    // This process's server address, written into the copy URIs of the storage's readers.
    base::EndPoint addr;
    bool filter_before_copy_remote = false;
    bool usercode_in_pthread = false;
    scoped_refptr<FileSystemAdaptor> file_system_adaptor;
    scoped_refptr<SnapshotThrottle> snapshot_throttle;
    // Load the newest stored snapshot into the state machine in init.
    bool learner_auto_load_applied_logs = true;
};

class SnapshotExecutor {
public:
    SnapshotExecutor();
    ~SnapshotExecutor();

    // Creates and opens the storage and takes in the newest snapshot: 0 or -1.
    int init(const SnapshotExecutorOptions& options);
    // Snapshots the state machine; done (may be null) runs once with the outcome: EPERM "Is
    // stopped", EBUSY while loading or saving, ESTALE when nothing newer can be saved.
    void do_snapshot(Closure* done);
    // Loads the newest stored snapshot, then restarts the state machine at commited_index.
    int load_snapshot(int64_t commited_index, Closure* done);
    // Takes over an InstallSnapshot call of the leader: copies the snapshot from the request's
    // URI, loads it and answers through done.
    void install_snapshot(zelno::rpc::Controller* cntl, const InstallSnapshotRequest* request,
                          InstallSnapshotResponse* response, google::protobuf::Closure* done);
    // Answers a peer's request for the newest snapshot with its meta and a copy URI, served from
    // one reader kept open until raft_fetch_snapshot_reader_expire_time_s pass without requests.
    // Fails cntl with EINVAL "Required snapshot is not in service", EIO "Fail to open snapshot
    // reader" or EIO "Fail to generate uri for copy".
    void handle_tail_snapshot(zelno::rpc::Controller* cntl, const TailSnapshotRequest* request,
                              TailSnapshotResponse* response);
    // Fetches the newest snapshot of peer_id (a member of group_id, or a learner) into the
    // caller's writer in a background zthread; done (may be null) gets OK once the files are in
    // the writer, else the error with "Fail to fetch snapshot": EINVAL "Argument invalid." without
    // a writer, EHOSTDOWN "Node is stopped", EINVAL "Fetching snapshot now" while another
    // background fetch runs, ECANCELED "Snapshot fetcher canceled" after cancel_fetch_snapshot. A
    // snapshot above max_snapshot_index, or not above the local one, fails the fetch. The writer
    // must outlive done.
    void fetch_snapshot(const GroupId& group_id, const PeerId& peer_id,
                        int64_t max_snapshot_index, SnapshotWriter* writer, Closure* done);
    // A learner's tail: asks peer_id for its snapshot max_snapshot_index, copies it into a new
    // snapshot of the local storage and hands it to the state-machine caller (loaded when the
    // state machine runs), returning once that is done. 0, or -1 when refused (the peer's
    // snapshot is not newer than the local one, a save, install or other copy runs, the
    // throttle refuses) or when the request or the copy failed.
    int fetch_snapshot(const GroupId& group_id, const PeerId& peer_id, int64_t max_snapshot_index);
    // Cancels the background fetch, if any: its done gets ECANCELED at once, here; with is_wait
    // the call returns only after the fetcher's zthread has ended.
    void cancel_fetch_snapshot(bool is_wait);
    // Records new_term and cancels a download that is still copying.
    void interrupt_downloading_snapshot(int64_t new_term);
    // A leader's snapshot is being downloaded or loaded.
    bool is_installing_snapshot() const {
        return _downloading_snapshot.load(std::memory_order_relaxed) != nullptr;
    }
    int64_t last_snapshot_index();
    SnapshotStorage* snapshot_storage() { return _snapshot_storage; }
    NodeImpl* node() const { return _node; }
    void shutdown();
    // Waits until every job in flight has finished.
    void join();
    void describe(std::ostream& os, bool use_html);
    base::Status check_snapshot_consistency();

private:
    friend class SaveSnapshotDone;
    friend class FirstSnapshotLoadDone;
    friend class InstallSnapshotDone;
    friend class SnapshotLoadDone;
    friend class FetchSnapshotDone;

    // One background fetch; reachable only through its zthread id, freed by whoever destroys
    // the id (the fetcher when it ends, or cancel_fetch_snapshot).
    struct SnapshotFetcherCtx {
        zthread_t tid = 0;
        zthread_id_t resource_id = INVALID_ZTHREAD_ID;
        int64_t max_index = 0;
        GroupId group_id;
        PeerId peer_id;
        SnapshotExecutor* se = nullptr;
        SnapshotWriter* writer = nullptr;
        Closure* done = nullptr;
    };

    struct DownloadingSnapshot {
        const InstallSnapshotRequest* request;
        InstallSnapshotResponse* response;
        zelno::rpc::Controller* cntl;
        google::protobuf::Closure* done;
    };

    int on_snapshot_save_done(const base::Status& st, const SnapshotMeta& meta,
                              SnapshotWriter* writer);
    void on_snapshot_load_done(const base::Status& st);
    // The fetch both public forms share: context_id names a background fetch (its writer
    // receives the files), INVALID_ZTHREAD_ID the learner's tail (a new local snapshot, then
    // loaded). snapshot_index 0 asks for the newest. 0, -1, ECANCELED, or the copy's error code
    // (background fetch).
    int fetch_snapshot(const GroupId& group_id, const PeerId& peer_id, int64_t snapshot_index,
                       zthread_id_t context_id, bool load_snapshot);
    static void* run_snapshot_fetcher(void* arg);
    int load_fetched_snapshot(const std::string& uri, bool load_snapshot);
    void on_load_fetched_snapshot_done(const base::Status& st);
    // true when this call destroyed the id (and so owns done and the record).
    static bool destroy_snapshot_fetcher_id(const zthread_id_t& id);
    // Clears _snapshot_fetcher_id when it is still id: a fetcher never clears a newer fetch's.
    bool reset_snapshot_fetcher_id(const zthread_id_t& id);
    static void unlock_snapshot_fetcher_id(zthread_id_t id);
    int register_downloading_snapshot(DownloadingSnapshot* ds);
    void load_downloading_snapshot(DownloadingSnapshot* ds, const SnapshotMeta& meta);
    void report_error(int error_code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    std::string node_prefix() const;
    int start_reader_expire_timer();
    int reset_reader_expire_timer();
    // Closes the reader kept for peers and its timer; the caller holds _mutex.
    void unsafe_destroy_fetch_snapshot_reader();
    void destroy_fetch_snapshot_reader();
    static void on_snapshot_reader_expired(void* arg);

    zthread::Mutex _mutex;
    int64_t _last_snapshot_term;
    int64_t _last_snapshot_index;
    int64_t _term;
    bool _saving_snapshot;
    bool _loading_snapshot;
    bool _stopped;
    bool _usercode_in_pthread;
    SnapshotStorage* _snapshot_storage;
    SnapshotCopier* _cur_copier;
    FSMCaller* _fsm_caller;
    NodeImpl* _node;
    LogManager* _log_manager;
    std::atomic<DownloadingSnapshot*> _downloading_snapshot;
    SnapshotMeta _loading_snapshot_meta;
    zthread::CountdownEvent _running_jobs;
    scoped_refptr<SnapshotThrottle> _snapshot_throttle;
    // The reader kept open for peers that fetch the newest snapshot, and its expire timer.
    SnapshotReader* _fetch_snapshot_reader;
    zthread_timer_t _reader_expire_timer;
    // The running background fetch; INVALID_ZTHREAD_ID when none.
    zthread_id_t _snapshot_fetcher_id;
};

}  // namespace raft
