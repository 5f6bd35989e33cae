// The proto2 rules the readers of the mesh discovery messages rely on: required fields, declared
// defaults, UTF-8 checking of strings, and the layout of the schema file.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/mesh/xds_lite.pb.h"
#include "proto/test/schema_check/protobuf_log.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::Hex;
using proto_test::Wire;

mesh::MeshServiceDiscoveryInfo Record() {
    mesh::MeshServiceDiscoveryInfo info;
    info.set_service_name("s");
    info.set_mesh_version("");
    info.set_traffic_mode(mesh::PROXY_MODE);
    return info;
}

mesh::NamingServicePlugin Plugin() {
    mesh::NamingServicePlugin plugin;
    plugin.set_name("");
    plugin.mutable_naming_service_plugin_conf()
        ->mutable_smart_traffic_ns_conf()
        ->mutable_schedule_conf();
    return plugin;
}

struct InitializedCase {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> build;
    bool initialized;
};

template <typename M>
std::unique_ptr<google::protobuf::Message> Own(M message) {
    return std::make_unique<M>(std::move(message));
}

std::vector<InitializedCase> InitializedTable() {
    return {
        {"empty Endpoint", [] { return Own(mesh::Endpoint()); }, false},
        {"Endpoint with ip and port 0",
         [] {
             mesh::Endpoint e;
             e.set_ip("10.0.0.1");
             e.set_port(0);
             return Own(e);
         },
         true},
        {"empty KVPair", [] { return Own(mesh::KVPair()); }, true},
        {"LabelPair without value",
         [] {
             mesh::LabelPair p;
             p.set_key("k");
             return Own(p);
         },
         false},
        {"record with an empty mesh_version", [] { return Own(Record()); }, true},
        {"record without mesh_version",
         [] {
             auto info = Record();
             info.clear_mesh_version();
             return Own(info);
         },
         false},
        {"record without traffic_mode",
         [] {
             auto info = Record();
             info.clear_traffic_mode();
             return Own(info);
         },
         false},
        {"backup channel without channel_id",
         [] {
             auto info = Record();
             info.add_proxyless_backup_channels();
             return Own(info);
         },
         false},
        {"present but empty mesh_endpoint",
         [] {
             auto info = Record();
             info.set_traffic_mode(mesh::PROXYLESS_MODE);
             info.mutable_mesh_endpoint();
             return Own(info);
         },
         false},
        {"channel whose zns_labels entry lacks value",
         [] {
             auto info = Record();
             auto* conf = info.add_channels();
             conf->set_channel_id("");
             conf->add_zns_labels()->set_key("k");
             return Own(info);
         },
         false},
        {"NamingAddress with only naming_type",
         [] {
             mesh::NamingAddress a;
             a.set_naming_type(mesh::STATIC);
             return Own(a);
         },
         true},
        {"NamingAddress without naming_type", [] { return Own(mesh::NamingAddress()); }, false},
        {"match expression without operator",
         [] {
             mesh::LabelSelector s;
             s.add_match_expressions()->set_key("k");
             return Own(s);
         },
         false},
        {"empty ClusterDiscovery", [] { return Own(mesh::ClusterDiscovery()); }, true},
        {"cluster with a nameless zns endpoint",
         [] {
             mesh::ClusterDiscovery c;
             c.add_zns_endpoints()->set_named_port("main");
             return Own(c);
         },
         false},
        {"cluster with partition state, health check and extra params",
         [] {
             mesh::ClusterDiscovery c;
             c.mutable_partition_stat()->add_groups();
             c.mutable_healthy_check_config()->mutable_passive_healthy_check_config();
             c.add_ext_params();
             return Own(c);
         },
         true},
        {"propagated policy whose match_tag has only a key",
         [] {
             mesh::TimeoutPolicyConfig t;
             t.add_propagated_timeout_policy()->mutable_match_tag()->set_key("k");
             return Own(t);
         },
         false},
        {"propagated policy without match_tag",
         [] {
             mesh::TimeoutPolicyConfig t;
             t.add_propagated_timeout_policy()->set_allow_drop(true);
             return Own(t);
         },
         true},
        {"plugin with an empty name and an empty schedule", [] { return Own(Plugin()); }, true},
        {"plugin without configuration",
         [] {
             mesh::NamingServicePlugin p;
             p.set_name("p");
             return Own(p);
         },
         false},
        {"smart traffic configuration without schedule_conf",
         [] {
             mesh::NamingServicePluginConf conf;
             conf.mutable_smart_traffic_ns_conf();
             return Own(conf);
         },
         false},
        {"schedule whose fetcher lacks name",
         [] {
             auto p = Plugin();
             p.mutable_naming_service_plugin_conf()
                 ->mutable_smart_traffic_ns_conf()
                 ->mutable_schedule_conf()
                 ->mutable_fetcher();
             return Own(p);
         },
         false},
        {"schedule whose extra_conf entry lacks value",
         [] {
             auto p = Plugin();
             p.mutable_naming_service_plugin_conf()
                 ->mutable_smart_traffic_ns_conf()
                 ->mutable_schedule_conf()
                 ->add_extra_conf()
                 ->set_key("k");
             return Own(p);
         },
         false},
        {"empty LbConfig", [] { return Own(mesh::LbConfig()); }, true},
        {"Choice without percent, which still reads 1",
         [] {
             mesh::LbConfig config;
             auto* choice = config.mutable_la_plus()->mutable_two_choice()->add_choices();
             choice->set_tag_value("t");
             choice->set_choice_type(mesh::LbConfig_LaPlusConfig_TwoChoice::HIGH_WEIGHT);
             EXPECT_DOUBLE_EQ(1.0, choice->percent());
             return Own(config);
         },
         false},
        {"failure curve point without select_ratio",
         [] {
             mesh::LbConfig config;
             config.mutable_fc()->add_points()->set_error_times(1);
             return Own(config);
         },
         false},
        {"route action whose abort lacks error_code",
         [] {
             mesh::RouteAction a;
             a.mutable_abort()->set_percentage(0.5);
             return Own(a);
         },
         false},
        {"route action whose delay lacks percentage",
         [] {
             mesh::RouteAction a;
             a.mutable_delay()->set_fixed_delay_ms(10);
             return Own(a);
         },
         false},
        {"route discovery with a nameless header matcher",
         [] {
             mesh::RouteDiscovery d;
             d.set_name("vh");
             d.add_routers()->mutable_match()->add_headers()->set_exact_match("v");
             return Own(d);
         },
         false},
        {"route discovery with a name and no rules",
         [] {
             mesh::RouteDiscovery d;
             d.set_name("vh");
             return Own(d);
         },
         true},
        {"mirror without fraction",
         [] {
             mesh::Router r;
             r.mutable_request_mirror_policy()->mutable_cluster();
             return Own(r);
         },
         false},
        {"cluster weight without weight",
         [] {
             mesh::Router r;
             r.add_clusters()->mutable_cluster();
             return Own(r);
         },
         false},
    };
}

