// The state-machine caller: committed entries reach the state machine in order and in merged
// passes with their closures, events keep their order, errors stop applying, and the snapshot
// tasks run against a stand-in of the snapshot executor.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raft/batch_counters.h"
#include "raft/fsm_caller.h"
#include "raft/test/core/core_test_util.h"

namespace raft {
namespace {

using testing::CallerHarness;
using testing::RecordingClosure;

// The node side of a caller: counts references and records what it is told.
class FakeNode : public FSMCallerNode {
public:
    void AddRef() const override { refs.fetch_add(1); }
    void Release() const override { refs.fetch_sub(1); }
    NodeId node_id() const override { return NodeId("g_0", PeerId("10.0.0.1:8100:0")); }
    void on_error(const Error& e) override {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(e);
    }
    void leader_lease_start(int64_t lease_epoch) override { lease_epochs.push_back(lease_epoch); }

    mutable std::atomic<int> refs{0};
    std::mutex mutex;
    std::vector<Error> errors;
    std::vector<int64_t> lease_epochs;
};

// Stand-ins of the snapshot executor's reader, writer and closures.
class FakeReader : public SnapshotReader {
public:
    FakeReader(int64_t index, int64_t term, std::vector<std::string> peers = {})
        : load_meta_result(0) {
        meta.set_last_included_index(index);
        meta.set_last_included_term(term);
        for (const std::string& peer : peers) {
            meta.add_peers(peer);
        }
    }
    std::string get_path() override { return "/snap/" + std::to_string(meta.last_included_index()); }
    void list_files(std::vector<std::string>* files) override { files->clear(); }
    int get_file_meta(const std::string&, google::protobuf::Message*) override { return -1; }
    int load_meta(SnapshotMeta* out) override {
        if (load_meta_result == 0) {
            *out = meta;
        }
        return load_meta_result;
    }
    std::string generate_uri_for_copy() override { return std::string(); }

    SnapshotMeta meta;
    int load_meta_result;
};

class FakeWriter : public SnapshotWriter {
public:
    std::string get_path() override { return "/snap/temp"; }
    void list_files(std::vector<std::string>* files) override { files->clear(); }
    int get_file_meta(const std::string&, google::protobuf::Message*) override { return -1; }
    int save_meta(const SnapshotMeta&) override { return 0; }
    int add_file(const std::string&, const google::protobuf::Message*) override { return 0; }
    int remove_file(const std::string&) override { return 0; }
};

template <typename Base>
class Completion : public Base {
public:
    using Base::Base;
    void Run() override {
        std::lock_guard<std::mutex> guard(_mutex);
        _seen = this->status();
        _runs.fetch_add(1);
    }
    bool wait() {
        return testing::wait_until([this] { return _runs.load() > 0; });
    }
    base::Status seen() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _seen;
    }
    int runs() const { return _runs.load(); }

private:
    std::mutex _mutex;
    base::Status _seen;
    std::atomic<int> _runs{0};
};

class SaveDone : public Completion<SaveSnapshotClosure> {
public:
    explicit SaveDone(SnapshotWriter* writer) : _writer(writer) {}
    SnapshotWriter* start(const SnapshotMeta& meta) override {
        started_meta = meta;
        return _writer;
    }
    SnapshotMeta started_meta;

private:
    SnapshotWriter* _writer;
};

class LoadDone : public Completion<LoadSnapshotClosure> {
public:
    explicit LoadDone(SnapshotReader* reader) : _reader(reader) {}
    SnapshotReader* start() override { return _reader; }

private:
    SnapshotReader* _reader;
};

class FetchDone : public Completion<FetchSnapshotClosure> {
public:
    FetchDone(SnapshotReader* reader, bool load) : Completion<FetchSnapshotClosure>(load), _reader(reader) {}
    SnapshotReader* start() override { return _reader; }

private:
    SnapshotReader* _reader;
};

class FSMCallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::LossyDisk::forget_all();
        testing::clear_recorded_counts();
    }

    // Parks one closure per entry from first_index on, as a leader's ballot box does.
    static void park_closures(CallerHarness& h, int64_t first_index,
                              const std::vector<Closure*>& closures) {
        h.closure_queue.reset_first_index(first_index);
        for (Closure* c : closures) {
            h.closure_queue.append_pending_closure(c);
        }
    }

    // Holds the consumer inside the pass that applies index until release.
    static void hold_consumer_at(CallerHarness& h, int64_t index) {
        h.fsm.hold_apply_at(index);
        h.caller.on_committed(index);
        ASSERT_TRUE(h.fsm.wait_for("holding " + std::to_string(index)));
    }

    static std::vector<std::string> applies(CallerHarness& h) {
        std::vector<std::string> result;
        for (const std::string& e : h.fsm.events()) {
            if (e.compare(0, 6, "apply ") == 0) {
                result.push_back(e);
            }
        }
        return result;
    }
};

