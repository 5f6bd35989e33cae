// The naming library's pure parts: budget split, texts, addresses, the reply cache, the instance
// record, the environment options and the mesh rewriting.

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <list>
#include <map>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "naming-lib/src/trevik_cache.h"
#include "naming-lib/src/trevik_env.h"
#include "naming-lib/src/trevik_interact.h"
#include "naming-lib/src/trevik_naming.h"
#include "naming-lib/src/trevik_util.h"
#include "testing/cpp/scoped_environment.h"

namespace {

using tovra::testing::ScopedEnvironment;

uint32_t Ip(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

TEST(TrevikBudgetTest, SplitTable) {
    struct Case {
        unsigned budget;
        int local_tries, local_ms, remote_tries, remote_ms;
    } cases[] = {
        {0, 1, 0, 0, 0},        {100, 1, 100, 0, 0},     {101, 2, 50, 0, 0},
        {500, 2, 250, 0, 0},    {501, 2, 125, 1, 250},   {3000, 2, 750, 1, 1500},
        {3001, 3, 667, 1, 1000}, {5000, 3, 1333, 1, 1000},
    };
    for (const Case& c : cases) {
        trevik::TimeoutInfo info;
        construct_timeout_info(c.budget, &info);
        EXPECT_EQ(c.local_tries, info.m_loc_retry) << c.budget;
        EXPECT_EQ(c.local_ms, info.m_loc_timeo_ms) << c.budget;
        EXPECT_EQ(c.remote_tries, info.m_rem_retry) << c.budget;
        EXPECT_EQ(c.remote_ms, info.m_rem_timeo_ms) << c.budget;
        EXPECT_EQ(1, info.m_interval_ms);
    }
}

TEST(TrevikBudgetTest, LeftTimeCountsDown) {
    timeval start;
    gettimeofday(&start, nullptr);
    EXPECT_GT(get_left_time(start, 10000), 9000);
    timeval past = start;
    past.tv_sec -= 20;
    EXPECT_EQ(-1, get_left_time(past, 10000));
    EXPECT_EQ(-1, get_left_time(start, 0));
}

TEST(TrevikTextTest, TrimSplitAndKeyValue) {
    const std::string blanks = " \t \t";
    EXPECT_EQ("", trevik_trim(&blanks));
    const std::string padded = "\ta b ";
    EXPECT_EQ("a b", trevik_trim(&padded));

    std::list<std::string> pieces{"kept"};
    trevik_parse_string_with_delim(",a,,b,", &pieces, ",");
    EXPECT_EQ((std::list<std::string>{"kept", "a", "b"}), pieces);

    // Only the first 1023 bytes are looked at.
    std::string long_text(1020, 'x');
    long_text += ",yyyyyyyyyy";
    std::list<std::string> cut;
    trevik_parse_string_with_delim(long_text, &cut, ",");
    ASSERT_EQ(2u, cut.size());
    EXPECT_EQ("yy", cut.back());

    std::string key = "old", value = "old";
    EXPECT_EQ(0, trevik_get_kv_from_string("key:v:w", ":", &key, &value));
    EXPECT_EQ("key", key);
    EXPECT_EQ("v:w", value);
    EXPECT_EQ(-1, trevik_get_kv_from_string("nocolon", ":", &key, &value));
    EXPECT_EQ("key", key);

    EXPECT_TRUE(zns_string_start_with("abc", "ab"));
    EXPECT_FALSE(zns_string_start_with("abc", ""));
    EXPECT_FALSE(zns_string_start_with("ab", "abc"));
    EXPECT_EQ("-12", to_string(-12));
    EXPECT_FALSE(is_service_name_legal(""));
    EXPECT_TRUE(is_service_name_legal("a"));
}

TEST(TrevikTextTest, DottedAddresses) {
    EXPECT_EQ("10.0.0.1", zns_hostip_pton(0x0A000001));
    EXPECT_EQ("0.0.0.0", zns_hostip_pton(0));
    EXPECT_EQ("255.255.255.255", zns_hostip_pton(0xFFFFFFFF));
    char ip[16];
    EXPECT_EQ(0, async_gethostipbyname("10.1.2.3", ip, sizeof(ip), 0));
    EXPECT_STREQ("10.1.2.3", ip);
    EXPECT_EQ(-21, async_gethostipbyname(nullptr, ip, sizeof(ip), 0));
}

TEST(TrevikTextTest, HostNameCutAtSiteSuffix) {
    std::string plain;
    ASSERT_TRUE(get_host_name(&plain));
    const size_t dot = plain.find('.');
    if (dot == std::string::npos || dot == 0) {
        trevik::set_site_domain_suffix("");
        SUCCEED() << "host name has no domain part to cut";
        return;
    }
    trevik::set_site_domain_suffix(plain.substr(dot));
    std::string cut;
    ASSERT_TRUE(get_host_name(&cut));
    trevik::set_site_domain_suffix("");
    EXPECT_EQ(plain.substr(0, dot), cut);
}

TEST(TrevikTextTest, GatewayFromRouteTable) {
    char path[] = "/tmp/trevik_route_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\n"
        "eth1\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n";
    ASSERT_EQ(static_cast<ssize_t>(table.size()), write(fd, table.data(), table.size()));
    close(fd);
    EXPECT_EQ("192.168.1.1", zns_get_default_gateway_from(path));
    unlink(path);
    EXPECT_EQ("", zns_get_default_gateway_from("/nonexistent/route"));
}

TEST(TrevikErrorTextTest, Table) {
    EXPECT_STREQ("get msg from naming-agent success", trevik::error_to_string(0));
    EXPECT_STREQ("interact error in connect to naming-agent process", trevik::error_to_string(-9));
    EXPECT_STREQ("the instance number is less than thrshold,pls pay attention",
                 trevik::error_to_string(-16));
    EXPECT_STREQ("unknown error 25", trevik::error_to_string(-25));
    EXPECT_STREQ("no usable instance", trevik::error_to_string(-34));
    for (int code : {1, -35, -100}) {
        EXPECT_STREQ("input wrong erro_num", trevik::error_to_string(code)) << code;
    }
}

class ReplyCacheTest : public ::testing::Test {
protected:
    int Put(const std::string& key, const std::string& value, long expire = 172800) {
        return cache.set(key, value, expire);
    }
    int Lookup(const std::string& key, std::string* value = nullptr) {
        std::string text;
        size_t stored_ms = 0;
        const int rc = cache.get(key, text, stored_ms);
        if (value != nullptr) *value = text;
        return rc;
    }
    trevik::LocalNamingCache cache;
};

TEST_F(ReplyCacheTest, LeastRecentlyUsedIsEvicted) {
    cache.set_capacity(2);
    Put("a", "1");
    Put("b", "2");
    EXPECT_EQ(0, Lookup("a"));
    Put("c", "3");
    EXPECT_EQ(-1, Lookup("b"));
    EXPECT_EQ(0, Lookup("a"));
    EXPECT_EQ(0, Lookup("c"));
}

TEST_F(ReplyCacheTest, StoreAgainReplacesInPlace) {
    Put("k", "first");
    size_t first_ms = 0;
    std::string text;
    ASSERT_EQ(0, cache.get("k", text, first_ms));
    usleep(2000);
    Put("k", "second");
    size_t second_ms = 0;
    ASSERT_EQ(0, cache.get("k", text, second_ms));
    EXPECT_EQ("second", text);
    EXPECT_GT(second_ms, first_ms);
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ(0, cache.del("k"));
    EXPECT_EQ(-1, cache.del("k"));
}

TEST_F(ReplyCacheTest, ExpiredEntryStaysAndCountsAsUsed) {
    cache.set_capacity(2);
    Put("old", "x", 0);
    Put("other", "y");
    EXPECT_EQ(-2, Lookup("old"));
    Put("new", "z");
    // Reading the expired entry made it the most recently used: "other" went.
    EXPECT_EQ(-1, Lookup("other"));
    EXPECT_EQ(-2, Lookup("old"));
}

TEST_F(ReplyCacheTest, ShrinkingEvictsAllButTheNewest) {
    for (const char* key : {"a", "b", "c", "d", "e"}) Put(key, key);
    EXPECT_EQ(4, cache.set_capacity(1));
    std::string value;
    EXPECT_EQ(0, Lookup("e", &value));
    EXPECT_EQ("e", value);
    EXPECT_EQ(0, cache.set_capacity(0));  // taken as 1
    EXPECT_EQ(1u, cache.size());
}

TEST(TrevikInstanceRecordTest, AddressesAndValidity) {
    struct Case {
        int ipint;
        const char* text;
        uint32_t number;
        bool valid;
    } cases[] = {
        {static_cast<int>(Ip(10, 0, 0, 1)), "10.0.0.1", Ip(10, 0, 0, 1), true},
        {-1, "255.255.255.255", 4294967295u, true},
        {static_cast<int>(Ip(200, 0, 0, 1)), "200.0.0.1", Ip(200, 0, 0, 1), true},
        {1, "0.0.0.1", 1, false},
        {0, "0.0.0.0", 0, true},
    };
    for (const Case& c : cases) {
        trevik::InstanceInfo record("h", nullptr, nullptr, nullptr, 0, 80, nullptr, nullptr, 3,
                                    c.ipint, 0, false);
        EXPECT_EQ(c.text, record.host_ip_str());
        EXPECT_EQ(c.number, record.host_ip_uint());
        EXPECT_EQ(c.valid, record.is_valid_hostip());
        EXPECT_EQ("", record.service_name());
        EXPECT_EQ("", record.tag());
        EXPECT_EQ("", record.deploy_path());
        trevik::InstanceInfo copy(record);
        EXPECT_EQ(record.host_ip_str(), copy.host_ip_str());
        EXPECT_EQ(3, copy.load());
    }
}

TEST(TrevikInstanceRecordTest, Order) {
    auto record = [](const char* service, uint32_t ip, const char* host) {
        return trevik::InstanceInfo(host, service, "", "", 0, 1, "", "", 0, static_cast<int>(ip),
                                    0, false);
    };
    EXPECT_TRUE(record("a", Ip(9, 0, 0, 1), "h") < record("a", Ip(10, 0, 0, 2), "h"));
    EXPECT_TRUE(record("a", Ip(10, 0, 0, 1), "h") < record("a", Ip(200, 0, 0, 1), "h"));
    EXPECT_TRUE(record("a", 5, "x") < record("a", 5, "y"));
    EXPECT_FALSE(record("a", 5, "y") < record("a", 5, "x"));
    EXPECT_TRUE(record("a", Ip(250, 0, 0, 1), "z") < record("b", Ip(1, 0, 0, 0), "a"));
}

const char* const kOptionVariables[] = {"ZNS_LIDC",    "OLM_LIDC",     "ZNS_PRODUCT",
                                        "OLM_PRODUCT", "OLM_PIDC",     "OLM_FROM_ENV",
                                        "CORVEX_INSTANCE_TAGS"};
const char* const kPodVariables[] = {"KUBERNETES_POD_NAME", "KUBERNETES_NAMESPACE",
                                     "CORVEX_CONTAINER_ID", "CORVEX_NAMESPACE"};

TEST(TrevikEnvironmentTest, NamingOptions) {
    typedef std::vector<std::pair<std::string, std::string>> Options;
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        Options expected;
    } cases[] = {
        {{}, {}},
        {{{"ZNS_PRODUCT", "p"}, {"OLM_PIDC", "c"}}, {{"OLM_PIDC", "c"}, {"ZNS_PRODUCT", "p"}}},
        {{{"OLM_FROM_ENV", ""}}, {{"OLM_FROM_ENV", ""}}},
        {{{"CORVEX_INSTANCE_TAGS", "ISP=CT,productline=search"}},
         {{"PALLIX_ISP", "ct"}, {"PALLIX_PRODUCTLINE", "search"}}},
        {{{"CORVEX_INSTANCE_TAGS", "isp==ct,platform=a=b,productline="}}, {{"PALLIX_ISP", "ct"}}},
        {{{"CORVEX_INSTANCE_TAGS", "platform=X,platform=y"}}, {{"PALLIX_PLATFORM", "y"}}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        for (const char* name : kOptionVariables) environment.Set(name, nullptr);
        for (const auto& entry : c.environment) environment.Set(entry.first, entry.second);
        EXPECT_EQ(c.expected, read_naming_options_from_env());
    }
}

TEST(TrevikEnvironmentTest, MeshRewriting) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        const char* expected;
    } cases[] = {
        {"grp#mode=mesh@svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "grp#mode=mesh,mesh_pod=p,mesh_namespace=n@svc"},
        {"grp#mode=mesh%svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "grp#mode=mesh,mesh_pod=p,mesh_namespace=n%svc"},
        {"grp#zone=x@svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "grp#zone=x@svc"},
        {"svc.product", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "svc.product"},
        {"a-b,mode=mesh@svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "a-b,mode=mesh,mesh_pod=p,mesh_namespace=n@svc"},
        {"g#MODE=Mesh@svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "g#MODE=Mesh,mesh_pod=p,mesh_namespace=n@svc"},
        {"g#x, mode=mesh@svc", {{"KUBERNETES_POD_NAME", "p"}, {"KUBERNETES_NAMESPACE", "n"}},
         "g#x, mode=mesh@svc"},
        {"g#mode=mesh@svc", {{"KUBERNETES_POD_NAME", "p"}, {"CORVEX_CONTAINER_ID", "c"}},
         "g#mode=mesh@svc"},
        {"g#mode=mesh@svc", {{"CORVEX_CONTAINER_ID", "c"}},
         "g#mode=mesh,mesh_pod=c,mesh_namespace=corvex@svc"},
        {"g#mode=mesh@svc", {{"CORVEX_CONTAINER_ID", "c"}, {"CORVEX_NAMESPACE", "ns"}},
         "g#mode=mesh,mesh_pod=c,mesh_namespace=ns@svc"},
        {"g#mode=mesh@svc", {}, "g#mode=mesh@svc"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        for (const char* name : kPodVariables) environment.Set(name, nullptr);
        for (const auto& entry : c.environment) environment.Set(entry.first, entry.second);
        EXPECT_EQ(c.expected, get_mesh_service_name(c.name)) << c.name;
    }
}

TEST(TrevikEnvironmentTest, ClientInformation) {
    EXPECT_EQ(16, __get_client_info()->type());
    EXPECT_FALSE(__get_client_info()->has_name());
    EXPECT_EQ(-1, trevik::set_client_info(512, "x", nullptr));
    EXPECT_EQ(-1, trevik::set_client_info(-1, "x", nullptr));
    EXPECT_EQ(0, trevik::set_client_info(18, "tool", "desc"));
    EXPECT_EQ(0, trevik::set_client_info(0, nullptr, nullptr));
    EXPECT_EQ(0, __get_client_info()->type());
    EXPECT_EQ("tool", __get_client_info()->name());
    EXPECT_EQ("desc", __get_client_info()->description());
    EXPECT_FALSE(__get_client_info()->has_version());
    // Back to what every other test expects.
    __get_client_info()->Clear();
    EXPECT_EQ(16, __get_client_info()->type());

    std::vector<std::string> tokens{"kept"};
    split_options(",a,,b", tokens, ',');
    EXPECT_EQ((std::vector<std::string>{"kept", "a", "b"}), tokens);
    EXPECT_EQ(-1, __sync_naming_options(nullptr));
}

TEST(TrevikEndpointTest, LocalAgentAddressFromTheEnvironment) {
    const std::string long_address(300, 'a');
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        std::string expected;
    } cases[] = {
        {{}, "127.0.0.1"},
        {{{"ZNS_HOST_ADDRESS", "10.0.0.5"}}, "10.0.0.5"},
        {{{"ZNS_HOST_ADDRESS", "10.0.0.5"}, {"OLM_HOST_ADDRESS", "10.0.0.6"}}, "10.0.0.6"},
        {{{"HOST_ADDRESS", "h"}, {"QUENDA_HOST", "q"}}, "h"},
        {{{"QUENDA_HOST", "q"}}, "q"},
        {{{"HOST_ADDRESS", long_address.c_str()}}, std::string(256, 'a')},
    };
    const char* const variables[] = {"OLM_HOST_ADDRESS", "ZNS_HOST_ADDRESS", "HOST_ADDRESS",
                                     "QUENDA_HOST"};
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        for (const char* name : variables) environment.Set(name, nullptr);
        for (const auto& entry : c.environment) environment.Set(entry.first, entry.second);
        reset_agent_endpoints();
        EXPECT_EQ(c.expected, trevik::get_local_pelmar_address());
    }
    // A remembered address outlives the variable; a setter overrides it.
    ScopedEnvironment environment;
    for (const char* name : variables) environment.Set(name, nullptr);
    environment.Set("ZNS_HOST_ADDRESS", "10.0.0.7");
    reset_agent_endpoints();
    EXPECT_STREQ("10.0.0.7", trevik::get_local_pelmar_address());
    environment.Set("ZNS_HOST_ADDRESS", nullptr);
    EXPECT_STREQ("10.0.0.7", trevik::get_local_pelmar_address());
    EXPECT_EQ(0, trevik::set_local_pelmar_address("127.0.0.2"));
    EXPECT_STREQ("127.0.0.2", trevik::get_local_pelmar_address());
    EXPECT_STREQ("", trevik::get_remote_pelmar_address());
    reset_agent_endpoints();
}

}  // namespace
