// The log manager: numbering and reconciling appends, the disk thread's batches and their
// completions, storage failures, waiters, reads from memory and storage, memory release,
// snapshots and consistency.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/raft/raft.pb.h"
#include "raft/batch_counters.h"
#include "raft/configuration_manager.h"
#include "raft/log_manager.h"
#include "raft/test/core/core_test_util.h"
#include "zthread/execution_queue.h"

namespace {

// Lets a test refuse every new execution-queue task (the queue then answers ENOMEM).
std::atomic<bool> g_refuse_task_nodes{false};

}  // namespace

extern "C" zthread::TaskNode* __real__ZN7zthread18ExecutionQueueBase13allocate_nodeEv();
extern "C" zthread::TaskNode* __wrap__ZN7zthread18ExecutionQueueBase13allocate_nodeEv() {
    return g_refuse_task_nodes.load() ? nullptr
                                      : __real__ZN7zthread18ExecutionQueueBase13allocate_nodeEv();
}

namespace raft {
namespace {

using testing::LossyLogStorage;
using testing::WaitableStableClosure;
using testing::make_entry;

// A manager over a "lossy" log without a state-machine caller.
class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::LossyDisk::forget_all();
        testing::clear_recorded_counts();
        testing::register_lossy_log_storage();
        open();
    }

    void open() {
        manager_.reset(new LogManager);
        storage_.reset(static_cast<LossyLogStorage*>(LogStorage::create("lossy://log")));
        LogManagerOptions options;
        options.log_storage = storage_.get();
        options.configuration_manager = &configurations_;
        ASSERT_EQ(0, manager_->init(options));
    }

    // Appends entries and waits for the completion; its status.
    base::Status append(std::vector<LogEntry*> entries) {
        WaitableStableClosure done;
        manager_->append_entries(&entries, &done);
        EXPECT_TRUE(done.wait());
        EXPECT_TRUE(entries.empty());
        return done.status();
    }

    // Follower entries first..last, all of term term.
    static std::vector<LogEntry*> entries(int64_t first, int64_t last, int64_t term) {
        std::vector<LogEntry*> result;
        for (int64_t index = first; index <= last; ++index) {
            result.push_back(make_entry(index, term, std::to_string(index)));
        }
        return result;
    }

    void wait_durable(int64_t index) {
        ASSERT_TRUE(testing::wait_until([&] {
            LogManagerStatus status;
            manager_->get_status(&status);
            return status.disk_index >= index;
        }));
    }

    std::string read(int64_t index) { return testing::take_data(manager_->get_entry(index)); }

    // Appends one leader entry and holds the disk thread in the storage's write of it, so that
    // what is appended next queues up behind it until storage_->open_gate().
    void hold_disk_thread(WaitableStableClosure* first) {
        storage_->close_gate();
        std::vector<LogEntry*> one = {make_entry(0, 1, "x")};
        manager_->append_entries(&one, first);
        ASSERT_TRUE(storage_->wait_at_gate());
    }

    // One leader append of one entry per payload, without waiting.
    std::vector<std::unique_ptr<WaitableStableClosure>> queue_appends(
        const std::vector<std::string>& payloads) {
        std::vector<std::unique_ptr<WaitableStableClosure>> dones;
        for (const std::string& payload : payloads) {
            dones.emplace_back(new WaitableStableClosure);
            std::vector<LogEntry*> batch = {make_entry(0, 1, payload)};
            manager_->append_entries(&batch, dones.back().get());
        }
        return dones;
    }

    google::FlagSaver flag_saver_;
    ConfigurationManager configurations_;
    std::unique_ptr<LossyLogStorage> storage_;
    std::unique_ptr<LogManager> manager_;
};

