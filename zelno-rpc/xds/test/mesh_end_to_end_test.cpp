// A naming channel on "zns://svc" follows the mesh through the process-wide xDS-lite manager and
// its local configuration file: a proxyless record with static servers, a route record with
// weighted clusters and a mirror, and the record of a proxy listener each publish a dynamic
// channel that serves the echo calls; without a record the channel's own servers (a zns mock
// file) answer. Calls run all along, and none fails while the file is edited.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/load_balancer_with_naming.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/zelno_naming_service.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/xds/test/mesh_test_support.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using echotest::CallEcho;
using echotest::EchoServer;
using xds::testing::ClusterProto;
using xds::testing::ListenerProto;
using xds::testing::RoutesProto;

// A cluster of one loopback server.
envoy::api::v2::Cluster LoopbackCluster(const std::string& name, int port) {
    return ClusterProto(name, [port](envoy::api::v2::Cluster& cluster) {
        auto* socket = cluster.mutable_load_assignment()
                           ->mutable_endpoints(0)
                           ->mutable_lb_endpoints(0)
                           ->mutable_endpoint()
                           ->mutable_address()
                           ->mutable_socket_address();
        socket->set_address("127.0.0.1");
        socket->set_port_value(port);
    });
}

class MeshEndToEndTest : public ::testing::Test {
protected:
    MeshEndToEndTest() : _direct("direct"), _a("a"), _b("b"), _mirror("m") {}

    void SetUp() override {
        for (EchoServer* server : {&_direct, &_a, &_b, &_mirror}) {
            ASSERT_TRUE(server->Start());
        }
        _mock_dir = xds::testing::MeshTestDir() + "/zns";
        mkdir(_mock_dir.c_str(), 0700);
        xds::testing::WriteZnsMock(_mock_dir, "svc", _direct.port());
        FLAGS_zns_local_mock_dir = _mock_dir;
    }
    void TearDown() override {
        StopCalling();
        FLAGS_zns_local_mock_dir = "";
        unlink((_mock_dir + "/svc").c_str());
        rmdir(_mock_dir.c_str());
    }

    // svc through the mixed-mode (proxyless) listener, routed by `routes`.
    std::string Proxyless(const envoy::api::v2::RouteConfiguration& routes) {
        xds::testing::DumpContent content;
        content.clusters.emplace_back("v/c/1", LoopbackCluster("ca", _a.port()));
        content.clusters.emplace_back("v/c/1", LoopbackCluster("cb", _b.port()));
        content.clusters.emplace_back("v/c/1", LoopbackCluster("cm", _mirror.port()));
        envoy::api::v2::Listener listener = ListenerProto("l1", "r1", "127.0.0.1", 8080);
        listener.mutable_use_mixed_mode()->set_value(true);
        content.listeners.emplace_back("v/l/1", listener);
        content.routes.emplace_back("v/r/1", routes);
        return xds::testing::ConfigDumpJson(content);
    }
    // svc through a proxy listener (where server a listens), versions 2.
    std::string Proxy() {
        xds::testing::DumpContent content;
        content.clusters.emplace_back("v/c/2", LoopbackCluster("cb", _b.port()));
        content.listeners.emplace_back("v/l/2", ListenerProto("l1", "r1", "127.0.0.1", _a.port()));
        content.routes.emplace_back("v/r/2", RoutesProto("r1", {{"svc", "cb"}}));
        return xds::testing::ConfigDumpJson(content);
    }
    envoy::api::v2::RouteConfiguration WeightedWithMirror() {
        envoy::api::v2::RouteConfiguration routes = RoutesProto("r1", {{"svc", "ca"}});
        auto* action = routes.mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route();
        action->clear_cluster();
        for (const char* name : {"ca", "cb"}) {
            auto* weighted = action->mutable_weighted_clusters()->add_clusters();
            weighted->set_name(name);
            weighted->mutable_weight()->set_value(name[1] == 'a' ? 1 : 3);
        }
        auto* mirror = action->mutable_request_mirror_policy();
        mirror->set_cluster("cm");
        mirror->mutable_runtime_fraction()->mutable_default_value()->set_numerator(100);
        return routes;
    }

