// Peer ids, node ids, states, configurations and the configuration manager: their texts, their
// order and which configuration was in force at an index.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "raft/configuration.h"
#include "raft/configuration_manager.h"
#include "raft/peer_id.h"
#include "raft/state.h"

namespace raft {
namespace {

std::string text_of(const Configuration& conf) {
    std::ostringstream os;
    os << conf;
    return os.str();
}

TEST(PeerIdTest, ParsesTheTextsOfTheTable) {
    struct Case {
        const char* text;
        int result;
        const char* parsed;  // to_string() of the result
    };
    const Case cases[] = {
        {"10.0.0.7:80", 0, "10.0.0.7:80:0"},
        {"10.0.0.7:80:3", 0, "10.0.0.7:80:3"},
        {"10.0.0.7::80", 0, "10.0.0.7:80:0"},
        {"10.0.0.7:80:", 0, "10.0.0.7:80:0"},
        {"10.0.0.7:80:3xyz", 0, "10.0.0.7:80:3"},
        {"  10.0.0.7:80:1", 0, "10.0.0.7:80:1"},
        {"10.0.0.7:-5:-2", 0, "10.0.0.7:-5:-2"},
        {"10.0.0.7", -1, "0.0.0.0:0:0"},
        {"10.0.0.7:x9", -1, "0.0.0.0:0:0"},
        {"", -1, "0.0.0.0:0:0"},
        {"localhost:80", -1, "0.0.0.0:0:0"},
        // An address text longer than the 63 characters held is refused, not overrun.
        {"1111111111111111111111111111111111111111111111111111111111111111111:80", -1,
         "0.0.0.0:0:0"},
        // The endpoint library's marker port would turn the address into a record handle.
        {"10.0.0.7:123456789", -1, "0.0.0.0:0:0"},
    };
    for (const Case& c : cases) {
        PeerId peer(base::EndPoint(), 9);
        EXPECT_EQ(c.result, peer.parse(c.text)) << c.text;
        EXPECT_EQ(c.parsed, peer.to_string()) << c.text;
        EXPECT_EQ(c.result != 0, peer.is_empty()) << c.text;
    }
}

TEST(PeerIdTest, TextFormParsesBackToAnEqualPeer) {
    const PeerId peer("192.168.1.20:8100:4");
    PeerId again;
    ASSERT_EQ(0, again.parse(peer.to_string()));
    EXPECT_EQ(peer, again);
    std::ostringstream os;
    os << peer;
    EXPECT_EQ("192.168.1.20:8100:4", os.str());
}

TEST(PeerIdTest, BadTextInTheConstructorLeavesTheEmptyPeerAfterAFailedCheck) {
    base::LogCapture log;
    const PeerId peer(std::string("no peer"));
    EXPECT_TRUE(peer.is_empty());
    EXPECT_EQ(ANY_PEER, peer);
    EXPECT_TRUE(log.contains("Check failed: 0 == parse(str)")) << log.text();
}

TEST(PeerIdTest, OrdersByStoredAddressWordThenPortThenIndex) {
    // The stored word is in network order and read as a host (little-endian) integer, so the
    // last octet weighs most.
    std::vector<PeerId> peers = {PeerId("10.0.0.2:1:0"), PeerId("11.0.0.1:1:0"),
                                 PeerId("11.0.0.1:2:0"), PeerId("11.0.0.1:1:1"),
                                 PeerId("11.0.0.1:-1:0")};
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> texts;
    for (const PeerId& peer : peers) {
        texts.push_back(peer.to_string());
    }
    EXPECT_EQ((std::vector<std::string>{"11.0.0.1:-1:0", "11.0.0.1:1:0", "11.0.0.1:1:1",
                                        "11.0.0.1:2:0", "10.0.0.2:1:0"}),
              texts);
}

TEST(NodeIdTest, PrintsGroupAndPeerAndOrdersByGroupFirst) {
    const NodeId node("g7", PeerId("10.0.0.7:80:0"));
    EXPECT_EQ("g7:10.0.0.7:80:0", node.to_string());
    std::ostringstream os;
    os << node;
    EXPECT_EQ("g7:10.0.0.7:80:0", os.str());
    EXPECT_TRUE(NodeId("g", PeerId("11.0.0.1:1:0")) < NodeId("g7", PeerId("10.0.0.1:1:0")));
    EXPECT_TRUE(NodeId("g7", PeerId("11.0.0.1:1:0")) < NodeId("g7", PeerId("10.0.0.2:1:0")));
    EXPECT_FALSE(NodeId("g8", PeerId("11.0.0.1:1:0")) < NodeId("g7", PeerId("10.0.0.2:1:0")));
}

TEST(StateTest, NamesAndActiveStates) {
    const char* const names[] = {"UNKNOWN",  "LEADER",  "TRANSFERRING",  "CANDIDATE",
                                 "FOLLOWER", "LEARNER", "ERROR",         "UNINITIALIZED",
                                 "SHUTTING", "SHUTDOWN", "UNKNOWN"};
    for (int state = 0; state <= STATE_END; ++state) {
        EXPECT_STREQ(names[state], state2str(static_cast<State>(state))) << state;
    }
    EXPECT_STREQ("UNKNOWN", state2str(static_cast<State>(-3)));
    EXPECT_TRUE(is_active_state(STATE_LEARNER));
    EXPECT_TRUE(is_active_state(STATE_LEADER));
    EXPECT_FALSE(is_active_state(STATE_ERROR));
    EXPECT_FALSE(is_active_state(STATE_SHUTDOWN));
}

TEST(ConfigurationTest, ParsesAndPrintsTheTexts) {
    struct Case {
        const char* text;
        int result;
        const char* printed;
    };
    const Case cases[] = {
        {"", 0, ""},
        {",,10.0.0.7:80:0,,10.0.0.7:80:0,", 0, "10.0.0.7:80:0"},
        {"10.0.0.8:80:0,10.0.0.7:80:0", 0, "10.0.0.7:80:0,10.0.0.8:80:0"},
        {"10.0.0.8:80:0,bad,10.0.0.7:80:0", -1, "10.0.0.8:80:0"},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        Configuration conf(std::vector<PeerId>{PeerId("1.1.1.1:1:1")});
        EXPECT_EQ(c.result, conf.parse_from(c.text)) << c.text;
        EXPECT_EQ(c.printed, text_of(conf)) << c.text;
        EXPECT_EQ(c.result != 0, log.contains("Fail to parse bad")) << c.text;
    }
    // The text ends at its first NUL.
    Configuration conf;
    const char text[] = "10.0.0.7:80:0\0garbage";
    EXPECT_EQ(0, conf.parse_from(base::StringPiece(text, sizeof(text) - 1)));
    EXPECT_EQ("10.0.0.7:80:0", text_of(conf));
}

TEST(ConfigurationTest, SetOperations) {
    Configuration conf(std::vector<PeerId>{PeerId("10.0.0.1:80:0"), PeerId("10.0.0.2:80:0"),
                                           PeerId("10.0.0.1:80:0")});
    EXPECT_EQ(2u, conf.size());
    conf.add_peer(PeerId("10.0.0.2:80:0"));
    EXPECT_EQ(2u, conf.size());
    conf.remove_peer(PeerId("10.0.0.9:80:0"));
    EXPECT_EQ(2u, conf.size());
    EXPECT_TRUE(conf.contains(PeerId("10.0.0.1:80:0")));

    const Configuration other(std::vector<PeerId>{PeerId("10.0.0.2:80:0"), PeerId("10.0.0.3:80:0")});
    Configuration included;
    Configuration excluded;
    conf.diffs(other, &included, &excluded);
    EXPECT_EQ("10.0.0.1:80:0", text_of(included));
    EXPECT_EQ("10.0.0.3:80:0", text_of(excluded));
    conf.diffs(conf, &included, &excluded);
    EXPECT_TRUE(included.empty());
    EXPECT_TRUE(excluded.empty());
    EXPECT_FALSE(conf.equals(other));
    EXPECT_TRUE(conf.equals(Configuration(std::vector<PeerId>{PeerId("10.0.0.2:80:0"),
                                                              PeerId("10.0.0.1:80:0")})));

    std::vector<PeerId> listed = {PeerId("9.9.9.9:9:9")};
    conf.list_peers(&listed);
    EXPECT_EQ(2u, listed.size());
    std::set<PeerId> set = {PeerId("9.9.9.9:9:9")};
    conf.append_peers(&set);
    EXPECT_EQ(3u, set.size());
}

class ConfigurationManagerTest : public ::testing::Test {
protected:
    static ConfigurationEntry entry_at(int64_t index, const char* peers) {
        ConfigurationEntry entry;
        entry.id = LogId(index, 1);
        EXPECT_EQ(0, entry.conf.parse_from(peers));
        return entry;
    }

