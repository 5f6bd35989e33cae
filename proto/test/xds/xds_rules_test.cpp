// The rules the readers of the control-plane (xDS) messages rely on: which messages a missing
// required field makes uninitialized (and so unparsable as a whole), strings taken as bytes, and
// the layout of the twenty schema files.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/lds.pb.h"
#include "proto/envoy/api/v2/rds.pb.h"
#include "proto/envoy/config/filter/http/fault/v2/fault.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "proto/envoy/config/filter/network/zelno_proxy/zelno_specified_policy_config.pb.h"
#include "proto/envoy/service/discovery/v2/ads.pb.h"
#include "proto/test/schema_check/protobuf_log.h"

namespace {

namespace route = envoy::api::v2::route;
namespace hcm = envoy::config::filter::network::http_connection_manager::v2;
namespace fault = envoy::config::filter::http::fault::v2;
using google::protobuf::Message;

struct InitializedCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> build;
    bool initialized;
};

template <typename M>
std::unique_ptr<Message> Own(M message) {
    return std::make_unique<M>(std::move(message));
}

// A route configuration whose one route is complete.
envoy::api::v2::RouteConfiguration Routes() {
    envoy::api::v2::RouteConfiguration config;
    config.set_name("r1");
    route::Route* r = config.add_virtual_hosts()->add_routes();
    r->mutable_match()->set_prefix("/");
    r->mutable_route()->set_cluster("c");
    return config;
}

route::Route* FirstRoute(envoy::api::v2::RouteConfiguration* config) {
    return config->mutable_virtual_hosts(0)->mutable_routes(0);
}

envoy::api::v2::Cluster Cluster() {
    envoy::api::v2::Cluster cluster;
    cluster.set_name("c");
    return cluster;
}

envoy::api::v2::Listener Listener() {
    envoy::api::v2::Listener listener;
    listener.set_name("l");
    listener.mutable_address()->mutable_socket_address()->set_address("0.0.0.0");
    return listener;
}

