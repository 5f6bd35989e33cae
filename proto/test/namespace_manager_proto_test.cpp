// Wire form of namespace_manager.proto: the master's namespace API and the namespace manager's
// log and snapshot records.

#include <string>

#include <gtest/gtest.h>

#include "proto/namespace_manager.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kOkStatusField;
using proto_test::Wire;
using proto_test::WithRequestId;

TEST(NamespaceManagerProtoTest, GroupMessages) {
    tovrafs::CreateNamespaceGroupRequest create;
    FillRequestId(create.mutable_req_id());
    create.set_name("");
    EXPECT_FALSE(create.IsInitialized());
    create.set_endpoint("e");
    EXPECT_EQ(WithRequestId("12 00 1A 01 65"), Wire(create));

    tovrafs::UpdateNamespaceGroupRequest update;
    FillRequestId(update.mutable_req_id());
    update.set_name("g");
    EXPECT_TRUE(update.IsInitialized());
    EXPECT_EQ(WithRequestId("12 01 67"), Wire(update));

    tovrafs::CreateNamespaceGroupResponse created;
    created.mutable_status()->set_errcode(0);
    EXPECT_EQ("0A 02 08 00", Wire(created));

    tovrafs::DeleteNamespaceGroupResponse deleted;
    ASSERT_TRUE(deleted.ParseFromString(Hex("12 01 78 0A 02 08 00")));
    EXPECT_EQ("0A 02 08 00 12 01 78", Wire(deleted));
    EXPECT_TRUE(tovrafs::QueryNamespaceGroupResponse().ParseFromString(Hex(kOkStatusField)));
}

TEST(NamespaceManagerProtoTest, CreateNamespaceDefaultsAndUnknownType) {
    tovrafs::CreateNamespaceRequest request;
    EXPECT_EQ(tovrafs::NAMESPACE_TYPE_ZOBS, request.type());
    EXPECT_EQ(1u, request.replica_size());
    EXPECT_FALSE(request.block_mode());
    FillRequestId(request.mutable_req_id());
    request.set_name("n");
    request.set_group("g");
    request.set_endpoint("e");
    EXPECT_TRUE(request.IsInitialized());
    request.mutable_zobs_config()->set_access_key_id("id");
    EXPECT_FALSE(request.IsInitialized());
    request.mutable_zobs_config()->Clear();
    request.mutable_zobs_config()->set_bucket_name("b");

    tovrafs::CreateNamespaceRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex(WithRequestId("30 04 12 01 6E 1A 01 67 22 01 65 A2 06 "
                                                         "03 0A 01 62"))));
    EXPECT_FALSE(parsed.has_type());
    EXPECT_EQ(tovrafs::NAMESPACE_TYPE_ZOBS, parsed.type());
    EXPECT_EQ(WithRequestId("12 01 6E 1A 01 67 22 01 65 A2 06 03 0A 01 62 30 04"), Wire(parsed));

    parsed.set_replica_size(0);
    EXPECT_EQ(0u, parsed.replica_size());
    EXPECT_NE(std::string::npos, Wire(parsed).find("38 00"));
}

TEST(NamespaceManagerProtoTest, UpdateAndDeleteNamespace) {
    tovrafs::UpdateNamespaceRequest update;
    EXPECT_EQ(0u, update.replica_size());
    EXPECT_FALSE(update.import_symlink_as_file());
    tovrafs::UpdateNamespaceRequest other;
    update.add_endpoints("b");
    other.add_endpoints("a");
    update.MergeFrom(other);
    ASSERT_EQ(2, update.endpoints_size());
    EXPECT_EQ("a", update.endpoints(1));

    tovrafs::DeleteNamespaceRequest remove;
    FillRequestId(remove.mutable_req_id());
    remove.set_name("n");
    EXPECT_EQ(WithRequestId("12 01 6E"), Wire(remove));
    remove.set_force(false);
    EXPECT_EQ(WithRequestId("12 01 6E 18 00"), Wire(remove));
}

