// Translation tables of the xDS-lite manager: clusters into mesh::ClusterDiscovery (balancers,
// la_plus pairs, timeouts, naming, health check, retries, tags, opaque options), listeners and
// route configurations into virtual hosts, and virtual hosts into channels and routers
// (matchers, timeouts, retries, faults, weighted clusters, mirrors).

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/zelno/protobuf/struct.pb.h"
#include "zelno-rpc/xds/test/xds_lite_test_support.h"
#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

using envoy::api::v2::Cluster;
using testing::MakeCluster;
using testing::MakeListener;
using testing::MakeRoutes;

zelno::protobuf::Value StringValue(const std::string& text) {
    zelno::protobuf::Value value;
    value.set_string_value(text);
    return value;
}

zelno::protobuf::Value ListValue(const std::vector<std::string>& texts) {
    zelno::protobuf::Value value;
    value.mutable_list_value();
    for (const std::string& text : texts) {
        *value.mutable_list_value()->add_values() = StringValue(text);
    }
    return value;
}

void AddMetadata(Cluster& cluster, const std::string& key,
                 const std::map<std::string, zelno::protobuf::Value>& fields) {
    auto* entry = cluster.mutable_metadata()->add_filter_metadata();
    entry->set_key(key);
    for (const auto& field : fields) {
        auto* out = entry->mutable_value()->add_fields();
        out->set_key(field.first);
        *out->mutable_value() = field.second;
    }
}

class XdsLiteTranslationTest : public ::testing::Test {
protected:
    XdsLiteTranslationTest() : _manager(SUCCESS) {}

    // The cluster edited by `edit`, translated; false when GenerateCluster refuses it.
    bool Translate(const std::function<void(Cluster&)>& edit, mesh::ClusterDiscovery* out,
                   const envoy::api::v2::route::RouteAction& action =
                       envoy::api::v2::route::RouteAction()) {
        ClusterInfoPtr info = _manager.GetClusterInfo(MakeCluster("c1", "", edit));
        if (info == nullptr) {
            return false;
        }
        return _manager.GenerateCluster(info, *out, action);
    }

    // Routes of one virtual host "vh" (domain svc) over clusters c1..c3, made into a channel.
    bool Channel(const std::function<void(envoy::api::v2::route::VirtualHost&)>& edit,
                 mesh::MeshServiceConf* channel) {
        std::map<std::string, ClusterInfoPtr> clusters;
        for (const char* name : {"c1", "c2", "c3"}) {
            clusters[name] = _manager.GetClusterInfo(MakeCluster(name));
        }
        envoy::api::v2::route::VirtualHost vh;
        vh.set_name("vh");
        vh.add_domains("svc");
        edit(vh);
        return _manager.GenerateChannel(clusters, vh, *channel);
    }

    XdsLiteManager _manager;
};

TEST_F(XdsLiteTranslationTest, BalancerTypes) {
    struct Case {
        Cluster::LbPolicy policy;
        const char* lb_type;
        bool is_translated;
    };
    const std::vector<Case> cases = {
        {Cluster::ROUND_ROBIN, "rr", true},
        {Cluster::LEAST_REQUEST, "la_plus", true},
        {Cluster::RING_HASH, "c_murmurhash", true},
        {Cluster::RANDOM, "random", true},
        {Cluster::ORIGINAL_DST_LB, "random", true},
        {Cluster::MAGLEV, "random", true},
        {Cluster::CLUSTER_PROVIDED, "random", true},
        {Cluster::LOCALITY_AWARE, "la", true},
        {Cluster::MURMURHASH, "c_murmurhash", true},
        {Cluster::LAPLUS, "la_plus", true},
        {Cluster::STABILITY_AWARE, "random", true},
        // No balancer of these names is registered: the cluster is refused, not passed on.
        {Cluster::SMART_LAPLUS, "slaplus", false},
        {Cluster::SMART_ROUND_ROBIN, "srr", false},
        {Cluster::FAILURE_CURVE, "fc", true},
        {Cluster::CLIENT_SETTING, "", true},
    };
    for (const Case& c : cases) {
        Cluster cluster = testing::ClusterProto("c1");
        cluster.set_lb_policy(c.policy);
        EXPECT_EQ(c.lb_type, _manager.GetLbType(cluster)) << c.policy;
        mesh::ClusterDiscovery out;
        EXPECT_EQ(c.is_translated,
                  Translate([&c](Cluster& cl) { cl.set_lb_policy(c.policy); }, &out))
            << c.policy;
        if (c.is_translated) {
            EXPECT_TRUE(out.has_lb_type());
            EXPECT_EQ(c.lb_type, out.lb_type());
            EXPECT_EQ(std::string(c.lb_type) == "la_plus", out.lb_config().has_la_plus());
            EXPECT_EQ(std::string(c.lb_type) == "fc", out.lb_config().has_fc());
        }
    }
}

