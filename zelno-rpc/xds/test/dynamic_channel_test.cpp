// Dynamic channels and their builder, and the mesh operation of the naming channel's balancer:
// mesh configurations to naming URLs and channel options, what is refused and leaves the
// published channel alone, direct mode, route channels, the health check, and the switch between
// plain, mesh and mesh-lite operation. Calls go to named echo servers on loopback.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/adaptive_partition_channel.h"
#include "zelno-rpc/builtin/mesh_service_discovery_service.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/adaptive_partition_channel_impl.h"
#include "zelno-rpc/details/dynamic_channel.h"
#include "zelno-rpc/details/load_balancer_with_naming.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/condition_selective_channel.h"
#include "zelno-rpc/policy/dynamic_retry_policy.h"
#include "zelno-rpc/policy/zelno_naming_service.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/xds/test/mesh_test_support.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/weighted_selective_channel.h"

DECLARE_int32(ns_access_interval);
DECLARE_bool(enable_mesh);

namespace zelno {
namespace rpc {
namespace {

using echotest::CallEcho;
using echotest::EchoServer;

// A cluster whose servers are the given loopback ports, by a static naming address.
mesh::ClusterDiscovery StaticCluster(const std::vector<int>& ports) {
    mesh::ClusterDiscovery cluster;
    mesh::NamingAddress* address = cluster.mutable_naming_address();
    address->set_naming_type(mesh::STATIC);
    for (int port : ports) {
        mesh::Endpoint* endpoint = address->add_endpoints();
        endpoint->set_ip("127.0.0.1");
        endpoint->set_port(port);
    }
    return cluster;
}

// A proxyless record with one channel entry (empty id) on `cluster`.
std::shared_ptr<mesh::MeshServiceDiscoveryInfo> ProxylessRecord(
    const mesh::ClusterDiscovery& cluster, const std::string& xds_version = "v1") {
    auto record = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
    record->set_service_name("svc");
    record->set_mesh_version("m-" + xds_version);
    record->set_traffic_mode(mesh::PROXYLESS_MODE);
    record->set_xds_version(xds_version);
    mesh::MeshServiceConf* channel = record->add_channels();
    channel->set_channel_id("");
    *channel->mutable_cluster() = cluster;
    return record;
}

class DynamicChannelBuilderTest : public ::testing::Test {
protected:
    DynamicChannelBuilderTest() : _a("a"), _b("b") {}
    void SetUp() override {
        ASSERT_TRUE(_a.Start());
        ASSERT_TRUE(_b.Start());
        _options.channel_id = "test_channel";
        _options.timeout_ms = 2000;
        _builder.reset(new DynamicChannelBuilder(&_options, &_data));
    }
    void TearDown() override {
        _builder.reset();
        _data.current_channel.reset(nullptr);
    }

    bool Apply(const std::shared_ptr<mesh::MeshServiceDiscoveryInfo>& record) {
        MeshConf conf(record);
        return _builder->OnMeshConfChanged(&conf);
    }
    // The server that answers a call through the published channel; "none" without one.
    std::string CallPublished() {
        DynamicChannelPtr channel = _data.Get(true);
        if (!channel) {
            return "none";
        }
        Controller cntl;
        return CallEcho(channel.get(), &cntl);
    }
    std::string XdsLitePage() {
        std::ostringstream os;
        ShowXdsLiteOptions options;
        options.channel_id_regex = "^test_channel$";
        XdsLiteMap::Instance()->DescribeJson(os, options);
        return os.str();
    }

