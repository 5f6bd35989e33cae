// The trash over a three-member store group: a recursive delete on the leader hands the
// directory over on every replica; the leader's batches reach every store and every follower's
// copy of the detached subtree, so each replica drops its trash root.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "metaserver/test/replica_test_util.h"
#include "metaserver/test/trash_test_util.h"

namespace tovrafs {
namespace testing {
namespace {

const uint64_t NSID = 910;

std::string trash_keys(KVStorage* store) {
    return deletes::store_keys(store, TRASH_ENTRY_TABLE, NSID);
}

TEST(TrashReplicaTest, EveryReplicaDropsItsTrashRoot) {
    ReplicatedNamespaces group(3);
    const int leader = group.wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_TRUE(group
                    .write([](KVStorageWriteBatch* batch) {
                        auto dir = [batch](uint64_t parent, const std::string& name, uint64_t ino) {
                            deletes::put_entry(batch, DIRECTORY_ENTRY_TABLE, NSID, parent, name,
                                               deletes::entry_attr(ino, S_IFDIR | 0755, 0));
                        };
                        dir(1, "", 1);
                        dir(1, "d", 10);
                        dir(10, "a", 11);
                        dir(10, "b", 12);
                        dir(11, "c", 13);
                    })
                    .ok());
    std::vector<scoped_refptr<Namespace>> replicas;
    for (int i = 0; i < group.size(); ++i) {
        replicas.emplace_back(new Namespace(NSID, 1, true, group.store(i), group.allocator(i)));
        ASSERT_EQ(0, replicas[i]->on_load(group.store(i)));
        group.capture(i)->add(replicas[i].get());
    }
    replicas[leader]->on_leader_start(group.term(leader));
    ASSERT_EQ("0", deletes::delete_path(replicas[leader].get(), "/d",
                                        [](DeletePathRequest* r) { r->set_recursive(true); }));
    const std::string root_row = Namespace::generate_entry_key(NSID, 1, "");
    for (int i = 0; i < group.size(); ++i) {
        TrashManagerTestPeer peer(replicas[i]->trash_manager());
        EXPECT_TRUE(wait_until(
            [&] {
                return peer.roots() == 0 && peer.running() == 0 &&
                       deletes::store_keys(group.store(i), DIRECTORY_ENTRY_TABLE, NSID) == root_row;
            },
            20000))
            << "replica " << i;
        EXPECT_EQ(trash_keys(group.store(leader)), trash_keys(group.store(i))) << "replica " << i;
    }
    const std::string keys = trash_keys(group.store(leader));
    EXPECT_EQ(3, std::count(keys.begin(), keys.end(), ','));  // d, then c, a and b
    for (int i = 0; i < group.size(); ++i) {
        group.capture(i)->remove(NSID);
        replicas[i]->stop();
        replicas[i]->join();
    }
}

}  // namespace
}  // namespace testing
}  // namespace tovrafs