TEST_F(LogManagerTest, InitTakesTheStoragesBounds) {
    LogManager empty;
    EXPECT_EQ(EINVAL, empty.init(LogManagerOptions()));
    EXPECT_EQ(1, manager_->first_log_index());
    EXPECT_EQ(0, manager_->last_log_index());
    ASSERT_TRUE(append(entries(1, 4, 2)).ok());
    wait_durable(4);
    manager_.reset();
    open();
    EXPECT_EQ(4, manager_->last_log_index());
    EXPECT_EQ(2, manager_->get_term(4));
    LogManagerStatus status;
    manager_->get_status(&status);
    EXPECT_EQ(4, status.disk_index);
}

TEST_F(LogManagerTest, LeaderEntriesAreNumberedAfterTheLastOne) {
    ASSERT_TRUE(append(entries(1, 10, 1)).ok());
    std::vector<LogEntry*> batch = {make_entry(0, 2, "a"), make_entry(0, 2, "b"),
                                    make_entry(0, 2, "c")};
    WaitableStableClosure done;
    manager_->append_entries(&batch, &done);
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(done.status().ok());
    EXPECT_EQ(11, done._first_log_index);
    EXPECT_EQ(13, manager_->last_log_index());
    EXPECT_EQ("a", read(11));
    EXPECT_EQ("c", read(13));
    EXPECT_EQ(LogId(13, 2), manager_->last_log_id(true));
}

