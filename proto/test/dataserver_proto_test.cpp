// Wire form of dataserver.proto: the data service's block reads and jobs, and node control.

#include <string>

#include <gtest/gtest.h>

#include "proto/dataserver.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::kRequestIdField;
using proto_test::Wire;
using proto_test::WithRequestId;

tovrafs::ReadDataRequest ClientRead() {
    tovrafs::ReadDataRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_nsid(3);
    request.set_bg_id(5);
    request.set_key("a/b");
    request.set_offset(4194304);
    request.set_size(1048576);
    request.mutable_version()->set_etag("e1");
    request.set_inode(42);
    return request;
}

TEST(DataServiceProtoTest, ClientReadRequest) {
    const tovrafs::ReadDataRequest request = ClientRead();
    EXPECT_EQ(tovrafs::READ_MODE_BACK, request.mode());
    EXPECT_FALSE(request.has_mode());
    EXPECT_EQ(WithRequestId("10 03 18 05 22 03 61 2F 62 28 80 80 80 02 30 80 80 40 3A 04 0A 02 65 "
                            "31 50 2A"),
              Wire(request));
}

TEST(DataServiceProtoTest, ReadRequestNeedsEveryAddressingField) {
    const tovrafs::ReadDataRequest complete = ClientRead();
    for (const char* name : {"req_id", "nsid", "bg_id", "key", "offset", "size", "version"}) {
        tovrafs::ReadDataRequest request = complete;
        request.GetReflection()->ClearField(&request,
                                            request.GetDescriptor()->FindFieldByName(name));
        EXPECT_FALSE(request.IsInitialized()) << name;
    }
    tovrafs::ReadDataRequest request = complete;
    request.mutable_version()->clear_etag();
    request.clear_inode();
    EXPECT_TRUE(request.IsInitialized());
    request.mutable_server()->set_ip(1);
    EXPECT_FALSE(request.IsInitialized());
}

TEST(DataServiceProtoTest, UnknownModeAndDataSourceAreKept) {
    tovrafs::ReadDataRequest request;
    ASSERT_TRUE(request.ParsePartialFromString(Hex("40 07")));
    EXPECT_FALSE(request.has_mode());
    EXPECT_EQ(tovrafs::READ_MODE_BACK, request.mode());
    EXPECT_EQ("40 07", Wire(request));

    tovrafs::ReadDataResponse response;
    ASSERT_TRUE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 18 05")));
    EXPECT_FALSE(response.has_data_source());
    EXPECT_EQ(tovrafs::DATA_SOURCE_LOCAL, response.data_source());
    EXPECT_EQ(std::string(kOkStatusField) + " 18 05", Wire(response));
    ASSERT_TRUE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 0A 00 18 02")));
    EXPECT_EQ(tovrafs::DATA_SOURCE_ZOBS, response.data_source());
    EXPECT_TRUE(response.version().has_etag());
}

TEST(DataServiceProtoTest, DeclaredDefaultsOfTheBlockRequests) {
    EXPECT_TRUE(tovrafs::FetchDataRequest().local_only());
    EXPECT_FALSE(tovrafs::RemoveDataRequest().ignore_version());

    tovrafs::RemoveDataRequest remove;
    FillRequestId(remove.mutable_req_id());
    remove.set_bg_id(1);
    remove.set_key("k");
    remove.set_offset(0);
    EXPECT_TRUE(remove.IsInitialized());

    tovrafs::WriteDataRequest write;
    FillRequestId(write.mutable_req_id());
    write.set_bg_id(1);
    write.set_key("k");
    write.set_offset(0);
    EXPECT_FALSE(write.IsInitialized());
    write.mutable_version();
    EXPECT_TRUE(write.IsInitialized());
    // bg_id is field 2 here and nsid the last field, 7.
    write.set_nsid(9);
    EXPECT_EQ(WithRequestId("10 01 1A 01 6B 20 00 2A 00 38 09"), Wire(write));
}

TEST(DataServiceProtoTest, FetchedBlockMustCarryItsId) {
    tovrafs::FetchDataResponse response;
    EXPECT_FALSE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 10 01")));
    EXPECT_TRUE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 12 02 08 01")));
    EXPECT_TRUE(response.ParseFromString(Hex(kOkStatusField)));
}

TEST(DataServiceProtoTest, WarmRequestParsesAsItsStateQuery) {
    tovrafs::WarmDataRequest warm;
    FillRequestId(warm.mutable_req_id());
    warm.set_nsid(3);
    warm.set_uuid("u");
    warm.set_bg_id(4);
    warm.add_keys("k1");
    warm.add_keys("k2");
    warm.mutable_server()->set_ip(1);
    warm.mutable_server()->set_port(2);
    warm.set_urgent(true);
    warm.set_base_path("");
    warm.set_preemptive_warmup(true);
    const std::string wire = WithRequestId(
        "10 03 1A 01 75 20 04 2A 02 6B 31 2A 02 6B 32 32 04 08 01 10 02 38 01 42 00 48 01");
    EXPECT_EQ(wire, Wire(warm));

    tovrafs::QueryWarmStateRequest query;
    ASSERT_TRUE(query.ParseFromString(Hex(wire)));
    EXPECT_EQ(7u, query.req_id().log_id());
    EXPECT_EQ("u", query.uuid());
    EXPECT_EQ(4u, query.bg_id());
    EXPECT_EQ(2, query.server().port());
    // Fields 2, 5, 7, 8 and 9 of the warm request stay unknown fields of the query.
    const auto& unknown = query.GetReflection()->GetUnknownFields(query);
    ASSERT_EQ(6, unknown.field_count());
    EXPECT_EQ(2, unknown.field(0).number());
    EXPECT_EQ(5, unknown.field(1).number());
    EXPECT_EQ(5, unknown.field(2).number());
    EXPECT_EQ(7, unknown.field(3).number());
    EXPECT_EQ(8, unknown.field(4).number());
    EXPECT_EQ(9, unknown.field(5).number());

    tovrafs::WarmDataRequest without_keys;
    FillRequestId(without_keys.mutable_req_id());
    without_keys.set_nsid(3);
    without_keys.set_uuid("u");
    without_keys.set_bg_id(4);
    EXPECT_TRUE(without_keys.IsInitialized());
}