    EchoServer _a;
    EchoServer _b;
    ChannelOptions _options;
    DynamicChannelData _data;
    std::unique_ptr<DynamicChannelBuilder> _builder;
};

TEST_F(DynamicChannelBuilderTest, ClusterNamingUrls) {
    mesh::ClusterDiscovery fixed;
    fixed.mutable_naming_address()->set_naming_type(mesh::STATIC);
    for (int port : {80, 81}) {
        mesh::Endpoint* endpoint = fixed.mutable_naming_address()->add_endpoints();
        endpoint->set_ip(port == 80 ? "10.0.0.1" : "10.0.0.2");
        endpoint->set_port(port);
    }
    mesh::ClusterDiscovery zns;
    zns.mutable_naming_address()->set_naming_type(mesh::ZNS);
    zns.mutable_naming_address()->add_zns_endpoints()->set_zns_name("a");
    zns.mutable_naming_address()->add_zns_endpoints()->set_zns_name("b");
    mesh::KVPair* param = zns.mutable_naming_address()->add_naming_params();
    param->set_key("k");
    param->set_value("v");
    mesh::ClusterDiscovery encoded = zns;
    encoded.mutable_naming_address()->mutable_naming_params(0)->set_value("x y&z");
    mesh::ClusterDiscovery plain;
    plain.add_zns_endpoints()->set_zns_name("s1");
    mesh::ZnsEndpoint* ported = plain.add_zns_endpoints();
    ported->set_zns_name("s2");
    ported->set_named_port("main");
    const mesh::ClusterDiscovery empty;
    mesh::ClusterDiscovery qarn;
    qarn.mutable_naming_address()->set_naming_type(mesh::QARN);
    qarn.mutable_naming_address()->set_service_name("resource");
    const struct {
        const char* name;
        const mesh::ClusterDiscovery* cluster;
        const char* url;
    } cases[] = {
        {"static", &fixed, "list://10.0.0.1:80,10.0.0.2:81"},
        {"zns with a parameter", &zns, "zns_without_mesh://a;b?k=v"},
        {"parameters encoded", &encoded, "zns_without_mesh://a;b?k=x%20y%26z"},
        {"the cluster's own zns endpoints", &plain, "zns_without_mesh://s1;s2:main"},
        {"no endpoint at all", &empty, ""},
        // No naming service serves "qarn://": refused when the channel is built.
        {"qarn without its naming service", &qarn, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.url, DynamicChannelBuilder::ClusterNamingUrl(*c.cluster)) << c.name;
    }
    EXPECT_EQ(nullptr, _builder->CreateChannel(qarn, nullptr));
}

TEST_F(DynamicChannelBuilderTest, PublishesAHealthyChannelAndDirectModeWithdrawsIt) {
    EXPECT_FALSE(_data.available);
    ASSERT_TRUE(Apply(ProxylessRecord(StaticCluster({_a.port()}))));
    EXPECT_TRUE(_data.available);
    DynamicChannelPtr published = _data.Get(true);
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->health());
    EXPECT_EQ(MESH_STATE_MESH_LITE, published->MeshState());
    EXPECT_EQ("v1", published->xds_version());
    EXPECT_EQ("test_channel", published->channel_id());
    EXPECT_EQ("a", CallPublished());
    EXPECT_NE(std::string::npos, XdsLitePage().find("\"channel_id\":\"test_channel\""));

    // A new configuration replaces the channel; a reference taken before stays usable.
    ASSERT_TRUE(Apply(ProxylessRecord(StaticCluster({_b.port()}), "v2")));
    EXPECT_EQ("b", CallPublished());
    Controller old_call;
    EXPECT_EQ("a", CallEcho(published.get(), &old_call));
    published.reset();

    // No configuration: direct mode, nothing published, the page forgets the channel.
    EXPECT_FALSE(_builder->OnMeshConfChanged(nullptr));
    EXPECT_FALSE(_data.available);
    EXPECT_EQ("none", CallPublished());
    EXPECT_EQ(std::string::npos, XdsLitePage().find("test_channel"));

