// Helpers of the snapshot tests: a state machine that keeps its applied entries in a snapshot
// file, a group of members that keep snapshots (servers, nodes and data directories under one
// temporary directory, every request passing the shared fault injector), and a loopback server
// of the file service.

#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raft/file_service.h"
#include "raft/raft.h"
#include "raft/test/node/node_test_util.h"
#include "zelno-rpc/server.h"

namespace raft {
namespace testing {

// Applies data entries to a list; a snapshot is the list in one file "data", one entry a line.
class SnapshotFsm : public StateMachine {
public:
    void on_apply(Iterator& iter) override;
    void on_snapshot_save(SnapshotWriter* writer, Closure* done) override;
    int on_snapshot_load(SnapshotReader* reader) override;
    void on_leader_start(int64_t term) override { _is_leader = true; }
    void on_leader_stop(const base::Status& status) override { _is_leader = false; }
    void on_error(const Error& e) override { ++_errors; }

    std::vector<std::string> applied();
    int64_t last_applied_index();
    bool is_leader() const { return _is_leader.load(); }
    int error_count() const { return _errors.load(); }
    int loads() const { return _loads.load(); }
    // While held, a save waits (bounded by 10 s) before writing: lets a test find it running.
    void hold_saves(bool is_held);

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _saves_held = false;
    std::vector<std::string> _applied;
    int64_t _last_applied_index = 0;
    std::atomic<bool> _is_leader{false};
    std::atomic<int> _errors{0};
    std::atomic<int> _loads{0};
};

struct SnapshotMember {
    PeerId peer;
    std::string dir;
    std::unique_ptr<zelno::rpc::Server> server;
    std::unique_ptr<SnapshotFsm> fsm;
    std::unique_ptr<Node> node;
    bool is_running() const { return node != nullptr; }
    std::string snapshot_dir() const { return dir + "/snapshot"; }
};

// n members on 127.0.0.1 that keep snapshots (no timer unless snapshot_interval_s > 0).
class SnapshotCluster {
public:
    SnapshotCluster(const std::string& group, int n, int snapshot_interval_s = 0);
    ~SnapshotCluster();

    FaultInjector& injector() { return _injector; }
    SnapshotMember& member(int i) { return *_members[i]; }
    int size() const { return int(_members.size()); }
    Configuration conf() const;
    int start(int i);
    void start_all();
    void stop(int i);
    int wait_leader(int timeout_ms = 15000);
    base::Status apply(int i, const std::string& data, int timeout_ms = 10000);
    // Takes a snapshot on member i and waits for the outcome.
    base::Status snapshot(int i);
    bool wait_applied(size_t count, int timeout_ms = 15000);

    // Given to every member started from now on (NodeOptions::learners).
    std::vector<PeerId> learners;

private:
    std::string _group;
    std::string _root;
    int _snapshot_interval_s;
    FaultInjector _injector;
    std::vector<std::unique_ptr<SnapshotMember>> _members;
};

// A server of the file service alone, on a free loopback port.
class FileServer {
public:
    FileServer();
    ~FileServer();
    const base::EndPoint& addr() const { return _addr; }
    // "remote://127.0.0.1:port/<id>" of a registered reader.
    std::string uri(int64_t reader_id) const;

private:
    zelno::rpc::Server _server;
    base::EndPoint _addr;
};

// "snapshot_" and the index in 20 digits: the directory of a complete snapshot.
std::string snapshot_name(int64_t index);

// Names of the regular files under dir with their contents, recursively, sorted by name: two
// snapshot directories are equal when these are.
std::vector<std::pair<std::string, std::string>> tree_contents(const std::string& dir);

}  // namespace testing
}  // namespace raft