TEST(DataServiceProtoTest, EvictionAndStatisticsNeedTheirPrefix) {
    tovrafs::EvictDataRequest evict;
    FillRequestId(evict.mutable_req_id());
    evict.set_nsid(3);
    evict.set_uuid("u");
    evict.set_bg_id(4);
    EXPECT_FALSE(evict.IsInitialized());
    evict.set_base_path("");
    EXPECT_TRUE(evict.IsInitialized());

    tovrafs::StatDataRequest stat;
    ASSERT_TRUE(stat.ParseFromString(evict.SerializeAsString()));
    stat.clear_base_path();
    EXPECT_FALSE(stat.IsInitialized());

    tovrafs::QueryEvictStateRequest query;
    FillRequestId(query.mutable_req_id());
    query.set_uuid("u");
    query.set_bg_id(4);
    query.mutable_server()->set_ip(1);
    query.mutable_server()->set_port(2);
    EXPECT_EQ(WithRequestId("12 01 75 18 04 22 04 08 01 10 02"), Wire(query));
    EXPECT_TRUE(tovrafs::QueryEvictStateResponse().ParseFromString(Hex(kOkStatusField)));
    EXPECT_TRUE(tovrafs::QueryWarmStateResponse().ParseFromString(Hex(kOkStatusField)));
}

TEST(NodeControlProtoTest, BlockGroupAdministration) {
    tovrafs::CreateBgRequest create;
    FillRequestId(create.mutable_req_id());
    EXPECT_FALSE(create.IsInitialized());
    create.set_bg_id(9);
    EXPECT_TRUE(create.IsInitialized());
    create.mutable_meta();
    EXPECT_EQ(WithRequestId("10 09 2A 00"), Wire(create));

    tovrafs::UpdateBgRequest update;
    FillRequestId(update.mutable_req_id());
    update.set_bg_id(9);
    update.mutable_meta();
    EXPECT_EQ(WithRequestId("10 09 22 00"), Wire(update));
    update.mutable_meta()->mutable_forward()->set_ip(1);
    EXPECT_FALSE(update.IsInitialized());

    tovrafs::CheckNodeRequest check;
    FillRequestId(check.mutable_req_id());
    EXPECT_FALSE(check.clean());
    EXPECT_EQ(kRequestIdField, Wire(check));
    check.set_clean(false);
    EXPECT_EQ(WithRequestId("10 00"), Wire(check));
}

TEST(NodeControlProtoTest, EntryListingsAreCompleteOnlyWithCompleteEntries) {
    tovrafs::ListBgEntryResponse list;
    ASSERT_TRUE(list.ParseFromString(Hex(kOkStatusField)));
    EXPECT_EQ(0, list.entries_size());
    const std::string ok = kOkStatusField;
    EXPECT_FALSE(list.ParseFromString(Hex(ok + " 12 02 08 01 12 02 10 01")));
    EXPECT_TRUE(list.ParseFromString(Hex(ok + " 12 02 08 01 12 02 08 02")));
    EXPECT_EQ(2, list.entries_size());
    EXPECT_TRUE(tovrafs::GetBgEntryResponse().ParseFromString(Hex(kOkStatusField)));
}

TEST(NodeControlProtoTest, BlockListingAndMigrationState) {
    tovrafs::ListBlockRequest list;
    FillRequestId(list.mutable_req_id());
    list.set_bg_id(1);
    EXPECT_FALSE(list.IsInitialized());
    list.set_version(0);
    EXPECT_TRUE(list.IsInitialized());

    tovrafs::QueryMigrateStateRequest query;
    FillRequestId(query.mutable_req_id());
    query.set_bg_id(1);
    EXPECT_TRUE(query.IsInitialized());

    tovrafs::ListBlockResponse batch;
    const std::string wire =
        std::string(kOkStatusField) + " 12 09 08 08 12 01 6B 1A 00 30 03 20 01";
    ASSERT_TRUE(batch.ParseFromString(Hex(wire)));
    ASSERT_EQ(1, batch.block_list_size());
    EXPECT_EQ(8u, batch.block_list(0).id());
    EXPECT_EQ(3u, batch.block_list(0).ns_id());
    EXPECT_TRUE(batch.is_eof());
    EXPECT_EQ(wire, Wire(batch));
    // An entry without its version makes the whole batch incomplete.
    EXPECT_FALSE(batch.ParseFromString(Hex(std::string(kOkStatusField) + " 12 05 08 08 12 01 6B")));
}

}  // namespace
