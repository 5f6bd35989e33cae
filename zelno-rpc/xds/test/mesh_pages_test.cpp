// The pages /mesh_service_discovery (with /xds_lite) and /xds_blacklist of a server with built-in
// services, over HTTP with curl, against the process-wide xDS-lite manager fed by a local
// configuration file; and the number of built-in services a server registers.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/builtin/mesh_service_discovery_service.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/uri.h"
#include "zelno-rpc/test/page_client.h"
#include "zelno-rpc/xds/test/mesh_test_support.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"

namespace zelno {
namespace rpc {

DECLARE_bool(enable_threads_service);
DECLARE_bool(enable_dir_service);
namespace {

using xds::testing::ClusterProto;
using xds::testing::ListenerProto;
using xds::testing::RoutesProto;

// svc and other are proxyless (listener l1 in mixed mode); px goes through the proxy of l2.
std::string MeshConfigurationJson() {
    xds::testing::DumpContent content;
    content.clusters.emplace_back("v/c/1", ClusterProto("c1"));
    envoy::api::v2::Listener mixed = ListenerProto("l1", "r1", "127.0.0.1", 8080);
    mixed.mutable_use_mixed_mode()->set_value(true);
    content.listeners.emplace_back("v/l/2", mixed);
    content.listeners.emplace_back("v/l/2", ListenerProto("l2", "r2", "127.0.0.1", 15001));
    envoy::api::v2::RouteConfiguration proxied = RoutesProto("r2", {{"px", "c1"}});
    proxied.mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()->mutable_timeout()
        ->set_seconds(2);
    content.routes.emplace_back("v/r/3", RoutesProto("r1", {{"svc", "c1"}, {"other", "c1"}}));
    content.routes.emplace_back("v/r/3", proxied);
    return xds::testing::ConfigDumpJson(content);
}

class MeshPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = xds::testing::MeshTestDir();
        ASSERT_EQ(xds::SUCCESS, xds::testing::StartProcessXdsLite(MeshConfigurationJson()));
        // The manager may have been running on another file content: wait for this one.
        for (int i = 0; i < 300 && xds::XdsLiteManager::Instance()->DumpXdsLite("px", true).empty();
             ++i) {
            usleep(10000);
        }
    }
    static void TearDownTestSuite() {
        unlink((s_dir + "/headers").c_str());
        unlink((s_dir + "/body").c_str());
    }
    void SetUp() override {
        ServerOptions options;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _base = "http://127.0.0.1:" + std::to_string(_server.listen_address().port);
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
    }
    Reply Get(const std::string& path, const std::string& curl_args = std::string()) {
        return FetchUrl(_base + path, s_dir, curl_args);
    }
    Reply Post(const std::string& path) { return Get(path, "-X POST"); }