TEST_F(LogManagerTest, FollowerAppendTable) {
    struct Case {
        const char* name;
        int64_t local_last;      // local log 1..local_last, term 1
        int64_t applied;         // applied index before the append
        std::vector<int64_t> incoming_terms;  // entries 5, 6, 7, ...
        int expected_code;
        const char* expected_text;
        int64_t expected_last;
        std::vector<int64_t> expected_terms;  // of 5, 6, 7 after the append
    };
    const Case cases[] = {
        {"gap", 3, 0, {1, 1, 1}, EINVAL, "There's gap between first_index=5 and last_log_index=3",
         3, {0, 0, 0}},
        {"all match", 7, 0, {1, 1, 1}, 0, "OK", 7, {1, 1, 1}},
        {"conflict at 6", 7, 0, {1, 2, 2}, 0, "OK", 7, {1, 2, 2}},
        {"conflict past the end", 5, 0, {1, 1, 3}, 0, "OK", 7, {1, 1, 3}},
        {"all applied", 7, 7, {2, 2, 2}, 0, "OK", 7, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LossyDisk::forget_all();
        open();
        ASSERT_TRUE(append(entries(1, c.local_last, 1)).ok());
        wait_durable(c.local_last);
        if (c.applied > 0) {
            manager_->set_applied_id(LogId(c.applied, 1));
        }
        std::vector<LogEntry*> incoming;
        for (size_t i = 0; i < c.incoming_terms.size(); ++i) {
            incoming.push_back(make_entry(5 + i, c.incoming_terms[i], "new"));
        }
        const base::Status status = append(incoming);
        EXPECT_EQ(c.expected_code, status.error_code());
        EXPECT_STREQ(c.expected_text, status.error_cstr());
        EXPECT_EQ(c.expected_last, manager_->last_log_index());
        wait_durable(c.expected_last);
        for (size_t i = 0; i < c.expected_terms.size(); ++i) {
            EXPECT_EQ(c.expected_terms[i], manager_->get_term(5 + i)) << 5 + i;
            EXPECT_EQ(c.expected_terms[i], storage_->get_term(5 + i)) << 5 + i;
        }
    }
}

TEST_F(LogManagerTest, AppendsQueuedTogetherShareStorageCalls) {
    WaitableStableClosure first;
    ASSERT_NO_FATAL_FAILURE(hold_disk_thread(&first));
    const auto dones = queue_appends(std::vector<std::string>(300, "y"));
    storage_->open_gate();
    for (auto& done : dones) {
        ASSERT_TRUE(done->wait());
        EXPECT_TRUE(done->status().ok());
    }
    EXPECT_EQ((std::vector<size_t>{1, 256, 44}), storage_->append_sizes());
    EXPECT_EQ((std::vector<int64_t>{1, 256, 44}),
              testing::recorded_counts(g_storage_flush_batch_counter));
    EXPECT_EQ(301, manager_->last_log_id(true).index);
}

TEST_F(LogManagerTest, PayloadBytesEndABatch) {
    FLAGS_raft_max_append_buffer_size = 100;
    WaitableStableClosure first;
    ASSERT_NO_FATAL_FAILURE(hold_disk_thread(&first));
    // 60, 60 (reaches 100: the next one starts a batch), 250 alone over the limit, 10.
    const auto dones = queue_appends({std::string(60, 'p'), std::string(60, 'p'),
                                      std::string(250, 'p'), std::string(10, 'p')});
    storage_->open_gate();
    for (auto& done : dones) {
        ASSERT_TRUE(done->wait());
    }
    EXPECT_EQ((std::vector<size_t>{1, 2, 1, 1}), storage_->append_sizes());
    EXPECT_EQ(std::string(250, 'p'), read(4));
}

TEST_F(LogManagerTest, AShortWriteFailsEveryQueuedCompletion) {
    testing::CallerHarness h("log");
    LossyLogStorage* storage = static_cast<LossyLogStorage*>(h.storage.get());
    storage->close_gate();
    WaitableStableClosure first;
    std::vector<LogEntry*> one = {make_entry(0, 1, "x")};
    h.log_manager.append_entries(&one, &first);
    ASSERT_TRUE(storage->wait_at_gate());
    std::vector<std::unique_ptr<WaitableStableClosure>> dones;
    for (int i = 0; i < 3; ++i) {
        dones.emplace_back(new WaitableStableClosure);
        std::vector<LogEntry*> batch = {make_entry(0, 1, "a"), make_entry(0, 1, "b")};
        h.log_manager.append_entries(&batch, dones.back().get());
    }
    storage->make_next_append_short(3);  // the batch of six entries stores three
    storage->open_gate();
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.status().ok());
    for (auto& done : dones) {
        ASSERT_TRUE(done->wait());
        EXPECT_EQ(EIO, done->status().error_code());
        EXPECT_STREQ("Corrupted LogStorage", done->status().error_cstr());
    }
    WaitableStableClosure later;
    std::vector<LogEntry*> batch = {make_entry(0, 1, "z")};
    h.log_manager.append_entries(&batch, &later);
    ASSERT_TRUE(later.wait());
    EXPECT_STREQ("Corrupted LogStorage", later.status().error_cstr());
    EXPECT_TRUE(h.fsm.wait_for(
        "error {type=LogError, error_code=5, error_text=`Fail to append entries'}"));
    // Only what was written counts as on disk.
    EXPECT_EQ(4, h.log_manager.last_log_id(true).index);
}

TEST_F(LogManagerTest, FlushingLastIdWaitsForTheDisk) {
    ASSERT_TRUE(append(entries(1, 2, 1)).ok());
    storage_->close_gate();
    WaitableStableClosure done;
    std::vector<LogEntry*> batch = {make_entry(0, 3, "x")};
    manager_->append_entries(&batch, &done);
    ASSERT_TRUE(storage_->wait_at_gate());
    EXPECT_EQ(LogId(3, 3), manager_->last_log_id(false));
    std::atomic<int64_t> flushed{-1};
    std::thread reader([&] { flushed.store(manager_->last_log_index(true)); });
    usleep(50000);
    EXPECT_EQ(-1, flushed.load());
    storage_->open_gate();
    reader.join();
    EXPECT_EQ(3, flushed.load());
}

