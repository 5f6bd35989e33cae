// Wire form of master.proto: the master's services, its node, pool and block-group records and
// its Raft log records.

#include <string>

#include <gtest/gtest.h>

#include "proto/master.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::kRequestIdField;
using proto_test::Wire;

TEST(MasterProtoTest, ClientReport) {
    tovrafs::ClientReportRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_ns_name("ns1");
    EXPECT_FALSE(request.IsInitialized());
    request.set_version(72620561171220913ull);
    EXPECT_EQ(std::string(kRequestIdField) + " 12 03 6E 73 31 18 B1 93 80 80 C0 80 80 81 01",
              Wire(request));

    tovrafs::ClientReportResponse response;
    ASSERT_TRUE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 18 8A 82 88 18")));
    EXPECT_EQ(50462986u, response.client_ip());
    EXPECT_FALSE(response.has_authgroups());
    EXPECT_FALSE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 0A 00")));
}

TEST(MasterProtoTest, DataControlMessages) {
    tovrafs::QueryBgRequest query;
    FillRequestId(query.mutable_req_id());
    EXPECT_FALSE(query.IsInitialized());
    query.set_bg_id(3);
    EXPECT_EQ(std::string(kRequestIdField) + " 10 03", Wire(query));
    tovrafs::ListBgRequest list;
    FillRequestId(list.mutable_req_id());
    EXPECT_TRUE(list.IsInitialized());

    tovrafs::QueryBgResponse route;
    ASSERT_TRUE(route.ParseFromString(
        Hex(std::string(kOkStatusField) + " 12 08 08 03 22 04 08 01 10 02 18 05")));
    EXPECT_EQ(5u, route.node_status());
    EXPECT_EQ(2, route.record().node().port());
    ASSERT_TRUE(route.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 08 03")));
    EXPECT_EQ(0u, route.record().node().ip());
    EXPECT_FALSE(route.has_node_status());

    tovrafs::QueryPoolResponse pool;
    ASSERT_TRUE(pool.ParseFromString(Hex(kOkStatusField)));
    EXPECT_EQ(0u, pool.pool_info().bg_num());
    EXPECT_FALSE(pool.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 18 40")));
    ASSERT_TRUE(pool.ParseFromString(Hex(std::string(kOkStatusField) + " 12 05 0A 01 70 18 40")));
    EXPECT_EQ(64u, pool.pool_info().bg_num());
}

TEST(MasterProtoTest, UnknownCacheLayerMakesThePoolIncomplete) {
    tovrafs::CacheLayerUsage usage;
    ASSERT_TRUE(usage.ParsePartialFromString(Hex("08 05 10 01")));
    EXPECT_FALSE(usage.has_layer());
    EXPECT_FALSE(usage.IsInitialized());
    EXPECT_EQ("10 01 08 05", Wire(usage));
    tovrafs::PoolInfo pool;
    EXPECT_FALSE(pool.ParseFromString(Hex("0A 01 70 22 04 1A 02 08 05")));
    EXPECT_TRUE(pool.ParseFromString(Hex("0A 01 70 22 04 1A 02 08 01")));
}

TEST(MasterProtoTest, NodeAdministrationMessages) {
    tovrafs::AddNodeRequest add;
    FillRequestId(add.mutable_req_id());
    EXPECT_FALSE(add.IsInitialized());
    tovrafs::RebuildClusterRequest rebuild;
    FillRequestId(rebuild.mutable_req_id());
    EXPECT_FALSE(rebuild.reload_conf());
    EXPECT_EQ(kRequestIdField, Wire(rebuild));

    // ListNodeRequest has no field 2; one on the wire is kept as an unknown field.
    tovrafs::ListNodeRequest list;
    ASSERT_TRUE(list.ParseFromString(Hex(std::string(kRequestIdField) + " 12 01 78 1A 01 70")));
    EXPECT_EQ("p", list.pool());
    EXPECT_EQ(std::string(kRequestIdField) + " 1A 01 70 12 01 78", Wire(list));

    tovrafs::ListNodeResponse nodes;
    ASSERT_TRUE(nodes.ParseFromString(Hex(kOkStatusField)));
    EXPECT_FALSE(nodes.ParseFromString(Hex(std::string(kOkStatusField) + " 1A 02 12 00")));
}

TEST(MasterProtoTest, RaftLogRecords) {
    tovrafs::MasterRaftLogMeta meta;
    meta.set_log_type(-1);
    EXPECT_EQ("08 FF FF FF FF FF FF FF FF FF 01", Wire(meta));
    tovrafs::MasterRaftLogMeta parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex("08 FF FF FF FF FF FF FF FF FF 01")));
    EXPECT_EQ(-1, parsed.log_type());

    EXPECT_TRUE(tovrafs::TrashBgLog().IsInitialized());
    EXPECT_TRUE(tovrafs::RemoveMigrateBgLog().IsInitialized());
    EXPECT_EQ("", Wire(tovrafs::RemoveMigrateBgLog()));
    EXPECT_FALSE(tovrafs::UpdatePoolLog().IsInitialized());
    EXPECT_FALSE(tovrafs::AddNodeLog().IsInitialized());

    tovrafs::MigrateBgLog migrate;
    ASSERT_TRUE(migrate.ParseFromString(Hex("08 01 40 02")));
    EXPECT_TRUE(migrate.forward());
    EXPECT_EQ("08 01 40 01", Wire(migrate));
    tovrafs::RemoveMigrateBgLog batch;
    batch.add_migrate_bgs()->CopyFrom(migrate);
    batch.add_migrate_bgs();
    EXPECT_FALSE(batch.IsInitialized());

    tovrafs::CreateBgLog create;
    create.set_bg_id(1);
    EXPECT_FALSE(create.IsInitialized());
    create.mutable_disk()->mutable_node()->set_ip(1);
    create.mutable_disk()->mutable_node()->set_port(2);
    EXPECT_TRUE(create.IsInitialized());
    create.mutable_meta()->mutable_forward()->set_port(3);
    EXPECT_FALSE(create.IsInitialized());

    tovrafs::DropNodeLog drop;
    drop.mutable_node()->set_ip(1);
    EXPECT_FALSE(drop.IsInitialized());
}

}  // namespace