    // And a later valid configuration publishes again.
    ASSERT_TRUE(Apply(ProxylessRecord(StaticCluster({_a.port()}), "v3")));
    EXPECT_EQ("a", CallPublished());
}

TEST_F(DynamicChannelBuilderTest, RefusedConfigurationsKeepThePublishedChannel) {
    ASSERT_TRUE(Apply(ProxylessRecord(StaticCluster({_a.port()}))));
    auto no_channels = ProxylessRecord(StaticCluster({_b.port()}));
    no_channels->clear_channels();
    auto foreign_id = ProxylessRecord(StaticCluster({_b.port()}));
    foreign_id->mutable_channels(0)->set_channel_id("someone_else");
    auto proxy_without_endpoint = ProxylessRecord(StaticCluster({_b.port()}));
    proxy_without_endpoint->set_traffic_mode(mesh::PROXY_MODE);
    mesh::ClusterDiscovery unknown_lb = StaticCluster({_b.port()});
    unknown_lb.set_lb_type("no_such_policy");
    auto no_router = ProxylessRecord(StaticCluster({_b.port()}));
    no_router->mutable_channels(0)->mutable_route_discovery()->set_name("r");
    const struct {
        const char* name;
        std::shared_ptr<mesh::MeshServiceDiscoveryInfo> record;
    } cases[] = {
        {"no channel entry", no_channels},
        {"only entries of other channel ids", foreign_id},
        {"proxy mode without mesh endpoint", proxy_without_endpoint},
        {"a channel that does not initialise", ProxylessRecord(unknown_lb)},
        {"a route discovery without routers", no_router},
        {"a cluster without servers", ProxylessRecord(mesh::ClusterDiscovery())},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Apply(c.record)) << c.name;
        EXPECT_TRUE(_data.available) << c.name;
        EXPECT_EQ("a", CallPublished()) << c.name;
    }
}

TEST_F(DynamicChannelBuilderTest, ProxyModeSendsToTheSidecar) {
    auto record = ProxylessRecord(StaticCluster({_a.port()}));
    record->set_traffic_mode(mesh::PROXY_MODE);
    record->mutable_mesh_endpoint()->set_ip("127.0.0.1");
    record->mutable_mesh_endpoint()->set_port(_b.port());
    ASSERT_TRUE(Apply(record));
    DynamicChannelPtr published = _data.Get(true);
    ASSERT_TRUE(published);
    EXPECT_EQ(MESH_STATE_MESH, published->MeshState());
    EXPECT_EQ("b", CallPublished());
}

TEST_F(DynamicChannelBuilderTest, ClusterAndRouteSettingsReachTheChannelOptions) {
    mesh::ClusterDiscovery cluster;
    cluster.set_ctimeout_ms(77);
    cluster.set_backup_request_ms(33);
    cluster.set_use_rero(true);
    cluster.set_stats_prefix("prefix");
    cluster.add_stats_tags("t1");
    cluster.mutable_timeout_policy()->set_retry_enable(true);
    AdaptivePartitionChannelOptions options;
    options.mesh_lifecycle_options = std::make_shared<MeshLifecycleOptions>();
    std::string lb_type = "rr";
    ASSERT_TRUE(_builder->ProcessClusterDiscovery(cluster, options, lb_type));
    EXPECT_EQ("rr", lb_type);
    EXPECT_EQ(77, options.connect_timeout_ms);
    EXPECT_EQ(33, options.backup_request_ms);
    EXPECT_TRUE(options.use_rero);
    EXPECT_EQ("prefix", options.stats_prefix);
    EXPECT_EQ(std::set<std::string>{"t1"}, options.stats_tags);
    EXPECT_NE(nullptr, dynamic_cast<const policy::DynamicRetryPolicy*>(options.retry_policy));
    cluster.set_lb_type("random");
    ASSERT_TRUE(_builder->ProcessClusterDiscovery(cluster, options, lb_type));
    EXPECT_EQ("random", lb_type);

    const struct {
        const char* name;
        int timeout_ms;
        int expected_timeout_ms;
    } timeouts[] = {
        {"positive", 300, 300},
        {"zero leaves it", 0, 500},
        {"negative leaves it", -5, 500},
    };
    for (const auto& t : timeouts) {
        ChannelOptions route_options;
        mesh::RouteAction route;
        route.set_timeout_ms(t.timeout_ms);
        EXPECT_TRUE(DynamicChannelBuilder::ProcessRouteAction(route, route_options));
        EXPECT_EQ(t.expected_timeout_ms, route_options.timeout_ms) << t.name;
    }
    ChannelOptions route_options;
    mesh::RouteAction route;
    route.mutable_retry_policy()->set_num_retries(5);
    route.mutable_retry_policy()->add_retriable_status_code(1008);
    route.mutable_abort()->set_error_code(1);
    route.mutable_abort()->set_percentage(0.25);
    route.mutable_delay()->set_fixed_delay_ms(10);
    route.mutable_delay()->set_percentage(1);
    EXPECT_TRUE(DynamicChannelBuilder::ProcessRouteAction(route, route_options));
    EXPECT_EQ(5, route_options.max_retry);
    EXPECT_NE(nullptr,
              dynamic_cast<const policy::DynamicRetryPolicy*>(route_options.retry_policy));
    EXPECT_EQ(route_options.mesh_lifecycle_options->retry_policy.get(),
              route_options.retry_policy);
    EXPECT_DOUBLE_EQ(0.25, route_options.flow_drop_ratio);
    ASSERT_NE(nullptr, route_options.fault_delay_config);
    EXPECT_EQ(10, route_options.fault_delay_config->fixed_delay_ms());
}

TEST_F(DynamicChannelBuilderTest, AdaptivePartitionOwnersNeedAMatchingPartitionState) {
    AdaptivePartitionChannelOptions apc_options;
    apc_options.channel_id = "apc";
    DynamicChannelData data;
    DynamicChannelBuilder builder(&apc_options, &data);
    const struct {
        const char* name;
        std::function<void(mesh::ClusterDiscovery&)> edit;
        bool accepted;
    } cases[] = {
        {"no partition state", [](mesh::ClusterDiscovery& c) { c.clear_partition_stat(); }, false},
        {"other shard key",
         [](mesh::ClusterDiscovery& c) { c.mutable_partition_stat()->set_shard_key("x"); }, false},
        {"other shard count key",
         [](mesh::ClusterDiscovery& c) { c.mutable_partition_stat()->set_shard_count_key("x"); },
         false},
        {"more group keys",
         [](mesh::ClusterDiscovery& c) { c.mutable_partition_stat()->add_group_keys("idc"); },
         false},
        {"unknown group key",
         [](mesh::ClusterDiscovery& c) { c.mutable_partition_stat()->set_group_keys(0, "idc"); },
         false},
        {"matching", [](mesh::ClusterDiscovery&) {}, true},
    };
    for (const auto& c : cases) {
        mesh::ClusterDiscovery cluster;
        cluster.mutable_partition_stat()->set_shard_key("shard");
        cluster.mutable_partition_stat()->set_shard_count_key("shard_count");
        cluster.mutable_partition_stat()->add_group_keys("shard_count");
        c.edit(cluster);
        AdaptivePartitionChannelOptions options = apc_options;
        options.mesh_lifecycle_options = std::make_shared<MeshLifecycleOptions>();
        std::string lb_type = "rr";
        EXPECT_EQ(c.accepted, builder.ProcessClusterDiscovery(cluster, options, lb_type))
            << c.name;
    }
    // A proxy endpoint cannot serve an adaptive partition channel.
    mesh::Endpoint sidecar;
    sidecar.set_ip("127.0.0.1");
    sidecar.set_port(_a.port());
    builder.set_sidecar_endpoint(&sidecar);
    mesh::ClusterDiscovery cluster;
    cluster.mutable_partition_stat()->set_shard_key("shard");
    cluster.mutable_partition_stat()->set_shard_count_key("shard_count");
    cluster.mutable_partition_stat()->add_group_keys("shard_count");
    EXPECT_EQ(nullptr, builder.CreateChannel(cluster, nullptr));
    builder.set_sidecar_endpoint(nullptr);
}

TEST_F(DynamicChannelBuilderTest, RoutesBecomeRouteChannels) {
    auto single = ProxylessRecord(StaticCluster({_a.port()}));
    mesh::RouteDiscovery* rds = single->mutable_channels(0)->mutable_route_discovery();
    rds->set_name("r");
    rds->add_routers()->set_name("all");
    ASSERT_TRUE(Apply(single));
    // One router without match or mirror: its channel itself, no route channel around it.
    EXPECT_NE(nullptr, dynamic_cast<Channel*>(_data.Get(true)->channel()));
    EXPECT_EQ("a", CallPublished());

    auto weighted = ProxylessRecord(StaticCluster({_a.port()}));
    rds = weighted->mutable_channels(0)->mutable_route_discovery();
    rds->set_name("r");
    mesh::Router* router = rds->add_routers();
    router->set_name("by_weight");
    router->mutable_match();
    for (int port : {_a.port(), _b.port()}) {
        mesh::ClusterWeight* weight = router->add_clusters();
        *weight->mutable_cluster() = StaticCluster({port});
        weight->set_weight(port == _a.port() ? 1 : 3);
    }
    ASSERT_TRUE(Apply(weighted));
    ConditionSelectiveChannel* selective =
        dynamic_cast<ConditionSelectiveChannel*>(_data.Get(true)->channel());
    ASSERT_NE(nullptr, selective);
    std::map<std::string, int> served;
    for (int i = 0; i < 40; ++i) {
        ++served[CallPublished()];
    }
    EXPECT_EQ(40, served["a"] + served["b"]);
    EXPECT_GT(served["b"], served["a"]);
}

TEST_F(DynamicChannelBuilderTest, ChannelIdMatchersAreDecidedForUserGivenIds) {
    mesh::Router router;
    router.set_name("r");
    mesh::HeaderMatcher* id = router.mutable_match()->add_headers();
    id->set_name("zrpc_channel_id");
    id->set_exact_match("test_channel");
    mesh::HeaderMatcher* other = router.mutable_match()->add_headers();
    other->set_name("x-user");
    other->set_exact_match("u");

    // Generated ids: every matcher stays, to be evaluated per call.
    _options.user_specified_channel_id = false;
    std::unique_ptr<mesh::Router> kept = _builder->GetMatchedRouter(router);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(2, kept->match().headers_size());

    _options.user_specified_channel_id = true;
    std::unique_ptr<mesh::Router> decided = _builder->GetMatchedRouter(router);
    ASSERT_NE(nullptr, decided);
    ASSERT_EQ(1, decided->match().headers_size());
    EXPECT_EQ("x-user", decided->match().headers(0).name());

    router.mutable_match()->mutable_headers(0)->set_exact_match("another_channel");
    EXPECT_EQ(nullptr, _builder->GetMatchedRouter(router));
}

// An inner channel whose health is set by the test and whose checks are counted.
class ProbedChannel : public ChannelBase {
public:
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message*,
                    google::protobuf::Closure* done) override {
        if (done != nullptr) {
            done->Run();
        }
    }
    int Weight() override { return 1; }
    int CheckHealth() override {
        checks.fetch_add(1);
        return healthy.load() ? 0 : -1;
    }
    std::atomic<bool> healthy{true};
    std::atomic<int> checks{0};
};