TEST_F(XdsLiteTranslationTest, LaPlusSettings) {
    mesh::ClusterDiscovery out;
    ASSERT_TRUE(Translate(
        [](Cluster& c) {
            c.set_lb_policy(Cluster::LEAST_REQUEST);
            auto* config = c.mutable_la_plus_lb_config();
            auto* pair = config->add_la_plus_pair();
            pair->mutable_error_code()->set_value(1008);
            pair->mutable_weight()->set_value(5);
            // Beyond 32 bits: refused, never wrapped into another code.
            pair = config->add_la_plus_pair();
            pair->mutable_error_code()->set_value((1ull << 32) + 7);
            pair->mutable_weight()->set_value(1);
            pair = config->add_la_plus_http_pair();
            pair->mutable_error_code()->set_value(503);
            pair->mutable_weight()->set_value((1ull << 31));
            config->mutable_up_bound_weight()->set_value(2.5);
            config->mutable_use_minimal_servers_percent()->set_value(true);
            auto* two_choice = config->mutable_two_choice();
            two_choice->mutable_tag_key()->set_value("zone");
            auto* choice = two_choice->add_choices();
            choice->set_tag_value("a");
            choice->set_choice_type(Cluster::LaPlusLbConfig::TwoChoice::HIGH_WEIGHT);
        },
        &out));
    const auto& la_plus = out.lb_config().la_plus();
    ASSERT_EQ(1, la_plus.la_plus_pair_size());
    EXPECT_EQ(1008, la_plus.la_plus_pair(0).error_code());
    EXPECT_EQ(5, la_plus.la_plus_pair(0).weight());
    EXPECT_EQ(0, la_plus.la_plus_http_pair_size());
    EXPECT_EQ(2.5, la_plus.up_bound_ratio());
    EXPECT_TRUE(la_plus.use_minimal_servers_percent());
    EXPECT_FALSE(la_plus.has_minimal_servers_percent());
    EXPECT_EQ("zone", la_plus.two_choice().tag_key());
    ASSERT_EQ(1, la_plus.two_choice().choices_size());
    EXPECT_EQ(1.0, la_plus.two_choice().choices(0).percent());
    EXPECT_EQ(mesh::LbConfig::LaPlusConfig::TwoChoice::HIGH_WEIGHT,
              la_plus.two_choice().choices(0).choice_type());
}

