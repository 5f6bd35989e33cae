// Wire form of namespace_config.proto: the namespace configuration and its service.

#include <string>

#include <gtest/gtest.h>

#include "proto/namespace_config.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::Wire;

void ExpectDefaults(const tovrafs::NamespaceConfig& config) {
    EXPECT_EQ(0u, config.nsid());
    EXPECT_EQ(0, config.type());
    EXPECT_EQ(0u, config.version());
    EXPECT_EQ("", config.source_endpoint());
    EXPECT_EQ("", config.namespace_endpoint());
    EXPECT_EQ(0u, config.group());
    EXPECT_EQ(0u, config.inode_range());
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_CREATING, config.status());
    EXPECT_FALSE(config.revalidation_disabled());
    EXPECT_EQ(1u, config.replica_size());
    EXPECT_FALSE(config.block_mode());
    EXPECT_EQ(0, config.source_endpoints_size());
    EXPECT_FALSE(config.has_zobs_config());
    EXPECT_EQ("", config.zobs_config().bucket_name());
    EXPECT_TRUE(config.zobs_config().import_symlink_as_file());
    EXPECT_FALSE(config.IsInitialized());
}

TEST(NamespaceConfigProtoTest, DefaultsAndClear) {
    tovrafs::NamespaceConfig config;
    ExpectDefaults(config);
    config.set_nsid(5);
    config.set_replica_size(3);
    config.set_status(tovrafs::NAMESPACE_STATUS_DELETED);
    config.add_source_endpoints("e");
    config.mutable_zobs_config()->set_import_symlink_as_file(false);
    config.Clear();
    ExpectDefaults(config);
}

TEST(NamespaceConfigProtoTest, FieldsAreWrittenInNumberOrder) {
    tovrafs::NamespaceConfig config;
    config.mutable_zobs_config()->set_bucket_name("b");
    config.mutable_module_config()->set_module("client");
    config.set_status(tovrafs::NAMESPACE_STATUS_IN_SERVICE);
    config.set_inode_range(1);
    config.set_group(1);
    config.set_namespace_endpoint("n");
    config.set_source_endpoint("s");
    config.set_version(2);
    config.set_type(1);
    config.set_nsid(5);
    EXPECT_TRUE(config.IsInitialized());
    // module_config is field 16 (82 01), zobs_config field 100 (A2 06), last.
    EXPECT_EQ("08 05 10 01 18 02 22 01 73 2A 01 6E 30 01 38 01 40 02 82 01 08 0A 06 63 6C 69 65 6E "
              "74 A2 06 03 0A 01 62",
              Wire(config));
    config.mutable_zobs_config()->clear_bucket_name();
    EXPECT_FALSE(config.IsInitialized());
}

TEST(NamespaceConfigProtoTest, PlainTypeTakesAnyNumberButStatusDoesNot) {
    const std::string required = "08 05 10 07 18 02 22 01 73 2A 01 6E 30 01 38 01";
    tovrafs::NamespaceConfig config;
    ASSERT_TRUE(config.ParseFromString(Hex(required + " 40 02")));
    EXPECT_FALSE(config.ParseFromString(Hex(required + " 40 07 50 00")));
    ASSERT_TRUE(config.ParsePartialFromString(Hex(required + " 40 07 50 00")));
    EXPECT_EQ(7, config.type());
    EXPECT_TRUE(config.has_revalidation_disabled());
    EXPECT_FALSE(config.has_status());
    EXPECT_FALSE(config.IsInitialized());
    EXPECT_EQ(required + " 50 00 40 07", Wire(config));

    tovrafs::QueryNamespaceResponse response;
    EXPECT_FALSE(response.ParseFromString(
        Hex(std::string(kOkStatusField) + " 12 12 " + required + " 40 07")));
}

TEST(NamespaceConfigProtoTest, ImportOfSymlinksDefaultsToTrue) {
    tovrafs::ZobsConfig zobs;
    ASSERT_TRUE(zobs.ParseFromString(Hex("0A 01 62")));
    EXPECT_TRUE(zobs.import_symlink_as_file());
    ASSERT_TRUE(zobs.ParseFromString(Hex("0A 01 62 30 00")));
    EXPECT_FALSE(zobs.import_symlink_as_file());
    EXPECT_FALSE(zobs.hierarchical());
}

TEST(NamespaceConfigProtoTest, MergeAppendsEndpointsAndMergesBucket) {
    tovrafs::NamespaceConfig target;
    target.add_source_endpoints("a");
    target.mutable_zobs_config()->set_bucket_name("b");
    target.mutable_zobs_config()->set_access_key_id("id");
    tovrafs::NamespaceConfig source;
    source.add_source_endpoints("c");
    source.add_source_endpoints("d");
    source.mutable_zobs_config()->set_access_key_id("id2");
    source.mutable_module_config()->set_metric_report_interval(7);
    target.MergeFrom(source);
    ASSERT_EQ(3, target.source_endpoints_size());
    EXPECT_EQ("a", target.source_endpoints(0));
    EXPECT_EQ("d", target.source_endpoints(2));
    EXPECT_EQ("b", target.zobs_config().bucket_name());
    EXPECT_EQ("id2", target.zobs_config().access_key_id());
    EXPECT_EQ(7, target.module_config().metric_report_interval());
}

TEST(NamespaceConfigProtoTest, RevalidationMessages) {
    tovrafs::RevalidateNamespaceRequest request;
    FillRequestId(request.mutable_req_id());
    EXPECT_TRUE(request.IsInitialized());
    EXPECT_EQ(proto_test::kRequestIdField, Wire(request));
    auto* held = request.add_namespaces();
    held->set_nsid(1);
    EXPECT_FALSE(request.IsInitialized());
    held->set_version(0);
    EXPECT_TRUE(request.IsInitialized());

    tovrafs::RevalidateNamespaceResponse response;
    // Three ids one tag each, then a packed run of two.
    ASSERT_TRUE(response.ParseFromString(Hex("0A 02 08 00 10 01 10 02 10 03 12 02 04 05")));
    ASSERT_EQ(5, response.deleted_namespaces_size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<uint64_t>(i + 1), response.deleted_namespaces(i));
    }
    EXPECT_EQ("0A 02 08 00 10 01 10 02 10 03 10 04 10 05", Wire(response));
    tovrafs::RevalidateNamespaceResponse more = response;
    more.MergeFrom(response);
    EXPECT_EQ(10, more.deleted_namespaces_size());
}

}  // namespace
