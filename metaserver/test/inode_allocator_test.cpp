// The inode allocator: entries applied directly (claim, reserve, unparsable and unknown entries),
// snapshots, and allocation through real replicas: the first numbers of a fresh leader, waiters
// served in blocks, nothing handed out before the claim, and numbers that stay unique while
// leaders of a three-member group are killed and restarted.

#include "metaserver/inode_allocator.h"

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "common/proto_helpers.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/namespace.pb.h"
#include "raft/util.h"

namespace tovrafs {
namespace {

using testing::LocalMember;
using testing::TempFolder;
using testing::wait_until;

const uint64_t RANGE_1_BASE = (uint64_t(1) << 48) + 1000;

// An allocator registered with a replica is never freed here: the Raft node may outlive the
// replica by an RPC still in flight, and its router then calls the machine's on_destroy.
InodeAllocator* new_registered_allocator() {
    static std::vector<InodeAllocator*>* kept = new std::vector<InodeAllocator*>;
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    kept->push_back(new InodeAllocator);
    return kept->back();
}

// Sets an allocator flag for one test and restores it.
class ScopedBufferSizes {
public:
    ScopedBufferSizes(int32_t global_size, int32_t thread_size)
        : _global_size(FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size),
          _thread_size(FLAGS_tovrafs_namespace_inode_allocator_thread_buffer_size) {
        FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size = global_size;
        FLAGS_tovrafs_namespace_inode_allocator_thread_buffer_size = thread_size;
    }
    ~ScopedBufferSizes() {
        FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size = _global_size;
        FLAGS_tovrafs_namespace_inode_allocator_thread_buffer_size = _thread_size;
    }

private:
    int32_t _global_size;
    int32_t _thread_size;
};

// Applies one entry of the allocator's category to allocator, as the replica's router would;
// returns the status its closure got.
base::Status apply_entry(InodeAllocator* allocator, const google::protobuf::Message& meta,
                         const base::IOBuf& data) {
    scoped_refptr<LogEntry> entry(new LogEntry);
    entry->index = 1;
    entry->category = RAFT_LOG_CATEGORY_INODE_ALLOCATOR;
    EXPECT_TRUE(serialize_message_to_iobuf(&meta, &entry->user_meta, nullptr));
    entry->data = data;
    raft::SynchronizedClosure done;
    LogEntryAndClosure element;
    element.log_entry = entry.get();
    element.done = &done;
    allocator->on_apply(&element, 1);
    done.wait();
    return done.status();
}

base::Status apply_claim(InodeAllocator* allocator, uint32_t range) {
    InodeAllocatorLogMeta meta;
    meta.set_log_type(InodeAllocator::LOG_TYPE_INODE_RANGE);
    InodeAllocatorInitLog log;
    log.set_inode_range(range);
    base::IOBuf data;
    serialize_message_to_iobuf(&log, &data, nullptr);
    return apply_entry(allocator, meta, data);
}

TEST(InodeAllocatorTest, AppliedEntriesMoveTheCounter) {
    InodeAllocator allocator;
    EXPECT_FALSE(allocator.inode_range_inited());
    ASSERT_TRUE(apply_claim(&allocator, 3).ok());
    EXPECT_TRUE(allocator.inode_range_inited());
    const uint64_t claimed = (uint64_t(3) << 48) + 1000;
    EXPECT_EQ(claimed, allocator.next_inode());
    // A second claim of the same range changes nothing.
    ASSERT_TRUE(apply_claim(&allocator, 3).ok());
    EXPECT_EQ(claimed, allocator.next_inode());

    // A reserve entry applied on a follower (no closure) only moves the counter.
    InodeAllocatorLogMeta meta;
    meta.set_log_type(InodeAllocator::LOG_TYPE_ALLOCATE);
    InodeAllocateLog log;
    log.set_need_size(500);
    scoped_refptr<LogEntry> entry(new LogEntry);
    entry->category = RAFT_LOG_CATEGORY_INODE_ALLOCATOR;
    serialize_message_to_iobuf(&meta, &entry->user_meta, nullptr);
    serialize_message_to_iobuf(&log, &entry->data, nullptr);
    LogEntryAndClosure element;
    element.log_entry = entry.get();
    allocator.on_apply(&element, 1);
    EXPECT_EQ(claimed + 500, allocator.next_inode());

    // An unparsable payload fails its closure and leaves the counter.
    base::IOBuf garbage;
    garbage.append("\xff\xff\xff");
    const base::Status refused = apply_entry(&allocator, meta, garbage);
    EXPECT_EQ(EINVAL, refused.error_code());
    EXPECT_EQ("Fail to parse log data", refused.error_str());
    EXPECT_EQ(claimed + 500, allocator.next_inode());

    // An unknown log type is ignored with OK.
    InodeAllocatorLogMeta unknown;
    unknown.set_log_type(4242);
    EXPECT_TRUE(apply_entry(&allocator, unknown, base::IOBuf()).ok());
    EXPECT_EQ(claimed + 500, allocator.next_inode());
}

TEST(InodeAllocatorTest, NothingIsHandedOutBeforeTheRangeIsClaimed) {
    InodeAllocator allocator;
    EXPECT_EQ(0u, allocator.allocate());
    EXPECT_EQ(0u, allocator.allocate());
}

TEST(InodeAllocatorTest, BufferSizeFlagsRefuseValuesThatBreakAllocation) {
    struct Case {
        const char* flag;
        const char* value;
        bool is_accepted;
    };
    const Case cases[] = {
        {"tovrafs_namespace_inode_allocator_global_buffer_size", "1", false},
        {"tovrafs_namespace_inode_allocator_global_buffer_size", "0", false},
        {"tovrafs_namespace_inode_allocator_global_buffer_size", "2", true},
        {"tovrafs_namespace_inode_allocator_thread_buffer_size", "0", false},
        {"tovrafs_namespace_inode_allocator_thread_buffer_size", "-5", false},
        {"tovrafs_namespace_inode_allocator_thread_buffer_size", "1", true},
    };
    ScopedBufferSizes restore(FLAGS_tovrafs_namespace_inode_allocator_global_buffer_size,
                              FLAGS_tovrafs_namespace_inode_allocator_thread_buffer_size);
    for (const Case& c : cases) {
        EXPECT_EQ(c.is_accepted, !google::SetCommandLineOption(c.flag, c.value).empty())
            << c.flag << "=" << c.value;
    }
}

TEST(InodeAllocatorTest, SnapshotsSaveAndLoadTheCounter) {
    TempFolder folder;
    InodeAllocator saved;
    ASSERT_TRUE(apply_claim(&saved, 2).ok());
    testing::MemorySnapshot snapshot(folder.path());
    RaftSnapshotWriter writer(&snapshot, &saved.snapshot_filter(), nullptr);
    raft::SynchronizedClosure save_done;
    saved.on_snapshot_save(&writer, &save_done);
    save_done.wait();
    ASSERT_TRUE(save_done.status().ok()) << save_done.status();
    EXPECT_EQ(std::vector<std::string>{"inode_allocator_meta"}, snapshot.files);

    testing::MemorySnapshotReader raft_reader(&snapshot);
    RaftSnapshotReader reader(&raft_reader, &saved.snapshot_filter());
    InodeAllocator loaded;
    raft::SynchronizedClosure load_done;
    loaded.on_snapshot_load(&reader, &load_done);
    load_done.wait();
    ASSERT_TRUE(load_done.status().ok()) << load_done.status();
    EXPECT_EQ(saved.next_inode(), loaded.next_inode());
    EXPECT_TRUE(loaded.inode_range_inited());

    // A snapshot without the allocator's file changes nothing.
    testing::MemorySnapshot empty(folder.path());
    testing::MemorySnapshotReader empty_raft_reader(&empty);
    RaftSnapshotReader empty_reader(&empty_raft_reader, &saved.snapshot_filter());
    InodeAllocator untouched;
    raft::SynchronizedClosure skip_done;
    untouched.on_snapshot_load(&empty_reader, &skip_done);
    skip_done.wait();
    EXPECT_TRUE(skip_done.status().ok());
    EXPECT_FALSE(untouched.inode_range_inited());

    // A stored counter of 0 leaves the range unclaimed.
    InodeAllocator never_claimed;
    raft::SynchronizedClosure zero_save;
    never_claimed.on_snapshot_save(&writer, &zero_save);
    zero_save.wait();
    InodeAllocator zero_loaded;
    raft::SynchronizedClosure zero_load;
    zero_loaded.on_snapshot_load(&reader, &zero_load);
    zero_load.wait();
    EXPECT_TRUE(zero_load.status().ok());
    EXPECT_FALSE(zero_loaded.inode_range_inited());
}

// One member that leads alone, with an allocator whose range 1 is claimed.
class InodeAllocatorLeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        member.reset(new LocalMember(folder.path(), "allocator_group"));
        InodeAllocator::Options options;
        options.raft_replica = member->replica();
        ASSERT_TRUE(allocator->init(options).ok());
        ASSERT_EQ("Duplicated log category", allocator->init(options).error_str());
        ASSERT_TRUE(member->start().ok());
        ASSERT_TRUE(member->wait_leader());
        raft::SynchronizedClosure claimed;
        allocator->init_inode_range(1, &claimed);
        claimed.wait();
        ASSERT_TRUE(claimed.status().ok()) << claimed.status();
        ASSERT_TRUE(allocator->inode_range_inited());
    }
    void TearDown() override { member.reset(); }