    static std::string s_dir;
    Server _server;
    std::string _base;
};

std::string MeshPagesTest::s_dir;

TEST_F(MeshPagesTest, DiscoveryAnswersThenNotModified) {
    const Reply first = Get("/mesh_service_discovery?zns_name=svc");
    ASSERT_EQ(200, first.status) << first.body;
    const std::string version = first.Header("mesh-version");
    ASSERT_FALSE(version.empty());
    EXPECT_NE(std::string::npos, first.body.find("\"service_name\":\"svc\""));
    EXPECT_NE(std::string::npos, first.Header("content-type").find("application/json"));

    const Reply again = Get("/mesh_service_discovery?zns_name=svc&last_mesh_version=" +
                            UrlEncode::Encode(version, 0));
    EXPECT_EQ(304, again.status);
    EXPECT_EQ(version, again.Header("mesh-version"));
    EXPECT_TRUE(again.body.empty());

    const Reply older = Get("/mesh_service_discovery?zns_name=svc&last_mesh_version=old");
    EXPECT_EQ(200, older.status);

    // The name may come as a header; the dump flags may not.
    const Reply by_header = Get("/mesh_service_discovery", "-H 'zns_name: svc'");
    EXPECT_EQ(200, by_header.status);
    EXPECT_EQ(version, by_header.Header("mesh-version"));

    const Reply unknown = Get("/mesh_service_discovery?zns_name=nobody");
    EXPECT_EQ(303, unknown.status);
    EXPECT_EQ("Service Not Found", unknown.body);
}

TEST_F(MeshPagesTest, ProxyRecordsAreAnsweredInProxyForm) {
    // Without a server that lent its upstream check, a proxy record is only shown on request.
    EXPECT_EQ(303, Get("/mesh_service_discovery?zns_name=px").status);
    const Reply proxy = Get("/mesh_service_discovery?zns_name=px&ignore_server_status");
    ASSERT_EQ(200, proxy.status) << proxy.body;
    EXPECT_NE(std::string::npos, proxy.body.find("\"lb_type\":\"rr\"")) << proxy.body;
    EXPECT_NE(std::string::npos, proxy.body.find("\"timeout_ms\":2000")) << proxy.body;
    EXPECT_EQ(std::string::npos, proxy.body.find("xds_version")) << proxy.body;
    const Reply stored =
        Get("/mesh_service_discovery?zns_name=px&ignore_server_status&dump_proxyless_conf");
    ASSERT_EQ(200, stored.status);
    EXPECT_NE(std::string::npos, stored.body.find("xds_version")) << stored.body;
}

TEST_F(MeshPagesTest, ListsAndDumpsEveryService) {
    const Reply list = Get("/mesh_service_discovery");
    ASSERT_EQ(200, list.status);
    EXPECT_EQ(0u, list.body.find("xds zns list:{\"zns_list\":[")) << list.body;
    EXPECT_NE(std::string::npos, list.body.find("{\"zns_name\":\"svc\"}"));
    EXPECT_NE(std::string::npos, list.body.find("{\"zns_name\":\"px\"}"));

    const Reply all = Get("/mesh_service_discovery?zns_name=*");
    ASSERT_EQ(200, all.status);
    EXPECT_EQ('{', all.body.front());
    EXPECT_NE(std::string::npos, all.body.find("\"other\":{"));
    EXPECT_NE(std::string::npos, all.body.find("\"px\":{"));
}

TEST_F(MeshPagesTest, BlackListChangesNeedPost) {
    ASSERT_EQ(200, Get("/mesh_service_discovery?zns_name=svc").status);

    // A GET changes nothing: it shows the list and says so.
    const Reply get = Get("/xds_blacklist/handle?black_list_add=svc");
    EXPECT_EQ(405, get.status);
    EXPECT_EQ("black list size : 0\nblack list : \n", get.body);
    EXPECT_EQ(200, Get("/mesh_service_discovery?zns_name=svc").status);

    const Reply added = Post("/xds_blacklist/handle?black_list_add=svc&black_list_del=other");
    ASSERT_EQ(200, added.status) << added.body;
    EXPECT_EQ("handle black list done", added.body);
    const Reply hidden = Get("/mesh_service_discovery?zns_name=svc");
    EXPECT_EQ(303, hidden.status);
    EXPECT_EQ("Service Not Found", hidden.body);
    EXPECT_EQ("black list size : 1\nblack list : \nsvc\n", Get("/xds_blacklist/print").body);

    const Reply wrong_operator = Post("/xds_blacklist/handle?zns_name=svc&operator=Add");
    EXPECT_NE(200, wrong_operator.status);
    EXPECT_NE(std::string::npos, wrong_operator.body.find("operator is not available by `svc'"))
        << wrong_operator.body;
    const Reply no_operator = Post("/xds_blacklist/handle?zns_name=svc");
    EXPECT_NE(std::string::npos, no_operator.body.find("input parameter is error"));

    ASSERT_EQ(200, Post("/xds_blacklist/handle?black_list_del=all").status);
    EXPECT_EQ("black list size : 0\nblack list : \n", Get("/xds_blacklist/print").body);
    EXPECT_EQ(200, Get("/mesh_service_discovery?zns_name=svc").status);
}

TEST_F(MeshPagesTest, XdsLitePageFiltersAndEscapesChannelIds) {
    ExposeXdsLite("abx", "{\"n\":1}");
    ExposeXdsLite("abx", "{\"n\":2}");
    ExposeXdsLite("ABY", "{}");
    ExposeXdsLite("xab", "{}");
    ExposeXdsLite("ab\"q", "{}");
    const Reply filtered = Get("/mesh_service_discovery/xds_lite?channel_id=%5Eab");
    ASSERT_EQ(200, filtered.status);
    EXPECT_NE(std::string::npos, filtered.Header("content-type").find("application/json"));
    EXPECT_EQ(0u, filtered.body.find("{\"xds_lites\": ["));
    EXPECT_NE(std::string::npos,
              filtered.body.find("{\"channel_id\":\"abx\",\"xds_lite\":{\"n\":2}}"));
    EXPECT_NE(std::string::npos, filtered.body.find("\"channel_id\":\"ABY\""));
    EXPECT_NE(std::string::npos, filtered.body.find("\"channel_id\":\"ab\\\"q\""));
    EXPECT_EQ(std::string::npos, filtered.body.find("xab"));

    const Reply invalid = Get("/mesh_service_discovery/xds_lite?channel_id=%28");
    EXPECT_NE(std::string::npos, invalid.Header("content-type").find("text/plain"));
    EXPECT_EQ(0u, invalid.body.find("Channel id regex is invalid:("));
    const Reply too_long =
        Get("/mesh_service_discovery/xds_lite?channel_id=" + std::string(2000, 'a'));
    EXPECT_EQ(0u, too_long.body.find("Channel id regex is invalid:"));

    for (const char* id : {"abx", "ABY", "xab", "ab\"q"}) {
        HideXdsLite(id);
    }
    EXPECT_EQ("{\"xds_lites\": []}", Get("/mesh_service_discovery/xds_lite?channel_id=%5Eab").body);
}

TEST(BuiltinServicesTest, CountWithAndWithoutTheOptionalPages) {
    const struct {
        bool optional_pages;
        int expected;
    } cases[] = {{false, 25}, {true, 27}};
    for (const auto& c : cases) {
        FLAGS_enable_threads_service = c.optional_pages;
        FLAGS_enable_dir_service = c.optional_pages;
        Server server;
        ServerOptions options;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        ServerStatistics stat;
        server.GetStat(&stat);
        EXPECT_EQ(c.expected, stat.builtin_service_count);
        server.Stop(0);
        server.Join();
    }
    FLAGS_enable_threads_service = false;
    FLAGS_enable_dir_service = false;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
