// Lease persistence: pending changes written in batches of tovrafs_lease_batch_persist_size,
// lowest inodes first; released entries deleting their records; nothing written during the grace
// period or by a server that does not lead.

#include <errno.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/lease_test_util.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

using testing::LeaseNamespace;

const uint64_t FIRST = 1000;

class LeasePersistenceTest : public ::testing::Test {
protected:
    // count volatile entries of client from inode FIRST on.
    void pend(size_t count, uint64_t client) {
        LeaseManagerTestPeer peer = ns.peer();
        for (size_t i = 0; i < count; ++i) {
            peer.set_file_entry(FIRST + i, FILE_LEASE_VOLATILE, client,
                                "/f" + std::to_string(i));
        }
    }
    std::vector<size_t> batches() { return ns.recorder()->lease_batches(ns.nsid()); }

    gflags::FlagSaver saver;
    LeaseNamespace ns;
};

TEST_F(LeasePersistenceTest, PendingLeasesGoInBatchesLowestFirst) {
    ns.lead();
    ASSERT_EQ(10000, FLAGS_tovrafs_lease_batch_persist_size);
    pend(25000, 3);
    LeaseManagerTestPeer peer = ns.peer();
    ASSERT_TRUE(peer.persist_all_lease().ok());
    // One record of each table per lease.
    EXPECT_EQ((std::vector<size_t>{20000}), batches());
    EXPECT_EQ(15000u, peer.file_map().size());
    EXPECT_EQ(FIRST + 10000, peer.file_map().begin()->first);
    ASSERT_TRUE(peer.persist_all_lease().ok());
    ASSERT_TRUE(peer.persist_all_lease().ok());
    EXPECT_EQ((std::vector<size_t>{20000, 20000, 10000}), batches());
    EXPECT_TRUE(peer.file_map().empty());
    EXPECT_EQ(25000u, ns.file_records());
    EXPECT_EQ(25000u, ns.client_records(3).size());
    EXPECT_EQ("/f24999", ns.client_records(3)[FIRST + 24999]);
    EXPECT_EQ(0u, peer.queued_inodes());

    // Nothing pending: nothing written.
    ASSERT_TRUE(peer.persist_all_lease().ok());
    EXPECT_EQ(3u, batches().size());
}

TEST_F(LeasePersistenceTest, ReleasedEntriesDeleteTheirRecords) {
    ns.lead();
    pend(3, 4);
    LeaseManagerTestPeer peer = ns.peer();
    ASSERT_TRUE(peer.persist_all_lease().ok());
    peer.set_file_entry(FIRST, FILE_LEASE_RELEASED, 4, "/f0");
    peer.set_file_entry(FIRST + 1, FILE_LEASE_RELEASED, 4, "/f1");
    ASSERT_TRUE(peer.persist_all_lease().ok());
    EXPECT_EQ((std::vector<size_t>{6, 4}), batches());
    EXPECT_EQ(1u, ns.file_records());
    EXPECT_EQ(1u, ns.client_records(4).count(FIRST + 2));
    EXPECT_EQ(1u, ns.client_records(4).size());
}

TEST_F(LeasePersistenceTest, GracePeriodAndFollowerWriteNothing) {
    ns.lead(false);
    pend(2, 5);
    LeaseManagerTestPeer peer = ns.peer();
    EXPECT_TRUE(peer.persist_all_lease().ok());
    EXPECT_EQ(2u, peer.file_map().size());

    ns.ns()->on_leader_stop();
    NamespaceLeaseManager::PersistLeaseJob* job = new NamespaceLeaseManager::PersistLeaseJob;
    job->add_leases.emplace_back(FIRST, 5);
    const base::Status st = peer.persist_lease(job);
    EXPECT_EQ(ENOTLEADER, st.error_code());
    EXPECT_EQ("Not leader", st.error_str());
    EXPECT_TRUE(batches().empty());
    EXPECT_EQ(0u, ns.file_records());
}

}  // namespace
}  // namespace tovrafs
