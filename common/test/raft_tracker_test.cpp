// Leader tracking of Raft groups against fake masters over the native protocol.

#include "common/raft_tracker.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/config.h"
#include "common/master_tracker.h"
#include "common/test/test_wait.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

class RaftTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_tovrafs_raft_tracker_interval_ms = 100;
        for (int i = 0; i < 3; ++i) {
            std::string error;
            members.push_back(ClusterServerFake::Start("master", &error));
            ASSERT_NE(nullptr, members.back()) << error;
        }
    }
    std::string Endpoints() const {
        std::string text;
        for (const auto& member : members) {
            text += (text.empty() ? "" : ",") + member->address();
        }
        return text;
    }
    static int PortOf(const base::EndPoint& ep) { return ep.port; }

    gflags::FlagSaver saver;
    std::vector<std::unique_ptr<ClusterServerFake>> members;
};

TEST_F(RaftTrackerTest, TwoFollowersHintingElectTheThirdAndRefreshesFollowAMove) {
    ASSERT_TRUE(members[0]->SetFollower(members[2]->address()));
    ASSERT_TRUE(members[1]->SetFollower(members[2]->address()));
    RaftTrackerManager* manager = RaftTrackerManager::GetInstance();
    ASSERT_TRUE(manager->start_tracker("1", "ns_rg", Endpoints()).ok());
    scoped_refptr<RaftTracker> tracker = manager->get_tracker("1", "ns_rg");
    ASSERT_TRUE(tracker.get() != nullptr);
    EXPECT_EQ(members[2]->port(), PortOf(tracker->get_leader()));
    base::EndPoint leader;
    std::vector<base::EndPoint> backups;
    tracker->get_addrs(&leader, &backups);
    EXPECT_EQ(members[2]->port(), leader.port);
    EXPECT_EQ(3u, backups.size());
    backups.clear();
    tracker->get_backup_addrs(leader, &backups);
    EXPECT_EQ(2u, backups.size());

    // The leader moves to member 0; a later refresh follows it.
    ASSERT_TRUE(members[0]->SetLeader());
    ASSERT_TRUE(members[1]->SetFollower(members[0]->address()));
    ASSERT_TRUE(members[2]->SetFollower(members[0]->address()));
    EXPECT_TRUE(wait_until([&] { return PortOf(tracker->get_leader()) == members[0]->port(); }));

    EXPECT_EQ(EEXIST, manager->start_tracker("1", "ns_rg", Endpoints()).error_code());
    manager->stop_tracker("1", "ns_rg");
    EXPECT_TRUE(manager->get_tracker("1", "ns_rg").get() == nullptr);
    manager->stop_tracker("1", "ns_rg");  // absent: no effect
    // The holder keeps a working object.
    EXPECT_EQ(members[0]->port(), PortOf(tracker->get_leader()));
    ASSERT_TRUE(manager->start_tracker("1", "ns_rg", Endpoints()).ok());
    manager->stop_tracker("1", "ns_rg");
}

TEST_F(RaftTrackerTest, HintsOutsideTheGroupAndSilentGroupsElectNobody) {
    for (auto& member : members) {
        ASSERT_TRUE(member->SetFollower("10.7.7.7:7"));
    }
    RaftTrackerManager* manager = RaftTrackerManager::GetInstance();
    ASSERT_TRUE(manager->start_tracker("2", "ns_rg", Endpoints()).ok());
    scoped_refptr<RaftTracker> tracker = manager->get_tracker("2", "ns_rg");
    ASSERT_TRUE(tracker.get() != nullptr);
    // No vote: a random member each time, never the outside hint.
    for (int i = 0; i < 10; ++i) {
        const int port = PortOf(tracker->get_leader());
        EXPECT_TRUE(port == members[0]->port() || port == members[1]->port() ||
                    port == members[2]->port());
    }
    manager->stop_tracker("2", "ns_rg");

    // All answering as leader: the first in endpoint order (same address: the lowest port).
    for (auto& member : members) {
        ASSERT_TRUE(member->SetLeader());
    }
    ASSERT_TRUE(manager->start_tracker("3", "ns_rg", Endpoints()).ok());
    tracker = manager->get_tracker("3", "ns_rg");
    int lowest = members[0]->port();
    for (auto& member : members) {
        lowest = std::min(lowest, member->port());
    }
    EXPECT_EQ(lowest, PortOf(tracker->get_leader()));
    EXPECT_EQ(EINVAL, tracker->reset_endpoint("").error_code());
    EXPECT_EQ(Endpoints(), tracker->get_endpoint());
    manager->stop_tracker("3", "ns_rg");

    EXPECT_EQ(EINVAL, manager->start_tracker("4", "", Endpoints()).error_code());
    EXPECT_EQ(EINVAL, manager->start_tracker("4", "ns_rg", "").error_code());
    EXPECT_TRUE(manager->get_tracker("4", "ns_rg").get() == nullptr);
}

TEST_F(RaftTrackerTest, MasterTrackerStartsOnceAndStopsAgain) {
    ASSERT_TRUE(members[0]->SetFollower(members[1]->address()));
    ASSERT_TRUE(members[2]->SetFollower(members[1]->address()));
    FLAGS_tovrafs_master = Endpoints();
    MasterTracker* master = MasterTracker::GetInstance();
    EXPECT_FALSE(master->is_started());
    EXPECT_EQ(0, master->get_leader().port);
    ASSERT_TRUE(master->start().ok());
    EXPECT_TRUE(master->is_started());
    EXPECT_EQ(members[1]->port(), master->get_leader().port);
    EXPECT_EQ(EEXIST, master->start().error_code());
    std::vector<base::EndPoint> backups;
    master->get_backup_addrs(master->get_leader(), &backups);
    EXPECT_EQ(2u, backups.size());
    master->stop();
    EXPECT_FALSE(master->is_started());
    ASSERT_TRUE(master->start().ok());
    master->stop();
    FLAGS_tovrafs_master = "";
    EXPECT_EQ(EINVAL, master->start().error_code());
}

}  // namespace
}  // namespace tovrafs