TEST_F(FSMCallerTest, InitNeedsLogManagerStateMachineAndClosureQueue) {
    FSMCaller caller;
    EXPECT_EQ(EINVAL, caller.init(FSMCallerOptions()));
    EXPECT_EQ(0, caller.shutdown());
    caller.join();
}

TEST_F(FSMCallerTest, AppliesCommittedEntriesWithTheirClosures) {
    FakeNode node;
    {
        CallerHarness h("g", &node);
        EXPECT_EQ(1, node.refs.load());
        RecordingClosure c1, c3;
        park_closures(h, 1, {&c1, nullptr, &c3});
        h.append_data(3, 1);
        ASSERT_EQ(0, h.caller.on_committed(3));
        ASSERT_TRUE(c1.wait());
        ASSERT_TRUE(c3.wait());
        EXPECT_TRUE(c3.seen_status().ok());
        EXPECT_EQ((std::vector<std::string>{"apply 1 1", "apply 2 2", "apply 3 3"}), applies(h));
        EXPECT_TRUE(testing::wait_until([&] {
            LogManagerStatus status;
            h.log_manager.get_status(&status);
            return status.known_applied_index == 3;
        }));
        EXPECT_EQ(3, h.caller.last_applied_index());
        // At or below the applied index: nothing.
        ASSERT_EQ(0, h.caller.on_committed(2));
        h.shutdown();
        EXPECT_EQ("shutdown", h.fsm.events().back());
        EXPECT_EQ(0, node.refs.load());
    }
}

TEST_F(FSMCallerTest, CommitNoticesInOneBatchGiveOnePass) {
    struct Case {
        int64_t first;
        int64_t second;
        int64_t recorded;  // notices that raised the index
    };
    const Case cases[] = {{10, 7, 1}, {7, 10, 2}};
    for (const Case& c : cases) {
        testing::clear_recorded_counts();
        CallerHarness h("g" + std::to_string(c.first));
        h.append_data(10, 1);
        hold_consumer_at(h, 1);
        h.caller.on_committed(c.first);
        h.caller.on_committed(c.second);
        h.fsm.release_apply();
        ASSERT_TRUE(h.fsm.wait_for("apply 10 10"));
        EXPECT_EQ(10u, applies(h).size());
        h.shutdown();
        // The pass of entry 1, then one pass up to 10.
        EXPECT_EQ((std::vector<int64_t>{1, c.recorded}),
                  testing::recorded_counts(g_commit_tasks_batch_counter))
            << c.first << " then " << c.second;
    }
}

TEST_F(FSMCallerTest, CommitsRaisedBeforeAnEventAreAppliedFirst) {
    FakeNode node;
    CallerHarness h("g", &node);
    h.append_data(5, 3);
    hold_consumer_at(h, 1);
    h.caller.on_committed(5);
    h.caller.on_leader_stop(base::Status(EPERM, "stepped down"));
    h.caller.on_leader_start(4, 77);
    h.caller.on_start_following(LeaderChangeContext(PeerId("10.0.0.2:8100:0"), 4, base::Status()));
    h.caller.on_stop_following(LeaderChangeContext(PeerId("10.0.0.2:8100:0"), 5, base::Status()));
    h.fsm.release_apply();
    ASSERT_TRUE(h.fsm.wait_for("stop_following 10.0.0.2:8100:0 5"));
    const std::vector<std::string> expected = {
        "holding 1",   "apply 1 1",    "apply 2 2",        "apply 3 3",
        "apply 4 4",   "apply 5 5",    "leader_stop 1",    "leader_start 4",
        "start_following 10.0.0.2:8100:0 4", "stop_following 10.0.0.2:8100:0 5"};
    EXPECT_EQ(expected, h.fsm.events());
    EXPECT_EQ(std::vector<int64_t>{77}, node.lease_epochs);
}