std::vector<InitializedCase> InitializedTable() {
    return {
        // Routes.
        {"complete route configuration", [] { return Own(Routes()); }, true},
        {"empty route", [] { return Own(route::Route()); }, false},
        {"route with an empty match",
         [] {
             route::Route r;
             r.mutable_match();
             return Own(r);
         },
         true},
        {"empty virtual host, action, weighted cluster, retry policy and tracing",
         [] {
             route::VirtualHost host;
             host.mutable_retry_policy();
             host.add_routes()->mutable_match();
             auto* action = host.mutable_routes(0)->mutable_route();
             action->mutable_weighted_clusters();
             action->mutable_retry_policy();
             host.mutable_routes(0)->mutable_tracing();
             return Own(host);
         },
         true},
        {"header matcher without name",
         [] {
             auto config = Routes();
             FirstRoute(&config)->mutable_match()->add_headers()->set_exact_match("v");
             return Own(config);
         },
         false},
        {"header matcher whose name is empty",
         [] {
             auto config = Routes();
             FirstRoute(&config)->mutable_match()->add_headers()->set_name("");
             return Own(config);
         },
         true},
        {"query parameter matcher without name",
         [] {
             auto config = Routes();
             FirstRoute(&config)->mutable_match()->add_query_parameters()->set_value("v");
             return Own(config);
         },
         false},
        {"empty cluster weight",
         [] {
             route::WeightedCluster weighted;
             weighted.add_clusters();
             return Own(weighted);
         },
         false},
        {"cluster weight with an empty name and an empty weight",
         [] {
             auto config = Routes();
             auto* weight =
                 FirstRoute(&config)->mutable_route()->mutable_weighted_clusters()->add_clusters();
             weight->set_name("");
             weight->mutable_weight();
             return Own(config);
         },
         true},
        {"cluster weight without weight",
         [] {
             auto config = Routes();
             FirstRoute(&config)
                 ->mutable_route()
                 ->mutable_weighted_clusters()
                 ->add_clusters()
                 ->set_name("w");
             return Own(config);
         },
         false},
        // Mirror policies.
        {"empty mirror policy", [] { return Own(route::RouteAction_RequestMirrorPolicy()); },
         false},
        {"mirror policy whose runtime fraction lacks default_value",
         [] {
             auto config = Routes();
             auto* mirror = FirstRoute(&config)->mutable_route()->mutable_request_mirror_policy();
             mirror->set_cluster("m");
             mirror->mutable_runtime_fraction()->set_runtime_key("k");
             return Own(config);
         },
         false},
        {"complete mirror policy",
         [] {
             auto config = Routes();
             auto* mirror = FirstRoute(&config)->mutable_route()->mutable_request_mirror_policy();
             mirror->set_cluster("m");
             mirror->mutable_runtime_fraction()->mutable_default_value();
             return Own(config);
         },
         true},
        {"mirror policy without cluster",
         [] {
             auto config = Routes();
             FirstRoute(&config)
                 ->mutable_route()
                 ->mutable_request_mirror_policy()
                 ->mutable_runtime_fraction()
                 ->mutable_default_value();
             return Own(config);
         },
         false},
        // Faults.
        {"empty HTTPFault", [] { return Own(fault::HTTPFault()); }, true},
        {"HTTPFault with an empty delay",
         [] {
             fault::HTTPFault f;
             f.mutable_delay();
             return Own(f);
         },
         true},
        {"FaultAbort without percentage",
         [] {
             fault::FaultAbort abort;
             abort.set_http_status(503);
             return Own(abort);
         },
         false},
        {"HTTPFault whose abort lacks percentage",
         [] {
             fault::HTTPFault f;
             f.mutable_abort()->set_http_status(503);
             return Own(f);
         },
         false},
        {"FaultAbort with percentage and no status",
         [] {
             fault::FaultAbort abort;
             abort.mutable_percentage();
             return Own(abort);
         },
         true},
        {"empty proxy policy",
         [] {
             return Own(envoy::config::filter::network::zelno_proxy::ZelnoSpecifiedPolicyConfig());
         },
         true},
        // Connection managers.
        {"empty connection manager", [] { return Own(hcm::HttpConnectionManager()); }, true},
        {"rds without route_config_name",
         [] {
             hcm::HttpConnectionManager m;
             m.mutable_rds();
             return Own(m);
         },
         false},
        {"rds naming r1",
         [] {
             hcm::HttpConnectionManager m;
             m.mutable_rds()->set_route_config_name("r1");
             return Own(m);
         },
         true},
        {"http filter without name",
         [] {
             hcm::HttpConnectionManager m;
             m.add_http_filters();
             return Own(m);
         },
         false},
        {"inline route configuration with an incomplete route",
         [] {
             hcm::HttpConnectionManager m;
             m.mutable_route_config()->add_virtual_hosts()->add_routes();
             return Own(m);
         },
         false},
        // Listeners, clusters and the dump.
        {"complete listener", [] { return Own(Listener()); }, true},
        {"listener without address",
         [] {
             auto listener = Listener();
             listener.clear_address();
             return Own(listener);
         },
         false},
        {"listener whose socket address lacks address",
         [] {
             auto listener = Listener();
             listener.mutable_address()->mutable_socket_address()->clear_address();
             return Own(listener);
         },
         false},
        {"listener with a nameless filter",
         [] {
             auto listener = Listener();
             listener.add_filter_chains()->add_filters();
             return Own(listener);
         },
         false},
        {"listener with a nameless listener filter",
         [] {
             auto listener = Listener();
             listener.add_listener_filters();
             return Own(listener);
         },
         false},
        {"cluster with a name", [] { return Own(Cluster()); }, true},
        {"cluster type without name",
         [] {
             auto cluster = Cluster();
             cluster.mutable_cluster_type();
             return Own(cluster);
         },
         false},
        {"choice without percent",
         [] {
             auto cluster = Cluster();
             auto* choice =
                 cluster.mutable_smart_la_plus_lb_config()->mutable_two_choice()->add_choices();
             choice->set_tag_value("t");
             choice->set_choice_type(envoy::api::v2::Cluster_LaPlusLbConfig_TwoChoice::LOW_WEIGHT);
             return Own(cluster);
         },
         false},
        {"load assignment without cluster_name",
         [] {
             auto cluster = Cluster();
             cluster.mutable_load_assignment();
             return Own(cluster);
         },
         false},
        {"load assignment endpoint whose address lacks socket_address",
         [] {
             auto cluster = Cluster();
             cluster.mutable_load_assignment()->set_cluster_name("c");
             cluster.mutable_load_assignment()
                 ->add_endpoints()
                 ->add_lb_endpoints()
                 ->mutable_endpoint()
                 ->mutable_address();
             return Own(cluster);
         },
         false},
        {"load assignment with an entry without endpoint",
         [] {
             auto cluster = Cluster();
             cluster.mutable_load_assignment()->set_cluster_name("c");
             cluster.mutable_load_assignment()->add_endpoints()->add_lb_endpoints();
             return Own(cluster);
         },
         true},
        {"naming plugin without configuration",
         [] {
             auto cluster = Cluster();
             cluster.mutable_name_service_plugin()->set_name("p");
             return Own(cluster);
         },
         false},
        {"propagated timeout policy whose tag lacks value",
         [] {
             auto cluster = Cluster();
             cluster.add_propagated_timeout_policy()->mutable_match_tag()->set_key("k");
             return Own(cluster);
         },
         false},
        {"failure curve point without ratio",
         [] {
             auto cluster = Cluster();
             cluster.mutable_failure_curve_lb_config()->add_points()->set_error_times(1);
             return Own(cluster);
         },
         false},
        {"cluster dump holding a nameless cluster",
         [] {
             envoy::admin::v2alpha::ClustersConfigDump dump;
             dump.add_dynamic_active_clusters()->mutable_cluster();
             return Own(dump);
         },
         false},
    };
}