    // Waits at most 5 s until the manager's record of svc names `port` (a record of an earlier
    // content, with servers since gone, may still be there when the test starts).
    static bool WaitRecordWithPort(int port) {
        const std::string needle = "\"port\":" + std::to_string(port);
        for (int i = 0; i < 500; ++i) {
            auto dump = xds::XdsLiteManager::Instance()->DumpXdsLite("svc", true);
            std::string json;
            std::string error;
            if (!dump.empty() && dump.begin()->second != nullptr &&
                ProtoMessageToJson(*dump.begin()->second, &json, &error) &&
                json.find(needle) != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    // Calls through `channel` from a thread until StopCalling, counting who answered.
    void StartCalling(Channel* channel) {
        _calling = true;
        _caller = std::thread([this, channel] {
            while (_calling) {
                Controller cntl;
                const std::string served = CallEcho(channel, &cntl);
                std::lock_guard<std::mutex> guard(_mutex);
                ++_served[served];
            }
        });
    }
    void StopCalling() {
        _calling = false;
        if (_caller.joinable()) {
            _caller.join();
        }
    }
    // Waits at most 10 s until `server` answered calls made from now on.
    bool WaitServedBy(const std::string& server) {
        int before = 0;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            before = _served[server];
        }
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(_mutex);
                if (_served[server] > before + 2) {
                    return true;
                }
            }
            usleep(10000);
        }
        return false;
    }
    std::string Served() {
        std::lock_guard<std::mutex> guard(_mutex);
        std::string text;
        for (const auto& entry : _served) {
            text += entry.first + "=" + std::to_string(entry.second) + " ";
        }
        return text;
    }
    int Failures() {
        std::lock_guard<std::mutex> guard(_mutex);
        int failures = 0;
        for (const auto& entry : _served) {
            if (entry.first[0] == 'E') {
                failures += entry.second;
            }
        }
        return failures;
    }

    EchoServer _direct;
    EchoServer _a;
    EchoServer _b;
    EchoServer _mirror;
    std::string _mock_dir;
    std::atomic<bool> _calling{false};
    std::thread _caller;
    std::mutex _mutex;
    std::map<std::string, int> _served;
};

TEST_F(MeshEndToEndTest, FileEditsSwitchTheDynamicChannelWithoutAFailedCall) {
    ASSERT_EQ(xds::SUCCESS,
              xds::testing::StartProcessXdsLite(Proxyless(RoutesProto("r1", {{"svc", "cb"}}))));
    ASSERT_TRUE(WaitRecordWithPort(_b.port()));
    ChannelOptions options;
    options.timeout_ms = 3000;
    Channel channel;
    ASSERT_EQ(0, channel.Init("zns://svc", "rr", &options));
    LoadBalancerWithNaming* lb = dynamic_cast<LoadBalancerWithNaming*>(channel.lb());
    ASSERT_NE(nullptr, lb);
    StartCalling(&channel);

    // The proxyless record with static servers.
    ASSERT_TRUE(WaitServedBy("b"));
    ASSERT_TRUE(lb->DynamicChannel());
    EXPECT_EQ(MESH_STATE_MESH_LITE, lb->DynamicChannel()->MeshState());

    // Weighted clusters and a mirror: both clusters answer, the mirror gets copies.
    ASSERT_TRUE(xds::testing::WriteMeshConfiguration(Proxyless(WeightedWithMirror())));
    ASSERT_TRUE(WaitServedBy("a"));
    EXPECT_TRUE(WaitServedBy("b"));
    for (int i = 0; i < 500 && _mirror.service.calls.load() == 0; ++i) {
        usleep(10000);
    }
    EXPECT_GT(_mirror.service.calls.load(), 0);

    // A record of a proxy listener: the xDS-lite manager keeps such records proxyless (the proxy
    // only adds its endpoint), so the published channel goes to the cluster's server b.
    ASSERT_TRUE(xds::testing::WriteMeshConfiguration(Proxy()));
    for (int i = 0; i < 1000; ++i) {
        DynamicChannelPtr published = lb->DynamicChannel();
        // Listener and route at version 2 (the unchanged cluster keeps its version).
        if (published && published->xds_version() == "1-2-2") {
            break;
        }
        usleep(10000);
    }
    ASSERT_TRUE(lb->DynamicChannel());
    EXPECT_EQ("1-2-2", lb->DynamicChannel()->xds_version());
    EXPECT_TRUE(WaitServedBy("b"));

    // The service leaves the configuration: the channel's own servers answer again.
    ASSERT_TRUE(xds::testing::WriteMeshConfiguration(
        Proxyless(RoutesProto("r1", {{"other", "cb"}}))));
    EXPECT_TRUE(WaitServedBy("direct"));
    EXPECT_FALSE(lb->DynamicChannel());

    StopCalling();
    EXPECT_EQ(0, Failures()) << Served();
}

