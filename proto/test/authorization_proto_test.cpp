// Wire form of authorization.proto: access groups, rules and their administration.

#include <string>

#include <gtest/gtest.h>

#include "proto/authorization.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::kRequestIdField;
using proto_test::Wire;

TEST(AuthorizationProtoTest, AccessGroup) {
    tovrafs::AuthGroupInfo group;
    group.set_authgroup_type(tovrafs::AUTHGROUP_TYPE_CUSTOM);
    group.add_ns_names("ns1");
    auto* rule = group.add_auth_infos();
    rule->set_cidr("10.0.0.0/8");
    rule->set_mode(tovrafs::AUTH_MODE_READ_ONLY);
    group.set_description("g1");
    group.set_authgroup_name("g1");
    group.set_authgroup_id("g1");
    EXPECT_TRUE(group.IsInitialized());
    EXPECT_EQ("0A 02 67 31 12 02 67 31 1A 02 67 31 22 0E 0A 0A 31 30 2E 30 2E 30 2E 30 2F 38 10 02 "
              "2A 03 6E 73 31 30 01",
              Wire(group));
    group.clear_authgroup_type();
    EXPECT_FALSE(group.IsInitialized());
    EXPECT_EQ(tovrafs::AUTHGROUP_TYPE_DEFAULT, group.authgroup_type());
    group.set_authgroup_type(tovrafs::AUTHGROUP_TYPE_DEFAULT);
    group.add_auth_infos()->set_cidr("1.2.3.4");
    EXPECT_FALSE(group.IsInitialized());
}

TEST(AuthorizationProtoTest, UndefinedModeIsKeptButLeavesTheRuleIncomplete) {
    tovrafs::AuthInfo rule;
    EXPECT_FALSE(rule.ParseFromString(Hex("0A 01 61 10 09")));
    ASSERT_TRUE(rule.ParsePartialFromString(Hex("0A 01 61 10 09")));
    EXPECT_FALSE(rule.has_mode());
    EXPECT_EQ(tovrafs::AUTH_MODE_NONE, rule.mode());
    EXPECT_EQ("0A 01 61 10 09", Wire(rule));
    rule.set_description("d");
    EXPECT_EQ("0A 01 61 1A 01 64 10 09", Wire(rule));
}

TEST(AuthorizationProtoTest, NamespaceActionsAreWrittenUnpacked) {
    tovrafs::UpdateAuthGroupNs ns;
    ASSERT_TRUE(ns.ParseFromString(Hex("12 03 01 02 05")));
    ASSERT_EQ(2, ns.actions_size());
    EXPECT_EQ(tovrafs::NAMESPACE_AUTH_ATTACH, ns.actions(0));
    EXPECT_EQ(tovrafs::NAMESPACE_AUTH_DETACH, ns.actions(1));
    EXPECT_EQ("10 01 10 02 10 05", Wire(ns));
}

TEST(AuthorizationProtoTest, GroupAdministrationRequests) {
    tovrafs::UpdateAuthGroupRequest update;
    FillRequestId(update.mutable_req_id());
    update.mutable_info()->set_authgroup_id("g1");
    update.mutable_info()->set_description("d");
    EXPECT_EQ(std::string(kRequestIdField) + " 12 07 0A 02 67 31 1A 01 64", Wire(update));

    tovrafs::QueryAuthGroupRequest query;
    FillRequestId(query.mutable_req_id());
    EXPECT_TRUE(query.IsInitialized());
    query.mutable_info();
    EXPECT_FALSE(query.IsInitialized());

    tovrafs::CreateAuthGroupRequest create;
    FillRequestId(create.mutable_req_id());
    EXPECT_FALSE(create.IsInitialized());
}

TEST(AuthorizationProtoTest, RuleAdministrationMessages) {
    tovrafs::DeleteAuthRequest remove;
    FillRequestId(remove.mutable_req_id());
    remove.mutable_info()->set_authgroup_id("g");
    remove.mutable_info()->add_cidr_infos("10.0.0.0/8");
    remove.mutable_info()->add_cidr_infos("1.2.3.4");
    EXPECT_EQ(std::string(kRequestIdField) +
                  " 12 18 0A 01 67 12 0A 31 30 2E 30 2E 30 2E 30 2F 38 12 07 31 2E 32 2E 33 2E 34",
              Wire(remove));

    tovrafs::QueryAuthInfo info;
    EXPECT_FALSE(info.IsInitialized());
    tovrafs::QueryAuthResponse response;
    EXPECT_FALSE(response.ParseFromString(Hex("0A 02 08 00 12 03 0A 01 61")));
    EXPECT_TRUE(response.ParseFromString(Hex("0A 02 08 00 12 05 0A 01 61 10 03")));
    EXPECT_EQ(tovrafs::AUTH_MODE_FORBID, response.auth_infos(0).mode());
}

}  // namespace