TEST(DynamicChannelTest, FailedCallsStartAHealthCheck) {
    FLAGS_ns_access_interval = 0;  // the check thread then sleeps 1 ms between checks
    AtomicSharedPointer<DynamicChannel> pointer;
    DynamicChannel* channel = new DynamicChannel(MESH_STATE_MESH_LITE);
    ProbedChannel* inner = new ProbedChannel;
    channel->set_channel(inner);
    ASSERT_EQ(0, pointer.reset(channel));
    const struct {
        const char* name;
        int error_code;
        bool checks;
    } cases[] = {
        {"success", 0, false},
        {"bad request", EREQUEST, false},
        {"http status", EHTTP, false},
        {"flow drop", EFLOWDROP, false},
        {"time-out", ERPCTIMEDOUT, true},
    };
    for (const auto& c : cases) {
        const int before = inner->checks.load();
        Controller cntl;
        if (c.error_code != 0) {
            cntl.SetFailed(c.error_code, "failed");
        }
        (new DynamicChannelCallback(&cntl, pointer.get()))->Run();
        EXPECT_EQ(c.checks, inner->checks.load() > before) << c.name;
    }

    // Unhealthy: the first check says so and the thread keeps checking until it recovers.
    inner->healthy = false;
    Controller failed;
    failed.SetFailed(ERPCTIMEDOUT, "timed out");
    (new DynamicChannelCallback(&failed, pointer.get()))->Run();
    EXPECT_FALSE(channel->health());
    const int seen = inner->checks.load();
    for (int i = 0; i < 300 && inner->checks.load() < seen + 3; ++i) {
        usleep(10000);
    }
    EXPECT_GE(inner->checks.load(), seen + 3);
    inner->healthy = true;
    for (int i = 0; i < 300 && !channel->health(); ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(channel->health());
    pointer.reset(nullptr);  // joins the check thread
    FLAGS_ns_access_interval = 5;
}

class LoadBalancerWithNamingMeshTest : public ::testing::Test {
protected:
    LoadBalancerWithNamingMeshTest() : _a("a"), _b("b") {}
    void SetUp() override {
        ASSERT_TRUE(_a.Start());
        ASSERT_TRUE(_b.Start());
        ChannelOptions options;
        options.channel_id = "mine";
        options.timeout_ms = 2000;
        const std::string url = "list://" + _a.address();
        ASSERT_EQ(0, _channel.Init(url.c_str(), "rr", &options));
        _lb = dynamic_cast<LoadBalancerWithNaming*>(_channel.lb());
        ASSERT_NE(nullptr, _lb);
    }
    std::vector<ServerId> Servers() {
        // The balancer's own servers, as the naming thread would hand them over.
        std::vector<ServerId> ids;
        LoadBalancer::SelectIn in;
        in.begin_time_us = 0;
        in.changable_weights = false;
        in.has_request_code = false;
        in.request_code = 0;
        in.excluded = nullptr;
        SocketUniquePtr socket;
        LoadBalancer::SelectOut out(&socket);
        if (_lb->SelectServer(in, &out) == 0) {
            ids.push_back(ServerId(socket->id()));
        }
        return ids;
    }

    EchoServer _a;
    EchoServer _b;
    Channel _channel;
    LoadBalancerWithNaming* _lb = nullptr;
};

TEST_F(LoadBalancerWithNamingMeshTest, ServiceConfigurationSwitchesTheMode) {
    const std::string mesh_lite =
        "{\"is_mesh_lite\":true,\"rpc_options\":{\"lb_type\":\"rr\",\"timeout_ms\":123,"
        "\"backup_request\":{}}}";
    const std::vector<ServerId> servers = Servers();
    ASSERT_EQ(1u, servers.size());

    // The entry of this channel's id wins over the one of the empty id.
    _lb->OnServiceConfChanged({{"", "{\"is_mesh\":true,\"timeout_ms\":7}"}, {"mine", mesh_lite}},
                              servers);
    EXPECT_TRUE(_lb->UseMeshLite());
    EXPECT_FALSE(_lb->UseMesh());
    EXPECT_EQ(123, _lb->MeshTimeoutMs());
    SharedLoadBalancerPtr first = _lb->DynamicLb();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first->Weight());
    Controller cntl;
    EXPECT_EQ("a", CallEcho(&_channel, &cntl));

    // Server changes reach the replacement too.
    _lb->OnRemovedServers(servers);
    EXPECT_EQ(0, first->Weight());
    _lb->OnAddedServers(servers);
    EXPECT_EQ(1, first->Weight());
    _lb->OnUpdatedServers(servers, {});
    EXPECT_EQ(0, first->Weight());
    _lb->OnUpdatedServers({}, servers);
    EXPECT_EQ(1, first->Weight());

    // A second replacement: the first is still held by the background copy, not current.
    _lb->OnServiceConfChanged({{"mine", mesh_lite}}, servers);
    SharedLoadBalancerPtr second = _lb->DynamicLb();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());

    // Without "backup_request" no replacement can be made: the mode still turns mesh-lite and
    // the previous replacement stays.
    _lb->OnServiceConfChanged(
        {{"mine", "{\"is_mesh_lite\":true,\"rpc_options\":{\"lb_type\":\"rr\"}}"}}, servers);
    EXPECT_TRUE(_lb->UseMeshLite());
    EXPECT_EQ(second.get(), _lb->DynamicLb().get());

    // The empty id's entry applies when there is none for this channel.
    _lb->OnServiceConfChanged({{"", "{\"is_mesh\":true,\"timeout_ms\":7,\"use_rero\":true}"}},
                              servers);
    EXPECT_TRUE(_lb->UseMesh());
    EXPECT_TRUE(_lb->UseRero());
    EXPECT_EQ(7, _lb->MeshTimeoutMs());

    // Neither entry: plain.
    _lb->OnServiceConfChanged({{"other", mesh_lite}}, servers);
    EXPECT_FALSE(_lb->UseMesh());
    EXPECT_FALSE(_lb->UseMeshLite());
    EXPECT_FALSE(_lb->UseRero());
    Controller plain;
    EXPECT_EQ("a", CallEcho(&_channel, &plain));
}