TEST_F(XdsLiteTranslationTest, TimeoutsAndSaturation) {
    struct Case {
        int64_t seconds;
        int32_t nanos;
        bool has_ctimeout;
        uint32_t ctimeout_ms;
    };
    for (const Case& c : std::vector<Case>{{0, 900000, false, 0},
                                           {1, 500000000, true, 1500},
                                           {1, 999999999, true, 1999},
                                           {-5, 0, false, 0}}) {
        mesh::ClusterDiscovery out;
        ASSERT_TRUE(Translate(
            [&c](Cluster& cl) {
                cl.mutable_connect_timeout()->set_seconds(c.seconds);
                cl.mutable_connect_timeout()->set_nanos(c.nanos);
            },
            &out));
        EXPECT_EQ(c.has_ctimeout, out.has_ctimeout_ms()) << c.seconds;
        EXPECT_EQ(c.ctimeout_ms, out.ctimeout_ms()) << c.seconds;
    }

    // The policy block: huge times saturate to the int32 range instead of wrapping negative.
    mesh::ClusterDiscovery out;
    ASSERT_TRUE(Translate(
        [](Cluster& cl) {
            envoy::config::filter::network::zelno_proxy::ZelnoSpecifiedPolicyConfig policy;
            policy.mutable_backup_request()->set_seconds(3000000);
            policy.mutable_circuit_bucket_size()->set_seconds(5000000);
            policy.mutable_minimum_backup_request_ms()->set_value(1ull << 40);
            policy.mutable_timeout_latency_ratio()->set_value(1.5);
            auto* option = cl.add_typed_extension_protocol_options();
            option->set_key("envoy.filters.network.zelno_proxy");
            option->mutable_value()->set_type_url(TypeUrlOf(policy.GetDescriptor()));
            policy.SerializeToString(option->mutable_value()->mutable_value());
        },
        &out));
    EXPECT_EQ(INT32_MAX, out.backup_request_ms());
    EXPECT_EQ(INT32_MAX, out.timeout_policy().bp_circuit_bucket_size());
    EXPECT_EQ(INT32_MAX, out.timeout_policy().minimum_backup_request_ms());
    EXPECT_EQ(1.5, out.timeout_policy().dynamic_timeout_ratio());
    EXPECT_EQ(INT32_MAX, SaturateToInt32(int64_t(1) << 40));
    EXPECT_EQ(INT32_MIN, SaturateToInt32(-(int64_t(1) << 40)));
}

TEST_F(XdsLiteTranslationTest, OpaquePolicyOptions) {
    // Binary by the message's own type, through JSON from a Struct, ignored for another type.
    envoy::config::filter::network::zelno_proxy::ZelnoSpecifiedPolicyConfig policy;
    policy.mutable_backup_request()->set_seconds(2);
    zelno::protobuf::Struct as_struct;
    auto* field = as_struct.add_fields();
    field->set_key("timeout_latency_ratio");
    field->mutable_value()->set_number_value(0.7);
    struct Case {
        std::string type_url;
        std::string bytes;
        int32_t backup_request_ms;
        double timeout_ratio;
    };
    std::string policy_bytes;
    policy.SerializeToString(&policy_bytes);
    std::string struct_bytes;
    as_struct.SerializeToString(&struct_bytes);
    for (const Case& c : std::vector<Case>{
             {TypeUrlOf(policy.GetDescriptor()), policy_bytes, 2000, 0},
             {TypeUrlOf(as_struct.GetDescriptor()), struct_bytes, 0, 0.7},
             {"type.googleapis.com/other.Message", policy_bytes, 0, 0},
         }) {
        mesh::ClusterDiscovery out;
        ASSERT_TRUE(Translate(
            [&c](Cluster& cl) {
                auto* option = cl.add_typed_extension_protocol_options();
                option->set_key("envoy.filters.network.zelno_proxy");
                option->mutable_value()->set_type_url(c.type_url);
                option->mutable_value()->set_value(c.bytes);
            },
            &out));
        EXPECT_EQ(c.backup_request_ms, out.backup_request_ms()) << c.type_url;
        EXPECT_EQ(c.timeout_ratio, out.timeout_policy().dynamic_timeout_ratio()) << c.type_url;
    }
}

