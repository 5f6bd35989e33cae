// Wire form of namespace.proto: the namespace service and the metadata server's records.

#include <string>

#include <gtest/gtest.h>

#include "proto/namespace.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::kRequestIdField;
using proto_test::Ok;
using proto_test::Wire;
using proto_test::WithRequestId;

TEST(NamespaceServiceProtoTest, LookupAnswerIsFieldFour) {
    tovrafs::LookupResponse lookup;
    lookup.mutable_status()->set_errcode(0);
    lookup.mutable_inode_attr()->set_inode(1);
    EXPECT_EQ(Ok("22 02 08 01"), Wire(lookup));
    tovrafs::GetAttrResponse getattr;
    ASSERT_TRUE(getattr.ParseFromString(lookup.SerializeAsString()));
    EXPECT_FALSE(getattr.has_inode_attr());
    ASSERT_TRUE(getattr.ParseFromString(Hex(Ok("12 02 08 01"))));
    EXPECT_EQ(1u, getattr.inode_attr().inode());
}

TEST(NamespaceServiceProtoTest, ReaddirPagesOf4096ByDefault) {
    tovrafs::ReaddirRequest request;
    EXPECT_EQ(4096u, request.max_count());
    request.set_max_count(10);
    request.Clear();
    EXPECT_EQ(4096u, request.max_count());
    FillRequestId(request.mutable_req_id());
    EXPECT_TRUE(request.IsInitialized());
    request.set_max_count(4096);
    EXPECT_EQ(WithRequestId("30 80 20"), Wire(request));

    tovrafs::ReaddirResponse page;
    ASSERT_TRUE(page.ParseFromString(Hex(Ok("12 05 0A 01 78 12 00 18 01"))));
    EXPECT_TRUE(page.is_eof());
    EXPECT_EQ("x", page.dentries(0).name());
    EXPECT_FALSE(page.ParseFromString(Hex(Ok("12 03 0A 01 78"))));
    EXPECT_FALSE(page.ParseFromString(Hex(Ok("12 02 12 00"))));
}

TEST(NamespaceServiceProtoTest, CreateReplacesUnlessToldOtherwise) {
    tovrafs::CreateRequest request;
    EXPECT_TRUE(request.overwrite());
    FillRequestId(request.mutable_req_id());
    request.mutable_user_info()->set_uid(0);
    request.set_nsid(9);
    request.set_path("/a/f");
    request.mutable_inode_attr()->set_mode(0100644);
    request.mutable_inode_attr()->set_nlinks(1);
    request.mutable_inode_attr()->set_etag("");
    request.set_overwrite(false);
    EXPECT_EQ(
        WithRequestId("12 02 08 00 18 09 22 04 2F 61 2F 66 2A 08 10 A4 83 02 48 01 52 00 38 00"),
        Wire(request));

    tovrafs::CreateRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex(WithRequestId("22 02 2F 61 30 05"))));
    EXPECT_TRUE(parsed.overwrite());
    EXPECT_FALSE(parsed.has_abort_wait_lock_type());
    EXPECT_EQ(tovrafs::AWLT_NONE, parsed.abort_wait_lock_type());
    EXPECT_EQ(WithRequestId("22 02 2F 61 30 05"), Wire(parsed));
}

TEST(NamespaceServiceProtoTest, DeleteTypeDefaultsToFileOrDirectory) {
    tovrafs::DeletePathRequest request;
    EXPECT_EQ(tovrafs::FILE_OR_DIRECTORY, request.type());
    request.set_type(tovrafs::ONLY_DIRECTORY);
    request.Clear();
    EXPECT_EQ(1, request.type());
    ASSERT_TRUE(request.ParseFromString(Hex(WithRequestId("22 01 2F 30 04"))));
    EXPECT_FALSE(request.has_type());
    EXPECT_EQ(tovrafs::FILE_OR_DIRECTORY, request.type());
    // Presence of delete_zobs matters: absent and present-false differ on the wire.
    EXPECT_FALSE(request.has_delete_zobs());
    request.set_delete_zobs(false);
    EXPECT_EQ(WithRequestId("22 01 2F 50 00 30 04"), Wire(request));
}

TEST(NamespaceServiceProtoTest, UnusedLinkMessages) {
    tovrafs::SymlinkRequest symlink;
    FillRequestId(symlink.mutable_req_id());
    symlink.set_path("/l");
    EXPECT_FALSE(symlink.IsInitialized());
    symlink.set_target("t");
    EXPECT_EQ(WithRequestId("22 02 2F 6C 32 01 74"), Wire(symlink));
    ASSERT_TRUE(symlink.ParseFromString(Hex(WithRequestId("22 02 2F 6C 2A 01 78 32 01 74"))));
    EXPECT_EQ(1, symlink.GetReflection()->GetUnknownFields(symlink).field_count());

    tovrafs::ReadlinkResponse readlink;
    ASSERT_TRUE(readlink.ParseFromString(Hex(kOkStatusField)));
    EXPECT_EQ("", readlink.target());
}

