// Nodes in one process for the node tests: a server each on 127.0.0.1 behind a fault injector,
// a recording state machine, and a cluster that starts, kills, restarts and partitions members.
// Every wait is bounded.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "raft/node.h"
#include "raft/raft.h"
#include "raft/raft_service.h"
#include "raft/test/support/free_port.h"
#include "raft/test/support/test_support.h"
#include "zelno-rpc/server.h"

namespace raft {

// Reaches what tests need inside a node.
class NodeTestPeer {
public:
    static zthread::Mutex& mutex(NodeImpl* node) { return node->_mutex; }
    static NodeImpl* impl(Node* node);
    static LogManager* log_manager(NodeImpl* node) { return node->_log_manager; }
};

namespace testing {


// Decides the fate of each Raft request a member receives: dropped (the call fails after a short
// delay, so the sender never hangs), delayed, delivered twice, or cut by a partition. Shared by all
// the members of a cluster; thread-safe.
class FaultInjector {
public:
    // Members in different groups cannot reach each other; members not named are in group 0.
    void partition(const std::vector<std::set<PeerId>>& groups);
    void heal();
    // Every request from or to peer is dropped.
    void isolate(const PeerId& peer);
    void set_drop_per_mille(int per_mille) { _drop_per_mille = per_mille; }
    void set_max_delay_ms(int max_delay_ms) { _max_delay_ms = max_delay_ms; }
    void set_duplicate_per_mille(int per_mille) { _duplicate_per_mille = per_mille; }
    // Append-entries requests are handed to the node after 0..max_ms on a zthread of their own,
    // so that requests of one connection overtake each other (0: in arrival order).
    void set_reorder_max_delay_ms(int max_ms) { _reorder_max_delay_ms = max_ms; }
    int reorder_delay_ms();

    bool should_drop(const PeerId& from, const PeerId& to);
    int delay_ms();
    bool should_duplicate();

private:
    std::mutex _mutex;
    std::map<PeerId, int> _group;
    std::set<PeerId> _isolated;
    std::atomic<int> _drop_per_mille{0};
    std::atomic<int> _max_delay_ms{0};
    std::atomic<int> _duplicate_per_mille{0};
    std::atomic<int> _reorder_max_delay_ms{0};
};

// The Raft service of one member, with the injector in front of it.
class FaultInjectingRaftService : public RaftServiceImpl {
public:
    FaultInjectingRaftService(const base::EndPoint& addr, FaultInjector* injector)
        : RaftServiceImpl(addr), _injector(injector) {}
    void pre_vote(google::protobuf::RpcController* controller, const RequestVoteRequest* request,
                  RequestVoteResponse* response, google::protobuf::Closure* done) override;
    void request_vote(google::protobuf::RpcController* controller,
                      const RequestVoteRequest* request, RequestVoteResponse* response,
                      google::protobuf::Closure* done) override;
    void append_entries(google::protobuf::RpcController* controller,
                        const AppendEntriesRequest* request, AppendEntriesResponse* response,
                        google::protobuf::Closure* done) override;
    void install_snapshot(google::protobuf::RpcController* controller,
                          const InstallSnapshotRequest* request,
                          InstallSnapshotResponse* response,
                          google::protobuf::Closure* done) override;
    void timeout_now(google::protobuf::RpcController* controller,
                     const TimeoutNowRequest* request, TimeoutNowResponse* response,
                     google::protobuf::Closure* done) override;

private:
    static void* run_delayed_append(void* arg);
    void deliver_append(google::protobuf::RpcController* controller,
                        const AppendEntriesRequest* request, AppendEntriesResponse* response,
                        google::protobuf::Closure* done);
    // True when the call was failed (and done run) by the injector.
    bool intercept(google::protobuf::RpcController* controller, const std::string& server_id,
                   const std::string& peer_id, google::protobuf::Closure* done);
    FaultInjector* _injector;
};

// The closure of a key-value command ("kv put <key> <value>", "kv get <key>",
// "kv cas <key> <expected> <value>"): the state machine leaves the command's output in it.
class KvClosure : public SynchronizedClosure {
public:
    std::string output;
};

// Records every applied data entry, and applies the key-value commands among them to a map of
// registers.
class RecordingFsm : public StateMachine {
public:
    void on_apply(Iterator& iter) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop(const base::Status& status) override;
    void on_error(const Error& e) override;

    std::vector<std::string> applied();
    size_t applied_count();
    int64_t last_applied_index();
    bool is_leader() const { return _is_leader.load(); }
    int error_count() const { return _errors.load(); }
    // The codes with which leadership ended, in order.
    std::vector<int> leader_stop_codes();
    // The register key as the applied entries left it ("" when never written).
    std::string value_of(const std::string& key);

private:
    std::mutex _mutex;
    std::vector<std::string> _applied;
    int64_t _last_applied_index = 0;
    std::atomic<bool> _is_leader{false};
    std::atomic<int> _errors{0};
    std::vector<int> _leader_stop_codes;
    std::map<std::string, std::string> _kv;
};

// Serves a get of key from fsm, without the log, when node leads with a valid lease that is the
// same lease (term and epoch) before and after the read: a leader paused between its check and its
// read could otherwise answer from a state a newer leader has already moved past. False when the
// lease did not hold; the read must then go through the log.
bool lease_read(Node* node, RecordingFsm* fsm, const std::string& key, std::string* value);

// One member: its server, node and state machine, and its data directory (kept across restarts).
struct Member {
    PeerId peer;
    std::string dir;
    std::unique_ptr<zelno::rpc::Server> server;
    std::unique_ptr<RecordingFsm> fsm;
    std::unique_ptr<Node> node;
    bool is_running() const { return node != nullptr; }
};

class Cluster {
public:
    // n members on 127.0.0.1 under a fresh temporary directory; none started.
    Cluster(const std::string& group, int n, int election_timeout_ms = 300);
    ~Cluster();

    FaultInjector& injector() { return _injector; }
    // Adjusts the options of every member started later (member index, options).
    void set_options_hook(std::function<void(int, NodeOptions*)> hook) {
        _options_hook = std::move(hook);
    }
    Member& member(int i) { return *_members[i]; }
    int size() const { return int(_members.size()); }
    Configuration conf() const;

    // Starts member i with initial_conf (the whole cluster by default): 0 or the failed step's -1.
    int start(int i, const Configuration* initial_conf = nullptr);
    void start_all();
    // Shuts member i down and stops its server; its data stays.
    void stop(int i);
    // Starts every member, waits for a leader and commits "first" through it (the leader's own
    // configuration change is then over) and waits until every member applied it: the leader's
    // index, or -1.
    int start_with_committed_leader();
    // The running leader seen by every running member within the bound, or -1.
    int wait_leader(int timeout_ms = 15000);
    // Proposes data on member i and waits for the outcome.
    base::Status apply(int i, const std::string& data, int timeout_ms = 10000);
    // Waits until every running member applied count entries.
    bool wait_applied(size_t count, int timeout_ms = 15000);

private:
    std::string _group;
    std::string _root;
    int _election_timeout_ms;
    FaultInjector _injector;
    std::vector<std::unique_ptr<Member>> _members;
    std::function<void(int, NodeOptions*)> _options_hook;
};

}  // namespace testing
}  // namespace raft