TEST_F(XdsLiteTranslationTest, NamingOfEachClusterKind) {
    // STRICT_DNS: literal endpoints only.
    mesh::ClusterDiscovery out;
    ASSERT_TRUE(Translate(
        [](Cluster& cl) {
            auto* socket = cl.mutable_load_assignment()
                               ->mutable_endpoints(0)
                               ->add_lb_endpoints()
                               ->mutable_endpoint()
                               ->mutable_address()
                               ->mutable_socket_address();
            socket->set_address("host.example");
            socket->set_port_value(80);
        },
        &out));
    EXPECT_EQ(mesh::STATIC, out.naming_address().naming_type());
    ASSERT_EQ(1, out.naming_address().endpoints_size());
    EXPECT_EQ("10.0.0.1", out.naming_address().endpoints(0).ip());
    EXPECT_EQ(8080u, out.naming_address().endpoints(0).port());

    // Refused: host names only, other discovery types, no type at all, unknown custom types.
    const std::vector<std::function<void(Cluster&)>> refused = {
        [](Cluster& cl) {
            cl.mutable_load_assignment()
                ->mutable_endpoints(0)
                ->mutable_lb_endpoints(0)
                ->mutable_endpoint()
                ->mutable_address()
                ->mutable_socket_address()
                ->set_address("host.example");
        },
        [](Cluster& cl) { cl.set_type(Cluster::STATIC); },
        [](Cluster& cl) { cl.set_type(Cluster::EDS); },
        [](Cluster& cl) { cl.clear_type(); },
        [](Cluster& cl) {
            cl.clear_type();
            cl.mutable_cluster_type()->set_name("envoy.cluster.other");
        },
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        mesh::ClusterDiscovery refused_out;
        EXPECT_FALSE(Translate(refused[i], &refused_out)) << i;
    }

    // zns: names at the top level; route naming parameters move them into a naming address.
    auto zns = [](Cluster& cl) {
        cl.clear_type();
        cl.mutable_cluster_type()->set_name("envoy.cluster.zelno_naming");
        cl.mutable_load_assignment()
            ->mutable_endpoints(0)
            ->mutable_lb_endpoints(0)
            ->mutable_endpoint()
            ->mutable_address()
            ->mutable_socket_address()
            ->set_address("svc.zns");
    };
    mesh::ClusterDiscovery zns_out;
    ASSERT_TRUE(Translate(zns, &zns_out));
    ASSERT_EQ(1, zns_out.zns_endpoints_size());
    EXPECT_EQ("svc.zns", zns_out.zns_endpoints(0).zns_name());
    EXPECT_EQ("main", zns_out.zns_endpoints(0).named_port());
    EXPECT_FALSE(zns_out.has_naming_address());
    envoy::api::v2::route::RouteAction action;
    auto* param = action.add_naming_params();
    param->set_key("k");
    param->set_value("v");
    ASSERT_TRUE(Translate(zns, &zns_out, action));
    EXPECT_EQ(0, zns_out.zns_endpoints_size());
    EXPECT_EQ(mesh::ZNS, zns_out.naming_address().naming_type());
    ASSERT_EQ(1, zns_out.naming_address().zns_endpoints_size());
    ASSERT_EQ(1, zns_out.naming_address().naming_params_size());
    EXPECT_EQ("k", zns_out.naming_address().naming_params(0).key());

    // zns with partition settings and a list-valued label.
    ASSERT_TRUE(Translate(
        [&zns](Cluster& cl) {
            zns(cl);
            AddMetadata(cl, "partition_policy",
                        {{"group_keys", ListValue({"g2", "g1"})},
                         {"shard_key", StringValue("shard")},
                         {"shard_count_key", StringValue("count")}});
            zelno::protobuf::Value labels;
            auto* field = labels.mutable_struct_value()->add_fields();
            field->set_key("idc");
            *field->mutable_value() = ListValue({"b", "a"});
            AddMetadata(cl, "ZNS", {{"labels", labels}});
        },
        &zns_out));
    EXPECT_EQ("g2", zns_out.partition_stat().group_keys(0));
    EXPECT_EQ("g1", zns_out.partition_stat().group_keys(1));
    EXPECT_EQ("shard", zns_out.partition_stat().shard_key());
    const auto& expression = zns_out.naming_address().selector().match_expressions(0);
    EXPECT_EQ("idc", expression.key());
    EXPECT_EQ(mesh::MatchExpression::In, expression.operator_());
    EXPECT_EQ("a", expression.values(0));
    EXPECT_EQ("b", expression.values(1));

    // A zns cluster whose naming cluster fails to initialise never gets a record.
    EXPECT_EQ(nullptr, _manager.GetClusterInfo(MakeCluster("bad", "", [&zns](Cluster& cl) {
        zns(cl);
        AddMetadata(cl, "partition_policy", {{"shard_key", StringValue("shard")}});
    })));

    // Partition naming: the resource address.
    mesh::ClusterDiscovery qarn_out;
    ASSERT_TRUE(Translate(
        [](Cluster& cl) {
            cl.clear_type();
            cl.mutable_cluster_type()->set_name("envoy.cluster.partition_naming");
            AddMetadata(cl, "qarn_meta",
                        {{"region", StringValue("r")},
                         {"resource", StringValue("res")},
                         {"proxy_zns", StringValue("proxy")}});
        },
        &qarn_out));
    EXPECT_EQ(mesh::QARN, qarn_out.naming_address().naming_type());
    EXPECT_EQ("r/res?proxy_addr=proxy", qarn_out.naming_address().service_name());
    EXPECT_EQ(0, qarn_out.naming_address().endpoints_size());
}

