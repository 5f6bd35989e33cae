// The router: batching of committed entries by machine, leadership and life-cycle fan-out, and
// the snapshot save, load and open fan-out over machines with their own filters.

#include <errno.h>
#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

#include "metaserver/raft_replica.h"
#include "metaserver/raft_state_machine_router.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

using testing::ListedEntries;
using testing::MemorySnapshot;
using testing::MemorySnapshotReader;
using testing::RecordingMachine;

constexpr uint32_t A = 101;
constexpr uint32_t B = 102;
constexpr uint32_t C = 103;

class FlagSaver {
public:
    FlagSaver() : _batch(FLAGS_tovrafs_raft_apply_batch) {}
    ~FlagSaver() { FLAGS_tovrafs_raft_apply_batch = _batch; }

private:
    int32_t _batch;
};

// Three machines, in ascending address order as the router keeps them.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() : router(nullptr) {}

    void add(RecordingMachine* sm, std::vector<uint32_t> categories, bool is_default = false) {
        RaftStateMachineOptions registration;
        registration.sm = sm;
        registration.log_categories = std::move(categories);
        registration.default_sm = is_default;
        options.sms.push_back(registration);
    }
    void init() { ASSERT_TRUE(router.init(options).ok()); }

    // "<machine><count>" for each delivery, over every machine, in the order they happened
    // (indexes increase across deliveries).
    std::string deliveries() {
        std::vector<std::pair<int64_t, std::string>> all;
        const char* names[] = {"X", "Y", "Z"};
        for (int m = 0; m < 3; ++m) {
            for (const auto& d : machines[m].deliveries()) {
                all.emplace_back(d.indexes.front(),
                                 names[m] + std::to_string(d.indexes.size()));
            }
        }
        std::sort(all.begin(), all.end());
        std::string text;
        for (const auto& item : all) {
            text += (text.empty() ? "" : ",") + item.second;
        }
        return text;
    }

    FlagSaver saver;
    RecordingMachine machines[3] = {RecordingMachine("X", "x_"), RecordingMachine("Y", "y_"),
                                    RecordingMachine("Z", "z_")};
    RaftStateMachineRouterOptions options;
    RaftStateMachineRouter router;
};

TEST_F(RouterTest, BatchesConsecutiveEntriesOfOneMachine) {
    struct Case {
        const char* name;
        int32_t batch_flag;
        std::vector<uint32_t> categories;
        std::string expected;
    };
    const Case cases[] = {
        {"A,A,B,A", 256, {A, A, B, A}, "X2,Y1,X1"},
        {"two categories of one machine batch together", 256, {A, C, A, C, C}, "X5"},
        {"B+1 entries", 4, {A, A, A, A, A}, "X4,X1"},
        {"batch of 1", 1, {A, A, B}, "X1,X1,Y1"},
        {"a flag below 1 counts as 1", 0, {A, A}, "X1,X1"},
        {"a flag below 1 counts as 1, negative", -5, {B, B}, "Y1,Y1"},
        {"a large flag takes the heap", 1 << 20, {A, A, A}, "X3"},
    };
    add(&machines[0], {A, C});
    add(&machines[1], {B});
    init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& m : machines) {
            m.recorded.clear();
        }
        FLAGS_tovrafs_raft_apply_batch = c.batch_flag;
        ListedEntries entries;
        for (uint32_t category : c.categories) {
            entries.add_category(category);
        }
        router.apply_entries(entries);
        EXPECT_EQ(c.expected, deliveries());
    }
}

TEST_F(RouterTest, DecodesEveryEntry) {
    add(&machines[0], {A});
    init();
    ListedEntries entries;
    entries.add(testing::framed_entry(A, "meta", "payload one"));
    entries.add(testing::framed_entry(A, "", ""));
    router.apply_entries(entries);
    ASSERT_EQ(1u, machines[0].deliveries().size());
    const auto delivery = machines[0].deliveries()[0];
    EXPECT_EQ((std::vector<int64_t>{1, 2}), delivery.indexes);
    EXPECT_EQ((std::vector<std::string>{"payload one", ""}), delivery.payloads);
}

TEST_F(RouterTest, UnclaimedEntriesGoToTheDefaultMachine) {
    add(&machines[0], {A});
    add(&machines[1], {}, true);
    init();
    ListedEntries entries;
    entries.add_category(A);
    entries.add_category(B);
    entries.add_category(C);
    // A header that does not parse: category 0, which nobody claims.
    base::IOBuf bad;
    bad.append(std::string("\x00\x00\x00\x01\xff", 5));
    entries.add(bad);
    router.apply_entries(entries);
    EXPECT_EQ("X1,Y3", deliveries());
}

TEST_F(RouterTest, AnEntryNoMachineClaimsFailsItsProposerAndKeepsOrder) {
    add(&machines[0], {A});
    init();
    raft::SynchronizedClosure unclaimed;
    raft::SynchronizedClosure after;
    ListedEntries entries;
    entries.add_category(A);
    entries.add_category(B, &unclaimed);
    entries.add_category(A, &after);
    router.apply_entries(entries);
    unclaimed.wait();
    EXPECT_EQ(EINVAL, unclaimed.status().error_code());
    after.wait();
    EXPECT_TRUE(after.status().ok());
    // The entry before and the entry after are delivered, separately and in order.
    EXPECT_EQ("X1,X1", deliveries());
    EXPECT_EQ(3, machines[0].deliveries()[1].indexes[0]);
}

