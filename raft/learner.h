// raft::LearnerImpl: a non-voting follower of one Raft group. It never votes, is never counted in a
// quorum and is never a member of the group's configuration; instead it pulls. A learn cycle asks
// every peer of the configuration for its progress (explore), picks one, copies that peer's
// snapshot when the local log ends before it (tail), and then reads committed entries from it on a
// short timer (LogFetcher), storing them in its own log and handing them to its own state machine.
//
// Created by raft::Learner (below), which holds the first reference; registered in the NodeManager
// from the end of init until shutdown (so the status page and the snapshot service find it).
// Reference-counted: timers, a pending learn timer, a running learn cycle, each append completion
// and the current fetcher hold references. _mutex guards the fields it names; it is held around
// calls into the FSM caller's submissions and the log manager's append, never around RPCs or the
// snapshot copy.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "proto/raft/raft.pb.h"
#include "proto/raft/snapshot_service.pb.h"
#include "raft/closure_queue.h"
#include "raft/configuration_manager.h"
#include "raft/peer_id.h"
#include "raft/raft.h"
#include "raft/repeated_timer_task.h"
#include "raft/state.h"
#include "zelno-rpc/controller.h"
#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
class ParallelChannel;
}  // namespace rpc
}  // namespace zelno

namespace raft {

DECLARE_int32(raft_learner_req_timeout_ms);
DECLARE_bool(raft_learner_fetch_log_if_necessary);

class FSMCaller;
class LearnerImpl;
class LogEntry;
class LogFetcher;
class LogManager;
class LogStorage;
class SnapshotExecutor;

// A repeated task holding a reference on its learner until it is destroyed.
class LearnerTimer : public RepeatedTimerTask {
public:
    LearnerTimer() : _learner(nullptr) {}
    int init(LearnerImpl* learner, int timeout_ms);

protected:
    void on_destroy() override;
    LearnerImpl* _learner;
};

class FetchLogTimer : public LearnerTimer {
protected:
    void run() override;
};

// The first run comes at a random point of the first period, later ones at the full period.
class LearnerSnapshotTimer : public LearnerTimer {
public:
    LearnerSnapshotTimer() : _first_schedule(true) {}

protected:
    void run() override;
    int adjust_timeout_ms(int timeout_ms) override;

private:
    bool _first_schedule;
};

class LearnerImpl : public base::RefCountedThreadSafe<LearnerImpl> {
public:
    // Takes the creator's reference.
    LearnerImpl(const GroupId& group_id, const PeerId& server_id);

    // Builds the log, the state-machine caller and (with a snapshot URI) the snapshot executor,
    // commits what the local log holds, registers the learner and starts learning. 0 or -1 after
    // an ERROR line. A failed init leaves the learner to shutdown, which then completes at once.
    int init(const NodeOptions& options);
    // Stops the learner; done (may be null) runs in a new zthread once it is fully shut down.
    void shutdown(Closure* done);
    // Waits for the state-machine caller, then the snapshot executor.
    void join();
    // A local snapshot; done (may be null) gets EINVAL "Snapshot is not supported" without a
    // snapshot URI.
    void snapshot(Closure* done);
    // 0 clears the barrier; another index must be at least the last log index and the index of a
    // snapshot being fetched, else EINVAL "last log or snapshot crosses the barrier". While set,
    // nothing above it is taken in.
    base::Status set_read_barrier(int64_t index);
    // Lets the state machine run again from the committed index (loading the newest local
    // snapshot first when there is snapshot storage).
    void resume(Closure* done);
    // Takes the state machine out of service until resume.
    void reset(Closure* done);
    void describe(std::ostream& os, bool use_html);
    // Fills the state, server id, committed and log indexes, the applying index and the last
    // snapshot index (null: nothing); leader, timeouts and follower maps stay as the caller set
    // them, readonly and term read false and 0.
    void get_status(NodeStatus* status);
    // A tail-snapshot request routed here by the snapshot service.
    void handle_tail_snapshot(zelno::rpc::Controller* cntl, const TailSnapshotRequest* request,
                              TailSnapshotResponse* response);

    NodeId node_id() const { return NodeId(_group_id, _server_id); }
    bool disable_cli() const { return _options.disable_cli; }
    int64_t last_committed_index() const { return _last_committed_index; }