TEST_F(XdsLiteTranslationTest, HealthCheckRetriesTagsAndParams) {
    struct Case {
        int64_t ejection_seconds;
        int32_t ejection_nanos;
        uint32_t max_ejection_percent;
        bool is_translated;
    };
    for (const Case& c : std::vector<Case>{{0, 500000000, 10, false},
                                           {30, 0, 101, false},
                                           {30, 0, 10, true}}) {
        mesh::ClusterDiscovery out;
        EXPECT_EQ(c.is_translated,
                  Translate(
                      [&c](Cluster& cl) {
                          auto* outlier = cl.mutable_outlier_detection();
                          outlier->mutable_base_ejection_time()->set_seconds(c.ejection_seconds);
                          outlier->mutable_base_ejection_time()->set_nanos(c.ejection_nanos);
                          outlier->mutable_max_ejection_percent()->set_value(
                              c.max_ejection_percent);
                          cl.mutable_common_lb_config()
                              ->mutable_healthy_panic_threshold()
                              ->set_value(50);
                          cl.mutable_retry_policy()->set_enable(true);
                          cl.mutable_retry_policy()->add_rpc_errorcode(1008);
                          cl.mutable_retry_policy()->add_http_errorcode(503);
                          cl.mutable_retry_policy()->add_http_errorcode(504);
                          cl.mutable_retry_policy()->set_window_threshold(0.5f);
                          AddMetadata(cl, "colour_meta",
                                      {{"colour_keys", ListValue({"idc", "env"})}});
                          auto* param = cl.add_ext_params();
                          param->set_key("k");
                          param->set_value("v");
                          cl.set_alt_stat_name("alt");
                      },
                      &out))
            << c.ejection_seconds;
        if (!c.is_translated) {
            continue;
        }
        const auto& check = out.healthy_check_config().passive_healthy_check_config();
        EXPECT_EQ(30000u, check.base_ejection_time_ms());
        EXPECT_DOUBLE_EQ(0.1, check.max_ejection_percent());
        EXPECT_DOUBLE_EQ(0.5, check.healthy_panic_threshold());
        EXPECT_EQ(0u, check.consecutive_gateway_failure());
        EXPECT_TRUE(out.timeout_policy().retry_enable());
        EXPECT_EQ(1000, out.timeout_policy().retry_circuit_bucket_size());
        EXPECT_EQ(0.5, out.timeout_policy().retry_circuit_breaker_boundary());
        EXPECT_EQ((std::vector<int32_t>{1008, 503, 504}),
                  std::vector<int32_t>(out.route().retry_policy().retriable_status_code().begin(),
                                       out.route().retry_policy().retriable_status_code().end()));
        ASSERT_EQ(2, out.stats_tags_size());
        EXPECT_EQ("idc", out.stats_tags(0));
        EXPECT_EQ("env", out.stats_tags(1));
        EXPECT_EQ("alt", out.stats_prefix());
        ASSERT_EQ(1, out.ext_params_size());
        EXPECT_EQ("v", out.ext_params(0).value());
    }

    // A reused target keeps nothing of the cluster written before.
    mesh::ClusterDiscovery out;
    ASSERT_TRUE(Translate([](Cluster& cl) { cl.set_alt_stat_name("first"); }, &out));
    ASSERT_TRUE(Translate(nullptr, &out));
    EXPECT_EQ("c1", out.stats_prefix());
    EXPECT_EQ(1, out.naming_address().endpoints_size());
    EXPECT_EQ(0, out.stats_tags_size());
}

