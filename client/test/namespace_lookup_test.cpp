// The namespace lookup at mount, the access mode and the periodic report, against a fake master.

#include "client/namespace_lookup.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/backend_start.h"
#include "client/client_access_mode.h"
#include "client/report_client.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/types.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

// 10.1.2.3 as the master's replies carry it: the address bytes in memory order.
const uint32_t kClientIp = 10u | (1u << 8) | (2u << 16) | (3u << 24);

// An access group of ns1 with the given rules ("cidr", "mode" pairs) as JSON.
std::string Group(const std::string& rules) {
    return R"({"authgroup_id": "g1", "authgroup_name": "group", "description": "",)"
           R"( "authgroup_type": "AUTHGROUP_TYPE_CUSTOM", "ns_names": ["ns1"], "auth_infos": [)" +
           rules + "]}";
}

std::string Rule(const std::string& cidr, const std::string& mode) {
    return R"({"cidr": ")" + cidr + R"(", "mode": ")" + mode + R"("})";
}

AuthGroupInfo GroupMessage(std::initializer_list<std::pair<const char*, AuthMode>> rules,
                           const char* ns_name = "ns1") {
    AuthGroupInfo group;
    group.set_authgroup_id("g1");
    group.set_authgroup_name("group");
    group.set_description("");
    group.set_authgroup_type(AUTHGROUP_TYPE_CUSTOM);
    group.add_ns_names(ns_name);
    for (const auto& rule : rules) {
        AuthInfo* info = group.add_auth_infos();
        info->set_cidr(rule.first);
        info->set_mode(rule.second);
    }
    return group;
}

uint32_t WireIp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
}

TEST(ClientAccessModeTest, MostSpecificRuleWinsAndBrokenRulesRefuse) {
    const AuthGroupInfo nested = GroupMessage(
        {{"10.0.0.0/8", AUTH_MODE_READ_ONLY}, {"10.1.0.0/16", AUTH_MODE_FORBID}});
    EXPECT_EQ(AUTH_MODE_FORBID, valid_client_auth_mode(WireIp(10, 1, 2, 3), "ns1", nested));
    EXPECT_EQ(AUTH_MODE_READ_ONLY, valid_client_auth_mode(WireIp(10, 2, 0, 1), "ns1", nested));
    EXPECT_EQ(AUTH_MODE_NONE, valid_client_auth_mode(WireIp(192, 168, 0, 1), "ns1", nested));
    // A group of another namespace does not apply.
    EXPECT_EQ(AUTH_MODE_NONE, valid_client_auth_mode(WireIp(10, 1, 2, 3), "ns2", nested));

    const AuthGroupInfo exact =
        GroupMessage({{"0.0.0.0/0", AUTH_MODE_FORBID}, {"10.1.2.3", AUTH_MODE_READ_WRITE}});
    EXPECT_EQ(AUTH_MODE_READ_WRITE, valid_client_auth_mode(WireIp(10, 1, 2, 3), "ns1", exact));
    EXPECT_EQ(AUTH_MODE_FORBID, valid_client_auth_mode(WireIp(10, 1, 2, 4), "ns1", exact));

    // A rule that does not parse makes an applying group refuse, whatever the other rules say.
    const AuthGroupInfo broken =
        GroupMessage({{"0.0.0.0/0", AUTH_MODE_READ_WRITE}, {"10.1.2.3/32", AUTH_MODE_NONE}});
    EXPECT_EQ(AUTH_MODE_FORBID, valid_client_auth_mode(WireIp(10, 1, 2, 3), "ns1", broken));
    EXPECT_EQ(AUTH_MODE_NONE, valid_client_auth_mode(WireIp(10, 1, 2, 3), "ns2", broken));
}

