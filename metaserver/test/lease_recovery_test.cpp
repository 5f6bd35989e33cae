// Lease recovery and cleaning: the size a file's block objects give, the take-over of a gone
// client's file, the cleaning of expired clients in batches, and the size update of a recovered
// file. The block objects live in the fake zobs store.

#include <errno.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/block_mode_def.h"
#include "common/config.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/lease_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

using testing::LeaseNamespace;
using testing::lease_clock;
using testing::set_lease_clock;
typedef zelno::zobs::cppsdk::ObjectSummary Summary;

const uint64_t BLOCK = 4194304;

// Summaries of the given slices of ino as the store lists them (ascending keys, so the highest
// slice first); slice i has size sizes[i] and etag "e<i>".
std::vector<Summary> listing(uint64_t ino, const std::vector<uint32_t>& slices,
                             const std::vector<int64_t>& sizes) {
    std::vector<Summary> summaries;
    for (size_t i = slices.size(); i-- > 0;) {
        Summary summary;
        summary.key = BlockModeDef::generate_object_id(ino, int64_t(slices[i]) * int64_t(BLOCK));
        summary.size = sizes[i];
        summary.etag = "e" + std::to_string(slices[i]);
        summaries.push_back(summary);
    }
    return summaries;
}

TEST(LeaseRecoveredSizeTest, ContiguousRunFromTheLowestSlice) {
    ASSERT_EQ(int64_t(BLOCK), FLAGS_tovrafs_dataserver_block_size);
    const uint64_t ino = 77;
    const struct {
        std::vector<uint32_t> slices;
        std::vector<int64_t> sizes;
        uint64_t size;
        const char* etag;
    } cases[] = {
        {{}, {}, 0, ""},
        {{0}, {10}, 10, "e0"},
        {{0, 1, 3}, {int64_t(BLOCK), 500, 7}, BLOCK + 500, "e0"},
        {{2, 3}, {int64_t(BLOCK), 9}, 3 * BLOCK + 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slices.size());
        uint64_t size = 1;
        std::string etag = "x";
        ASSERT_TRUE(NamespaceLeaseManager::recovered_size(listing(ino, c.slices, c.sizes), ino,
                                                          &size, &etag)
                        .ok());
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.etag, etag);
    }
    // A slice number of 2000000999 is slice 0; 1500 full slices make 1500 blocks.
    EXPECT_EQ(BlockModeDef::generate_object_prefix(ino) + "2000000999",
              BlockModeDef::generate_object_id(ino, 0));
    std::vector<uint32_t> slices;
    std::vector<int64_t> sizes;
    for (uint32_t i = 0; i < 1500; ++i) {
        slices.push_back(i);
        sizes.push_back(int64_t(BLOCK));
    }
    uint64_t size = 0;
    std::string etag;
    ASSERT_TRUE(
        NamespaceLeaseManager::recovered_size(listing(ino, slices, sizes), ino, &size, &etag)
            .ok());
    EXPECT_EQ(1500 * BLOCK, size);
}

TEST(LeaseRecoveredSizeTest, KeyThatDoesNotParseFails) {
    const uint64_t ino = 78;
    for (const std::string& bad : {BlockModeDef::generate_object_prefix(ino) + "abc",
                                   BlockModeDef::generate_object_prefix(ino + 1) + "2000000999"}) {
        std::vector<Summary> summaries = listing(ino, {0, 1}, {5, 6});
        Summary summary;
        summary.key = bad;
        summaries.push_back(summary);  // lowest in the walk
        uint64_t size = 0;
        std::string etag;
        const base::Status st =
            NamespaceLeaseManager::recovered_size(summaries, ino, &size, &etag);
        EXPECT_EQ(EIO, st.error_code()) << bad;
        summaries.insert(summaries.begin() + 1, summary);  // inside the walk
        summaries.pop_back();
        EXPECT_EQ(EIO, NamespaceLeaseManager::recovered_size(summaries, ino, &size, &etag)
                           .error_code())
            << bad;
    }
}

class LeaseRecoveryTest : public ZobsStoreTest {
protected:
    // timers: the manager's timers fire every second (see LeaseNamespace).
    explicit LeaseRecoveryTest(bool timers = false) : ns(timers) {}

    void SetUp() override {
        ZobsStoreTest::SetUp();
        _table->put(make_namespace(ns.nsid(), NAMESPACE_TYPE_ZOBS, "http://" + _store->endpoint()));
    }

