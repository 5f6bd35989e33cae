#include "proto/access_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/test/captured_log.h"

namespace {

using tovrafs::AUTH_MODE_FORBID;
using tovrafs::AUTH_MODE_NONE;
using tovrafs::AUTH_MODE_READ_ONLY;
using tovrafs::AUTH_MODE_READ_WRITE;
using tovrafs::AuthMode;

// The address as the master reports it: the first octet in the least significant byte.
uint32_t WireAddress(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
           static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24;
}

class AccessModeTest : public testing::Test {
protected:
    AccessModeTest() {
        group_.set_authgroup_id("g1");
        group_.set_authgroup_name("group one");
        group_.set_description("");
        group_.add_ns_names("other");
        group_.add_ns_names("ns1");
    }

    void Rule(const std::string& cidr, AuthMode mode) {
        auto* rule = group_.add_auth_infos();
        rule->set_cidr(cidr);
        rule->set_mode(mode);
    }

    AuthMode ModeOf(uint32_t client_ip, const std::string& ns_name = "ns1") {
        log_.clear();
        return tovrafs::access_mode_from_group(group_, ns_name, client_ip);
    }

    tovrafs::AuthGroupInfo group_;
    proto_test::CapturedLog log_;
};

TEST_F(AccessModeTest, LongestPrefixWinsWhateverTheOrder) {
    for (const bool forbid_first : {false, true}) {
        group_.clear_auth_infos();
        if (forbid_first) {
            Rule("10.1.0.0/16", AUTH_MODE_FORBID);
        }
        Rule("10.0.0.0/8", AUTH_MODE_READ_ONLY);
        if (!forbid_first) {
            Rule("10.1.0.0/16", AUTH_MODE_FORBID);
        }
        EXPECT_EQ(AUTH_MODE_FORBID, ModeOf(WireAddress(10, 1, 2, 3)));
        EXPECT_EQ(AUTH_MODE_READ_ONLY, ModeOf(WireAddress(10, 2, 0, 1)));
        EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(192, 168, 0, 1)));
    }
}

TEST_F(AccessModeTest, SingleAddressBeatsItsNetwork) {
    Rule("10.1.2.0/24", AUTH_MODE_FORBID);
    Rule("10.1.2.3", AUTH_MODE_READ_WRITE);
    EXPECT_EQ(AUTH_MODE_READ_WRITE, ModeOf(WireAddress(10, 1, 2, 3)));
    EXPECT_EQ(AUTH_MODE_FORBID, ModeOf(WireAddress(10, 1, 2, 4)));
}

TEST_F(AccessModeTest, EarlierRuleWinsAmongEqualPrefixes) {
    Rule("10.0.0.0/8", AUTH_MODE_READ_ONLY);
    Rule("10.0.0.0/8", AUTH_MODE_READ_WRITE);
    EXPECT_EQ(AUTH_MODE_READ_ONLY, ModeOf(WireAddress(10, 9, 9, 9)));
}

TEST_F(AccessModeTest, MatchingRuleOfModeNoneStillDecides) {
    Rule("10.1.0.0/16", AUTH_MODE_NONE);
    Rule("10.0.0.0/8", AUTH_MODE_FORBID);
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 1, 0, 1)));
}

TEST_F(AccessModeTest, CatchAllRangeForbidsEveryoneElse) {
    Rule("0.0.0.0/0", AUTH_MODE_FORBID);
    Rule("172.16.0.0/12", AUTH_MODE_READ_WRITE);
    EXPECT_EQ(AUTH_MODE_FORBID, ModeOf(WireAddress(8, 8, 8, 8)));
    EXPECT_EQ(AUTH_MODE_READ_WRITE, ModeOf(WireAddress(172, 20, 1, 1)));
}

TEST_F(AccessModeTest, GroupThatDoesNotNameTheNamespaceGivesNone) {
    Rule("10.0.0.0/8", AUTH_MODE_FORBID);
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 0, 0, 1), "ns2"));
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 0, 0, 1), "NS1"));
    group_.clear_ns_names();
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 0, 0, 1)));
}

TEST_F(AccessModeTest, GroupWithoutRulesGivesNone) {
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 0, 0, 1)));
}

TEST_F(AccessModeTest, InvalidRuleIsSkippedAndLoggedAtError) {
    Rule("10.1.2.3/24", AUTH_MODE_FORBID);
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 1, 2, 3)));
    EXPECT_EQ(std::vector<std::string>{
                  "invalid cidr: 10.1.2.3/24, st:{ errcode: 22, errmsg: cidr range do not match "
                  "bit }, id:g1, name:group one, ns_name:ns1"},
              log_.errors());
    EXPECT_EQ(1u, log_.lines().size());

    // The other rules still count, and every evaluation logs the bad rule again.
    Rule("10.1.2.0/24", AUTH_MODE_READ_ONLY);
    Rule("", AUTH_MODE_FORBID);
    EXPECT_EQ(AUTH_MODE_READ_ONLY, ModeOf(WireAddress(10, 1, 2, 3)));
    EXPECT_EQ((std::vector<std::string>{
                  "invalid cidr: 10.1.2.3/24, st:{ errcode: 22, errmsg: cidr range do not match "
                  "bit }, id:g1, name:group one, ns_name:ns1",
                  "invalid cidr: , st:{ errcode: 22, errmsg: invalid cidr or empty }, id:g1, "
                  "name:group one, ns_name:ns1"}),
              log_.errors());
}

TEST_F(AccessModeTest, GroupNotNamingTheNamespaceLogsNoBadRule) {
    Rule("10.1.2.3/24", AUTH_MODE_FORBID);
    EXPECT_EQ(AUTH_MODE_NONE, ModeOf(WireAddress(10, 1, 2, 3), "ns2"));
    EXPECT_TRUE(log_.lines().empty());
}

TEST(HostOrderAddressTest, SwapsTheWireForm) {
    EXPECT_EQ(0x0A000001u, tovrafs::host_order_address(0x0100000Au));
    EXPECT_EQ(0x0A010203u, tovrafs::host_order_address(50462986u));
}

}  // namespace