TEST(MeshRulesTest, IsInitializedDemandsRequiredFieldsAtEveryDepth) {
    for (const InitializedCase& c : InitializedTable()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> message = c.build();
        EXPECT_EQ(c.initialized, message->IsInitialized());

        // A full parse demands the same; a partial one keeps what was read.
        const std::string bytes = message->SerializePartialAsString();
        std::unique_ptr<google::protobuf::Message> parsed(message->New());
        EXPECT_EQ(c.initialized, parsed->ParseFromString(bytes));
        ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
        EXPECT_EQ(bytes, parsed->SerializePartialAsString());
    }
}

TEST(MeshRulesTest, EmptyEndpointFailsTheFullParseOfNoBytes) {
    mesh::Endpoint endpoint;
    EXPECT_FALSE(endpoint.ParseFromString(""));
    EXPECT_TRUE(endpoint.ParsePartialFromString(""));
    EXPECT_EQ("", endpoint.SerializePartialAsString());
}

TEST(MeshRulesTest, DeclaredDefaultsReadWhileUnsetAndComeBackOnClear) {
    mesh::TimeoutPolicyConfig policy;
    EXPECT_EQ(-1, policy.minimum_backup_request_ms());
    EXPECT_FALSE(policy.has_minimum_backup_request_ms());
    policy.set_minimum_backup_request_ms(200);
    policy.Clear();
    EXPECT_EQ(-1, policy.minimum_backup_request_ms());
    EXPECT_FALSE(policy.has_minimum_backup_request_ms());
    policy.set_minimum_backup_request_ms(0);
    policy.clear_minimum_backup_request_ms();
    EXPECT_EQ(-1, policy.minimum_backup_request_ms());

    mesh::LbConfig_FailureCurveConfig curve;
    EXPECT_EQ(7u, curve.select_retry_limit());
    EXPECT_FALSE(curve.has_select_retry_limit());
    EXPECT_EQ("", Wire(curve));
    curve.set_select_retry_limit(0);
    curve.Clear();
    EXPECT_EQ(7u, curve.select_retry_limit());

    mesh::LbConfig_LaPlusConfig_TwoChoice_Choice choice;
    ASSERT_TRUE(choice.ParsePartialFromString(Hex("0A 01 74 10 01")));
    EXPECT_DOUBLE_EQ(1.0, choice.percent());
    EXPECT_FALSE(choice.has_percent());
    EXPECT_FALSE(choice.ParseFromString(Hex("0A 01 74 10 01")));

    mesh::PassiveHealthyCheckConfig check;
    EXPECT_EQ(30000u, check.base_ejection_time_ms());
    EXPECT_EQ(2u, check.consecutive_gateway_failure());
    EXPECT_DOUBLE_EQ(0.1, check.max_ejection_percent());
    EXPECT_DOUBLE_EQ(0.5, check.healthy_panic_threshold());
    EXPECT_FALSE(check.detect_with_mirror_request());
    EXPECT_FALSE(check.has_base_ejection_time_ms() || check.has_consecutive_gateway_failure() ||
                 check.has_max_ejection_percent() || check.has_healthy_panic_threshold() ||
                 check.has_detect_with_mirror_request());
    check.set_base_ejection_time_ms(1);
    check.set_healthy_panic_threshold(0.9);
    check.Clear();
    EXPECT_EQ(30000u, check.base_ejection_time_ms());
    EXPECT_DOUBLE_EQ(0.5, check.healthy_panic_threshold());
}