    // The learn cycle's pieces, public for the fetcher, the timers and the tests.

    // Commits [first, last] to the state machine: 0, or -1 (and an ERROR_TYPE_LEARNER error to
    // the state machine) when first leaves a gap after the committed index. Nothing happens while
    // a snapshot is being fetched.
    int commit_at(int64_t first_index, int64_t last_index);
    // Stores entries that continue the local log, after dropping those above the read barrier:
    // the number stored (the log manager takes them), or -1 when they do not continue the log or a
    // snapshot is being fetched (the entries stay the caller's).
    int append_entries(std::vector<LogEntry*>* entries);
    // ERROR_TYPE_LEARNER to the state machine and STATE_ERROR.
    void step_down(const base::Status& status);
    // Ends the current fetcher and waits for the learn timer.
    void on_fetch_log_error();
    void fetch_log();
    scoped_refptr<LogFetcher> get_log_fetcher();
    int init_log_fetcher(const PeerId& peer_id);

    int start_learn_timer();
    void stop_learn_timer();
    static void on_learn(void* arg);
    static void* learn(void* arg);

    // A new parallel channel over the configuration's peers (owned by the caller), or null.
    zelno::rpc::ParallelChannel* init_rpc_channel();
    // The merged answer of every peer (owned by the caller), or null when the call failed.
    ExploreResponse* explore_raft_group();
    // The peer to learn from and its indexes: 0, or -1 when no peer was chosen.
    int explore_learning_info(PeerId* peer_id, int64_t* last_committed_index,
                              int64_t* last_snapshot_index, int64_t* peer_first_log_index);
    // Copies the peer's snapshot when the local log ends before it: 0 (copied, or nothing to do)
    // or -1.
    int tail_snapshot(const PeerId& peer_id, int64_t last_snapshot_index,
                      int64_t peer_first_log_index);

    // For tests: the indexes under _mutex.
    int64_t last_log_index();
    int64_t fetching_snapshot_index();
    State state();

private:
    friend class base::RefCountedThreadSafe<LearnerImpl>;
    friend class LearnerStableClosure;
    ~LearnerImpl();

    int init_log_storage();
    int init_fsm_caller();
    int init_snapshot_storage();
    void unsafe_stop_learn_timer();
    void after_shutdown();
    static void after_shutdown(LearnerImpl* learner);
    // Runs a FetchLogClosure in a new zthread: fetching ends, a later cycle explores again.
    void end_fetching_in_background();

    GroupId _group_id;
    PeerId _server_id;
    NodeOptions _options;
    ConfigurationEntry _conf;
    ConfigurationManager* _config_manager;
    LogStorage* _log_storage;
    LogManager* _log_manager;
    SnapshotExecutor* _snapshot_executor;
    FSMCaller* _fsm_caller;
    scoped_refptr<LogFetcher> _log_fetcher;
    ClosureQueue _closure_queue;
    std::vector<Closure*> _shutdown_continuations;
    // The FSM caller was initialised, so after_shutdown will come.
    bool _fsm_caller_started;

    zthread::Mutex _mutex;
    State _state;
    std::atomic<int64_t> _last_committed_index;
    int64_t _last_log_index;
    int64_t _read_barrier;
    int64_t _fetching_snapshot_index;
    FetchLogTimer _fetch_log_timer;
    LearnerSnapshotTimer _snapshot_timer;
    zthread_timer_t _learn_timer;
};

// What an application holds: forwards to one LearnerImpl, which may outlive it. The destructor
// shuts the learner down and joins it, so it must not run inside one of the learner's callbacks.
class Learner {
public:
    Learner(const GroupId& group_id, const PeerId& peer_id);
    ~Learner();

    NodeId node_id();
    int init(const NodeOptions& options);
    void shutdown(Closure* done);
    void join();
    void snapshot(Closure* done);
    base::Status set_read_barrier(int64_t index);
    void resume(Closure* done);
    void reset(Closure* done);
    void get_status(NodeStatus* status);
    // The implementation, for tests and the services.
    LearnerImpl* impl() { return _impl; }

private:
    Learner(const Learner&) = delete;
    void operator=(const Learner&) = delete;

    LearnerImpl* _impl;
};

}  // namespace raft