TEST(NamespaceManagerProtoTest, LookupReply) {
    tovrafs::QueryNamespaceWithNameResponse reply;
    EXPECT_EQ(tovrafs::NAMESPACE_TYPE_ZOBS, reply.ns_type());
    EXPECT_EQ(tovrafs::NAMESPACE_STATUS_CREATING, reply.ns_status());
    EXPECT_FALSE(reply.import_symlink_as_file());
    EXPECT_EQ(0u, reply.client_ip());
    for (const char* state : {"20 00", "20 05"}) {
        ASSERT_TRUE(reply.ParseFromString(Hex(std::string(kOkStatusField) + " " + state)));
        EXPECT_FALSE(reply.has_ns_status());
        EXPECT_EQ(std::string(kOkStatusField) + " " + state, Wire(reply));
    }
    // An access group lacking its type makes the whole reply incomplete.
    const std::string ok = kOkStatusField;
    EXPECT_FALSE(reply.ParseFromString(Hex(ok + " 52 09 0A 01 69 12 01 6E 1A 01 64")));
    ASSERT_TRUE(
        reply.ParseFromString(Hex(ok + " 52 0B 0A 01 69 12 01 6E 1A 01 64 30 01 58 8A 80 80 08")));
    EXPECT_EQ(tovrafs::AUTHGROUP_TYPE_CUSTOM, reply.authgroup().authgroup_type());
    EXPECT_EQ(0x0100000Au, reply.client_ip());

    tovrafs::QueryNamespaceWithNameRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_name("");
    EXPECT_TRUE(request.IsInitialized());
}

TEST(NamespaceManagerProtoTest, DatasetJobs) {
    tovrafs::EvictDatasetRequest evict;
    FillRequestId(evict.mutable_req_id());
    evict.set_job_uuid("j");
    evict.set_ns("n");
    evict.set_path("/a/");
    tovrafs::MetaSyncDatasetRequest sync;
    ASSERT_TRUE(sync.ParseFromString(evict.SerializeAsString()));
    EXPECT_EQ(Wire(evict), Wire(sync));

    tovrafs::WarmupDatasetRequest warmup;
    EXPECT_FALSE(warmup.preemptive_warmup());
    EXPECT_FALSE(warmup.IsInitialized());

    tovrafs::DatasetJobMeta job;
    job.set_type(-2);
    job.set_job_uuid("j");
    job.set_nsid(1);
    job.set_path("/");
    job.set_create_timestamp(0);
    job.mutable_status()->set_errcode(115);
    EXPECT_FALSE(job.IsInitialized());
    job.set_finish_timestamp(0);
    EXPECT_TRUE(job.IsInitialized());
    EXPECT_EQ("08 FE FF FF FF FF FF FF FF FF 01", Wire(job).substr(0, 32));

    tovrafs::StatDatasetJobResponse stat;
    ASSERT_TRUE(stat.ParseFromString(Hex(kOkStatusField)));
    EXPECT_EQ(0, stat.job_meta().type());
    tovrafs::ListDatasetJobResponse list;
    list.mutable_status()->set_errcode(0);
    list.add_job_metas()->CopyFrom(job);
    EXPECT_TRUE(list.IsInitialized());
    list.add_job_metas();
    EXPECT_FALSE(list.IsInitialized());
}

TEST(NamespaceManagerProtoTest, MetaSyncPolicies) {
    tovrafs::UpdateMetaSyncPolicyRequest update;
    FillRequestId(update.mutable_req_id());
    update.set_policy_uuid("p");
    update.set_interval_s(0);
    EXPECT_TRUE(update.IsInitialized());

    tovrafs::ListMetaSyncPoliciesRequest list;
    FillRequestId(list.mutable_req_id());
    EXPECT_FALSE(list.has_ns());
    list.set_ns("");
    EXPECT_TRUE(list.has_ns());

    tovrafs::MetaSyncPolicyMeta policy;
    policy.set_policy_uuid("p");
    policy.set_ns("n");
    policy.set_path("/");
    policy.set_interval_s(60);
    policy.set_last_start_timestamp(-1);
    policy.set_last_finish_timestamp(0);
    EXPECT_FALSE(policy.IsInitialized());
    policy.set_last_succ(false);
    EXPECT_TRUE(policy.IsInitialized());
    EXPECT_NE(std::string::npos, Wire(policy).find("28 FF FF FF FF FF FF FF FF FF 01"));
}