TEST(ClientAccessModeTest, HeldModeGatesOperations) {
    const int saved = g_tovrafs_client_auth_mode.load();
    struct Case {
        AuthMode mode;
        int read_code;
        int change_code;
    } cases[] = {
        {AUTH_MODE_NONE, 0, 0},
        {AUTH_MODE_READ_WRITE, 0, 0},
        {AUTH_MODE_READ_ONLY, 0, EROFS},
        {AUTH_MODE_FORBID, EACCES, EACCES},
    };
    for (const Case& c : cases) {
        store_client_auth_mode(c.mode, false);
        EXPECT_EQ(c.read_code, check_client_auth_mode(false).error_code()) << c.mode;
        EXPECT_EQ(c.change_code, check_client_auth_mode(true).error_code()) << c.mode;
    }
    g_tovrafs_client_auth_mode.store(saved);
}

class NamespaceLookupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        _master = ClusterServerFake::Start("master", &error).release();
        ASSERT_NE(nullptr, _master) << error;
        FLAGS_tovrafs_master = _master->address();
        FLAGS_retry_interval_ms = 20;
        ASSERT_TRUE(MasterTracker::GetInstance()->start().ok());
    }

    static void TearDownTestSuite() {
        MasterTracker::GetInstance()->stop();
        delete _master;
        _master = nullptr;
    }

    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        FLAGS_call_total_timeout_ms = 2000;
        ASSERT_NE(nullptr, _master);
        _saved_mode = g_tovrafs_client_auth_mode.load();
        g_tovrafs_client_auth_mode.store(AUTH_MODE_FORBID);
    }

    void TearDown() override {
        ReportClient::GetInstance()->stop();
        g_tovrafs_client_auth_mode.store(_saved_mode);
    }

    // Namespace ns1 (id 7, block mode) behind the load-balancer address 10.9.9.9:80; fields
    // replace or add reply fields.
    static void SetNamespace(const std::string& fields) {
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_namespace", "name": "ns1", "nsid": 7,)"
                                R"( "zlb": "10.9.9.9:80", "fields": {"block_mode": true)" +
                                fields + "}}"));
    }

    static std::string Allowed() {
        return R"(, "ns_status": "NAMESPACE_STATUS_IN_SERVICE", "client_ip": )" +
               std::to_string(kClientIp) +
               R"(, "authgroup": )" + Group(Rule("10.0.0.0/8", "AUTH_MODE_READ_WRITE"));
    }

    static ClusterServerFake* _master;
    std::unique_ptr<google::FlagSaver> _flags;
    int _saved_mode = 0;
};

ClusterServerFake* NamespaceLookupTest::_master = nullptr;

TEST_F(NamespaceLookupTest, ResolvesByNameAndByLoadBalancerAddress) {
    SetNamespace(Allowed());
    uint64_t nsid = 0;
    bool block_mode = false;
    ASSERT_TRUE(query_nsid_by_name("ns1", &nsid, &block_mode).ok());
    EXPECT_EQ(7u, nsid);
    EXPECT_TRUE(block_mode);
    EXPECT_EQ(AUTH_MODE_READ_WRITE, g_tovrafs_client_auth_mode.load());
    EXPECT_TRUE(ReportClient::GetInstance()->is_started());
    ReportClient::GetInstance()->stop();

    std::string name;
    nsid = 0;
    g_tovrafs_client_auth_mode.store(AUTH_MODE_FORBID);
    ASSERT_TRUE(query_ns_by_zlb("10.9.9.9:80", &name, &nsid, &block_mode).ok());
    EXPECT_EQ("ns1", name);
    EXPECT_EQ(7u, nsid);
    EXPECT_EQ(AUTH_MODE_READ_WRITE, g_tovrafs_client_auth_mode.load());
    const std::string seen = _master->Command(R"({"cmd": "seen", "method": "query_namespace"})");
    EXPECT_NE(std::string::npos, seen.find("\"zlb_mode\": true")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"query_authgroup\": true")) << seen;
}