TEST_F(LogManagerTest, RefusedDiskWorkCompletesWithAnError) {
    ASSERT_TRUE(append(entries(1, 7, 1)).ok());
    wait_durable(7);
    // The disk queue cannot take a task: appends and truncations fail instead of hanging, and
    // nothing more reaches the storage.
    g_refuse_task_nodes.store(true);
    std::vector<LogEntry*> conflicting = {make_entry(6, 2, "c")};
    WaitableStableClosure refused;
    manager_->append_entries(&conflicting, &refused);
    const LogId flushed = manager_->last_log_id(true);
    g_refuse_task_nodes.store(false);
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(EIO, refused.status().error_code());
    EXPECT_EQ(LogId(7, 1), flushed);
    EXPECT_STREQ("Corrupted LogStorage", append(entries(7, 7, 2)).error_cstr());
    EXPECT_EQ(7, storage_->last_log_index());
}

TEST_F(LogManagerTest, WaitersTable) {
    struct Fired {
        std::mutex mutex;
        std::vector<int> codes;
    } fired;
    auto on_new_log = [](void* arg, int error_code) -> int {
        Fired* f = static_cast<Fired*>(arg);
        std::lock_guard<std::mutex> guard(f->mutex);
        f->codes.push_back(error_code);
        return 0;
    };
    auto fired_codes = [&] {
        std::lock_guard<std::mutex> guard(fired.mutex);
        return fired.codes;
    };
    // Not the last index any more: at once.
    EXPECT_EQ(0, manager_->wait(5, on_new_log, &fired));
    ASSERT_TRUE(testing::wait_until([&] { return fired_codes().size() == 1; }));
    EXPECT_EQ(0, fired_codes()[0]);
    // Registered waits get increasing ids from 1; one removed never fires.
    EXPECT_EQ(1, manager_->wait(0, on_new_log, &fired));
    EXPECT_EQ(2, manager_->wait(0, on_new_log, &fired));
    EXPECT_EQ(0, manager_->remove_waiter(2));
    EXPECT_EQ(-1, manager_->remove_waiter(2));
    ASSERT_TRUE(append(entries(1, 1, 1)).ok());
    ASSERT_TRUE(testing::wait_until([&] { return fired_codes().size() == 2; }));
    EXPECT_EQ(-1, manager_->remove_waiter(1));
    EXPECT_EQ(3, manager_->wait(1, on_new_log, &fired));
    manager_->shutdown();
    ASSERT_TRUE(testing::wait_until([&] { return fired_codes().size() == 3; }));
    EXPECT_EQ(ESTOP, fired_codes()[2]);
    EXPECT_EQ(0, manager_->wait(1, on_new_log, &fired));
    ASSERT_TRUE(testing::wait_until([&] { return fired_codes().size() == 4; }));
    EXPECT_EQ(ESTOP, fired_codes()[3]);
    usleep(20000);
    EXPECT_EQ(4u, fired_codes().size());
}