TEST(NamespaceManagerProtoTest, LogRecords) {
    tovrafs::NamespaceManagerLogMeta meta;
    EXPECT_EQ("", Wire(meta));
    EXPECT_FALSE(meta.IsInitialized());
    meta.set_log_type(0);
    EXPECT_EQ("08 00", Wire(meta));
    meta.set_log_type(~uint64_t{0});
    EXPECT_EQ("08 FF FF FF FF FF FF FF FF FF 01", Wire(meta));

    tovrafs::CreateNamespaceGroupLog group;
    group.set_name("g");
    group.set_endpoint("e");
    EXPECT_FALSE(group.IsInitialized());
    group.set_inode_range(0);
    EXPECT_TRUE(group.IsInitialized());

    tovrafs::CreateNamespaceLog create;
    EXPECT_EQ(tovrafs::NAMESPACE_TYPE_ZOBS, create.type());
    EXPECT_EQ(0u, create.replica_size());
    create.set_name("n");
    create.set_group("g");
    create.set_type(tovrafs::NAMESPACE_TYPE_ZOBS);
    create.set_endpoint("e");
    create.set_authgroup_id("a");
    create.mutable_zobs_config();
    EXPECT_FALSE(create.IsInitialized());
    create.mutable_zobs_config()->set_bucket_name("b");
    EXPECT_EQ("0A 01 6E 12 01 67 18 01 22 01 65 52 01 61 A2 06 03 0A 01 62", Wire(create));
    tovrafs::CreateNamespaceLog parsed;
    EXPECT_FALSE(parsed.ParseFromString(Hex("0A 01 6E 12 01 67 18 04 22 01 65 A2 06 03 0A 01 62")));

    tovrafs::CreateDatasetJobLog job;
    job.set_job_uuid("j");
    job.set_ns("n");
    EXPECT_FALSE(job.IsInitialized());
    job.set_job_type(-2);
    job.set_flags(0);
    EXPECT_EQ("0A 01 6A 12 01 6E 18 FE FF FF FF FF FF FF FF FF 01 28 00", Wire(job));

    tovrafs::CancelDatasetJobLog cancel;
    cancel.set_job_uuid("xyz");
    tovrafs::CleanDatasetJobLog clean;
    clean.set_job_uuid("xyz");
    tovrafs::DeleteMetaSyncPolicyLog policy;
    policy.set_policy_uuid("xyz");
    EXPECT_EQ("0A 03 78 79 7A", Wire(cancel));
    EXPECT_EQ(Wire(cancel), Wire(clean));
    EXPECT_EQ(Wire(cancel), Wire(policy));

    tovrafs::FinishDatasetJobLog finish;
    finish.set_job_uuid("j");
    finish.mutable_status();
    EXPECT_FALSE(finish.IsInitialized());
    finish.mutable_status()->set_errcode(0);
    EXPECT_TRUE(finish.IsInitialized());
}

TEST(NamespaceManagerProtoTest, SnapshotRecords) {
    EXPECT_EQ("", Wire(tovrafs::NamespaceManagerSnapshotNamespaceGroup()));
    EXPECT_EQ("", Wire(tovrafs::NamespaceManagerSnapshotNamespaceConfig()));

    tovrafs::NamespaceManagerSnapshotAllocatedInodeRange ranges;
    ranges.set_last_allocated_inode_range(3);
    EXPECT_FALSE(ranges.IsInitialized());
    ranges.set_inode_range_bits("");
    ranges.clear_last_allocated_inode_range();
    EXPECT_EQ("0A 00", Wire(ranges));
    ranges.set_inode_range_bits(std::string("\0\x80\xFF", 3));
    tovrafs::NamespaceManagerSnapshotAllocatedInodeRange parsed;
    ASSERT_TRUE(parsed.ParseFromString(ranges.SerializeAsString()));
    EXPECT_EQ(std::string("\0\x80\xFF", 3), parsed.inode_range_bits());

    tovrafs::NamespaceManagerSnapshotNamespaceGroup groups;
    auto* group = groups.add_groups();
    group->set_name("g");
    group->set_endpoint("e");
    group->set_id(7);
    group->set_inode_range(1);
    auto* ns = group->add_namespaces();
    ns->set_name("n");
    EXPECT_FALSE(groups.IsInitialized());
    // Namespace ids are 64-bit here as everywhere else.
    ns->set_nsid(4294967296ull);
    EXPECT_TRUE(groups.IsInitialized());
    const std::string wire = "0A 15 0A 01 67 12 01 65 18 07 20 01 2A 09 0A 01 6E 10 80 80 80 80 10";
    EXPECT_EQ(wire, Wire(groups));
    tovrafs::NamespaceManagerSnapshotNamespaceGroup read;
    ASSERT_TRUE(read.ParseFromString(Hex(wire)));
    EXPECT_EQ(4294967296ull, read.groups(0).namespaces(0).nsid());
    read.MergeFrom(groups);
    EXPECT_EQ(2, read.groups_size());
}

}  // namespace
