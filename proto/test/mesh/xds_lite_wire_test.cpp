// The wire form of the mesh discovery messages: golden bytes, fields the schema does not declare,
// enumeration numbers it does not define, and merging.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "proto/mesh/xds_lite.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::Hex;
using proto_test::ToHex;
using proto_test::Wire;

struct Golden {
    const char* name;
    std::function<void(google::protobuf::Message*)> fill;
    const google::protobuf::Message& prototype;
    const char* bytes;
};

std::vector<Golden> GoldenTable() {
    return {
        {"port 4294967295 is a five-byte varint",
         [](google::protobuf::Message* m) {
             auto* e = static_cast<mesh::Endpoint*>(m);
             e->set_ip("10.0.0.1");
             e->set_port(4294967295u);
         },
         mesh::Endpoint::default_instance(), "0A 08 31 30 2E 30 2E 30 2E 31 10 FF FF FF FF 0F"},
        {"port 0 is written",
         [](google::protobuf::Message* m) {
             auto* e = static_cast<mesh::Endpoint*>(m);
             e->set_ip("h");
             e->set_port(0);
         },
         mesh::Endpoint::default_instance(), "0A 01 68 10 00"},
        {"a present empty named_port is written",
         [](google::protobuf::Message* m) {
             auto* z = static_cast<mesh::ZnsEndpoint*>(m);
             z->set_zns_name("z");
             z->set_named_port("");
         },
         mesh::ZnsEndpoint::default_instance(), "0A 01 7A 12 00"},
        {"Choice.percent 1 is a 64-bit field",
         [](google::protobuf::Message* m) {
             auto* c = static_cast<mesh::LbConfig_LaPlusConfig_TwoChoice_Choice*>(m);
             c->set_tag_value("t");
             c->set_choice_type(mesh::LbConfig_LaPlusConfig_TwoChoice::LOW_WEIGHT);
             c->set_percent(1);
         },
         mesh::LbConfig_LaPlusConfig_TwoChoice_Choice::default_instance(),
         "0A 01 74 10 00 19 00 00 00 00 00 00 F0 3F"},
        {"error_code -1 is a ten-byte varint",
         [](google::protobuf::Message* m) {
             auto* w = static_cast<mesh::LbConfig_LaPlusConfig_ErrorCodeWeight*>(m);
             w->set_error_code(-1);
             w->set_weight(150);
         },
         mesh::LbConfig_LaPlusConfig_ErrorCodeWeight::default_instance(),
         "08 FF FF FF FF FF FF FF FF FF 01 10 96 01"},
        {"an explicit minimum_backup_request_ms -1 is written",
         [](google::protobuf::Message* m) {
             static_cast<mesh::TimeoutPolicyConfig*>(m)->set_minimum_backup_request_ms(-1);
         },
         mesh::TimeoutPolicyConfig::default_instance(), "50 FF FF FF FF FF FF FF FF FF 01"},
        {"consecutive_gateway_failure set to its default is written",
         [](google::protobuf::Message* m) {
             static_cast<mesh::PassiveHealthyCheckConfig*>(m)->set_consecutive_gateway_failure(2);
         },
         mesh::PassiveHealthyCheckConfig::default_instance(), "10 02"},
        {"stats_tags carries a two-byte tag",
         [](google::protobuf::Message* m) {
             static_cast<mesh::ClusterDiscovery*>(m)->add_stats_tags("a");
         },
         mesh::ClusterDiscovery::default_instance(), "82 01 01 61"},
        {"invert_match is written after exact_match",
         [](google::protobuf::Message* m) {
             auto* h = static_cast<mesh::HeaderMatcher*>(m);
             h->set_name("h");
             h->set_invert_match(true);
             h->set_exact_match("v");
         },
         mesh::HeaderMatcher::default_instance(), "0A 01 68 22 01 76 40 01"},
        {"every in_match entry carries the tag C2 0C",
         [](google::protobuf::Message* m) {
             auto* h = static_cast<mesh::HeaderMatcher*>(m);
             h->set_name("x-env");
             h->add_in_match("a");
             h->add_in_match("b");
         },
         mesh::HeaderMatcher::default_instance(), "0A 05 78 2D 65 6E 76 C2 0C 01 61 C2 0C 01 62"},
        {"a route action is written in the order 1, 3, 4, 5, 6",
         [](google::protobuf::Message* m) {
             auto* a = static_cast<mesh::RouteAction*>(m);
             a->mutable_delay()->set_fixed_delay_ms(300);
             a->mutable_delay()->set_percentage(1);
             a->set_overwrite_controller_timeout(true);
             a->mutable_abort()->set_error_code(503);
             a->mutable_abort()->set_percentage(0.25);
             a->mutable_retry_policy()->set_num_retries(3);
             a->set_timeout_ms(200);
         },
         mesh::RouteAction::default_instance(),
         "08 C8 01 1A 02 08 03 22 0C 08 F7 03 11 00 00 00 00 00 00 D0 3F 28 01 "
         "32 0C 08 AC 02 11 00 00 00 00 00 00 F0 3F"},
        {"retriable_status_code is not packed",
         [](google::protobuf::Message* m) {
             auto* r = static_cast<mesh::RetryPolicy*>(m);
             r->add_retriable_status_code(5);
             r->add_retriable_status_code(503);
         },
         mesh::RetryPolicy::default_instance(), "18 05 18 F7 03"},
        {"a group weight of 2^64 - 1 is a ten-byte varint",
         [](google::protobuf::Message* m) {
             static_cast<mesh::AdaptivePartitionState_Group*>(m)->set_weight(
                 std::numeric_limits<uint64_t>::max());
         },
         mesh::AdaptivePartitionState_Group::default_instance(),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"a negative range bound takes ten bytes",
         [](google::protobuf::Message* m) {
             static_cast<mesh::HeaderMatcher_Int64Range*>(m)->set_start(-1);
         },
         mesh::HeaderMatcher_Int64Range::default_instance(), "08 FF FF FF FF FF FF FF FF FF 01"},
        {"an empty mesh_version is present",
         [](google::protobuf::Message* m) {
             auto* info = static_cast<mesh::MeshServiceDiscoveryInfo*>(m);
             info->set_traffic_mode(mesh::PROXYLESS_MODE);
             info->set_mesh_version("");
             info->set_service_name("s");
         },
         mesh::MeshServiceDiscoveryInfo::default_instance(), "0A 01 73 12 00 18 01"},
    };
}

