// A program that links the proto library but names none of the xDS or mesh classes still finds
// every one of their schema files, and any of their types, in the generated pool right after start.
// This binary must include no generated header of those schemas, or it would prove nothing.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(XdsRegistrationTest, EverySchemaFileIsRegisteredAtStart) {
    const std::vector<std::string> files = {
        "envoy/admin/v2alpha/config_dump.proto",
        "envoy/api/v2/cds.proto",
        "envoy/api/v2/discovery.proto",
        "envoy/api/v2/eds.proto",
        "envoy/api/v2/lds.proto",
        "envoy/api/v2/rds.proto",
        "envoy/api/v2/cluster/outlier_detection.proto",
        "envoy/api/v2/core/address.proto",
        "envoy/api/v2/core/base.proto",
        "envoy/api/v2/endpoint/endpoint.proto",
        "envoy/api/v2/listener/listener.proto",
        "envoy/api/v2/route/route.proto",
        "envoy/config/bootstrap/v2/bootstrap.proto",
        "envoy/config/filter/fault/v2/fault.proto",
        "envoy/config/filter/http/fault/v2/fault.proto",
        "envoy/config/filter/network/zelno_proxy/zelno_specified_policy_config.proto",
        "envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.proto",
        "envoy/service/discovery/v2/ads.proto",
        "envoy/type/percent.proto",
        "envoy/type/range.proto",
        "mesh/xds_lite.proto",
        "zelno/protobuf/any.proto",
        "zelno/protobuf/duration.proto",
        "zelno/protobuf/struct.proto",
        "zelno/protobuf/timestamp.proto",
        "zelno/protobuf/wrappers.proto",
    };
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    for (const std::string& file : files) {
        EXPECT_NE(nullptr, pool->FindFileByName(file)) << file;
    }
}

TEST(XdsRegistrationTest, TypesAreFoundByNameBeforeFirstUse) {
    for (const char* name :
         {"envoy.admin.v2alpha.ClustersConfigDump",
          "envoy.config.filter.network.http_connection_manager.v2.HttpConnectionManager",
          "envoy.config.filter.http.fault.v2.HTTPFault",
          "envoy.config.filter.network.zelno_proxy.ZelnoSpecifiedPolicyConfig",
          "mesh.MeshServiceDiscoveryInfo"}) {
        SCOPED_TRACE(name);
        const google::protobuf::Descriptor* type =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(nullptr, type);
        const google::protobuf::Message* prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        ASSERT_NE(nullptr, prototype);
        std::unique_ptr<google::protobuf::Message> message(prototype->New());
        EXPECT_EQ(name, message->GetDescriptor()->full_name());
    }
}

}  // namespace