TEST_F(LoadBalancerWithNamingMeshTest, MeshConfigurationTakesOverTheCalls) {
    // Before any configuration the channel's own servers answer, and an absent configuration
    // makes no builder.
    _lb->OnMeshConfChanged(nullptr);
    Controller direct;
    EXPECT_EQ("a", CallEcho(&_channel, &direct));

    MeshConf conf(ProxylessRecord(StaticCluster({_b.port()})));
    _lb->OnMeshConfChanged(&conf);
    ASSERT_TRUE(_lb->DynamicChannel());
    Controller meshed;
    EXPECT_EQ("b", CallEcho(&_channel, &meshed));
    EXPECT_EQ(0, _channel.CheckHealth());
    std::ostringstream description;
    DescribeOptions options;
    _lb->Describe(description, options);
    EXPECT_NE(std::string::npos, description.str().find(" dynamic_channel_health=1"));
    EXPECT_NE(std::string::npos, description.str().find(" xds_version=v1"));

    // enable_mesh off: the channel's own path again, the published channel untouched.
    FLAGS_enable_mesh = false;
    Controller switched_off;
    EXPECT_EQ("a", CallEcho(&_channel, &switched_off));
    FLAGS_enable_mesh = true;

    _lb->OnMeshConfChanged(nullptr);
    EXPECT_FALSE(_lb->DynamicChannel());
    Controller back;
    EXPECT_EQ("a", CallEcho(&_channel, &back));
}

