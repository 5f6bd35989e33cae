// The replica: registration refusals, start failures, the replica map, terms, bootstrap, and one
// member in this process proposing through its router.

#include <errno.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "metaserver/raft_replica.h"
#include "metaserver/raft_replica_map.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/raft.pb.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "zthread/zthread.h"

namespace tovrafs {
namespace {

using testing::LocalMember;
using testing::RecordingMachine;
using testing::TempFolder;

RaftStateMachineOptions registration(RaftStateMachine* sm, std::vector<uint32_t> categories,
                                     bool is_default = false, bool owns = false) {
    RaftStateMachineOptions options;
    options.sm = sm;
    options.log_categories = std::move(categories);
    options.default_sm = is_default;
    options.owns_sm = owns;
    return options;
}

// Keeps the log lines that contain a text, while installed.
class LineSink : public logging::LogSink {
public:
    explicit LineSink(std::string text) : _text(std::move(text)) {
        _previous = logging::SetLogSink(this);
    }
    ~LineSink() override { logging::SetLogSink(_previous); }
    bool OnLogMessage(int severity, const char* file, int line,
                      const base::StringPiece& content) override {
        const std::string text = content.as_string();
        if (text.find(_text) != std::string::npos) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back(text);
        }
        return false;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

private:
    const std::string _text;
    logging::LogSink* _previous;
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

TEST(RaftReplicaTest, RegistrationRefusals) {
    // The machines outlive the replica, whose end gives them on_destroy.
    RecordingMachine first("first");
    RecordingMachine fallback("fallback");
    RecordingMachine other("other");
    scoped_refptr<RaftReplica> replica(new RaftReplica);
    ASSERT_TRUE(replica->add_state_machine(registration(&first, {1, 2})).ok());
    ASSERT_TRUE(replica->add_state_machine(registration(&fallback, {}, true)).ok());
    EXPECT_EQ(replica.get(), first.raft_replica());
    struct Case {
        const char* name;
        RaftStateMachineOptions options;
        const char* text;
    };
    const Case cases[] = {
        {"default with categories", registration(&other, {9}, true),
         "Log categories of default state machine not empty"},
        {"second default", registration(&other, {}, true), "Duplicated default state machines"},
        {"category claimed", registration(&other, {3, 2}), "Duplicated log category"},
        {"no machine", registration(nullptr, {4}), "No state machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Status status = replica->add_state_machine(c.options);
        EXPECT_EQ(EINVAL, status.error_code());
        EXPECT_EQ(c.text, status.error_str());
    }
    EXPECT_EQ(nullptr, other.raft_replica());
}

TEST(RaftReplicaTest, AFailedStartLeavesEachMachineToBeDestroyedOnce) {
    RecordingMachine kept("kept");
    RecordingMachine* owned = new RecordingMachine("owned", "o_");
    const int destructions_before = RecordingMachine::destructions.load();
    TempFolder folder;
    {
        scoped_refptr<RaftReplica> replica(new RaftReplica);
        ASSERT_TRUE(replica->add_state_machine(registration(&kept, {1})).ok());
        ASSERT_TRUE(replica->add_state_machine(registration(owned, {2}, false, true)).ok());
        RaftReplicaOptions options;
        options.rg_id = "failed_start";
        // No server serves this address: the node refuses to start.
        ASSERT_EQ(0, base::str2endpoint("127.0.0.1", testing::pick_free_port(),
                                        &options.listen_addr));
        options.raft_dir = folder.path();
        const base::Status status = replica->start(options);
        EXPECT_EQ(EINVAL, status.error_code());
        EXPECT_EQ("Fail to init raft replica", status.error_str());
        EXPECT_EQ(ENOENT, raft_replica_map_get("failed_start", nullptr));
        EXPECT_EQ(0, kept.destroys.load());
        // Registration is still open to the caller after a failed start.
        RecordingMachine late("late", "l_");
        EXPECT_TRUE(replica->add_state_machine(registration(&late, {3})).ok());
        replica = nullptr;
        EXPECT_EQ(1, late.destroys.load());
    }
    EXPECT_EQ(1, kept.destroys.load());
    // "late" and "owned": each destroyed exactly once.
    EXPECT_EQ(destructions_before + 2, RecordingMachine::destructions.load());
}

TEST(RaftReplicaMapTest, AddGetRemoveAndList) {
    scoped_refptr<RaftReplica> one(new RaftReplica);
    scoped_refptr<RaftReplica> two(new RaftReplica);
    EXPECT_EQ(EINVAL, raft_replica_map_add("", one.get()));
    EXPECT_EQ(EINVAL, raft_replica_map_add("g1", nullptr));
    EXPECT_EQ(0, raft_replica_map_add("g1", one.get()));
    EXPECT_FALSE(one->HasOneRef());
    // A second replica under the same id is refused and keeps its count.
    EXPECT_EQ(EEXIST, raft_replica_map_add("g1", two.get()));
    EXPECT_TRUE(two->HasOneRef());
    scoped_refptr<RaftReplica> found;
    EXPECT_EQ(0, raft_replica_map_get("g1", &found));
    EXPECT_EQ(one.get(), found.get());
    EXPECT_EQ(0, raft_replica_map_get("g1", nullptr));
    EXPECT_EQ(ENOENT, raft_replica_map_get("absent", &found));
    EXPECT_EQ(ENOENT, raft_replica_map_remove("absent", nullptr));

    EXPECT_EQ(0, raft_replica_map_add("g2", two.get()));
    EXPECT_EQ(0, raft_replica_map_add("g3", two.get()));
    std::vector<scoped_refptr<RaftReplica>> listed;
    raft_replica_map_lists(&listed);
    EXPECT_EQ(3u, listed.size());
    raft_replica_map_lists(nullptr);

    scoped_refptr<RaftReplica> removed;
    EXPECT_EQ(0, raft_replica_map_remove("g2", &removed));
    EXPECT_EQ(two.get(), removed.get());
    EXPECT_EQ(ENOENT, raft_replica_map_get("g2", nullptr));

    std::vector<scoped_refptr<RaftReplica>> all(1, one);
    raft_replica_map_remove_all(&all);
    EXPECT_EQ(2u, all.size());  // g1 and g3; the vector's old contents are released
    listed.clear();
    raft_replica_map_lists(&listed);
    EXPECT_TRUE(listed.empty());
    raft_replica_map_remove_all(&all);
    EXPECT_TRUE(all.empty());
    all.clear();
    listed.clear();
    found = nullptr;
    removed = nullptr;
    EXPECT_TRUE(one->HasOneRef());
    EXPECT_TRUE(two->HasOneRef());
}

TEST(RaftReplicaTest, TermOnlyRises) {
    scoped_refptr<RaftReplica> replica(new RaftReplica);
    EXPECT_EQ(0, replica->term());
    replica->set_term(7);
    replica->set_term(5);
    EXPECT_EQ(7, replica->term());
}

TEST(RaftReplicaTest, SnapshotDirectoryCollapsesDoubledSlashes) {
    EXPECT_EQ("/data/snapshot", raft_snapshot_directory("/data/"));
    EXPECT_EQ("/data/snapshot", raft_snapshot_directory("//data//"));
    EXPECT_EQ("rel/snapshot", raft_snapshot_directory("rel"));
}

TEST(RaftReplicaTest, BootstrapNeedsAHelperOnAnEmptyLog) {
    TempFolder folder;
    LocalMember member(folder.path());
    ASSERT_TRUE(member.start(false).ok());
    base::Status status = RaftReplica::bootstrap(member.replica(), {member.peer()});
    EXPECT_EQ(EINVAL, status.error_code());
    EXPECT_EQ("Bootsrap not supported", status.error_str());

    int calls = 0;
    RaftReplica::register_bootstrap_helper(
        [&calls](RaftReplica*, const std::vector<raft::PeerId>&) {
            ++calls;
            return base::Status(ENODATA, "helper ran");
        });
    EXPECT_EQ(ENODATA, RaftReplica::bootstrap(member.replica(), {member.peer()}).error_code());
    EXPECT_EQ(1, calls);
    member.stop();
}

TEST(RaftReplicaTest, BootstrapOfAGroupWithALogDoesNothing) {
    TempFolder folder;
    LocalMember member(folder.path());
    ASSERT_TRUE(member.start(true).ok());
    ASSERT_TRUE(member.wait_leader());
    int calls = 0;
    RaftReplica::register_bootstrap_helper(
        [&calls](RaftReplica*, const std::vector<raft::PeerId>&) {
            ++calls;
            return base::Status(ENODATA, "helper ran");
        });
    EXPECT_TRUE(RaftReplica::bootstrap(member.replica(), {member.peer()}).ok());
    EXPECT_EQ(0, calls);
}

TEST(RaftReplicaTest, OneMemberProposesThroughItsMachines) {
    TempFolder folder;
    RecordingMachine machine("machine", "m_");
    LocalMember member(folder.path(), "one_member");
    ASSERT_TRUE(member.replica()
                    ->add_state_machine(registration(&machine, {RAFT_LOG_CATEGORY_INODE_ALLOCATOR}))
                    .ok());
    ASSERT_TRUE(member.start().ok());
    EXPECT_EQ("Already started", member.start().error_str());
    EXPECT_EQ("Already started",
              member.replica()->add_state_machine(registration(&machine, {5})).error_str());
    ASSERT_TRUE(member.wait_leader());
    EXPECT_GT(member.replica()->term(), 0);
    EXPECT_EQ(0, member.replica_map()->get("one_member", nullptr));

    // apply_log with the category's two messages; the machine receives the payload.
    CheckLeaderRequest meta;
    meta.mutable_req_id()->mutable_node()->set_ip(1);
    meta.mutable_req_id()->mutable_node()->set_port(2);
    meta.mutable_req_id()->set_log_id(3);
    meta.set_rg_id("meta");
    BootstrapResponse log;
    log.mutable_status()->set_errcode(0);
    raft::SynchronizedClosure applied;
    apply_log(member.replica(), meta, log, RAFT_LOG_CATEGORY_INODE_ALLOCATOR, &applied, -1);
    applied.wait();
    ASSERT_TRUE(applied.status().ok()) << applied.status();
    ASSERT_TRUE(testing::wait_until([&] { return !machine.deliveries().empty(); }, 5000));
    BootstrapResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(machine.deliveries().back().payloads.back()));

    // A meta message without its required fields fails its check, and the entry still goes on.
    {
        LineSink sink("serialize_message_to_iobuf(&meta");
        CheckLeaderRequest incomplete;
        raft::SynchronizedClosure proposed;
        apply_log(member.replica(), incomplete, log, RAFT_LOG_CATEGORY_INODE_ALLOCATOR, &proposed,
                  -1);
        proposed.wait();
        EXPECT_TRUE(proposed.status().ok()) << proposed.status();
        EXPECT_EQ(1u, sink.lines().size());
    }

    // A stale expected term is refused by the node.
    raft::SynchronizedClosure stale;
    apply_log(member.replica(), meta, log, RAFT_LOG_CATEGORY_INODE_ALLOCATOR, &stale,
              member.replica()->term() + 10);
    stale.wait();
    EXPECT_EQ(EPERM, stale.status().error_code());

    // A peer listed twice is one member.
    raft::SynchronizedClosure changed;
    member.replica()->change_peers({member.peer(), member.peer()}, &changed);
    changed.wait();
    std::vector<raft::PeerId> peers;
    ASSERT_TRUE(member.replica()->list_peers(&peers).ok());
    EXPECT_EQ(std::vector<raft::PeerId>{member.peer()}, peers);
    // A leader alone has no follower to send a snapshot to.
    EXPECT_FALSE(member.replica()->has_follower_installing_snapshot());

    // Shutdown leaves the map before the node stops; join returns after on_shutdown.
    member.replica()->shutdown();
    EXPECT_EQ(ENOENT, member.replica_map()->get("one_member", nullptr));
    member.replica()->join();
    member.forget_started();
    EXPECT_EQ(1, machine.shutdowns.load());
    EXPECT_EQ(1, machine.joins.load());
}


// A machine whose snapshot loads wait until the test opens the gate (bounded).
class GatedLoadMachine : public RecordingMachine {
public:
    GatedLoadMachine() : RecordingMachine("gated", "g_") {}
    void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override {
        ++loads_started;
        for (int waited_ms = 0; !is_open.load() && waited_ms < 20000; waited_ms += 5) {
            zthread_usleep(5 * 1000);
        }
        RecordingMachine::on_snapshot_load(reader, done);
    }
    std::atomic<bool> is_open{false};
    std::atomic<int> loads_started{0};
};

// A member that joins after the leader's log was cut behind two snapshots gets a snapshot: while
// it loads, the leader reports a follower installing one.
TEST(RaftReplicaTest, TheLeaderSeesAFollowerInstallingItsSnapshot) {
    TempFolder leader_folder;
    TempFolder joiner_folder;
    RecordingMachine leader_machine("machine", "m_");
    GatedLoadMachine joiner_machine;
    LocalMember leader(leader_folder.path(), "installing");
    LocalMember joiner(joiner_folder.path(), "installing");
    ASSERT_TRUE(leader.replica()->add_state_machine(registration(&leader_machine, {1})).ok());
    ASSERT_TRUE(joiner.replica()->add_state_machine(registration(&joiner_machine, {1})).ok());
    ASSERT_TRUE(leader.start().ok());
    ASSERT_TRUE(joiner.start(false).ok());
    ASSERT_TRUE(leader.wait_leader());
    EXPECT_FALSE(leader.replica()->has_follower_installing_snapshot());

    // The log is cut only behind the second snapshot.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            CheckLeaderRequest meta;
            meta.mutable_req_id()->mutable_node()->set_ip(1);
            meta.mutable_req_id()->mutable_node()->set_port(2);
            meta.mutable_req_id()->set_log_id(i);
            meta.set_rg_id("installing");
            raft::SynchronizedClosure applied;
            apply_log(leader.replica(), meta, meta, 1, &applied, -1);
            applied.wait();
            ASSERT_TRUE(applied.status().ok()) << applied.status();
        }
        raft::SynchronizedClosure saved;
        leader.replica()->snapshot(&saved);
        saved.wait();
        ASSERT_TRUE(saved.status().ok()) << saved.status();
    }

