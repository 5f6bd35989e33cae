#include "zelno-rpc/xds/xds_util.h"

#include <gtest/gtest.h>

#include "proto/envoy/api/v2/cds.pb.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

TEST(XdsUtilTest, FindMinPortFromPortRanges) {
    const struct {
        const char* ranges;
        int port;
    } cases[] = {
        {"9000-9100,8000-8100", 8000}, {"8080", 8080}, {"", 0},       {"abc-def,7000", 7000},
        {" 7000 - 7100 ", 7000},       {"0,80", 80},   {"-80", 0},    {"x-y", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.port, FindMinPortFromPortRanges(c.ranges)) << c.ranges;
    }
}

envoy::api::v2::Cluster ClusterWithMeta() {
    envoy::api::v2::Cluster cluster;
    cluster.set_name("c");
    auto* first = cluster.mutable_metadata()->add_filter_metadata();
    first->set_key("qarn_meta");
    auto* field = first->mutable_value()->add_fields();
    field->set_key("region");
    field->mutable_value()->set_string_value("r1");
    auto* number = first->mutable_value()->add_fields();
    number->set_key("count");
    number->mutable_value()->set_number_value(3);
    auto* second = cluster.mutable_metadata()->add_filter_metadata();
    second->set_key("qarn_meta");
    auto* late = second->mutable_value()->add_fields();
    late->set_key("resource");
    late->mutable_value()->set_string_value("res");
    return cluster;
}

TEST(XdsUtilTest, GetMetaTakesTheFirstFilterAndFallsBack) {
    const envoy::api::v2::Cluster cluster = ClusterWithMeta();
    EXPECT_EQ("r1", GetMeta(&cluster, "qarn_meta", "region", "d"));
    EXPECT_EQ("", GetMeta(&cluster, "qarn_meta", "count", "d"));  // found, not a string
    // Only the first entry of a name is searched.
    EXPECT_EQ("d", GetMeta(&cluster, "qarn_meta", "resource", "d"));
    EXPECT_EQ("d", GetMeta(nullptr, "qarn_meta", "region", "d"));
    EXPECT_EQ("", GetMeta(nullptr, "qarn_meta", "region", nullptr));
    envoy::api::v2::Cluster bare;
    EXPECT_EQ("d", GetMeta(&bare, "qarn_meta", "region", "d"));
}

TEST(XdsUtilTest, JsonRoundTripAndBadText) {
    const envoy::api::v2::Cluster cluster = ClusterWithMeta();
    std::string json;
    ASSERT_TRUE(ProtobufMessageToJson(cluster, json));
    envoy::api::v2::Cluster back;
    ASSERT_TRUE(JsonToProtobufMessage(json, back));
    EXPECT_EQ(cluster.SerializeAsString(), back.SerializeAsString());
    std::string error;
    envoy::api::v2::Cluster bad;
    EXPECT_FALSE(JsonToProtobufMessage("{not json", bad, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