TEST(NamespaceServiceProtoTest, LeaseMessagesNeedCompleteKeys) {
    tovrafs::RenewLeaseRequest renew;
    ASSERT_TRUE(renew.ParseFromString(Hex(kRequestIdField)));
    EXPECT_EQ(0u, renew.nsid());
    EXPECT_EQ(0u, renew.client_id());
    EXPECT_FALSE(renew.ParseFromString(Hex(WithRequestId("22 03 0A 01 2F"))));
    EXPECT_FALSE(renew.ParseFromString(Hex(WithRequestId("22 05 0A 01 2F 10 02 2A 02 10 03"))));
    EXPECT_TRUE(renew.ParseFromString(Hex(WithRequestId("22 05 0A 01 2F 10 02"))));

    tovrafs::RenewLeaseResponse answer;
    EXPECT_FALSE(answer.ParseFromString(Hex(Ok("12 02 10 02"))));
    ASSERT_TRUE(answer.ParseFromString(Hex(Ok("12 05 0A 01 2F 10 02"))));
    EXPECT_EQ(2u, answer.persistent_files(0).inode());

    tovrafs::AcquireLeaseRequest acquire;
    FillRequestId(acquire.mutable_req_id());
    acquire.set_client_id(5);
    acquire.mutable_key()->set_path("/f");
    acquire.mutable_key()->set_inode(2);
    EXPECT_FALSE(acquire.IsInitialized());
    acquire.set_nsid(1);
    EXPECT_TRUE(acquire.IsInitialized());
    acquire.set_first_lease(false);
    EXPECT_EQ(WithRequestId("10 01 18 05 22 06 0A 02 2F 66 10 02 28 00"), Wire(acquire));
}

TEST(NamespaceRecordsProtoTest, ChangeEnvelopes) {
    EXPECT_EQ("", Wire(tovrafs::NsGroupChange()));
    tovrafs::NsChangeMeta meta;
    meta.set_type(tovrafs::NS_CHANGE_TYPE_NS_GROUP);
    EXPECT_EQ("08 02", Wire(meta));
    EXPECT_FALSE(meta.ParseFromString(Hex("08 03")));
    EXPECT_TRUE(meta.ParseFromString(Hex("08 01")));
    EXPECT_FALSE(meta.has_ns_meta());
    EXPECT_FALSE(meta.ParseFromString(Hex("08 01 12 02 08 05")));
}

TEST(NamespaceRecordsProtoTest, NamespaceChange) {
    tovrafs::NsChange change;
    EXPECT_FALSE(change.ParseFromString(Hex("10 02")));
    EXPECT_FALSE(change.ParseFromString(Hex("08 05")));
    EXPECT_TRUE(change.ParseFromString(Hex("08 05 10 00")));
    EXPECT_TRUE(change.ParseFromString(Hex("08 05 10 0F")));
    EXPECT_FALSE(change.ParseFromString(Hex("08 05 10 02 32 06 0A 04 08 01 10 02")));

    change.Clear();
    change.set_nsid(5);
    change.set_op_type(7);
    change.set_directory_num_delta(-1);
    EXPECT_EQ("08 05 10 07 48 FF FF FF FF FF FF FF FF FF 01", Wire(change));
}

TEST(NamespaceRecordsProtoTest, JobRecord) {
    tovrafs::NamespaceJobMeta job;
    EXPECT_TRUE(job.ParseFromString(Hex("08 03")));
    // A rename_file without dst_path.
    EXPECT_FALSE(job.ParseFromString(Hex("08 03 22 03 0A 01 61")));
    ASSERT_TRUE(job.ParseFromString(Hex("08 03 22 06 0A 01 61 12 01 62")));
    EXPECT_FALSE(job.rename_file().src_not_exist_in_source());
    job.Clear();
    job.set_type(2);
    job.mutable_rmdir_recursive()->set_path("/d");
    job.set_directory_num_delta(-1);
    EXPECT_EQ("08 02 1A 04 0A 02 2F 64 40 FF FF FF FF FF FF FF FF FF 01", Wire(job));
}

TEST(NamespaceRecordsProtoTest, StatusRecordNeedsAKnownState) {
    tovrafs::NsStatusMeta status;
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_CREATING, status.status());
    EXPECT_TRUE(status.ParseFromString(Hex("08 01 10 02 18 0A")));
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_IN_SERVICE, status.status());
    EXPECT_FALSE(status.ParseFromString(Hex("08 01 10 05 18 0A")));
    EXPECT_FALSE(status.ParseFromString(Hex("08 01 18 0A")));
}

TEST(NamespaceRecordsProtoTest, InodeAllocatorRecords) {
    tovrafs::InodeAllocatorLogMeta meta;
    meta.set_log_type(1000);
    EXPECT_EQ("08 E8 07", Wire(meta));
    meta.set_log_type(1001);
    EXPECT_EQ("08 E9 07", Wire(meta));
    tovrafs::InodeAllocateLog allocate;
    allocate.set_need_size(100000);
    EXPECT_EQ("08 A0 8D 06", Wire(allocate));
    EXPECT_FALSE(tovrafs::InodeAllocatorInitLog().IsInitialized());
    EXPECT_FALSE(tovrafs::InodeAllocatorSnapshotMeta().IsInitialized());
}

TEST(NamespaceRecordsProtoTest, ReplyCacheValueOfARemoval) {
    tovrafs::NsReplyCacheValue value;
    value.mutable_status()->set_errcode(0);
    value.mutable_status()->set_errmsg("OK");
    EXPECT_EQ("0A 06 08 00 12 02 4F 4B", Wire(value));
    EXPECT_FALSE(value.has_inode_attr());
}

}  // namespace
