// Wire form of namespace_control_service.proto.

#include <string>

#include <gtest/gtest.h>

#include "proto/namespace_control_service.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::Wire;
using proto_test::WithRequestId;

TEST(NamespaceControlProtoTest, PresenceCountsNotContent) {
    tovrafs::CreateNsRequest create;
    FillRequestId(create.mutable_req_id());
    EXPECT_FALSE(create.IsInitialized());
    create.set_nsid(0);
    EXPECT_TRUE(create.IsInitialized());
    EXPECT_FALSE(create.block_mode());
    EXPECT_EQ(WithRequestId("10 00"), Wire(create));
    create.set_block_mode(false);
    EXPECT_EQ(WithRequestId("10 00 18 00"), Wire(create));

    tovrafs::DeleteNsRequest remove;
    FillRequestId(remove.mutable_req_id());
    EXPECT_FALSE(remove.IsInitialized());
    remove.set_nsid(3);
    remove.mutable_req_id()->clear_log_id();
    EXPECT_FALSE(remove.IsInitialized());

    // Empty texts and bytes that are not UTF-8 count as set and travel unchanged.
    tovrafs::WarmupNsDatasetRequest warmup;
    FillRequestId(warmup.mutable_req_id());
    warmup.set_job_uuid("");
    warmup.set_nsid(0);
    warmup.set_path("\xFF/");
    warmup.set_preemptive_warmup(false);
    EXPECT_TRUE(warmup.IsInitialized());
    const std::string wire = WithRequestId("12 00 18 00 22 02 FF 2F 28 00");
    EXPECT_EQ(wire, Wire(warmup));
    tovrafs::WarmupNsDatasetRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex(wire)));
    EXPECT_EQ("\xFF/", parsed.path());
    parsed.clear_path();
    EXPECT_FALSE(parsed.IsInitialized());
}

TEST(NamespaceControlProtoTest, NamespaceStatKeepsUnknownStates) {
    tovrafs::NamespaceStat stat;
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_CREATING, stat.ns_status());
    EXPECT_EQ("", Wire(stat));
    ASSERT_TRUE(stat.ParseFromString(Hex("08 07 10 05")));
    EXPECT_FALSE(stat.has_ns_status());
    EXPECT_EQ(5u, stat.dataset_size());
    EXPECT_EQ("10 05 08 07", Wire(stat));
    ASSERT_TRUE(stat.ParseFromString(Hex("10 05 08 F9 FF FF FF FF FF FF FF FF 01")));
    EXPECT_FALSE(stat.has_ns_status());
    EXPECT_EQ("10 05 08 F9 FF FF FF FF FF FF FF FF 01", Wire(stat));
}

TEST(NamespaceControlProtoTest, QueryAnswerNeedsItsStat) {
    tovrafs::QueryNsResponse response;
    EXPECT_FALSE(response.ParseFromString(Hex(kOkStatusField)));
    ASSERT_TRUE(response.ParseFromString(Hex(std::string(kOkStatusField) + " 12 00")));

    tovrafs::QueryNsResponse target;
    target.mutable_status()->set_errcode(0);
    target.mutable_ns_stat()->set_ns_status(tovrafs::NAMESPACE_STATUS_IN_SERVICE);
    target.mutable_ns_stat()->set_file_counts(4);
    tovrafs::QueryNsResponse source;
    source.mutable_ns_stat()->set_dataset_size(9);
    target.MergeFrom(source);
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_IN_SERVICE, target.ns_stat().ns_status());
    EXPECT_EQ(4u, target.ns_stat().file_counts());
    EXPECT_EQ(9u, target.ns_stat().dataset_size());
}

TEST(NamespaceControlProtoTest, DatasetResponsesAndCancellation) {
    tovrafs::WarmupNsDatasetResponse warmup;
    ASSERT_TRUE(warmup.ParseFromString(Hex(kOkStatusField)));
    EXPECT_EQ(0u, warmup.data_size());
    tovrafs::CancelNsDatasetJobRequest cancel;
    FillRequestId(cancel.mutable_req_id());
    cancel.set_job_uuid("j");
    EXPECT_EQ(WithRequestId("12 01 6A"), Wire(cancel));
    tovrafs::MetaSyncNsDatasetRequest sync;
    EXPECT_FALSE(sync.trigger_by_policy());
}

}  // namespace