// A "zns://" URL while an xDS-lite manager runs: watched as "zns_without_mesh://" (the zns mock
// answers with server a), its mesh configuration from the manager (server b).
TEST_F(LoadBalancerWithNamingMeshTest, ZnsUrlFollowsTheXdsLiteManager) {
    char dir_template[] = "/tmp/lbwn_zns_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string dir = dir_template;
    xds::testing::WriteZnsMock(dir, "svc", _a.port());
    FLAGS_zns_local_mock_dir = dir;
    xds::XdsLiteManager manager(xds::SUCCESS);
    manager.OnCdsAdded(xds::testing::MakeCluster("c1", "v/c/1", [this](envoy::api::v2::Cluster& c) {
        auto* socket = c.mutable_load_assignment()
                           ->mutable_endpoints(0)
                           ->mutable_lb_endpoints(0)
                           ->mutable_endpoint()
                           ->mutable_address()
                           ->mutable_socket_address();
        socket->set_address("127.0.0.1");
        socket->set_port_value(_b.port());
    }));
    manager.OnLdsAdded(xds::testing::MakeListener(
        "l1", "r1", "v/l/1",
        [](envoy::api::v2::Listener& l) { l.mutable_use_mixed_mode()->set_value(true); }));
    manager.OnRdsAdded(xds::testing::MakeRoutes("r1", {{"svc", "c1"}}, "v/r/1"));
    {
        ChannelOptions options;
        options.lb_name = "rr";
        options.channel_id = "zns_user";
        GetNamingServiceThreadOptions thread_options;
        boost::intrusive_ptr<LoadBalancerWithNaming> lb(new LoadBalancerWithNaming);
        ASSERT_EQ(0, lb->Init("zns://svc", &thread_options, &options, &manager));
        std::ostringstream description;
        lb->Describe(description, DescribeOptions());
        EXPECT_NE(std::string::npos, description.str().find("ns=zns_without_mesh://svc"))
            << description.str();
        DynamicChannelPtr published = lb->DynamicChannel();
        ASSERT_TRUE(published);
        Controller meshed;
        EXPECT_EQ("b", CallEcho(published.get(), &meshed));
        published.reset();

        // The service leaves the mesh: direct mode.
        manager.OnRdsModified(xds::testing::MakeRoutes("r1", {{"other", "c1"}}, "v/r/2"));
        EXPECT_FALSE(lb->DynamicChannel());
    }
    // The balancer's watcher left the manager with it: a new record reaches nobody.
    manager.OnRdsModified(xds::testing::MakeRoutes("r1", {{"svc", "c1"}}, "v/r/3"));
    FLAGS_zns_local_mock_dir = "";
    unlink((dir + "/svc").c_str());
    rmdir(dir.c_str());
}

