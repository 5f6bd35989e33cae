// Helpers of the replica tests: a state machine that records what the router hands it, an entry
// source the router walks like the Raft library's iterator, snapshots of the Raft library kept in
// memory, and a one-process member (RPC server, replica) on a free loopback port.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/memory/scoped_refptr.h"
#include "metaserver/raft_replica.h"
#include "metaserver/raft_replica_map.h"
#include "metaserver/raft_state_machine_router.h"
#include "raft/storage.h"
#include "raft/test/support/free_port.h"
#include "raft/util.h"

namespace zelno {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class ZvarMonitor;
namespace testing {

using raft::testing::pick_free_port;
// A fresh empty folder under the temporary folder, removed by the destructor and again when the
// process exits: a folder whose owner is never destroyed (a store shared by a whole test binary)
// or that a stopping node writes into after its removal is still taken away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The process's metric registry with the namespace families, initialised on first use with its
// dump files off.
ZvarMonitor* namespace_metric_monitor();

// Bounded wait for condition, polling every few milliseconds: true when it held in time.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// A framed entry of category with user meta and payload.
base::IOBuf framed_entry(uint32_t category, const std::string& user_meta,
                         const std::string& payload);

// Entries in a list, as the router walks the Raft library's iterator.
class ListedEntries : public RaftStateMachineRouter::EntrySource {
public:
    void add(const base::IOBuf& data, raft::Closure* done = nullptr);
    void add_category(uint32_t category, raft::Closure* done = nullptr) {
        add(framed_entry(category, "", std::to_string(_entries.size())), done);
    }

    bool valid() const override { return _position < _entries.size(); }
    void next() override { ++_position; }
    int64_t index() const override { return int64_t(_position) + 1; }
    int64_t term() const override { return 1; }
    const base::IOBuf& data() const override { return _entries[_position].data; }
    raft::Closure* done() const override { return _entries[_position].done; }

private:
    struct Entry {
        base::IOBuf data;
        raft::Closure* done = nullptr;
    };
    std::vector<Entry> _entries;
    size_t _position = 0;
};

// Records every call the router makes: each delivery's entries (index, category, payload), the
// terms of leader starts, and the life-cycle hooks. Runs each done with OK, or with the status
// given for saves and loads.
class RecordingMachine : public RaftStateMachine {
public:
    struct Delivery {
        std::vector<int64_t> indexes;
        std::vector<uint32_t> categories;
        std::vector<std::string> payloads;
    };

    explicit RecordingMachine(const std::string& name = "recording",
                              const std::string& prefix = "rec_");
    ~RecordingMachine() override;

    void on_apply(LogEntryAndClosure* entries, size_t count) override;
    void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override;
    void on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop(const base::Status& status) override;
    RaftSnapshotFilter& snapshot_filter() override { return _filter; }
    void on_shutdown() override { ++shutdowns; }
    void on_join() override { ++joins; }
    void on_destroy() override { ++destroys; }
    raft::FileAdaptor* open_snapshot_file(const std::string& path, int oflag,
                                          const google::protobuf::Message* file_meta,
                                          base::File::Error* error) override;

    std::vector<Delivery> deliveries();

    std::mutex mutex;
    std::vector<Delivery> recorded;
    std::vector<int64_t> leader_terms;
    std::vector<std::string> listed_files;
    std::vector<std::string> opened_paths;
    base::Status save_status;
    base::Status load_status;
    std::atomic<int> shutdowns{0};
    std::atomic<int> joins{0};
    std::atomic<int> destroys{0};
    // Counts destructions of machines of this class (a machine destroyed twice counts twice).
    static std::atomic<int> destructions;

private:
    RaftSnapshotPrefixFilter _filter;
};

// A snapshot of the Raft library in memory: its files and their order.
class MemorySnapshot : public raft::SnapshotWriter {
public:
    explicit MemorySnapshot(std::string path) : _path(std::move(path)) {}
    std::string get_path() override { return _path; }
    void list_files(std::vector<std::string>* files) override { *files = this->files; }
    int get_file_meta(const std::string& name, google::protobuf::Message* meta) override;
    int save_meta(const raft::SnapshotMeta& meta) override { return 0; }
    int add_file(const std::string& name, const google::protobuf::Message* meta) override {
        files.push_back(name);
        return 0;
    }
    int remove_file(const std::string& name) override { return 0; }

    std::vector<std::string> files;

private:
    std::string _path;
};

class MemorySnapshotReader : public raft::SnapshotReader {
public:
    explicit MemorySnapshotReader(MemorySnapshot* snapshot) : _snapshot(snapshot) {}
    std::string get_path() override { return _snapshot->get_path(); }
    void list_files(std::vector<std::string>* files) override { _snapshot->list_files(files); }
    int get_file_meta(const std::string& name, google::protobuf::Message* meta) override {
        return _snapshot->get_file_meta(name, meta);
    }
    int load_meta(raft::SnapshotMeta* meta) override { return 0; }
    std::string generate_uri_for_copy() override { return ""; }

private:
    MemorySnapshot* _snapshot;
};

// One member in this process: an RPC server with the Raft services on a free loopback port and a
// replica whose machines the caller registers before start(). The member has a replica map of its
// own, as if it were a process of its own, so several members of one group can run side by side.
// Stops and frees everything in the destructor, machines included when registered as owned.
class LocalMember {
public:
    // port 0: a free one.
    explicit LocalMember(const std::string& data_dir, const std::string& group = "test_group",
                         int port = 0);
    ~LocalMember();

    RaftReplica* replica() { return _replica.get(); }
    RaftReplicaMap* replica_map() { return _replica_map.get(); }
    const raft::PeerId& peer() const { return _peer; }
    // Starts the replica as a one-member group (or with no peers when alone is false).
    base::Status start(bool alone = true);
    // Starts the replica as a member of the group of peers.
    base::Status start(const std::vector<raft::PeerId>& peers);
    // Waits (bounded) until the replica leads with a valid lease.
    bool wait_leader(int timeout_ms = 20000);
    // Shuts the replica down and joins it; the replica object stays.
    void stop();
    // For a test that shut the replica down and joined it itself: stop() has nothing left to do.
    void forget_started() { _is_started = false; }

private:
    std::unique_ptr<zelno::rpc::Server> _server;
    // Outlives the replica's shutdown.
    std::unique_ptr<RaftReplicaMap> _replica_map;
    scoped_refptr<RaftReplica> _replica;
    raft::PeerId _peer;
    std::string _data_dir;
    std::string _group;
    bool _is_started = false;
};

}  // namespace testing
}  // namespace tovrafs
