// What unpacking a zelno.protobuf.Any relies on from the schemas: the text after the last "/" of a
// type URL is a full name that the generated pool and factory turn into an empty message of that
// type. (The unpack rule itself belongs to the Any helpers of the JSON conversion.)

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/discovery.pb.h"
#include "proto/zelno/protobuf/any.pb.h"

namespace {

using google::protobuf::Message;

// The packed type's full name: the type URL after its last "/", or the whole URL without one.
std::string TypeName(const std::string& type_url) {
    const size_t slash = type_url.rfind('/');
    return slash == std::string::npos ? type_url : type_url.substr(slash + 1);
}

std::unique_ptr<Message> Unpack(const zelno::protobuf::Any& any) {
    const google::protobuf::Descriptor* type =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            TypeName(any.type_url()));
    if (type == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    return message->ParseFromString(any.value()) ? std::move(message) : nullptr;
}

TEST(TypeLookupTest, PackedResourcesAreFoundByTheNameAfterTheLastSlash) {
    envoy::admin::v2alpha::ClustersConfigDump dump;
    envoy::admin::v2alpha::ClustersConfigDump_DynamicCluster* entry =
        dump.add_dynamic_active_clusters();
    entry->set_version_info("v1");
    entry->mutable_cluster()->set_name("c");

    envoy::api::v2::DiscoveryResponse response;
    for (const std::string prefix : {"type.googleapis.com/", "any/prefix/", "/", ""}) {
        zelno::protobuf::Any* any = response.add_resources();
        any->set_type_url(prefix + "envoy.admin.v2alpha.ClustersConfigDump");
        dump.SerializeToString(any->mutable_value());
    }
    for (const zelno::protobuf::Any& any : response.resources()) {
        SCOPED_TRACE(any.type_url());
        std::unique_ptr<Message> unpacked = Unpack(any);
        ASSERT_NE(nullptr, unpacked);
        EXPECT_EQ("envoy.admin.v2alpha.ClustersConfigDump", unpacked->GetDescriptor()->full_name());
        EXPECT_EQ(dump.SerializeAsString(), unpacked->SerializeAsString());
    }

    zelno::protobuf::Any longer;
    longer.set_type_url("type.googleapis.com/envoy.api.v2.ClusterX");
    EXPECT_EQ(nullptr, Unpack(longer));

    // A nested type's full name joins its names with points.
    EXPECT_EQ("envoy.admin.v2alpha.ListenersConfigDump.StaticListener",
              envoy::admin::v2alpha::ListenersConfigDump_StaticListener::descriptor()->full_name());
}

}  // namespace