TEST_F(FSMCallerTest, AnErrorOvertakesQueuedEventsAndStopsApplying) {
    FakeNode node;
    CallerHarness h("g", &node);
    h.append_data(3, 1);
    hold_consumer_at(h, 1);
    h.caller.on_leader_stop(base::Status());
    ASSERT_EQ(0, h.caller.on_error(Error(ERROR_TYPE_STABLE, EIO, "disk gone")));
    h.fsm.release_apply();
    ASSERT_TRUE(h.fsm.wait_for("leader_stop 0"));
    const std::vector<std::string> events = h.fsm.events();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("error {type=StableError, error_code=5, error_text=`disk gone'}", events[2]);
    EXPECT_EQ("leader_stop 0", events[3]);
    ASSERT_EQ(1u, node.errors.size());
    EXPECT_EQ(ERROR_TYPE_STABLE, node.errors[0].type());
    // The first error wins and commits are ignored from now on.
    h.caller.on_error(Error(ERROR_TYPE_LOG, EIO, "later"));
    h.caller.on_committed(3);
    h.shutdown();
    EXPECT_EQ(1u, node.errors.size());
    EXPECT_EQ(1u, applies(h).size());
}

TEST_F(FSMCallerTest, ConfigurationAndNoOpEntriesAreHandledByTheCaller) {
    CallerHarness h("g");
    RecordingClosure conf_done, joint_done, noop_done, data_done;
    park_closures(h, 1, {&conf_done, &joint_done, &noop_done, &data_done});
    h.append({testing::make_configuration_entry(1, 1, {"10.0.0.1:8100:0", "10.0.0.2:8100:0"}),
               testing::make_configuration_entry(2, 1, {"10.0.0.3:8100:0"}, {"10.0.0.1:8100:0"}),
               testing::make_entry(3, 1, ""), testing::make_entry(4, 1, "d")});
    h.caller.on_committed(4);
    ASSERT_TRUE(data_done.wait());
    // The first entry of the pass is a configuration entry, so on_apply only sees entry 4.
    EXPECT_EQ((std::vector<std::string>{"conf 1 10.0.0.1:8100:0,10.0.0.2:8100:0", "apply 4 d"}),
              h.fsm.events());
    for (RecordingClosure* c : {&conf_done, &joint_done, &noop_done}) {
        ASSERT_TRUE(c->wait());
        EXPECT_TRUE(c->seen_status().ok());
    }
}

TEST_F(FSMCallerTest, AnEntryTheStateMachineReturnedAtIsNotPassedAgain) {
    CallerHarness h("g");
    h.append_data(3, 1);
    h.fsm.return_early_at(2);
    h.caller.on_committed(3);
    ASSERT_TRUE(h.fsm.wait_for("apply 3 3"));
    EXPECT_EQ((std::vector<std::string>{"apply 1 1", "return 2", "apply 3 3"}), h.fsm.events());
    EXPECT_TRUE(testing::wait_until([&] { return h.caller.last_applied_index() == 3; }));
}

