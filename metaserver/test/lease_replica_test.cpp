// Leases over a three-member store group: a persisted lease reaches every replica's store, and
// after the namespace's leadership moves the new leader waits out its grace period, lets the
// holder renew and refuses the file to another client.

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/proto_helpers.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/lease_test_util.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

using testing::ReplicatedNamespaces;
using testing::lease_acquire;
using testing::lease_clock;
using testing::lease_renew;
using testing::set_lease_clock;

const uint64_t NSID = 900;
const uint64_t F = 20;

bool has_file_lease(KVStorage* store) {
    base::IOBuf value;
    return store->get(FILE_LEASE_TABLE, NamespaceLeaseManager::generate_file_lease_key(NSID, F),
                      &value)
        .ok();
}

TEST(LeaseReplicaTest, PersistedLeaseOutlivesALeaderChange) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_lease_persist_interval_s = 3600;
    FLAGS_tovrafs_lease_clean_interval_s = 3600;
    ReplicatedNamespaces group(3);
    const int leader = group.wait_leader();
    ASSERT_GE(leader, 0);
    std::vector<scoped_refptr<Namespace>> replicas;
    for (int i = 0; i < group.size(); ++i) {
        replicas.emplace_back(new Namespace(NSID, 1, true, group.store(i), group.allocator(i)));
        replicas[i]->lease_manager()->set_clock_for_testing(lease_clock);
        group.capture(i)->add(replicas[i].get());
    }
    std::unique_ptr<KVStorageWriteBatch> batch(group.store(leader)->new_batch());
    batch->put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 1, ""),
               testing::attr_value(1, S_IFDIR | 0755));
    batch->put(FILE_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 1, "f"),
               testing::attr_value(F, S_IFREG | 0644));
    ASSERT_TRUE(testing::write_and_wait(group.store(leader), batch.get()).ok());
    for (int i = 0; i < group.size(); ++i) {
        ASSERT_TRUE(testing::wait_until(
            [&] {
                InodeAttr attr;
                return replicas[i]->lookup("/f", &attr).ok();
            },
            10000));
        ASSERT_EQ(0, replicas[i]->on_load(group.store(i)));
    }
    const uint64_t lifetime = static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s);

    set_lease_clock(testing::LEASE_CLOCK_START);
    replicas[leader]->on_leader_start(group.term(leader));
    set_lease_clock(lease_clock() + lifetime + 1);
    NamespaceLeaseManager* first = replicas[leader]->lease_manager();
    ASSERT_TRUE(lease_acquire(first, 1, "/f", F).ok());
    ASSERT_TRUE(LeaseManagerTestPeer(first).persist_all_lease().ok());
    for (int i = 0; i < group.size(); ++i) {
        EXPECT_TRUE(testing::wait_until([&] { return has_file_lease(group.store(i)); }, 10000))
            << "replica " << i;
    }

    // The namespace moves to another member, which learns the client from its renewal.
    replicas[leader]->on_leader_stop();
    const int next = (leader + 1) % group.size();
    replicas[next]->on_leader_start(group.term(leader));
    NamespaceLeaseManager* second = replicas[next]->lease_manager();
    EXPECT_EQ("in grace period", lease_acquire(second, 2, "/f", F).error_str());
    ASSERT_TRUE(lease_renew(second, 1, {}, {}).ok());
    set_lease_clock(lease_clock() + lifetime);  // the grace period's last second
    ASSERT_TRUE(lease_renew(second, 1, {}, {}).ok());
    set_lease_clock(lease_clock() + 1);
    const base::Status st = lease_acquire(second, 2, "/f", F);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("in lease owner 1", st.error_str());

    for (int i = 0; i < group.size(); ++i) {
        group.capture(i)->remove(NSID);
        replicas[i]->stop();
        replicas[i]->join();
    }
}

}  // namespace
}  // namespace tovrafs
