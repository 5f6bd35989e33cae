// Wire form of raft.proto: the Raft control messages and the log entry header.

#include <string>

#include <gtest/gtest.h>

#include "proto/raft.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::Wire;

TEST(RaftProtoTest, LogHeaderNeedsBothAddressesEvenEmpty) {
    tovrafs::RaftLogMeta meta;
    meta.set_category(30001);
    meta.set_timestamp(1);
    meta.set_remote_addr("");
    EXPECT_FALSE(meta.IsInitialized());
    meta.set_leader_addr("");
    meta.set_user_meta("");
    EXPECT_EQ("08 B1 EA 01 10 01 1A 00 22 00 2A 00", Wire(meta));
    tovrafs::RaftLogMeta parsed;
    ASSERT_TRUE(parsed.ParseFromString(Hex("08 B1 EA 01 10 01 1A 00 22 00 2A 00")));
    EXPECT_TRUE(parsed.has_user_meta());
    EXPECT_FALSE(parsed.ParseFromString(Hex("08 B1 EA 01 10 01 1A 00")));
    // Any int32 is a category.
    EXPECT_TRUE(parsed.ParseFromString(Hex("08 FF FF FF FF FF FF FF FF FF 01 10 01 1A 00 22 00")));
    EXPECT_EQ(-1, parsed.category());
}

TEST(RaftProtoTest, RepeatedNumbersAreWrittenOneTagEach) {
    tovrafs::CheckLeaderResponse response;
    response.mutable_status()->set_errcode(0);
    auto* peer = response.add_peers();
    peer->set_ip(1);
    peer->set_port(2);
    response.add_unhealthy_reasons(5);
    response.add_unhealthy_reasons(-1);
    const std::string wire =
        "0A 02 08 00 12 04 08 01 10 02 18 05 18 FF FF FF FF FF FF FF FF FF 01";
    EXPECT_EQ(wire, Wire(response));

    tovrafs::BootstrapRequest bootstrap;
    FillRequestId(bootstrap.mutable_req_id());
    bootstrap.set_rg_id("tovrafs_master");
    for (int port : {2, 4}) {
        auto* member = bootstrap.add_peers();
        member->set_ip(port - 1);
        member->set_port(port);
        bootstrap.add_idxs(0);
    }
    EXPECT_EQ(std::string(proto_test::kRequestIdField) +
                  " 12 0E 74 6F 76 72 61 66 73 5F 6D 61 73 74 65 72 1A 04 08 01 10 02 1A 04 08 03 "
                  "10 04 20 00 20 00",
              Wire(bootstrap));
}

TEST(RaftProtoTest, PackedFormIsReadToo) {
    tovrafs::CheckLeaderResponse response;
    ASSERT_TRUE(response.ParseFromString(Hex("0A 02 08 00 18 01 1A 02 02 03")));
    ASSERT_EQ(3, response.unhealthy_reasons_size());
    EXPECT_EQ(1, response.unhealthy_reasons(0));
    EXPECT_EQ(3, response.unhealthy_reasons(2));

    tovrafs::BootstrapRequest bootstrap;
    ASSERT_TRUE(bootstrap.ParseFromString(
        Hex(std::string(proto_test::kRequestIdField) + " 12 01 67 22 02 07 08")));
    ASSERT_EQ(2, bootstrap.idxs_size());
    EXPECT_EQ(8, bootstrap.idxs(1));
    EXPECT_EQ(0, bootstrap.peers_size());
}

TEST(RaftProtoTest, IncompleteMembersFailTheWholeMessage) {
    tovrafs::CheckLeaderResponse response;
    EXPECT_FALSE(response.ParseFromString(Hex("0A 02 08 00 12 02 08 01")));
    tovrafs::CheckLeaderRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_rg_id("tovrafs_namespace");
    EXPECT_TRUE(request.IsInitialized());
    EXPECT_FALSE(request.get_all_peers());
    tovrafs::AddPeerRequest add;
    FillRequestId(add.mutable_req_id());
    add.set_rg_id("g");
    EXPECT_FALSE(add.IsInitialized());
    add.mutable_peer()->set_ip(1);
    add.mutable_peer()->set_port(2);
    EXPECT_TRUE(add.IsInitialized());
}

}  // namespace
