// Wire form of the shared types of common.proto.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/common.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::Hex;
using proto_test::Wire;

TEST(CommonProtoTest, SuccessStatusIsTwoBytes) {
    tovrafs::Status status;
    EXPECT_FALSE(status.IsInitialized());
    status.set_errcode(0);
    EXPECT_TRUE(status.IsInitialized());
    EXPECT_EQ("08 00", Wire(status));

    status.set_errcode(-100001);
    status.set_errmsg("Not leader");
    status.mutable_leader_hint()->set_ip(16777343);
    EXPECT_FALSE(status.IsInitialized());
    status.mutable_leader_hint()->set_port(8100);
    EXPECT_TRUE(status.IsInitialized());
    // A negative code is a ten-byte varint.
    EXPECT_EQ("08 DF F2 F9 FF FF FF FF FF FF 01 12 0A 4E 6F 74 20 6C 65 61 64 65 72 1A 08 08 FF 80 "
              "80 08 10 A4 3F",
              Wire(status));
}

TEST(CommonProtoTest, NodeIdCarriesTheAddressWordUnchanged) {
    tovrafs::NodeId node;
    node.set_ip(16777226);  // 10.0.0.1
    node.set_port(8000);
    EXPECT_EQ("08 8A 80 80 08 10 C0 3E", Wire(node));
    tovrafs::NodeId parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex("08 8A 80 80 08 10 C0 3E")));
    EXPECT_EQ(0x0100000Au, parsed.ip());
    EXPECT_EQ(8000, parsed.port());
    EXPECT_FALSE(parsed.ParseFromString(Hex("08 8A 80 80 08")));
}

TEST(CommonProtoTest, RequestIdNeedsNodeAndLogId) {
    tovrafs::RequestId req_id;
    proto_test::FillRequestId(&req_id);
    EXPECT_TRUE(req_id.IsInitialized());
    EXPECT_FALSE(req_id.retry());
    EXPECT_EQ("0A 08 08 8A 80 80 08 10 C0 3E 10 07", Wire(req_id));
    req_id.set_retry(true);
    EXPECT_EQ("0A 08 08 8A 80 80 08 10 C0 3E 10 07 18 01", Wire(req_id));

    tovrafs::RequestId parsed;
    EXPECT_FALSE(parsed.ParseFromString(Hex("0A 08 08 8A 80 80 08 10 C0 3E")));
    EXPECT_TRUE(parsed.ParsePartialFromString(Hex("0A 04 08 01 10 02 10 07")));
    EXPECT_TRUE(parsed.IsInitialized());
    EXPECT_FALSE(parsed.ParseFromString(Hex("0A 02 08 01 10 07")));
}

TEST(CommonProtoTest, EmptyInodeAttrReadsItsDefaults) {
    tovrafs::InodeAttr attr;
    ASSERT_TRUE(attr.ParseFromString(""));
    EXPECT_EQ(1u, attr.nlinks());
    EXPECT_EQ(tovrafs::OBJECT_TYPE_NORMAL, attr.object_type());
    EXPECT_EQ(0u, attr.inode());
    EXPECT_EQ(0u, attr.mode());
    EXPECT_EQ(0u, attr.uid());
    EXPECT_EQ(0u, attr.size());
    EXPECT_EQ(0u, attr.dev());
    EXPECT_EQ(0, attr.mtime().tv_sec());
    std::vector<const google::protobuf::FieldDescriptor*> present;
    attr.GetReflection()->ListFields(attr, &present);
    EXPECT_TRUE(present.empty());

    attr.set_nlinks(3);
    attr.Clear();
    EXPECT_EQ(1u, attr.nlinks());
    EXPECT_FALSE(attr.has_nlinks());
}

TEST(CommonProtoTest, InodeAttrOfARegularFile) {
    tovrafs::InodeAttr attr;
    attr.set_inode(5);
    attr.set_mode(0100644);
    attr.set_uid(1000);
    attr.set_gid(1000);
    attr.mutable_ctime()->set_tv_sec(1);
    attr.mutable_ctime()->set_tv_nsec(2);
    attr.mutable_atime()->set_tv_sec(3);
    attr.mutable_atime()->set_tv_nsec(4);
    attr.mutable_mtime()->set_tv_sec(5);
    attr.mutable_mtime()->set_tv_nsec(6);
    attr.set_size(10);
    attr.set_nlinks(1);
    attr.set_etag("e");
    attr.set_object_type(tovrafs::OBJECT_TYPE_NORMAL);
    const std::string expected =
        "08 05 10 A4 83 02 18 E8 07 20 E8 07 2A 04 08 01 10 02 32 04 08 03 10 04 3A 04 08 05 10 "
        "06 40 0A 48 01 52 01 65 70 00";
    EXPECT_EQ(expected, Wire(attr));
    tovrafs::InodeAttr parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex(expected)));
    EXPECT_TRUE(parsed.has_object_type());
    EXPECT_FALSE(parsed.has_path());
    EXPECT_EQ(attr.SerializeAsString(), parsed.SerializeAsString());
}

TEST(CommonProtoTest, UnknownObjectTypeIsKeptButNotRead) {
    tovrafs::InodeAttr attr;
    ASSERT_TRUE(attr.ParseFromString(Hex("08 05 70 09")));
    EXPECT_FALSE(attr.has_object_type());
    EXPECT_EQ(tovrafs::OBJECT_TYPE_NORMAL, attr.object_type());
    EXPECT_EQ("08 05 70 09", Wire(attr));
    ASSERT_TRUE(attr.ParseFromString(Hex("70 08")));
    EXPECT_EQ(tovrafs::OBJECT_TYPE_NORMAL_APPENDABLE, attr.object_type());
}

TEST(CommonProtoTest, PageMessagesAreEmptyButKeepWhatTheyGet) {
    tovrafs::HttpRequest request;
    tovrafs::HttpResponse response;
    EXPECT_EQ("", Wire(request));
    EXPECT_EQ("", Wire(response));
    ASSERT_TRUE(request.ParseFromString(""));
    ASSERT_TRUE(response.ParseFromString(Hex("08 01 12 01 61")));
    EXPECT_EQ("08 01 12 01 61", Wire(response));
}

TEST(CommonProtoTest, SmallRecords) {
    tovrafs::MetaEntryList list;
    auto* entry = list.add_entry_list();
    entry->set_key("k");
    entry->set_value(std::string("\0\xFF", 2));
    EXPECT_EQ("0A 07 0A 01 6B 12 02 00 FF", Wire(list));
    list.add_entry_list();
    EXPECT_FALSE(list.IsInitialized());

    tovrafs::ExpectLocalVer version;
    version.set_etag("");
    EXPECT_FALSE(version.IsInitialized());
    version.set_inode(9);
    EXPECT_EQ("0A 00 10 09", Wire(version));

    tovrafs::BuildVersion build;
    build.set_major(1);
    build.set_revision(2481);
    EXPECT_EQ("08 01 20 B1 13", Wire(build));
    EXPECT_TRUE(tovrafs::BuildVersion().IsInitialized());
}

}  // namespace