TEST_F(FSMCallerTest, RollbackFailsTheRestOfThePassSinceItsIndex) {
    FakeNode node;
    CallerHarness h("g", &node);
    RecordingClosure done[5];
    park_closures(h, 1, {&done[0], &done[1], &done[2], &done[3], &done[4]});
    h.append_data(5, 1);
    h.fsm.rollback_at(3, 2);  // on the third data entry: tasks 2 and 3 cannot be applied
    h.caller.on_committed(5);
    for (RecordingClosure& c : done) {
        ASSERT_TRUE(c.wait());
    }
    EXPECT_TRUE(done[0].seen_status().ok());
    const char* expected =
        "StateMachine meet critical error when applying one  or more tasks since index=2, "
        "bad task 3";
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(ESTATEMACHINE, done[i].seen_status().error_code()) << i;
        EXPECT_STREQ(expected, done[i].seen_status().error_cstr()) << i;
    }
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard<std::mutex> guard(node.mutex);
        return node.errors.size() == 1;
    }));
    EXPECT_EQ(ERROR_TYPE_STATE_MACHINE, node.errors[0].type());
    // The log manager learns only what was passed; later commits are ignored.
    LogManagerStatus status;
    h.log_manager.get_status(&status);
    EXPECT_EQ(1, status.known_applied_index);
    h.append_data(6, 1);
    h.caller.on_committed(6);
    FakeWriter writer;
    SaveDone save(&writer);
    h.caller.on_snapshot_save(&save);
    ASSERT_TRUE(save.wait());
    EXPECT_EQ(EINVAL, save.seen().error_code());
    EXPECT_EQ(std::string("FSMCaller is in bad status=`") + expected + "'", save.seen().error_cstr());
    h.shutdown();
    EXPECT_EQ((std::vector<std::string>{"apply 1 1", "apply 2 2"}), applies(h));
}

TEST_F(FSMCallerTest, RollbackOfNoTaskIsRefusedAndThePassGoesOn) {
    CallerHarness h("g");
    h.append_data(3, 1);
    h.fsm.rollback_at(2, 0);
    h.caller.on_committed(3);
    ASSERT_TRUE(h.fsm.wait_for("rollback 2"));
    h.shutdown();
    // The refused rollback changes nothing; the state machine returned, so entry 2 is stepped
    // over, and entry 3 is applied in the same pass.
    EXPECT_EQ((std::vector<std::string>{"apply 1 1", "rollback 2", "apply 3 3", "shutdown"}),
              h.fsm.events());
}

TEST_F(FSMCallerTest, AMissingEntryFailsThePassWithALogError) {
    FakeNode node;
    CallerHarness h("g", &node);
    RecordingClosure done[5];
    park_closures(h, 1, {&done[0], &done[1], &done[2], &done[3], &done[4]});
    h.append_data(5, 1);
    // Out of memory, and lost from the storage.
    h.log_manager.clear_logs(LogId(5, 1));
    {
        testing::LossyLogStorage* storage = static_cast<testing::LossyLogStorage*>(h.storage.get());
        std::lock_guard<std::mutex> guard(storage->disk()->mutex());
        storage->disk()->cache().erase(3);
    }
    h.caller.on_committed(5);
    for (RecordingClosure& c : done) {
        ASSERT_TRUE(c.wait());
    }
    EXPECT_TRUE(done[1].seen_status().ok());
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(-1, done[i].seen_status().error_code()) << i;
        EXPECT_STREQ("Fail to get entry at index=3 while committed_index=5",
                     done[i].seen_status().error_cstr());
    }
    h.shutdown();
    ASSERT_FALSE(node.errors.empty());
    EXPECT_EQ(ERROR_TYPE_LOG, node.errors[0].type());
    EXPECT_EQ(-1, node.errors[0].status().error_code());
}