    raft::SynchronizedClosure added;
    leader.replica()->add_peer(joiner.peer(), &added);
    // The joiner's load holds the install open until the gate opens.
    EXPECT_TRUE(testing::wait_until([&] { return joiner_machine.loads_started.load() > 0; },
                                    20000));
    EXPECT_TRUE(leader.replica()->has_follower_installing_snapshot());
    joiner_machine.is_open = true;
    added.wait();
    EXPECT_TRUE(added.status().ok()) << added.status();
    EXPECT_TRUE(testing::wait_until(
        [&] { return !leader.replica()->has_follower_installing_snapshot(); }, 20000));
    // A follower has no followers of its own.
    EXPECT_FALSE(joiner.replica()->has_follower_installing_snapshot());
}


// Three members of one group in one process, each with a map of its own. The test holds every
// node past its replica, as an RPC in flight does: the replica still gives each machine its one
// on_destroy and deletes its owned machine, and the node going later touches none of them.
TEST(RaftReplicaTest, MachinesEndWithTheirReplicaWhenTheNodeOutlivesIt) {
    constexpr int kMembers = 3;
    const int destructions_before = RecordingMachine::destructions.load();
    std::vector<std::unique_ptr<RecordingMachine>> kept;
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<LocalMember>> members;
    std::vector<raft::PeerId> peers;
    LineSink sink("raft_replica");
    for (int i = 0; i < kMembers; ++i) {
        kept.emplace_back(new RecordingMachine("kept", "k_"));
        folders.emplace_back(new TempFolder);
        members.emplace_back(new LocalMember(folders.back()->path(), "outlived"));
        peers.push_back(members.back()->peer());
    }
    for (int i = 0; i < kMembers; ++i) {
        RaftReplica* replica = members[i]->replica();
        ASSERT_TRUE(replica->add_state_machine(registration(kept[i].get(), {1})).ok());
        ASSERT_TRUE(replica
                        ->add_state_machine(registration(new RecordingMachine("owned", "o_"), {2},
                                                         false, true))
                        .ok());
        ASSERT_TRUE(members[i]->start(peers).ok());
    }
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (auto& member : members) {
                if (member->replica()->is_leader()) {
                    return true;
                }
            }
            return false;
        },
        20000));
    for (int i = 0; i < kMembers; ++i) {
        scoped_refptr<RaftReplica> found;
        EXPECT_EQ(0, members[i]->replica_map()->get("outlived", &found));
        EXPECT_EQ(members[i]->replica(), found.get());
    }
    EXPECT_EQ(ENOENT, raft_replica_map_get("outlived", nullptr));

    std::vector<scoped_refptr<raft::NodeImpl>> nodes;
    for (int i = 0; i < kMembers; ++i) {
        nodes.push_back(raft::NodeManager::GetInstance()->get_node("outlived", peers[i]));
        ASSERT_NE(nullptr, nodes.back().get());
    }
    for (int i = 0; i < kMembers; ++i) {
        SCOPED_TRACE(i);
        members[i].reset();
        EXPECT_EQ(1, kept[i]->shutdowns.load());
        EXPECT_EQ(1, kept[i]->destroys.load());
        EXPECT_EQ(destructions_before + i + 1, RecordingMachine::destructions.load());
    }
    // The machines' owner frees them before the last node reference goes.
    kept.clear();
    const int destructions_with_kept = RecordingMachine::destructions.load();
    nodes.clear();
    EXPECT_EQ(destructions_with_kept, RecordingMachine::destructions.load());
    EXPECT_EQ(std::vector<std::string>(), sink.lines());
}

}  // namespace
}  // namespace tovrafs