TEST_F(XdsLiteTranslationTest, FaultFractionsAndDelays) {
    struct Case {
        uint32_t numerator;
        envoy::type::FractionalPercent::DenominatorType denominator;
        double fraction;
    };
    for (const Case& c : std::vector<Case>{{50, envoy::type::FractionalPercent::HUNDRED, 0.5},
                                           {30, envoy::type::FractionalPercent::TEN_THOUSAND, 0.003},
                                           {250000, envoy::type::FractionalPercent::MILLION, 0.25},
                                           {150, envoy::type::FractionalPercent::HUNDRED, 1.5}}) {
        envoy::type::FractionalPercent percent;
        percent.set_numerator(c.numerator);
        percent.set_denominator(c.denominator);
        EXPECT_DOUBLE_EQ(c.fraction, PercentToDouble(percent)) << c.numerator;
    }

    struct DelayCase {
        int64_t seconds;
        int32_t nanos;
        int32_t fixed_delay_ms;
    };
    for (const DelayCase& c : std::vector<DelayCase>{
             {1, 999999999, 1999}, {1, 0, 1000}, {int64_t(1) << 40, 0, INT32_MAX}}) {
        mesh::MeshServiceConf channel;
        ASSERT_TRUE(Channel(
            [&c](envoy::api::v2::route::VirtualHost& vh) {
                auto* route = vh.add_routes();
                route->mutable_match()->set_prefix("/");
                route->mutable_route()->set_cluster("c1");
                envoy::config::filter::http::fault::v2::HTTPFault fault;
                fault.mutable_abort()->set_http_status(503);
                fault.mutable_abort()->mutable_percentage()->set_numerator(10);
                fault.mutable_delay()->mutable_fixed_delay()->set_seconds(c.seconds);
                fault.mutable_delay()->mutable_fixed_delay()->set_nanos(c.nanos);
                fault.mutable_delay()->mutable_percentage()->set_numerator(500000);
                fault.mutable_delay()->mutable_percentage()->set_denominator(
                    envoy::type::FractionalPercent::MILLION);
                auto* config = route->add_typed_per_filter_config();
                config->set_key("envoy.fault");
                config->mutable_value()->set_type_url(TypeUrlOf(fault.GetDescriptor()));
                fault.SerializeToString(config->mutable_value()->mutable_value());
            },
            &channel));
        const mesh::RouteAction& action = channel.route_discovery().routers(0).route();
        EXPECT_EQ(503, action.abort().error_code());
        EXPECT_DOUBLE_EQ(0.1, action.abort().percentage());
        EXPECT_EQ(c.fixed_delay_ms, action.delay().fixed_delay_ms()) << c.seconds;
        EXPECT_DOUBLE_EQ(0.5, action.delay().percentage());
    }
}