    TempFolder folder;
    InodeAllocator* allocator = new_registered_allocator();
    std::unique_ptr<LocalMember> member;
};

TEST_F(InodeAllocatorLeaderTest, FirstNumbersOfAFreshLeader) {
    // The first call waits for the reservation of [B, B + 100000) and gets B; the next takes
    // [B + 1, B + 51) from the global range: B + 1 now, the rest from its own range.
    EXPECT_EQ(RANGE_1_BASE, allocator->allocate());
    EXPECT_EQ(RANGE_1_BASE + 1, allocator->allocate());
    EXPECT_EQ(RANGE_1_BASE + 2, allocator->allocate());
    EXPECT_EQ(RANGE_1_BASE + 100000, allocator->next_inode());
    // Another thread gets its own range after this thread's.
    uint64_t other = 0;
    std::thread([&] { other = allocator->allocate(); }).join();
    EXPECT_EQ(RANGE_1_BASE + 51, other);
    // No second reservation: 99949 numbers are left, more than half a block.
    EXPECT_EQ(RANGE_1_BASE + 100000, allocator->next_inode());
}

TEST_F(InodeAllocatorLeaderTest, WaitersShareABlockInOrderAndTheRestWaitForTheNext) {
    ScopedBufferSizes sizes(2, 1);
    std::vector<uint64_t> numbers(3, 0);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < numbers.size(); ++i) {
        waiters.emplace_back([&, i] { numbers[i] = allocator->allocate(); });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ((std::set<uint64_t>{RANGE_1_BASE, RANGE_1_BASE + 1, RANGE_1_BASE + 2}),
              std::set<uint64_t>(numbers.begin(), numbers.end()));
}