TEST_F(FSMCallerTest, SaveSnapshotTable) {
    CallerHarness h("g", nullptr, LogId(0, 0));
    h.append({testing::make_configuration_entry(1, 2, {"10.0.0.2:8100:0", "10.0.0.1:8100:0"}),
              testing::make_entry(2, 2, "x")});
    h.caller.on_committed(2);
    ASSERT_TRUE(h.fsm.wait_for("apply 2 x"));

    FakeWriter writer;
    SaveDone saved(&writer);
    h.caller.on_snapshot_save(&saved);
    ASSERT_TRUE(saved.wait());
    EXPECT_TRUE(saved.seen().ok()) << saved.seen();
    EXPECT_EQ(2, saved.started_meta.last_included_index());
    EXPECT_EQ(2, saved.started_meta.last_included_term());
    ASSERT_EQ(2, saved.started_meta.peers_size());
    EXPECT_EQ("10.0.0.1:8100:0", saved.started_meta.peers(0));
    EXPECT_EQ(0, saved.started_meta.old_peers_size());
    EXPECT_TRUE(h.fsm.wait_for("snapshot_save /snap/temp"));

    SaveDone no_writer(nullptr);
    h.caller.on_snapshot_save(&no_writer);
    ASSERT_TRUE(no_writer.wait());
    EXPECT_EQ(EINVAL, no_writer.seen().error_code());
    EXPECT_STREQ("snapshot_storage create SnapshotWriter failed", no_writer.seen().error_cstr());

    RecordingClosure reset_done;
    h.caller.on_reset(&reset_done);
    ASSERT_TRUE(reset_done.wait());
    SaveDone not_running(&writer);
    h.caller.on_snapshot_save(&not_running);
    ASSERT_TRUE(not_running.wait());
    EXPECT_EQ(EINVAL, not_running.seen().error_code());
    EXPECT_STREQ("state machine is not running", not_running.seen().error_cstr());
}

