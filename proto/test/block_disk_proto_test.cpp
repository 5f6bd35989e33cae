// Wire form of the block records (block_meta.proto) and the disk records (disk_meta.proto).

#include <string>

#include <gtest/gtest.h>

#include "proto/block_meta.pb.h"
#include "proto/disk_meta.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::Hex;
using proto_test::Wire;

TEST(BlockMetaProtoTest, ObjectVersionMayBeEmpty) {
    tovrafs::ObjectVersion version;
    EXPECT_TRUE(version.IsInitialized());
    EXPECT_EQ("", Wire(version));
    version.set_etag("");
    EXPECT_EQ("0A 00", Wire(version));
    EXPECT_TRUE(tovrafs::AccessRecord().IsInitialized());
}

TEST(BlockMetaProtoTest, FullBlockRecord) {
    tovrafs::BlockMeta block;
    block.set_id(7);
    block.set_size(4096);
    block.set_layer(tovrafs::DISK_LAYER);
    block.set_status(tovrafs::BUSY_STATUS);
    block.mutable_version()->set_etag("v");
    block.mutable_record()->set_access_count(2);
    block.mutable_record()->set_last_access_ts(9);
    block.mutable_forward()->set_ip(1);
    block.mutable_forward()->set_port(2);
    block.set_nsid(3);
    const std::string expected =
        "08 07 10 80 20 18 01 20 01 2A 03 0A 01 76 32 04 08 02 10 09 3A 04 08 01 10 02 40 03";
    EXPECT_EQ(expected, Wire(block));
    tovrafs::BlockMeta parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex(expected)));
    EXPECT_EQ(tovrafs::BUSY_STATUS, parsed.status());
    EXPECT_EQ(2, parsed.forward().port());
}

TEST(BlockMetaProtoTest, RequiredFieldsReachIntoForward) {
    tovrafs::BlockMeta block;
    EXPECT_FALSE(block.ParseFromString(Hex("10 01")));
    ASSERT_TRUE(block.ParseFromString(Hex("08 07")));
    EXPECT_EQ(tovrafs::MEM_LAYER, block.layer());
    EXPECT_EQ(tovrafs::NORMAL_STATUS, block.status());
    EXPECT_FALSE(block.ParseFromString(Hex("08 07 3A 02 08 01")));
}

TEST(BlockMetaProtoTest, UnknownLayerAndStatusAreKept) {
    tovrafs::BlockMeta block;
    ASSERT_TRUE(block.ParseFromString(Hex("08 07 18 05 20 04")));
    EXPECT_FALSE(block.has_layer());
    EXPECT_FALSE(block.has_status());
    EXPECT_EQ(tovrafs::MEM_LAYER, block.layer());
    EXPECT_EQ("08 07 18 05 20 04", Wire(block));
}

TEST(DiskMetaProtoTest, MetricDoublesAreFixedWidth) {
    tovrafs::DiskMetric metric;
    metric.set_quota_mb(100);
    metric.set_read_iops(1.5);
    EXPECT_EQ("08 64 29 00 00 00 00 00 00 F8 3F", Wire(metric));
}

TEST(DiskMetaProtoTest, NegativePropertiesAreTenByteVarints) {
    tovrafs::DiskProperty property;
    property.set_id(3);
    property.set_quota_mb(-1);
    property.set_disk_type(0);
    EXPECT_FALSE(property.IsInitialized());
    property.set_create_timestamp(-5);
    EXPECT_TRUE(property.IsInitialized());
    EXPECT_EQ("08 03 10 FF FF FF FF FF FF FF FF FF 01 18 00 20 FB FF FF FF FF FF FF FF FF 01",
              Wire(property));
}

TEST(DiskMetaProtoTest, DiskInfoIsCompleteOnlyWithCompleteBlockGroups) {
    tovrafs::DiskInfo disk;
    disk.set_id(1);
    disk.set_type(2);
    auto* bg = disk.add_bgs();
    bg->set_id(4);
    EXPECT_FALSE(disk.IsInitialized());
    bg->set_version(6);
    disk.set_pool("p");
    EXPECT_TRUE(disk.IsInitialized());
    EXPECT_EQ("08 01 10 02 3A 04 08 04 10 06 42 01 70", Wire(disk));
    EXPECT_FALSE(disk.ParseFromString(Hex("08 01 10 02 3A 02 08 04")));
}

TEST(DiskMetaProtoTest, UnknownLayerOfADiskIsKept) {
    tovrafs::DiskInfo disk;
    ASSERT_TRUE(disk.ParseFromString(Hex("08 01 10 02 28 07")));
    EXPECT_FALSE(disk.has_layer());
    EXPECT_EQ(tovrafs::MEM_LAYER, disk.layer());
    EXPECT_EQ("08 01 10 02 28 07", Wire(disk));
}

TEST(DiskMetaProtoTest, BlockGroupRecords) {
    tovrafs::BgMeta meta;
    EXPECT_TRUE(meta.IsInitialized());
    EXPECT_EQ("", Wire(meta));
    meta.mutable_forward()->set_ip(1);
    EXPECT_FALSE(meta.IsInitialized());
    meta.mutable_forward()->set_port(2);
    meta.set_forward_bg_version(3);
    EXPECT_EQ("12 04 08 01 10 02 28 03", Wire(meta));

    tovrafs::DiskAddr address;
    address.mutable_node()->set_ip(1);
    address.mutable_node()->set_port(2);
    EXPECT_TRUE(address.IsInitialized());
    EXPECT_EQ("0A 04 08 01 10 02", Wire(address));
    EXPECT_FALSE(tovrafs::DiskPath().IsInitialized());
}

}  // namespace