// An adaptive partition implementation on zns service "local" (server a) whose mesh
// configuration routes fetches with header x-user=u to zns service "meshed" (server b).
class AdaptivePartitionMeshTest : public ::testing::Test {
protected:
    AdaptivePartitionMeshTest() : _a("a"), _b("b") {}
    void SetUp() override {
        ASSERT_TRUE(_a.Start());
        ASSERT_TRUE(_b.Start());
        char dir_template[] = "/tmp/apc_mesh_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        _dir = dir_template;
        xds::testing::WriteZnsMock(_dir, "local", _a.port(), "shard:0,shard_count:1");
        xds::testing::WriteZnsMock(_dir, "meshed", _b.port(), "shard:0,shard_count:1");
        FLAGS_zns_local_mock_dir = _dir;
        AdaptivePartitionChannelOptions options;
        options.channel_id = "apc";
        options.timeout_ms = 2000;
        _impl.reset(new AdaptivePartitionChannelImpl);
        ASSERT_EQ(0, _impl->Init("zns_without_mesh://local", "rr", &options));
    }
    void TearDown() override {
        _impl.reset();
        FLAGS_zns_local_mock_dir = "";
        for (const char* name : {"local", "meshed"}) {
            unlink((_dir + "/" + name).c_str());
        }
        rmdir(_dir.c_str());
    }
    static mesh::ClusterDiscovery PartitionedCluster(const std::string& zns_name) {
        mesh::ClusterDiscovery cluster;
        cluster.add_zns_endpoints()->set_zns_name(zns_name);
        cluster.mutable_partition_stat()->set_shard_key("shard");
        cluster.mutable_partition_stat()->set_shard_count_key("shard_count");
        cluster.mutable_partition_stat()->add_group_keys("shard_count");
        return cluster;
    }
    // Who answers a whole-group call on a handle fetched with `headers` (may be null).
    std::string FetchAndCall(const StringMap* headers, std::string* xds_version = nullptr) {
        AdaptivePartitionChannelFetchOptions options;
        options.headers = headers;
        DestroyingPtr<AdaptivePartitionHandler> handle = _impl->Fetch(&options);
        if (handle == nullptr) {
            return "none";
        }
        if (xds_version != nullptr) {
            *xds_version = handle->xds_version();
        }
        Controller cntl;
        return CallEcho(handle.get(), &cntl);
    }

