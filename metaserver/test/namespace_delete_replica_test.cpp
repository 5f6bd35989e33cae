// Deletes on three replicas of one store group in this process: followers rebuild the jobs, take
// the parent's attributes from the leader's changes and end with the same tree and tables; a job
// whose leader died between its two changes is finished by the next leader.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/namespace.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

using testing::ReplicatedNamespaces;
using testing::wait_until;
using namespace testing::deletes;

const uint64_t NSID = 6;

// The tree of every test:
//   / (1): a (9) holding f (regular), q (fifo) and b (10) holding g; e (11) empty.
class DeleteOnThreeReplicasTest : public ::testing::Test {
protected:
    void SetUp() override {
        steps.install();
        group.reset(new ReplicatedNamespaces(3));
        const uint32_t dir = S_IFDIR | 0755;
        ASSERT_TRUE(group->write([dir](KVStorageWriteBatch* batch) {
                        put_entry(batch, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "",
                                  entry_attr(ROOT, dir, 0));
                        put_entry(batch, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "a",
                                  entry_attr(9, dir, 0));
                        put_entry(batch, DIRECTORY_ENTRY_TABLE, NSID, 9, "b",
                                  entry_attr(10, dir, 0));
                        put_entry(batch, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "e",
                                  entry_attr(11, dir, 0));
                        put_entry(batch, FILE_ENTRY_TABLE, NSID, 9, "f",
                                  entry_attr(20, S_IFREG | 0644, 0));
                        put_entry(batch, FILE_ENTRY_TABLE, NSID, 9, "q",
                                  entry_attr(23, S_IFIFO | 0644, 0));
                        put_entry(batch, FILE_ENTRY_TABLE, NSID, 10, "g",
                                  entry_attr(21, S_IFREG | 0644, 0));
                    }).ok());
        group->open(NSID);
        leader = group->wait_leader();
        ASSERT_GE(leader, 0);
    }
    void TearDown() override {
        steps.release_held();
        group.reset();
        for (std::thread& call : calls) {
            call.join();
        }
        steps.uninstall();
    }

    bool every_running_store_holds_a_job() {
        for (int i = 0; i < group->size(); ++i) {
            if (group->running(i) && store_keys(group->store(i), NS_JOB_TABLE, NSID).empty()) {
                return false;
            }
        }
        return true;
    }

    ObjectStoreSteps steps;
    std::unique_ptr<ReplicatedNamespaces> group;
    // Calls answered only when their namespace stops.
    std::vector<std::thread> calls;
    int leader = -1;
};

TEST_F(DeleteOnThreeReplicasTest, EveryReplicaEndsWithTheSameTreeAndTables) {
    Namespace* ns = group->ns(leader, NSID);
    EXPECT_EQ("0", delete_path(ns, "/a/q", nullptr));
    EXPECT_EQ("0", delete_path(ns, "/a/f", nullptr));
    EXPECT_EQ("0", delete_path(ns, "/a/b", [](DeletePathRequest* r) { r->set_recursive(true); }));
    EXPECT_EQ("0", delete_path(ns, "/e", nullptr));
    EXPECT_EQ("", group->wait_equal(NSID));
    EXPECT_EQ("", store_keys(group->store(leader), FILE_ENTRY_TABLE, NSID));
    EXPECT_EQ("", store_keys(group->store(leader), NS_JOB_TABLE, NSID));
    InodeAttr attr;
    EXPECT_EQ(ENOENT, ns->lookup("/a/b", &attr).error_code());
    EXPECT_EQ("delete_object /a/f delete_objects /a/b", steps.take_journal());
}

TEST_F(DeleteOnThreeReplicasTest, TheNextLeaderFinishesAJobWhoseLeaderDied) {
    steps.hold(true);
    Namespace* old_leader = group->ns(leader, NSID);
    calls.emplace_back([old_leader] { delete_path(old_leader, "/a/f", nullptr); });
    ASSERT_TRUE(wait_until([&] { return every_running_store_holds_a_job(); }, 10000))
        << "every replica holds the job's record";
    EXPECT_EQ("delete_object /a/f", steps.take_journal());

    steps.hold(false);
    group->kill(leader);
    leader = group->wait_leader();
    ASSERT_GE(leader, 0);
    EXPECT_TRUE(wait_until(
        [&] { return store_keys(group->store(leader), NS_JOB_TABLE, NSID).empty(); }, 20000));
    EXPECT_EQ("", group->wait_equal(NSID));
    InodeAttr attr;
    EXPECT_EQ(ENOENT, group->ns(leader, NSID)->lookup("/a/f", &attr).error_code());
    EXPECT_EQ(std::string::npos,
              store_keys(group->store(leader), FILE_ENTRY_TABLE, NSID).find("//9//f"));
    EXPECT_EQ("delete_object /a/f", steps.take_journal()) << "the new leader ran the job again";
}

}  // namespace
}  // namespace tovrafs