// Routes by header: x-user=u to server a (copied to the mirror), native calls of the method Echo
// to server b, everything else to the catch-all route's server (direct).
TEST_F(MeshEndToEndTest, HeaderRoutedCallsOverHttpAndTheNativeProtocol) {
    envoy::api::v2::RouteConfiguration routes = RoutesProto("r1", {{"svc", "cd"}});
    auto* vhost = routes.mutable_virtual_hosts(0);
    const envoy::api::v2::route::Route catch_all = vhost->routes(0);
    vhost->clear_routes();
    auto* by_user = vhost->add_routes();
    by_user->mutable_match()->set_prefix("/");
    auto* user = by_user->mutable_match()->add_headers();
    user->set_name("x-user");
    user->set_exact_match("u");
    by_user->mutable_route()->set_cluster("ca");
    auto* mirror = by_user->mutable_route()->mutable_request_mirror_policy();
    mirror->set_cluster("cm");
    mirror->mutable_runtime_fraction()->mutable_default_value()->set_numerator(100);
    auto* by_method = vhost->add_routes();
    by_method->mutable_match()->set_prefix("/");
    auto* method = by_method->mutable_match()->add_headers();
    method->set_name(":method_name");
    method->set_exact_match("Echo");
    by_method->mutable_route()->set_cluster("cb");
    *vhost->add_routes() = catch_all;
    xds::testing::DumpContent content;
    content.clusters.emplace_back("v/c/1", LoopbackCluster("ca", _a.port()));
    content.clusters.emplace_back("v/c/1", LoopbackCluster("cb", _b.port()));
    content.clusters.emplace_back("v/c/1", LoopbackCluster("cm", _mirror.port()));
    content.clusters.emplace_back("v/c/1", LoopbackCluster("cd", _direct.port()));
    envoy::api::v2::Listener listener = ListenerProto("l1", "r1", "127.0.0.1", 8080);
    listener.mutable_use_mixed_mode()->set_value(true);
    content.listeners.emplace_back("v/l/1", listener);
    content.routes.emplace_back("v/r/1", routes);
    ASSERT_EQ(xds::SUCCESS,
              xds::testing::StartProcessXdsLite(xds::testing::ConfigDumpJson(content)));
    ASSERT_TRUE(WaitRecordWithPort(_direct.port()));

    ChannelOptions http_options;
    http_options.protocol = PROTOCOL_HTTP;
    http_options.timeout_ms = 3000;
    Channel http;
    ASSERT_EQ(0, http.Init("zns://svc", "rr", &http_options));
    Controller with_user;
    with_user.http_request().SetHeader("x-user", "u");
    EXPECT_EQ("a", CallEcho(&http, &with_user));
    for (int i = 0; i < 300 && _mirror.service.calls.load() == 0; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(1, _mirror.service.calls.load());
    Controller other_user;
    other_user.http_request().SetHeader("x-user", "v");
    EXPECT_EQ("direct", CallEcho(&http, &other_user));

    ChannelOptions native_options;
    native_options.timeout_ms = 3000;
    Channel native;
    ASSERT_EQ(0, native.Init("zns://svc", "rr", &native_options));
    Controller cntl;
    EXPECT_EQ("b", CallEcho(&native, &cntl));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