    ConfigurationManager manager_;
};

TEST_F(ConfigurationManagerTest, GetAnswersTheConfigurationInForceAtAnIndex) {
    ConfigurationEntry snapshot = entry_at(3, "10.0.0.1:80:0");
    manager_.set_snapshot(snapshot);
    ASSERT_EQ(0, manager_.add(entry_at(5, "10.0.0.5:80:0")));
    ASSERT_EQ(0, manager_.add(entry_at(9, "10.0.0.9:80:0")));
    const struct {
        int64_t index;
        int64_t expected;
    } cases[] = {{4, 3}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 9}, {10, 9}};
    for (const auto& c : cases) {
        ConfigurationEntry got;
        manager_.get(c.index, &got);
        EXPECT_EQ(c.expected, got.id.index) << c.index;
    }
    EXPECT_EQ(9, manager_.last_configuration().id.index);
}

TEST_F(ConfigurationManagerTest, AddRefusesAnIndexThatDoesNotGrowUntilTheSuffixIsCut) {
    ASSERT_EQ(0, manager_.add(entry_at(5, "10.0.0.5:80:0")));
    base::LogCapture log;
    EXPECT_EQ(-1, manager_.add(entry_at(5, "10.0.0.6:80:0")));
    EXPECT_TRUE(log.contains("Did you forget to call truncate_suffix before  the last log index"))
        << log.text();
    EXPECT_EQ("10.0.0.5:80:0", text_of(manager_.last_configuration().conf));
    manager_.truncate_suffix(4);
    EXPECT_EQ(0, manager_.add(entry_at(5, "10.0.0.6:80:0")));
    EXPECT_EQ("10.0.0.6:80:0", text_of(manager_.last_configuration().conf));
}

TEST_F(ConfigurationManagerTest, TruncationsAndTheSnapshotWhenTheLogHoldsNone) {
    ASSERT_EQ(0, manager_.add(entry_at(5, "10.0.0.5:80:0")));
    ASSERT_EQ(0, manager_.add(entry_at(9, "10.0.0.9:80:0")));
    manager_.truncate_prefix(6);
    ConfigurationEntry got;
    manager_.get(7, &got);
    EXPECT_EQ(0, got.id.index);  // the snapshot's, still empty
    manager_.truncate_prefix(10);
    EXPECT_EQ(0, manager_.last_configuration().id.index);

    manager_.set_snapshot(entry_at(20, "10.0.0.20:80:0"));
    base::LogCapture log;
    manager_.get(4, &got);
    EXPECT_EQ(20, got.id.index);
    EXPECT_TRUE(log.contains("last_included_index >= _snapshot.id.index")) << log.text();
}

TEST_F(ConfigurationManagerTest, AnOlderSnapshotIsReportedAndStoredAnyway) {
    ConfigurationEntry newer = entry_at(20, "10.0.0.20:80:0");
    newer.id.term = 5;
    manager_.set_snapshot(newer);
    base::LogCapture log;
    manager_.set_snapshot(entry_at(30, "10.0.0.30:80:0"));  // term 1: older by term
    EXPECT_TRUE(log.contains("entry.id >= _snapshot.id")) << log.text();
    EXPECT_EQ(30, manager_.last_configuration().id.index);
}

TEST(ConfigurationEntryTest, PeersOfBothConfigurations) {
    ConfigurationEntry entry;
    ASSERT_EQ(0, entry.conf.parse_from("10.0.0.1:80:0,10.0.0.2:80:0"));
    EXPECT_TRUE(entry.stable());
    ASSERT_EQ(0, entry.old_conf.parse_from("10.0.0.2:80:0,10.0.0.3:80:0"));
    EXPECT_FALSE(entry.stable());
    EXPECT_FALSE(entry.empty());
    EXPECT_TRUE(entry.contains(PeerId("10.0.0.3:80:0")));
    std::set<PeerId> peers;
    entry.list_peers(&peers);
    EXPECT_EQ(3u, peers.size());
}

}  // namespace
}  // namespace raft