TEST(XdsRulesTest, MissingRequiredFieldsMakeEveryHolderUninitialized) {
    for (const InitializedCase& c : InitializedTable()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> message = c.build();
        EXPECT_EQ(c.initialized, message->IsInitialized());

        // A full parse fails exactly then, keeping what it read.
        const std::string bytes = message->SerializePartialAsString();
        std::unique_ptr<Message> parsed(message->New());
        EXPECT_EQ(c.initialized, parsed->ParseFromString(bytes));
        EXPECT_EQ(bytes, parsed->SerializePartialAsString());
    }
}

TEST(XdsRulesTest, StringsAreTakenAsBytes) {
    const std::string invalid("\xC3\x28", 2);
    fault::HTTPFault fault;
    fault.set_upstream_cluster(invalid);
    envoy::api::v2::Cluster cluster = Cluster();
    cluster.set_alt_stat_name(invalid);

    proto_test::CapturedProtobufLog log;
    fault::HTTPFault parsed_fault;
    ASSERT_TRUE(parsed_fault.ParseFromString(fault.SerializeAsString()));
    EXPECT_EQ(invalid, parsed_fault.upstream_cluster());
    envoy::api::v2::Cluster parsed_cluster;
    ASSERT_TRUE(parsed_cluster.ParseFromString(cluster.SerializeAsString()));
    EXPECT_EQ(invalid, parsed_cluster.alt_stat_name());
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

struct FileLayout {
    const char* name;
    const char* package;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
};

std::vector<FileLayout> Layouts() {
    const std::string any = "zelno/protobuf/any.proto";
    const std::string duration = "zelno/protobuf/duration.proto";
    const std::string structs = "zelno/protobuf/struct.proto";
    const std::string timestamp = "zelno/protobuf/timestamp.proto";
    const std::string wrappers = "zelno/protobuf/wrappers.proto";
    const std::string base = "envoy/api/v2/core/base.proto";
    const std::string address = "envoy/api/v2/core/address.proto";
    const std::string percent = "envoy/type/percent.proto";
    return {
        {"envoy/admin/v2alpha/config_dump.proto",
         "envoy.admin.v2alpha",
         {"envoy/api/v2/cds.proto", "envoy/api/v2/lds.proto", "envoy/api/v2/rds.proto",
          "envoy/config/bootstrap/v2/bootstrap.proto", any, timestamp},
         {"ConfigDump", "BootstrapConfigDump", "ListenersConfigDump", "ClustersConfigDump",
          "RoutesConfigDump", "ScopedRoutesConfigDump"}},
        {"envoy/api/v2/cds.proto",
         "envoy.api.v2",
         {address, base, "envoy/api/v2/discovery.proto",
          "envoy/api/v2/cluster/outlier_detection.proto", "envoy/api/v2/eds.proto", percent,
          "mesh/xds_lite.proto", any, duration, structs, wrappers},
         {"Cluster", "ErrorRetryPolicy"}},
        {"envoy/api/v2/discovery.proto",
         "envoy.api.v2",
         {base, any},
         {"DiscoveryRequest", "DiscoveryResponse", "Resource"}},
        {"envoy/api/v2/eds.proto",
         "envoy.api.v2",
         {"envoy/api/v2/discovery.proto", "envoy/api/v2/endpoint/endpoint.proto", percent, wrappers,
          duration},
         {"ClusterLoadAssignment"}},
        {"envoy/api/v2/lds.proto",
         "envoy.api.v2",
         {address, base, "envoy/api/v2/discovery.proto", "envoy/api/v2/listener/listener.proto",
          duration, wrappers},
         {"Listener"}},
        {"envoy/api/v2/rds.proto",
         "envoy.api.v2",
         {"envoy/api/v2/route/route.proto"},
         {"RouteConfiguration", "Vhds"}},
        {"envoy/api/v2/cluster/outlier_detection.proto",
         "envoy.api.v2.cluster",
         {duration, wrappers},
         {"OutlierDetection"}},
        {"envoy/api/v2/core/address.proto",
         "envoy.api.v2.core",
         {base, wrappers},
         {"Pipe", "SocketAddress", "Address"}},
        {"envoy/api/v2/core/base.proto",
         "envoy.api.v2.core",
         {any, structs, wrappers, percent},
         {"Locality", "Node", "Metadata", "RuntimeUInt32", "HeaderValue", "HeaderValueOption",
          "HeaderMap", "DataSource", "TransportSocket", "SocketOption", "RuntimeFractionalPercent",
          "ControlPlane"}},
        {"envoy/api/v2/endpoint/endpoint.proto",
         "envoy.api.v2.endpoint",
         {address, base, wrappers},
         {"Endpoint", "LbEndpoint", "LocalityLbEndpoints"}},
        {"envoy/api/v2/listener/listener.proto",
         "envoy.api.v2.listener",
         {address, base, any, structs, wrappers},
         {"Filter", "FilterChainMatch", "FilterChain", "ListenerFilter"}},
        {"envoy/api/v2/route/route.proto",
         "envoy.api.v2.route",
         {base, percent, "envoy/type/range.proto", any, duration, structs, wrappers},
         {"VirtualHost", "Route", "WeightedCluster", "RouteMatch", "RouteAction", "RetryPolicy",
          "Tracing", "HeaderMatcher", "QueryParameterMatcher"}},
        {"envoy/config/bootstrap/v2/bootstrap.proto",
         "envoy.config.bootstrap.v2",
         {address, base, "envoy/api/v2/cds.proto", "envoy/api/v2/lds.proto", duration, structs},
         {"Bootstrap"}},
        {"envoy/config/filter/fault/v2/fault.proto",
         "envoy.config.filter.fault.v2",
         {percent, duration},
         {"FaultDelay"}},
        {"envoy/config/filter/http/fault/v2/fault.proto",
         "envoy.config.filter.http.fault.v2",
         {"envoy/api/v2/route/route.proto", "envoy/config/filter/fault/v2/fault.proto", percent,
          wrappers},
         {"FaultAbort", "HTTPFault"}},
        {"envoy/config/filter/network/zelno_proxy/zelno_specified_policy_config.proto",
         "envoy.config.filter.network.zelno_proxy",
         {duration, wrappers},
         {"ZelnoSpecifiedPolicyConfig"}},
        {"envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.proto",
         "envoy.config.filter.network.http_connection_manager.v2",
         {"envoy/api/v2/rds.proto", percent, any, duration, structs, wrappers},
         {"HttpConnectionManager", "Rds", "HttpFilter"}},
        {"envoy/service/discovery/v2/ads.proto",
         "envoy.service.discovery.v2",
         {"envoy/api/v2/discovery.proto"},
         {"AdsDummy"}},
        {"envoy/type/percent.proto", "envoy.type", {}, {"Percent", "FractionalPercent"}},
        {"envoy/type/range.proto", "envoy.type", {}, {"Int64Range", "DoubleRange"}},
    };
}

TEST(XdsRulesTest, TwentySchemaFilesWithTheirPackagesImportsAndMessages) {
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    const std::vector<FileLayout> layouts = Layouts();
    ASSERT_EQ(20u, layouts.size());
    for (const FileLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const google::protobuf::FileDescriptor* file = pool->FindFileByName(layout.name);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(layout.package, file->package());
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            imports.push_back(file->dependency(i)->name());
        }
        EXPECT_EQ(layout.imports, imports);
        std::vector<std::string> messages;
        for (int i = 0; i < file->message_type_count(); ++i) {
            messages.push_back(file->message_type(i)->name());
        }
        EXPECT_EQ(layout.messages, messages);
        // Only the discovery service file asks for generic services.
        const bool is_ads = file->name() == "envoy/service/discovery/v2/ads.proto";
        EXPECT_EQ(is_ads, file->options().cc_generic_services());
        EXPECT_EQ(is_ads ? 1 : 0, file->service_count());
    }
}

TEST(XdsRulesTest, DeclarationOrderDiffersFromWireOrderWhereTheSchemaSaysSo) {
    auto numbers = [](const google::protobuf::Descriptor* message) {
        std::vector<int> result;
        for (int i = 0; i < message->field_count(); ++i) {
            result.push_back(message->field(i)->number());
        }
        return result;
    };
    EXPECT_EQ((std::vector<int>{3, 4, 1, 2}), numbers(envoy::api::v2::Resource::descriptor()));
    EXPECT_EQ((std::vector<int>{1, 4, 5, 6, 7, 9, 10, 200, 8}),
              numbers(route::HeaderMatcher::descriptor()));
    EXPECT_EQ((std::vector<int>{14, 1, 2, 13, 12, 11, 15}), numbers(route::Route::descriptor()));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 7, 28, 12, 26}),
              numbers(hcm::HttpConnectionManager::descriptor()));
    EXPECT_EQ((std::vector<int>{1,  28, 2,  38,  4,   6,   33,  35,  36,  19,  40, 41,
                                42, 27, 25, 200, 201, 202, 203, 204, 205, 206, 207}),
              numbers(envoy::api::v2::Cluster::descriptor()));
}

}  // namespace