TEST_F(LogManagerTest, GetEntriesTable) {
    ASSERT_TRUE(append(entries(1, 10, 1)).ok());
    wait_durable(10);
    manager_->set_applied_id(LogId(5, 1));  // 1..5 leave memory
    struct Case {
        int64_t first;
        int num;
        size_t max_size;
        int expected_count;
        int64_t expected_first;
    };
    const Case cases[] = {
        {6, 5, 1 << 20, 5, 6},   // all in memory
        {6, 5, 1, 1, 6},         // the first one always
        {3, 5, 1 << 20, 5, 3},   // 3..5 from storage, 6..7 from memory
        {9, 5, 1 << 20, 2, 9},   // cut at the last index
        {11, 5, 1 << 20, 0, 0},  // beyond the log
        {0, 5, 1 << 20, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<LogEntry*> out;
        EXPECT_EQ(c.expected_count, manager_->get_entries(c.first, c.num, c.max_size, &out))
            << c.first << "+" << c.num;
        ASSERT_EQ(static_cast<size_t>(c.expected_count), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(c.expected_first + static_cast<int64_t>(i), out[i]->id.index);
            EXPECT_EQ(std::to_string(out[i]->id.index), out[i]->data.to_string());
            out[i]->Release();
        }
    }
    // An entry the storage lost: nothing is returned.
    {
        std::lock_guard<std::mutex> guard(storage_->disk()->mutex());
        storage_->disk()->cache().erase(4);
    }
    std::vector<LogEntry*> out;
    EXPECT_EQ(-1, manager_->get_entries(3, 5, 1 << 20, &out));
    EXPECT_TRUE(out.empty());
    // A single read of it puts the manager into its failed state.
    EXPECT_EQ(nullptr, manager_->get_entry(4));
    EXPECT_STREQ("Corrupted LogStorage", append(entries(11, 11, 1)).error_cstr());
}

// An entry that runs a hook when it is destroyed.
class TrackedEntry : public LogEntry {
public:
    explicit TrackedEntry(std::function<void(int64_t)>* on_destroy) : _on_destroy(on_destroy) {}
    ~TrackedEntry() override { (*_on_destroy)(id.index); }

private:
    std::function<void(int64_t)>* _on_destroy;
};

TEST_F(LogManagerTest, MemoryIsReleasedInPassesOf256) {
    const int64_t kCount = 1000;
    // Which entries are still held in memory shows in get_entry: memory hands out the tracked
    // entry itself, the storage a copy.
    auto in_memory = [this](int64_t index) {
        LogEntry* entry = manager_->get_entry(index);
        const bool tracked = dynamic_cast<TrackedEntry*>(entry) != nullptr;
        entry->Release();
        return tracked;
    };
    std::map<int64_t, int> released_while_front_was;
    std::function<void(int64_t)> on_destroy = [&](int64_t index) {
        int64_t low = index + 1;
        int64_t high = kCount + 1;  // first index still in memory, kCount + 1 for none
        while (low < high) {
            const int64_t mid = (low + high) / 2;
            if (in_memory(mid)) {
                high = mid;
            } else {
                low = mid + 1;
            }
        }
        ++released_while_front_was[low];
    };
    std::vector<LogEntry*> batch;
    for (int64_t i = 0; i < kCount; ++i) {
        LogEntry* entry = new TrackedEntry(&on_destroy);
        entry->AddRef();
        entry->type = ENTRY_TYPE_DATA;
        entry->id.term = 1;
        batch.push_back(entry);
    }
    ASSERT_TRUE(append(batch).ok());
    wait_durable(kCount);
    manager_->clear_logs(LogId(kCount, 1));
    EXPECT_EQ((std::map<int64_t, int>{{257, 256}, {513, 256}, {769, 256}, {1001, 232}}),
              released_while_front_was);
}

TEST_F(LogManagerTest, AppliedAndDurableEntriesLeaveMemory) {
    ASSERT_TRUE(append(entries(1, 6, 1)).ok());
    wait_durable(6);
    auto from_memory = [this](int64_t index) {
        LogEntry* a = manager_->get_entry(index);
        LogEntry* b = manager_->get_entry(index);
        const bool same = a == b;  // memory hands out one object, the storage a copy each time
        a->Release();
        b->Release();
        return same;
    };
    manager_->set_applied_id(LogId(3, 1));
    EXPECT_FALSE(from_memory(3));
    EXPECT_TRUE(from_memory(4));
    manager_->set_applied_id(LogId(2, 1));  // older: ignored
    manager_->reset_applied_id();           // frees up to 3 again, then any id is accepted
    LogManagerStatus status;
    manager_->get_status(&status);
    EXPECT_EQ(0, status.known_applied_index);
    manager_->set_applied_id(LogId(5, 1));
    EXPECT_FALSE(from_memory(5));
    EXPECT_TRUE(from_memory(6));
}

TEST_F(LogManagerTest, SetSnapshotTable) {
    auto snapshot = [](int64_t index, int64_t term) {
        SnapshotMeta meta;
        meta.set_last_included_index(index);
        meta.set_last_included_term(term);
        meta.add_peers("10.0.0.1:8100:0");
        return meta;
    };
    ASSERT_TRUE(append(entries(1, 10, 1)).ok());
    wait_durable(10);
    manager_->set_applied_id(LogId(10, 1));
    // The first snapshot truncates nothing.
    SnapshotMeta first = snapshot(10, 1);
    manager_->set_snapshot(&first, 10);
    EXPECT_EQ(1, manager_->first_log_index());
    EXPECT_TRUE(manager_->check_consistency().ok());
    // The next one keeps the entries after the previous snapshot.
    ASSERT_TRUE(append(entries(11, 25, 1)).ok());
    wait_durable(25);
    SnapshotMeta second = snapshot(20, 1);
    manager_->set_snapshot(&second, 10);
    EXPECT_EQ(11, manager_->first_log_index());
    EXPECT_EQ(1, manager_->get_term(10));
    EXPECT_EQ(0, manager_->get_term(9));
    EXPECT_TRUE(testing::wait_until([&] { return storage_->first_log_index() == 11; }));
    // Not newer than the last one: nothing changes.
    manager_->set_snapshot(&first, 10);
    EXPECT_EQ(11, manager_->first_log_index());
    // A conflicting term at the snapshot's index throws the log away.
    SnapshotMeta conflicting = snapshot(22, 3);
    manager_->set_snapshot(&conflicting, 20);
    EXPECT_EQ(23, manager_->first_log_index());
    EXPECT_EQ(22, manager_->last_log_index());
    EXPECT_EQ(3, manager_->get_term(22));
    EXPECT_EQ(LogId(22, 3), manager_->last_log_id(true));
    // Beyond the last index: the log becomes empty after it.
    SnapshotMeta beyond = snapshot(40, 4);
    manager_->set_snapshot(&beyond, 40);
    EXPECT_EQ(41, manager_->first_log_index());
    EXPECT_EQ(40, manager_->last_log_index());
    EXPECT_TRUE(manager_->check_consistency().ok());
    ConfigurationEntry conf;
    manager_->get_configuration(40, &conf);
    EXPECT_EQ(LogId(40, 4), conf.id);
    EXPECT_TRUE(conf.conf.contains(PeerId("10.0.0.1:8100:0")));
}

TEST_F(LogManagerTest, ConsistencyTable) {
    EXPECT_TRUE(manager_->check_consistency().ok());
    ASSERT_TRUE(append(entries(1, 10, 1)).ok());
    struct Case {
        LogId snapshot;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {LogId(0, 0), 0, "OK"},
        {LogId(0, 1), 0, "OK"},
        {LogId(10, 1), 0, "OK"},
        {LogId(11, 1), EIO, "There's a gap between snapshot={11, 1} and log=[1, 10] "},
    };
    for (const Case& c : cases) {
        const base::Status status = manager_->check_snapshot_consistency(c.snapshot);
        EXPECT_EQ(c.code, status.error_code()) << c.snapshot;
        EXPECT_STREQ(c.text, status.error_cstr()) << c.snapshot;
    }
    // A log that starts at 5 without a snapshot misses entries.
    ASSERT_EQ(0, storage_->reset(5));
    manager_.reset();
    open();
    EXPECT_EQ(5, manager_->first_log_index());
    const base::Status status = manager_->check_consistency();
    EXPECT_EQ(EIO, status.error_code());
    EXPECT_STREQ("Missing logs in (0, 5)", status.error_cstr());
}

TEST_F(LogManagerTest, ConfigurationEntriesAreRecordedAtOnce) {
    std::vector<LogEntry*> batch = {
        testing::make_configuration_entry(1, 1, {"10.0.0.1:8100:0"}),
        make_entry(2, 1, "d"),
        testing::make_configuration_entry(3, 1, {"10.0.0.1:8100:0", "10.0.0.2:8100:0"},
                                          {"10.0.0.1:8100:0"})};
    storage_->close_gate();
    WaitableStableClosure done;
    manager_->append_entries(&batch, &done);
    // Before the entries are durable.
    ConfigurationEntry current;
    EXPECT_TRUE(manager_->check_and_set_configuration(&current));
    EXPECT_EQ(LogId(3, 1), current.id);
    EXPECT_FALSE(current.stable());
    EXPECT_FALSE(manager_->check_and_set_configuration(&current));
    EXPECT_FALSE(manager_->check_and_set_configuration(nullptr));
    ConfigurationEntry at_two;
    manager_->get_configuration(2, &at_two);
    EXPECT_EQ(LogId(1, 1), at_two.id);
    storage_->open_gate();
    ASSERT_TRUE(done.wait());
}

TEST_F(LogManagerTest, Describe) {
    ASSERT_TRUE(append(entries(1, 3, 2)).ok());
    wait_durable(3);
    manager_->set_applied_id(LogId(2, 2));
    std::ostringstream os;
    manager_->describe(os, true);
    EXPECT_EQ(
        "storage: [1, 3]<br>disk_index: 3<br>known_applied_index: 2<br>"
        "last_log_id: (index=3,term=2)<br>",
        os.str());
}

}  // namespace
}  // namespace raft