TEST(MeshWireTest, GoldenBytesAndRoundTrip) {
    for (const Golden& golden : GoldenTable()) {
        SCOPED_TRACE(golden.name);
        std::unique_ptr<google::protobuf::Message> built(golden.prototype.New());
        golden.fill(built.get());
        EXPECT_EQ(golden.bytes, Wire(*built));

        std::unique_ptr<google::protobuf::Message> parsed(golden.prototype.New());
        ASSERT_TRUE(parsed->ParsePartialFromString(Hex(golden.bytes)));
        EXPECT_EQ(built->SerializePartialAsString(), parsed->SerializePartialAsString());
        EXPECT_EQ(built->DebugString(), parsed->DebugString());
    }
}

TEST(MeshWireTest, EmptyMessagesWriteNothing) {
    const std::vector<const google::protobuf::Message*> empties = {
        &mesh::Endpoint::default_instance(),
        &mesh::KVPair::default_instance(),
        &mesh::LbConfig::default_instance(),
        &mesh::TimeoutPolicyConfig::default_instance(),
        &mesh::ClusterDiscovery::default_instance(),
        &mesh::AdaptivePartitionState::default_instance(),
        &mesh::PassiveHealthyCheckConfig::default_instance(),
    };
    for (const google::protobuf::Message* empty : empties) {
        EXPECT_EQ("", Wire(*empty)) << empty->GetTypeName();
    }
}

TEST(MeshWireTest, PackedStatusCodesParseAndAreWrittenUnpacked) {
    mesh::RetryPolicy policy;
    ASSERT_TRUE(policy.ParseFromString(Hex("1A 03 05 F7 03 18 07")));
    ASSERT_EQ(3, policy.retriable_status_code_size());
    EXPECT_EQ(5, policy.retriable_status_code(0));
    EXPECT_EQ(503, policy.retriable_status_code(1));
    EXPECT_EQ(7, policy.retriable_status_code(2));
    EXPECT_EQ("18 05 18 F7 03 18 07", Wire(policy));
}

TEST(MeshWireTest, UndeclaredFieldSurvivesParseMergeCopyAndSerialize) {
    mesh::Endpoint endpoint;
    // Field 9 (varint 7) ahead of the declared fields comes back after them.
    ASSERT_TRUE(endpoint.ParseFromString(Hex("48 07 0A 01 68 10 50")));
    EXPECT_EQ("0A 01 68 10 50 48 07", Wire(endpoint));

    mesh::Endpoint merged;
    merged.set_ip("x");
    merged.set_port(1);
    merged.MergeFrom(endpoint);
    EXPECT_EQ("0A 01 68 10 50 48 07", Wire(merged));

    mesh::Endpoint copy;
    copy.CopyFrom(endpoint);
    EXPECT_EQ("0A 01 68 10 50 48 07", Wire(copy));
}