TEST_F(NamespaceLookupTest, RefusalsLeaveTheOutputsAlone) {
    struct Case {
        const char* name;
        std::string fields;
        int code;
        const char* message;
    } cases[] = {
        {"ns1", R"(, "status": {"errcode": 13, "errmsg": "not in the group"})", EACCES,
         "not in the group"},
        {"no-such-namespace", "", EIO, "get nsid failed"},
        {"ns1", R"(, "ns_status": "NAMESPACE_STATUS_CREATING")", EIO, "namespace not ready"},
        // Asked for a group, got none: no unbounded access.
        {"ns1", R"(, "client_ip": )" + std::to_string(kClientIp), EACCES, nullptr},
    };
    for (const Case& c : cases) {
        SetNamespace(c.fields);
        uint64_t nsid = 99;
        bool block_mode = false;
        const base::Status st = query_nsid_by_name(c.name, &nsid, &block_mode);
        EXPECT_EQ(c.code, st.error_code()) << c.fields;
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, st.error_str()) << c.fields;
        }
        EXPECT_EQ(99u, nsid);
        EXPECT_FALSE(block_mode);
        EXPECT_EQ(AUTH_MODE_FORBID, g_tovrafs_client_auth_mode.load());
        EXPECT_FALSE(ReportClient::GetInstance()->is_started());
    }
}

TEST_F(NamespaceLookupTest, ZobsModeAsksNoMasterAndServes) {
    FLAGS_tovrafs_client_backend_mode = "zobs";
    const int before = _master->SeenCount("query_namespace");
    uint64_t nsid = 99;
    bool block_mode = false;
    ASSERT_TRUE(query_nsid_by_name("anything", &nsid, &block_mode).ok());
    EXPECT_EQ(0u, nsid);
    EXPECT_EQ(AUTH_MODE_READ_WRITE, g_tovrafs_client_auth_mode.load());
    std::string name = "kept";
    ASSERT_TRUE(query_ns_by_zlb("10.9.9.9:80", &name, &nsid, &block_mode, true).ok());
    EXPECT_EQ("kept", name);
    EXPECT_EQ(AUTH_MODE_READ_ONLY, g_tovrafs_client_auth_mode.load());
    EXPECT_EQ(before, _master->SeenCount("query_namespace"));
    EXPECT_FALSE(ReportClient::GetInstance()->is_started());
}

TEST_F(NamespaceLookupTest, ReportRepliesChangeTheModeWithinAPeriod) {
    FLAGS_tovrafs_client_heartbeat_interval_s = 1;
    SetNamespace(Allowed());
    uint64_t nsid = 0;
    bool block_mode = false;
    ASSERT_TRUE(query_nsid_by_name("ns1", &nsid, &block_mode).ok());
    ASSERT_TRUE(check_client_auth_mode(true).ok());

    // The master switches the group to FORBID: the next report applies it.
    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_client_report", "fields": {"client_ip": )" +
                            std::to_string(kClientIp) + R"(, "authgroups": )" +
                            Group(Rule("0.0.0.0/0", "AUTH_MODE_FORBID")) + "}}"));
    for (int i = 0; i < 300 && g_tovrafs_client_auth_mode.load() != AUTH_MODE_FORBID; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(AUTH_MODE_FORBID, g_tovrafs_client_auth_mode.load());
    EXPECT_EQ(EACCES, check_client_auth_mode(false).error_code());
    const std::string seen = _master->Command(R"({"cmd": "seen", "method": "client_report"})");
    EXPECT_NE(std::string::npos, seen.find("\"ns_name\": \"ns1\"")) << seen;
    ReportClient::GetInstance()->stop();

    // A late reply of an earlier report does not overwrite what a later one applied.
    ClientReportResponse late;
    late.mutable_status()->set_errcode(0);
    late.set_client_ip(kClientIp);
    *late.mutable_authgroups() = GroupMessage({{"0.0.0.0/0", AUTH_MODE_READ_WRITE}});
    ReportClient::GetInstance()->handle_reply(late, "ns1", 1, 1);
    EXPECT_EQ(AUTH_MODE_FORBID, g_tovrafs_client_auth_mode.load());

    // A reply with another error code, or without an address, leaves the mode.
    late.mutable_status()->set_errcode(2);
    ReportClient::GetInstance()->handle_reply(late, "ns1", 2, 1000000);
    late.mutable_status()->set_errcode(0);
    late.clear_client_ip();
    ReportClient::GetInstance()->handle_reply(late, "ns1", 3, 1000001);
    EXPECT_EQ(AUTH_MODE_FORBID, g_tovrafs_client_auth_mode.load());
}

}  // namespace
}  // namespace tovrafs