// Invalid UTF-8 is logged, naming the field, on serialize and again on parse; the bytes come back
// unchanged and neither operation fails.
TEST(MeshRulesTest, InvalidUtf8IsLoggedAndKeptByteForByte) {
    const std::string invalid("\xFF\xFEok", 4);
    mesh::Endpoint endpoint;
    endpoint.set_ip(invalid);
    endpoint.set_port(1);
    mesh::NamingServicePluginConf_KvConf setting;
    setting.set_key(invalid);
    setting.set_value("v");

    proto_test::CapturedProtobufLog log;
    std::string bytes;
    ASSERT_TRUE(endpoint.SerializeToString(&bytes));
    EXPECT_EQ("0A 04 FF FE 6F 6B 10 01", proto_test::ToHex(bytes));
    mesh::Endpoint parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(invalid, parsed.ip());

    mesh::NamingServicePluginConf_KvConf parsed_setting;
    ASSERT_TRUE(parsed_setting.ParseFromString(setting.SerializeAsString()));
    EXPECT_EQ(invalid, parsed_setting.key());

    std::vector<std::string> errors = log.errors();
    ASSERT_EQ(4u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("'mesh.Endpoint.ip'")) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find("serializing")) << errors[0];
    EXPECT_NE(std::string::npos, errors[1].find("'mesh.Endpoint.ip'")) << errors[1];
    EXPECT_NE(std::string::npos, errors[1].find("parsing")) << errors[1];
    EXPECT_NE(std::string::npos, errors[2].find("'mesh.NamingServicePluginConf.KvConf.key'"))
        << errors[2];
}