TEST_F(XdsLiteTranslationTest, RoutersMatchersRetriesAndClusters) {
    mesh::MeshServiceConf channel;
    ASSERT_TRUE(Channel(
        [](envoy::api::v2::route::VirtualHost& vh) {
            vh.mutable_retry_policy()->mutable_num_retries()->set_value(3);
            vh.mutable_retry_policy()->mutable_per_try_timeout()->set_nanos(200000000);
            auto* route = vh.add_routes();  // nameless catch-all to c1
            route->mutable_match()->set_prefix("/");
            route->mutable_route()->set_cluster("c1");
            route = vh.add_routes();  // a second catch-all must not replace c1
            route->mutable_match()->set_prefix("/");
            route->mutable_route()->set_cluster("c2");
            route = vh.add_routes();
            route->set_name("canary");
            route->mutable_match()->set_path("/exact");
            auto* header = route->mutable_match()->add_headers();
            header->set_name("x-a");
            header->set_exact_match("1");
            header->set_prefix_match("ignored");
            header = route->mutable_match()->add_headers();
            header->set_name("x-b");
            header->mutable_in_match();
            auto* query = route->mutable_match()->add_query_parameters();
            query->set_name("q");
            route->mutable_route()->mutable_timeout()->set_seconds(2);
            route->mutable_route()->mutable_timeout()->set_nanos(500000000);
            route->mutable_route()->mutable_retry_policy()->add_retriable_status_codes(503);
            auto* weighted = route->mutable_route()->mutable_weighted_clusters();
            auto* entry = weighted->add_clusters();
            entry->set_name("c1");
            entry->mutable_weight()->set_value(30);
            weighted->add_clusters()->set_name("c2");
            auto* mirror = route->mutable_route()->mutable_request_mirror_policy();
            mirror->set_cluster("c3");
            mirror->mutable_runtime_fraction()->mutable_default_value()->set_numerator(5);
            route = vh.add_routes();  // nameless, prefix /api
            route->mutable_match()->set_prefix("/api");
            route->mutable_route()->set_cluster("c2");
            route->mutable_route()->mutable_request_mirror_policy()->set_cluster("unknown");
            vh.add_routes()->mutable_match()->set_prefix("/no-action");
        },
        &channel));
    EXPECT_EQ("", channel.channel_id());
    EXPECT_EQ("c1", channel.cluster().stats_prefix());
    const auto& routers = channel.route_discovery().routers();
    ASSERT_EQ(4, routers.size());
    EXPECT_EQ("0", routers[0].name());
    EXPECT_EQ("1", routers[1].name());
    EXPECT_EQ("canary", routers[2].name());
    EXPECT_EQ("2", routers[3].name());

    // Catch-all: no match, default timeout, the host's retry policy.
    EXPECT_FALSE(routers[0].has_match());
    EXPECT_EQ(15000, routers[0].route().timeout_ms());
    EXPECT_EQ(3u, routers[0].route().retry_policy().num_retries());
    EXPECT_EQ(200, routers[0].route().retry_policy().per_try_timeout_ms());
    ASSERT_EQ(1, routers[0].clusters_size());
    EXPECT_EQ(100, routers[0].clusters(0).weight());

    // canary: path first, then exact only, then present_match false for an empty in_match.
    const auto& match = routers[2].match();
    ASSERT_EQ(3, match.headers_size());
    EXPECT_EQ(":path", match.headers(0).name());
    EXPECT_EQ("/exact", match.headers(0).exact_match());
    EXPECT_EQ("1", match.headers(1).exact_match());
    EXPECT_FALSE(match.headers(1).has_prefix_match());
    EXPECT_TRUE(match.headers(2).has_present_match());
    EXPECT_FALSE(match.headers(2).present_match());
    ASSERT_EQ(1, match.query_parameters_size());
    EXPECT_FALSE(match.query_parameters(0).has_value());
    EXPECT_TRUE(match.query_parameters(0).has_regex());
    EXPECT_EQ(2500, routers[2].route().timeout_ms());
    // Its own retry policy wins: no retries count, per-try timeout 0, the one code.
    EXPECT_FALSE(routers[2].route().retry_policy().has_num_retries());
    EXPECT_EQ(0, routers[2].route().retry_policy().per_try_timeout_ms());
    EXPECT_EQ(503, routers[2].route().retry_policy().retriable_status_code(0));
    ASSERT_EQ(2, routers[2].clusters_size());
    EXPECT_EQ(30, routers[2].clusters(0).weight());
    EXPECT_EQ(100, routers[2].clusters(1).weight());
    EXPECT_EQ("c2", routers[2].clusters(1).cluster().stats_prefix());
    EXPECT_EQ("c3", routers[2].request_mirror_policy().cluster().stats_prefix());
    EXPECT_DOUBLE_EQ(0.05, routers[2].request_mirror_policy().fraction());

    // /api: one ":path" prefix matcher; the unknown mirror is dropped.
    ASSERT_EQ(1, routers[3].match().headers_size());
    EXPECT_EQ("/api", routers[3].match().headers(0).prefix_match());
    EXPECT_FALSE(routers[3].has_request_mirror_policy());

    // No retry policy anywhere: an empty one is still present.
    mesh::MeshServiceConf bare;
    ASSERT_TRUE(Channel(
        [](envoy::api::v2::route::VirtualHost& vh) {
            auto* route = vh.add_routes();
            route->mutable_match()->set_prefix("/");
            route->mutable_route()->set_cluster("c1");
        },
        &bare));
    EXPECT_TRUE(bare.route_discovery().routers(0).route().has_retry_policy());
    EXPECT_FALSE(bare.route_discovery().routers(0).route().retry_policy().has_num_retries());
}