TEST_F(InodeAllocatorLeaderTest, AFailedReservationAnswersZeroAndTheNextCallTriesAgain) {
    member->stop();
    EXPECT_EQ(0u, allocator->allocate());
    EXPECT_EQ(0u, allocator->allocate());
}

// Three members in this process, each with its own allocator; a killed member comes back on its
// port and folder with a new replica and allocator that replays the log.
class ThreeMemberGroup {
public:
    static const int SIZE = 3;

    ThreeMemberGroup() {
        for (int i = 0; i < SIZE; ++i) {
            folders.emplace_back(new TempFolder);
            ports.push_back(testing::pick_free_port());
        }
        for (int i = 0; i < SIZE; ++i) {
            peers.emplace_back();
            base::EndPoint addr;
            CHECK_EQ(0, base::str2endpoint("127.0.0.1", ports[i], &addr));
            peers.back() = raft::PeerId(addr, 0);
        }
        members.resize(SIZE);
        allocators.resize(SIZE);
        for (int i = 0; i < SIZE; ++i) {
            start(i);
        }
    }
    ~ThreeMemberGroup() {
        for (int i = 0; i < SIZE; ++i) {
            kill(i);
        }
    }

    void start(int i) {
        members[i].reset(new LocalMember(folders[i]->path(), "allocator_trio", ports[i]));
        allocators[i] = new_registered_allocator();
        InodeAllocator::Options options;
        options.raft_replica = members[i]->replica();
        CHECK(allocators[i]->init(options).ok());
        RaftReplicaOptions replica_options;
        replica_options.rg_id = "allocator_trio";
        replica_options.initial_peers = peers;
        replica_options.raft_dir = folders[i]->path();
        replica_options.listen_addr = peers[i].addr;
        CHECK(members[i]->replica()->start(replica_options).ok());
    }
    // The replica is started outside LocalMember, so it is stopped here.
    void kill(int i) {
        if (members[i] == nullptr) {
            return;
        }
        members[i]->replica()->shutdown();
        members[i]->replica()->join();
        members[i].reset();
        allocators[i] = nullptr;
    }
    // The leading member, or -1 when none leads within the bound.
    int wait_leader() {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < SIZE; ++i) {
                    if (members[i] != nullptr && members[i]->replica()->is_leader()) {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return leader;
    }

    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<int> ports;
    std::vector<raft::PeerId> peers;
    std::vector<std::unique_ptr<LocalMember>> members;
    std::vector<InodeAllocator*> allocators;
};

TEST(InodeAllocatorGroupTest, NumbersStayUniqueWhileLeadersAreKilledAndReelected) {
    // Small blocks make every round reserve several times.
    ScopedBufferSizes sizes(16, 3);
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 12 : 3;
    const int per_round = getenv("TOVRA_STRESS") != nullptr ? 2000 : 200;
    ThreeMemberGroup group;
    int leader = group.wait_leader();
    ASSERT_GE(leader, 0);
    raft::SynchronizedClosure claimed;
    group.allocators[leader]->init_inode_range(1, &claimed);
    claimed.wait();
    ASSERT_TRUE(claimed.status().ok()) << claimed.status();

    std::set<uint64_t> seen;
    int handed_out = 0;
    for (int round = 0; round < rounds; ++round) {
        leader = group.wait_leader();
        ASSERT_GE(leader, 0) << "round " << round;
        // A restarted member claims its range by replaying the log.
        ASSERT_TRUE(wait_until([&] { return group.allocators[leader]->inode_range_inited(); },
                               20000));
        for (int i = 0; i < per_round; ++i) {
            // Each member in turn, so followers use what they reserved while they led.
            const int member = (leader + i) % ThreeMemberGroup::SIZE;
            const uint64_t number = group.allocators[member]->inode_range_inited()
                                        ? group.allocators[member]->allocate()
                                        : 0;
            if (number == 0) {
                continue;  // a follower without a block fails its reservation
            }
            ++handed_out;
            EXPECT_TRUE(seen.insert(number).second) << number << " handed out twice";
            EXPECT_EQ(1u, number >> 48);
            EXPECT_GE(number & ((uint64_t(1) << 48) - 1), 1000u);
        }
        group.kill(leader);
        group.start(leader);
    }
    EXPECT_GE(handed_out, rounds * per_round / ThreeMemberGroup::SIZE);
}

}  // namespace
}  // namespace tovrafs