TEST(MeshRulesTest, EnumerationsAcceptOnlyTheirValues) {
    EXPECT_TRUE(mesh::MeshTrafficMode_IsValid(0) && mesh::MeshTrafficMode_IsValid(1));
    EXPECT_FALSE(mesh::MeshTrafficMode_IsValid(-1) || mesh::MeshTrafficMode_IsValid(2));
    EXPECT_TRUE(mesh::NamingType_IsValid(2));
    EXPECT_FALSE(mesh::NamingType_IsValid(-1) || mesh::NamingType_IsValid(3));
    EXPECT_FALSE(mesh::MatchExpression_Operator_IsValid(0) ||
                 mesh::MatchExpression_Operator_IsValid(5));
    EXPECT_TRUE(mesh::MatchExpression_Operator_IsValid(1) &&
                mesh::MatchExpression_Operator_IsValid(4));
    EXPECT_FALSE(mesh::LbConfig_LaPlusConfig_TwoChoice_ChoiceType_IsValid(2));
    EXPECT_EQ(mesh::MatchExpression::In, mesh::MatchExpression().operator_());
    EXPECT_EQ(2, mesh::MeshTrafficMode_ARRAYSIZE);
    EXPECT_EQ(3, mesh::NamingType_ARRAYSIZE);
}

std::vector<int> FieldNumbersInDeclarationOrder(const google::protobuf::Descriptor* message) {
    std::vector<int> numbers;
    for (int i = 0; i < message->field_count(); ++i) {
        numbers.push_back(message->field(i)->number());
    }
    return numbers;
}

int CountMessages(const google::protobuf::Descriptor* message) {
    int count = 1;
    for (int i = 0; i < message->nested_type_count(); ++i) {
        count += CountMessages(message->nested_type(i));
    }
    return count;
}

TEST(MeshRulesTest, SchemaFileLayout) {
    const google::protobuf::FileDescriptor* file = mesh::Endpoint::descriptor()->file();
    EXPECT_EQ("mesh/xds_lite.proto", file->name());
    EXPECT_EQ("mesh", file->package());
    EXPECT_EQ(0, file->dependency_count());
    EXPECT_EQ(0, file->service_count());
    EXPECT_EQ(0u, file->options().ByteSizeLong());

    const std::vector<std::string> declared = {"MeshServiceDiscoveryInfo",
                                               "Endpoint",
                                               "LabelPair",
                                               "ZnsEndpoint",
                                               "MeshServiceConf",
                                               "AdaptivePartitionState",
                                               "KVPair",
                                               "ClusterDiscovery",
                                               "NamingServicePluginConf",
                                               "NamingServicePlugin",
                                               "MatchExpression",
                                               "LabelSelector",
                                               "NamingAddress",
                                               "TimeoutPolicyConfig",
                                               "LbConfig",
                                               "RouteDiscovery",
                                               "Router",
                                               "RouteMatch",
                                               "HeaderMatcher",
                                               "QueryParameterMatcher",
                                               "RouteAction",
                                               "ClusterWeight",
                                               "RetryPolicy",
                                               "FaultAbort",
                                               "FaultDelay",
                                               "HealthyCheckConfig",
                                               "PassiveHealthyCheckConfig",
                                               "Tracing"};
    std::vector<std::string> names;
    int all_messages = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
        names.push_back(file->message_type(i)->name());
        all_messages += CountMessages(file->message_type(i));
    }
    EXPECT_EQ(declared, names);
    EXPECT_EQ(44, all_messages);
    ASSERT_EQ(2, file->enum_type_count());
    EXPECT_EQ("MeshTrafficMode", file->enum_type(0)->name());
    EXPECT_EQ("NamingType", file->enum_type(1)->name());

    EXPECT_EQ((std::vector<int>{1, 5, 3, 4, 6}),
              FieldNumbersInDeclarationOrder(mesh::RouteAction::descriptor()));
    EXPECT_EQ((std::vector<int>{1, 8, 4, 5, 6, 7, 9, 10, 200}),
              FieldNumbersInDeclarationOrder(mesh::HeaderMatcher::descriptor()));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
              FieldNumbersInDeclarationOrder(mesh::TimeoutPolicyConfig::descriptor()));
}

}  // namespace