TEST_F(RouterTest, LeadershipAndLifeCycleReachEachMachineOnce) {
    add(&machines[0], {A, B});
    add(&machines[1], {}, true);
    init();
    router.on_leader_start(9);
    EXPECT_EQ((std::vector<int64_t>{9}), machines[0].leader_terms);
    EXPECT_EQ((std::vector<int64_t>{9}), machines[1].leader_terms);

    std::atomic<bool> joined(false);
    std::thread joiner([&] {
        router.join();
        joined = true;
    });
    EXPECT_FALSE(testing::wait_until([&] { return joined.load(); }, 100));
    router.on_shutdown();
    joiner.join();
    for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(1, machines[m].shutdowns.load());
        EXPECT_EQ(1, machines[m].joins.load());
    }
}

// The snapshot wrappers and fan-out.
class SnapshotFanOutTest : public RouterTest {
protected:
    void SetUp() override {
        add(&machines[0], {A});
        add(&machines[1], {B});
        add(&machines[2], {C});
        options.snapshot_directory = "/d/snapshot";
        init();
    }
};

TEST_F(SnapshotFanOutTest, SaveCarriesTheLowestFailedMachinesStatus) {
    machines[0].save_status.set_error(EIO, "first");
    machines[2].save_status.set_error(ENOSPC, "third");
    MemorySnapshot snapshot("/d/snapshot/temp");
    raft::SynchronizedClosure done;
    router.on_snapshot_save(&snapshot, &done);
    done.wait();
    EXPECT_EQ(EIO, done.status().error_code());
    EXPECT_EQ("first", done.status().error_str());
}

TEST_F(SnapshotFanOutTest, LoadReturnsTheFirstFailedMachinesCode) {
    machines[1].load_status.set_error(ENODATA, "second");
    MemorySnapshot snapshot("/d/snapshot/snapshot_1");
    snapshot.files = {"x_a", "__raft_snapshot_meta", "y_b", "x_c", "z_d"};
    MemorySnapshotReader reader(&snapshot);
    EXPECT_EQ(ENODATA, router.on_snapshot_load(&reader));
    // Each machine sees only its own files; the library's meta file belongs to none.
    EXPECT_EQ((std::vector<std::string>{"x_a", "x_c"}), machines[0].listed_files);
    EXPECT_EQ((std::vector<std::string>{"y_b"}), machines[1].listed_files);
    EXPECT_EQ((std::vector<std::string>{"z_d"}), machines[2].listed_files);

    machines[1].load_status.reset();
    EXPECT_EQ(0, router.on_snapshot_load(&reader));
}

TEST_F(SnapshotFanOutTest, SnapshotFilesOpenThroughTheMachineThatClaimsThem) {
    base::File::Error error;
    raft::FileAdaptor* file =
        router.open_snapshot_file("/d/snapshot/temp/y_meta", O_RDONLY, nullptr, &error);
    EXPECT_EQ(nullptr, file);  // the path does not exist; what matters is who opened it
    EXPECT_EQ((std::vector<std::string>{"/d/snapshot/temp/y_meta"}), machines[1].opened_paths);
    EXPECT_TRUE(machines[0].opened_paths.empty());
    // Not claimed: the default file system opens it.
    router.open_snapshot_file("/d/snapshot/temp/w_meta", O_RDONLY, nullptr, &error);
    EXPECT_TRUE(machines[0].opened_paths.empty() && machines[2].opened_paths.empty());
    EXPECT_EQ(1u, machines[1].opened_paths.size());
}

TEST(SnapshotFilterTest, PrefixFilterAcceptsExactlyItsPrefix) {
    struct Case {
        std::string prefix;
        std::string name;
        bool is_accepted;
    };
    const Case cases[] = {
        {"a_", "a_", true},        {"a_", "a_file.tmp", true}, {"a_", "a", false},
        {"a_", "b_file", false},   {"a_", "A_file", false},    {"", "", true},
        {"", "anything", true},    {"kv_store/", "kv_store/000012.sst", true},
    };
    for (const Case& c : cases) {
        RaftSnapshotPrefixFilter filter(c.prefix);
        EXPECT_EQ(c.is_accepted, filter.filter(c.name)) << c.prefix << " / " << c.name;
    }
}

TEST(RouterSaveTest, SaveWithoutMachinesCompletes) {
    RaftStateMachineRouter router(nullptr);
    ASSERT_TRUE(router.init(RaftStateMachineRouterOptions()).ok());
    MemorySnapshot snapshot("/d/snapshot/temp");
    raft::SynchronizedClosure done;
    router.on_snapshot_save(&snapshot, &done);
    done.wait();
    EXPECT_TRUE(done.status().ok());
}

}  // namespace
}  // namespace tovrafs