TEST_F(FSMCallerTest, LoadSnapshotTable) {
    struct Case {
        int64_t index;
        int64_t term;
        int load_meta_result;
        int load_result;
        int expected_code;
        const char* expected_text;
        bool enters_error;
    };
    // The state machine has applied (5, 2).
    const Case cases[] = {
        {5, 2, 0, 0, 0, "OK", false},  // equal position loads
        {4, 2, 0, 0, ESTALE,
         "Loading a stale snapshot last_applied_index=5 last_applied_term=2 snapshot_index=4 "
         "snapshot_term=2",
         false},
        {9, 1, 0, 0, ESTALE,
         "Loading a stale snapshot last_applied_index=5 last_applied_term=2 snapshot_index=9 "
         "snapshot_term=1",
         false},
        {9, 3, EINVAL, 0, EINVAL, "SnapshotReader load_meta failed.", false},
        {9, 3, EIO, 0, EIO, "SnapshotReader load_meta failed.", true},
        {9, 3, 0, 7, 7, "StateMachine on_snapshot_load failed", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        FakeNode node;
        CallerHarness h("g" + std::to_string(n++), &node, LogId(5, 2));
        h.fsm.set_snapshot_load_result(c.load_result);
        FakeReader reader(c.index, c.term, {"10.0.0.9:8100:0"});
        reader.load_meta_result = c.load_meta_result;
        LoadDone done(&reader);
        ASSERT_EQ(0, h.caller.on_snapshot_load(&done));
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(c.expected_code, done.seen().error_code()) << c.index << "," << c.term;
        EXPECT_STREQ(c.expected_text, done.seen().error_cstr());
        h.shutdown();
        EXPECT_EQ(c.enters_error, !node.errors.empty()) << c.index << "," << c.term;
        if (c.expected_code == 0) {
            EXPECT_EQ(5, h.caller.last_applied_index());
            EXPECT_TRUE(h.fsm.wait_for("conf 5 10.0.0.9:8100:0"));
        }
    }
    CallerHarness h("nothing");
    LoadDone no_reader(nullptr);
    h.caller.on_snapshot_load(&no_reader);
    ASSERT_TRUE(no_reader.wait());
    EXPECT_STREQ("open SnapshotReader failed", no_reader.seen().error_cstr());
}

TEST_F(FSMCallerTest, FetchedSnapshotIsDeliveredOrLoaded) {
    CallerHarness h("g", nullptr, LogId(3, 1));
    FakeReader reader(8, 2);
    FetchDone only_fetched(&reader, false);
    h.caller.on_snapshot_fetched(&only_fetched);
    ASSERT_TRUE(only_fetched.wait());
    EXPECT_TRUE(only_fetched.seen().ok());
    EXPECT_EQ(3, h.caller.last_applied_index());

    FetchDone loaded(&reader, true);
    h.caller.on_snapshot_fetched(&loaded);
    ASSERT_TRUE(loaded.wait());
    EXPECT_TRUE(loaded.seen().ok());
    EXPECT_EQ(8, h.caller.last_applied_index());
    EXPECT_EQ((std::vector<std::string>{"snapshot_fetched /snap/8", "snapshot_load /snap/8",
                                        "conf 8 "}),
              h.fsm.events());
}

TEST_F(FSMCallerTest, AFetchedSnapshotWhoseLoadIsRefusedStillCompletes) {
    CallerHarness h("g");
    h.append_data(1, 1);
    hold_consumer_at(h, 1);
    FakeReader reader(8, 2);
    FetchDone done(&reader, true);
    ASSERT_EQ(0, h.caller.on_snapshot_fetched(&done));
    // The queue stops while the fetched task waits: its second submission as a load is refused.
    h.caller.shutdown();
    h.fsm.release_apply();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(EINVAL, done.seen().error_code());
    EXPECT_EQ(1, done.runs());
    h.shutdown();
}

TEST_F(FSMCallerTest, ResetStopsApplyingUntilResumed) {
    CallerHarness h("g");
    h.append_data(10, 1);
    h.caller.on_committed(2);
    ASSERT_TRUE(h.fsm.wait_for("apply 2 2"));
    RecordingClosure reset_done;
    ASSERT_EQ(0, h.caller.on_reset(&reset_done));
    ASSERT_TRUE(reset_done.wait());
    EXPECT_TRUE(reset_done.seen_status().ok());
    EXPECT_EQ(0, h.caller.last_applied_index());
    h.caller.on_committed(5);
    FakeReader reader(6, 1);
    LoadDone load(&reader);
    h.caller.on_snapshot_load(&load);
    ASSERT_TRUE(load.wait());
    ASSERT_TRUE(load.seen().ok()) << load.seen();
    EXPECT_EQ(6, h.caller.last_applied_index());
    EXPECT_EQ(2u, applies(h).size());
    h.caller.set_state_machine_running(10);
    ASSERT_TRUE(h.fsm.wait_for("apply 10 10"));
    EXPECT_EQ((std::vector<std::string>{"apply 1 1", "apply 2 2", "apply 7 7", "apply 8 8",
                                        "apply 9 9", "apply 10 10"}),
              applies(h));
    // A second reset while not running only completes its closure.
    RecordingClosure second_reset;
    h.caller.on_reset(&second_reset);
    ASSERT_TRUE(second_reset.wait());
    h.shutdown();
    const std::vector<std::string> events = h.fsm.events();
    EXPECT_EQ(2, std::count(events.begin(), events.end(), std::string("reset")));
}

TEST_F(FSMCallerTest, DescribeTellsWhatTheConsumerDoes) {
    CallerHarness h("g");
    h.append_data(3, 1);
    std::ostringstream idle;
    h.caller.describe(idle, false);
    EXPECT_EQ("state_machine: Idle\n", idle.str());
    h.fsm.hold_apply_at(2);
    h.caller.on_committed(3);
    ASSERT_TRUE(h.fsm.wait_for("holding 2"));
    std::ostringstream applying;
    h.caller.describe(applying, true);
    EXPECT_EQ("state_machine: Applying log_index=2<br>", applying.str());
    EXPECT_EQ(2, h.caller.applying_index());
    h.fsm.release_apply();
    ASSERT_TRUE(h.fsm.wait_for("apply 3 3"));
}

TEST_F(FSMCallerTest, ShutdownRunsTheQueuedTasksFirst) {
    FakeNode node;
    CallerHarness h("g", &node);
    h.append_data(2, 1);
    hold_consumer_at(h, 1);
    h.caller.on_committed(2);
    h.caller.on_leader_stop(base::Status());
    EXPECT_EQ(0, h.caller.shutdown());
    EXPECT_NE(0, h.caller.on_committed(2));
    h.fsm.release_apply();
    h.shutdown();
    EXPECT_EQ((std::vector<std::string>{"holding 1", "apply 1 1", "apply 2 2", "leader_stop 0",
                                        "shutdown"}),
              h.fsm.events());
    EXPECT_EQ(0, node.refs.load());
}

}  // namespace
}  // namespace raft