    void put_slice(uint64_t ino, uint32_t idx, size_t size) {
        auto* options = new ZOBSController::PutOptions();
        options->object_name = BlockModeDef::generate_object_id(ino, int64_t(idx) * int64_t(BLOCK));
        options->data.append(std::string(size, 'x'));
        ZOBSController cntl(ns.nsid(), TaskId());
        cntl.options = options;
        const base::Status st = run_request(&cntl);
        delete options;
        ASSERT_TRUE(st.ok()) << st;
    }
    void put_raw_object(const std::string& name) {
        auto* options = new ZOBSController::PutOptions();
        options->object_name = name;
        options->data.append("x");
        ZOBSController cntl(ns.nsid(), TaskId());
        cntl.options = options;
        const base::Status st = run_request(&cntl);
        delete options;
        ASSERT_TRUE(st.ok()) << st;
    }
    // The stored lease records of client for the given inodes, as a persisted lease leaves them.
    void store_leases(uint64_t client, uint64_t first_ino, size_t count,
                      const std::string& dir = "") {
        NamespaceLeaseManager::PersistLeaseJob* job = new NamespaceLeaseManager::PersistLeaseJob;
        for (size_t i = 0; i < count; ++i) {
            NamespaceLeaseManager::LeaseMsg msg;
            msg.client_id = client;
            msg.path = dir + "/f" + std::to_string(first_ino + i);
            job->add_leases.emplace_back(first_ino + i, client);
            job->add_clients.emplace_back(first_ino + i, msg);
        }
        ASSERT_TRUE(ns.peer().persist_lease(job).ok());
    }
    std::vector<size_t> batches() { return ns.recorder()->lease_batches(ns.nsid()); }

    gflags::FlagSaver saver;
    LeaseNamespace ns;
};

TEST_F(LeaseRecoveryTest, GoneHoldersFileIsSizedAndHandedOver) {
    ns.put_file("f40", 40, 0, "");
    ns.load();
    ns.lead();
    store_leases(1, 40, 1);
    put_slice(40, 0, 100);
    put_slice(40, 1, 200);
    put_slice(40, 3, 300);
    // Client 1 never registered with this leader: not alive, its file is recovered.
    ASSERT_TRUE(ns.acquire(2, "/f40", 40).ok());
    EXPECT_EQ(BLOCK + 200, ns.attr_of("/f40").size());
    EXPECT_FALSE(ns.attr_of("/f40").etag().empty());
    uint64_t holder = 0;
    ASSERT_TRUE(ns.stored_holder(40, &holder).ok());
    EXPECT_EQ(2u, holder);
    EXPECT_TRUE(ns.client_records(1).empty());
    EXPECT_EQ("/f40", ns.client_records(2)[40]);
}

TEST_F(LeaseRecoveryTest, AliveHolderKeepsItsFile) {
    ns.put_file("f41", 41);
    ns.load();
    ns.lead();
    store_leases(1, 41, 1);
    ns.peer().set_client(1, lease_clock(), base::EndPoint());
    const base::Status st = ns.acquire(2, "/f41", 41);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("in lease owner 1", st.error_str());
    // A recovery on behalf of a client that no longer holds the file.
    raft::SynchronizedClosure done;
    ns.manager()->do_recover_lease(41, "/f41", 3, &done);
    done.wait();
    EXPECT_EQ(EBUSY, done.status().error_code());
    EXPECT_EQ("in lease owner 1", done.status().error_str());
}

TEST_F(LeaseRecoveryTest, UnparsableSliceFailsTheRecovery) {
    ns.put_file("f42", 42, 5, "");
    ns.load();
    ns.lead();
    store_leases(1, 42, 1);
    put_slice(42, 0, 100);
    put_raw_object(BlockModeDef::generate_object_prefix(42) + "abc");
    EXPECT_EQ(EIO, ns.acquire(2, "/f42", 42).error_code());
    EXPECT_EQ(5u, ns.attr_of("/f42").size());
    uint64_t holder = 0;
    ASSERT_TRUE(ns.stored_holder(42, &holder).ok());
    EXPECT_EQ(1u, holder);
}