// An enumeration number the schema does not define leaves the field unset, goes to the undeclared
// fields under the field's number, and makes the message (and so every holder) uninitialized.
TEST(MeshWireTest, UndefinedEnumerationNumbersAreKeptAsUndeclaredFields) {
    struct Case {
        const char* name;
        const google::protobuf::Message& prototype;
        const char* input;
        const char* written;
        const char* field;
    };
    const std::vector<Case> cases = {
        {"traffic_mode 2", mesh::MeshServiceDiscoveryInfo::default_instance(),
         "18 02 0A 01 73 12 00", "0A 01 73 12 00 18 02", "traffic_mode"},
        {"operator 0", mesh::MatchExpression::default_instance(), "0A 01 6B 10 00",
         "0A 01 6B 10 00", "operator"},
        {"operator 5", mesh::MatchExpression::default_instance(), "10 05 0A 01 6B",
         "0A 01 6B 10 05", "operator"},
        {"naming_type 3", mesh::NamingAddress::default_instance(), "08 03", "08 03", "naming_type"},
        {"choice_type 2", mesh::LbConfig_LaPlusConfig_TwoChoice_Choice::default_instance(),
         "10 02 0A 01 74 19 00 00 00 00 00 00 F0 3F", "0A 01 74 19 00 00 00 00 00 00 F0 3F 10 02",
         "choice_type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
        EXPECT_FALSE(message->ParseFromString(Hex(c.input)));
        ASSERT_TRUE(message->ParsePartialFromString(Hex(c.input)));
        const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
        EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
        EXPECT_EQ(field->default_value_enum()->number(),
                  message->GetReflection()->GetEnumValue(*message, field));
        EXPECT_EQ(1, message->GetReflection()->GetUnknownFields(*message).field_count());
        EXPECT_FALSE(message->IsInitialized());
        EXPECT_EQ(c.written, Wire(*message));
    }
}

TEST(MeshWireTest, UndefinedOperatorMakesEveryHolderUninitialized) {
    mesh::MeshServiceDiscoveryInfo info;
    info.set_service_name("s");
    info.set_mesh_version("1");
    info.set_traffic_mode(mesh::PROXYLESS_MODE);
    mesh::MeshServiceConf* conf = info.add_channels();
    conf->set_channel_id("");
    mesh::NamingAddress* address = conf->mutable_cluster()->mutable_naming_address();
    address->set_naming_type(mesh::ZNS);
    ASSERT_TRUE(info.IsInitialized());

    ASSERT_TRUE(address->mutable_selector()->add_match_expressions()->ParsePartialFromString(
        Hex("0A 01 6B 10 05")));
    EXPECT_FALSE(address->selector().IsInitialized());
    EXPECT_FALSE(address->IsInitialized());
    EXPECT_FALSE(conf->cluster().IsInitialized());
    EXPECT_FALSE(conf->IsInitialized());
    EXPECT_FALSE(info.IsInitialized());

    mesh::MeshServiceDiscoveryInfo parsed;
    EXPECT_FALSE(parsed.ParseFromString(info.SerializePartialAsString()));
    EXPECT_EQ(Wire(info), Wire(parsed));
}

TEST(MeshWireTest, MergeOverwritesSetScalarsAndAppendsLists) {
    mesh::Endpoint endpoint;
    endpoint.set_ip("10.0.0.1");
    endpoint.set_port(80);
    mesh::Endpoint port_only;
    port_only.set_port(8080);
    endpoint.MergeFrom(port_only);
    EXPECT_EQ("10.0.0.1", endpoint.ip());
    EXPECT_EQ(8080u, endpoint.port());

    mesh::RetryPolicy codes;
    codes.add_retriable_status_code(500);
    codes.add_retriable_status_code(502);
    mesh::RetryPolicy more;
    more.add_retriable_status_code(500);
    codes.MergeFrom(more);
    EXPECT_EQ("18 F4 03 18 F6 03 18 F4 03", Wire(codes));

    mesh::TimeoutPolicyConfig one_rule;
    one_rule.add_propagated_timeout_policy()->set_allow_drop(true);
    mesh::TimeoutPolicyConfig two_rules;
    two_rules.add_propagated_timeout_policy()->set_allow_incr(true);
    two_rules.add_propagated_timeout_policy()->set_allow_decr(true);
    one_rule.MergeFrom(two_rules);
    ASSERT_EQ(3, one_rule.propagated_timeout_policy_size());
    EXPECT_TRUE(one_rule.propagated_timeout_policy(0).allow_drop());
    EXPECT_TRUE(one_rule.propagated_timeout_policy(2).allow_decr());

    // A source's unset fields, which read as their defaults, never replace the target's values.
    mesh::PassiveHealthyCheckConfig target;
    target.set_base_ejection_time_ms(1000);
    target.set_max_ejection_percent(0.3);
    mesh::PassiveHealthyCheckConfig source;
    source.set_max_ejection_percent(0.2);
    target.MergeFrom(source);
    EXPECT_EQ(1000u, target.base_ejection_time_ms());
    EXPECT_DOUBLE_EQ(0.2, target.max_ejection_percent());
    EXPECT_FALSE(target.has_consecutive_gateway_failure());
}

}  // namespace