    EchoServer _a;
    EchoServer _b;
    std::string _dir;
    boost::intrusive_ptr<AdaptivePartitionChannelImpl> _impl;
};

TEST_F(AdaptivePartitionMeshTest, FetchesFollowTheMeshBuiltChannel) {
    EXPECT_EQ("a", FetchAndCall(nullptr));
    EXPECT_EQ(MESH_STATE_OFF, _impl->MeshState());

    auto record = ProxylessRecord(PartitionedCluster("local"), "v7");
    mesh::RouteDiscovery* rds = record->mutable_channels(0)->mutable_route_discovery();
    rds->set_name("r");
    mesh::Router* by_user = rds->add_routers();
    by_user->set_name("by_user");
    mesh::HeaderMatcher* header = by_user->mutable_match()->add_headers();
    header->set_name("x-user");
    header->set_exact_match("u");
    *by_user->add_clusters()->mutable_cluster() = PartitionedCluster("meshed");
    mesh::Router* rest = rds->add_routers();
    rest->set_name("rest");
    rest->mutable_match();
    MeshConf conf(record);
    _impl->OnMeshConfChanged(&conf);
    EXPECT_EQ(MESH_STATE_MESH_LITE, _impl->MeshState());

    const StringMap user = {{"x-user", "u"}};
    std::string version;
    EXPECT_EQ("b", FetchAndCall(&user, &version));
    EXPECT_EQ("v7", version);
    EXPECT_EQ("a", FetchAndCall(nullptr, &version));
    EXPECT_EQ("v7", version);
    EXPECT_EQ(0, _impl->CheckHealth());
    std::ostringstream description;
    _impl->Describe(description, DescribeOptions());
    EXPECT_NE(std::string::npos, description.str().find(" xds_version=v7"));

    // Withdrawn: the local groups again, without a version.
    _impl->OnMeshConfChanged(nullptr);
    EXPECT_EQ(MESH_STATE_OFF, _impl->MeshState());
    EXPECT_EQ("a", FetchAndCall(&user, &version));
    EXPECT_EQ("", version);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