TEST_F(LeaseRecoveryTest, ExpiredClientIsCleanedInBatches) {
    ns.load();
    ns.lead();
    ASSERT_EQ(100, FLAGS_tovrafs_lease_batch_recover_size);
    // Paths under a missing directory: recovery lists the (absent) blocks and has no size to set.
    store_leases(9, 1000, 250, "/gone");
    ASSERT_TRUE(ns.peer().clean_expired_client(9).ok());
    // One record of each table per lease: passes of 100, 100 and 50.
    EXPECT_EQ((std::vector<size_t>{500, 200, 200, 100}), batches());
    EXPECT_TRUE(ns.client_records(9).empty());
    EXPECT_EQ(0u, ns.file_records());
}

TEST_F(LeaseRecoveryTest, BusyInodeMakesTheBatchRetry) {
    ns.load();
    ns.lead();
    store_leases(9, 500, 3, "/gone");
    LeaseManagerTestPeer peer = ns.peer();
    raft::Closure* held = peer.hold_inode(501);
    std::map<uint64_t, NamespaceLeaseManager::LeaseMsg> leases;
    for (uint64_t ino = 500; ino < 503; ++ino) {
        leases[ino].client_id = 9;
        leases[ino].path = "/gone/f" + std::to_string(ino);
    }
    const base::Status st = peer.batch_recover_lease(leases);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("need retry recover", st.error_str());
    // Not even the recovered lease of inode 500 is deleted.
    EXPECT_EQ(3u, ns.client_records(9).size());
    held->Run();
    ASSERT_TRUE(peer.clean_expired_client(9).ok());
    EXPECT_TRUE(ns.client_records(9).empty());
    EXPECT_EQ(0u, peer.queued_inodes());
}

TEST_F(LeaseRecoveryTest, CleaningSkipsLiveClientsAndPendingChanges) {
    ns.load();
    ns.lead();
    store_leases(11, 100, 2, "/gone");
    store_leases(12, 200, 2, "/gone");
    store_leases(13, 300, 2, "/gone");
    ns.peer().set_client(11, lease_clock(), base::EndPoint());
    ns.peer().set_client(12, lease_clock() - FLAGS_tovrafs_lease_lifecycle_s - 1, base::EndPoint());
    ns.peer().set_file_entry(399, FILE_LEASE_VOLATILE, 13, "/gone/x");
    ns.peer().clean_lease();
    EXPECT_EQ(2u, ns.client_records(11).size());
    EXPECT_TRUE(ns.client_records(12).empty());
    EXPECT_EQ(2u, ns.client_records(13).size());
    EXPECT_EQ(0u, ns.peer().client_map().count(12));
    EXPECT_EQ(1u, ns.peer().client_map().count(11));
}

TEST_F(LeaseRecoveryTest, FileSizeUpdateRows) {
    ns.put_file("a", 50, 7, "etag-a");
    ns.put_file("b", 51, 7, "");
    ns.load();
    ns.lead();
    const struct {
        const char* path;
        uint64_t size;
        const char* etag;
        uint64_t want_size;
        const char* want_etag;
    } cases[] = {
        {"/a", 0, "new", 0, ""},             // size 0 clears the etag
        {"/b", 7, "", 7, ""},                // nothing to change
        {"/b", 9, "etag-b", 9, "etag-b"},    // size and etag
        {"/missing", 3, "x", 0, nullptr},    // no file: success, nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        raft::SynchronizedClosure done;
        ns.peer().update_file_size(c.path, c.size, c.etag, &done);
        done.wait();
        ASSERT_TRUE(done.status().ok()) << done.status();
        if (c.want_etag != nullptr) {
            EXPECT_EQ(c.want_size, ns.attr_of(c.path).size());
            EXPECT_EQ(c.want_etag, ns.attr_of(c.path).etag());
        }
    }
}

// The timers of a leader persist pending leases and clean expired clients on their own; in
// synchronous mode the persistence timer leaves memory alone.
class LeaseTimerTest : public LeaseRecoveryTest {
protected:
    LeaseTimerTest() : LeaseRecoveryTest(true) {}
};

TEST_F(LeaseTimerTest, TimersPersistAndClean) {
    ns.put_file("f", 20);
    ns.load();
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", 20).ok());
    store_leases(9, 30, 1, "/gone");
    uint64_t holder = 0;
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return ns.stored_holder(20, &holder).ok() && ns.client_records(9).empty();
        },
        20000));
    EXPECT_EQ(1u, holder);
    EXPECT_TRUE(ns.peer().file_map().empty());

    FLAGS_tovrafs_lease_sync_operation = true;
    ns.peer().set_file_entry(21, FILE_LEASE_VOLATILE, 1, "/g");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(1u, ns.peer().file_map().count(21));
}

}  // namespace
}  // namespace tovrafs