namespace raft {
namespace {

// An append whose completion remembers what it reported durable.
class RecordedAppend : public LogManager::StableClosure {
public:
    explicit RecordedAppend(size_t count) : _count(count) {}
    void Run() override {
        if (status().ok()) {
            reported_first.store(_first_log_index);
        }
        has_run.store(true);
    }
    int64_t last_reported() const {
        const int64_t first = reported_first.load();
        return first == 0 ? 0 : first + static_cast<int64_t>(_count) - 1;
    }

    std::atomic<int64_t> reported_first{0};
    std::atomic<bool> has_run{false};

private:
    size_t _count;
};

TEST_F(LogManagerTest, NothingReportedDurableIsLostInACrash) {
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 200 : 8;
    std::mt19937 random(5);
    int64_t reported_entries = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        storage_->set_sync_delay_us(200);
        // Leaders append batches of one to four entries from several threads while the power
        // goes at a random moment.
        const int kThreads = 4;
        std::vector<std::unique_ptr<RecordedAppend>> appends[kThreads];
        std::atomic<bool> crashed{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                std::mt19937 own(round * kThreads + t);
                while (!crashed.load() && appends[t].size() < 5000) {
                    const size_t count = 1 + own() % 4;
                    std::vector<LogEntry*> batch;
                    for (size_t i = 0; i < count; ++i) {
                        batch.push_back(make_entry(0, 1, "t" + std::to_string(t)));
                    }
                    appends[t].emplace_back(new RecordedAppend(count));
                    manager_->append_entries(&batch, appends[t].back().get());
                }
            });
        }
        usleep(1000 + random() % 20000);
        storage_->disk()->crash();
        crashed.store(true);
        for (std::thread& writer : writers) {
            writer.join();
        }
        for (auto& per_thread : appends) {
            for (auto& append : per_thread) {
                ASSERT_TRUE(testing::wait_until([&] { return append->has_run.load(); }));
            }
        }
        // The next start finds every entry that was reported durable.
        const testing::LossyDisk::Image durable = storage_->disk()->durable();
        manager_.reset();
        storage_->disk()->restart();
        open();
        for (int t = 0; t < kThreads; ++t) {
            for (auto& append : appends[t]) {
                for (int64_t index = append->reported_first.load();
                     index != 0 && index <= append->last_reported(); ++index) {
                    ASSERT_EQ(1u, durable.count(index)) << index;
                    ASSERT_EQ("t" + std::to_string(t), read(index)) << index;
                    ++reported_entries;
                }
            }
        }
        EXPECT_EQ(durable.empty() ? 0 : durable.rbegin()->first, manager_->last_log_index());
    }
    EXPECT_GT(reported_entries, 0);
}

}  // namespace
}  // namespace raft