TEST_F(XdsLiteTranslationTest, ListenersAndVirtualHosts) {
    EXPECT_EQ(nullptr, _manager.GetListenerInfo(MakeListener("l", "r", "", [](auto& l) {
        l.clear_filter_chains();
    })));
    EXPECT_EQ(nullptr, _manager.GetListenerInfo(MakeListener("l", "r", "", [](auto& l) {
        l.mutable_filter_chains(0)->clear_filters();
    })));
    EXPECT_EQ(nullptr, _manager.GetListenerInfo(MakeListener("l", "r", "", [](auto& l) {
        l.mutable_filter_chains(0)->mutable_filters(0)->set_name("envoy.tcp_proxy");
    })));
    ListenerInfoPtr typed = _manager.GetListenerInfo(MakeListener("l", "r1", "v"));
    ASSERT_NE(nullptr, typed);
    EXPECT_EQ("r1", typed->rds_name);
    EXPECT_EQ("http_connection_manager", typed->filter_name);
    EXPECT_EQ(mesh::PROXY_MODE, typed->traffic_mode);
    EXPECT_EQ("v", typed->version_info);

    // Untyped configuration read through its JSON form; inline routes give no name.
    ListenerInfoPtr untyped = _manager.GetListenerInfo(MakeListener("l", "", "", [](auto& l) {
        auto* filter = l.mutable_filter_chains(0)->mutable_filters(0);
        filter->clear_typed_config();
        auto* rds = filter->mutable_config()->add_fields();
        rds->set_key("rds");
        auto* name = rds->mutable_value()->mutable_struct_value()->add_fields();
        name->set_key("route_config_name");
        name->mutable_value()->set_string_value("r2");
    }));
    ASSERT_NE(nullptr, untyped);
    EXPECT_EQ("r2", untyped->rds_name);
    ListenerInfoPtr inline_routes = _manager.GetListenerInfo(MakeListener("l", "", "", [](auto& l) {
        auto* filter = l.mutable_filter_chains(0)->mutable_filters(0);
        filter->clear_typed_config();
        auto* route_config = filter->mutable_config()->add_fields();
        route_config->set_key("route_config");
        route_config->mutable_value()->mutable_struct_value();
    }));
    ASSERT_NE(nullptr, inline_routes);
    EXPECT_EQ("", inline_routes->rds_name);

    // Virtual hosts: the first domain names the service; a later host of the same domain wins;
    // a host without a cluster is skipped.
    _manager.OnLdsAdded(MakeListener("l1", "r1"));
    auto hosts = _manager.GetVirtualHostInfos(MakeRoutes(
        "r1", {{"a", "c1"}, {"a", "c2"}, {"empty", ""}}, "v", [](auto& r) {
            r.mutable_virtual_hosts(0)->add_domains("b");
            r.mutable_virtual_hosts(2)->mutable_routes(0)->clear_route();
        }));
    ASSERT_EQ(1u, hosts.size());
    EXPECT_EQ("vh-a", hosts.at("a")->virtual_host_name);
    EXPECT_EQ(std::unordered_set<std::string>{"c2"}, hosts.at("a")->cluster_names);
    EXPECT_EQ("l1", hosts.at("a")->listener_name);
    EXPECT_TRUE(_manager.GetVirtualHostInfos(MakeRoutes("r-unknown", {{"a", "c1"}})).empty());
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
