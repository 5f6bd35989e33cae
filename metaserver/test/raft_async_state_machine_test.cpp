// The asynchronous machine: router calls run on its queue, in order, after the caller returned;
// entries live until their on_apply ran; refused tasks still complete their closures.

#include <errno.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/raft_async_state_machine.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

// Records the order of its hooks; each apply waits for the test's go-ahead so that the tasks
// behind it queue up.
class QueuedMachine : public RaftAsyncStateMachine {
public:
    QueuedMachine() : _filter("q_") { set_name("queued"); }
    ~QueuedMachine() override { stop_and_join(); }

    void on_apply(LogEntryAndClosure* entries, size_t count) override {
        while (!is_open.load()) {
            usleep(1000);
        }
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("apply " + std::to_string(count));
        for (size_t i = 0; i < count; ++i) {
            if (entries[i].done != nullptr) {
                entries[i].done->Run();
            }
        }
    }
    void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override {
        record("load");
        done->Run();
    }
    void on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) override {
        record("save");
        done->Run();
    }
    void on_leader_start(int64_t term) override { record("start " + std::to_string(term)); }
    void on_leader_stop(const base::Status& status) override {
        record("stop " + status.error_str());
    }
    RaftSnapshotFilter& snapshot_filter() override { return _filter; }

    // The router's view.
    void apply(LogEntryAndClosure* entries, size_t count) { do_apply(entries, count); }
    void leader_start(int64_t term) { do_leader_start(term); }
    void leader_stop(const base::Status& status) { do_leader_stop(status); }
    void save(raft::Closure* done) { do_snapshot_save(nullptr, done); }
    void close_queue() { stop_and_join(); }

    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::atomic<bool> is_open{true};

private:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }

    std::mutex mutex;
    std::vector<std::string> events;
    RaftSnapshotPrefixFilter _filter;
};

// An entry as the router makes it (one reference), plus one the test keeps to watch it.
LogEntry* new_entry(int64_t index) {
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    entry->AddRef();
    entry->index = index;
    return entry;
}

TEST(RaftAsyncStateMachineTest, RunsTasksInOrderOnItsQueue) {
    QueuedMachine machine;
    machine.is_open = false;
    std::vector<LogEntry*> entries;
    for (int i = 0; i < 3; ++i) {
        entries.push_back(new_entry(i + 1));
        LogEntryAndClosure batch[1];
        batch[0].log_entry = entries.back();
        machine.apply(batch, 1);
        // The router drops its reference as soon as do_apply returns.
        entries.back()->Release();
    }
    machine.leader_start(5);
    machine.leader_stop(base::Status(EPERM, "stepped down"));
    raft::SynchronizedClosure saved;
    machine.save(&saved);
    // Nothing ran yet: the first apply holds the queue.
    EXPECT_TRUE(machine.recorded().empty());
    machine.is_open = true;
    saved.wait();
    EXPECT_EQ((std::vector<std::string>{"apply 1", "apply 1", "apply 1", "start 5",
                                        "stop stepped down", "save"}),
              machine.recorded());
    // Only the test's own reference is left: the queue let go of each entry after its apply.
    for (LogEntry* entry : entries) {
        EXPECT_TRUE(entry->HasOneRef());
        entry->Release();
    }
}

TEST(RaftAsyncStateMachineTest, DestructionRunsTheTasksSubmittedBefore) {
    std::vector<std::string> events;
    {
        QueuedMachine machine;
        machine.is_open = false;
        for (int term = 1; term <= 3; ++term) {
            machine.leader_start(term);
        }
        machine.is_open = true;
        machine.close_queue();
        events = machine.recorded();
    }
    EXPECT_EQ((std::vector<std::string>{"start 1", "start 2", "start 3"}), events);
}

TEST(RaftAsyncStateMachineTest, ARefusedTaskCompletesItsClosures) {
    QueuedMachine machine;
    machine.close_queue();
    LogEntry* entry = new_entry(1);
    raft::SynchronizedClosure applied;
    LogEntryAndClosure batch[1];
    batch[0].log_entry = entry;
    batch[0].done = &applied;
    machine.apply(batch, 1);
    entry->Release();
    applied.wait();
    EXPECT_EQ(EINVAL, applied.status().error_code());
    EXPECT_TRUE(entry->HasOneRef());
    entry->Release();

    raft::SynchronizedClosure saved;
    machine.save(&saved);
    saved.wait();
    EXPECT_EQ(EINVAL, saved.status().error_code());
    EXPECT_TRUE(machine.recorded().empty());
}

}  // namespace
}  // namespace tovrafs
