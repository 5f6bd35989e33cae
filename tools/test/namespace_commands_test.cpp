// The namespace and access-group commands: the fields each request carries, the input checks and
// what the replies print.

#include <errno.h>

#include "proto/authorization.pb.h"
#include "proto/namespace_manager.pb.h"
#include "tools/test/admin_test_support.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;

class NamespaceCommandsTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        Flag("group", "g1");
        Flag("namespace", "ns1");
        Flag("source_endpoint", "e1");
        Flag("bucket", "b1");
    }
};

TEST_F(NamespaceCommandsTest, CreateFillsTheRequest) {
    Flag("source_endpoint", ",e1,,");
    Flag("replica_size", "3");
    CommandOutcome outcome = Run(&MasterClient::create_zobs_namespace);
    EXPECT_EQ(0, outcome.rc) << outcome.err;
    EXPECT_EQ("succeed to create zobs namespace\n", outcome.out);
    CreateNamespaceRequest request;
    ASSERT_TRUE(LastRequest("create_namespace", &request));
    EXPECT_EQ("ns1", request.name());
    EXPECT_EQ("g1", request.group());
    ASSERT_EQ(1, request.endpoints_size());
    EXPECT_EQ("e1", request.endpoints(0));
    EXPECT_EQ("e1", request.endpoint());
    EXPECT_TRUE(request.has_source_prefix());
    EXPECT_TRUE(request.has_type());
    EXPECT_EQ(NAMESPACE_TYPE_ZOBS, request.type());
    EXPECT_EQ(3u, request.replica_size());
    EXPECT_TRUE(request.has_block_mode());
    EXPECT_FALSE(request.has_zlb_addr());
    EXPECT_FALSE(request.has_authgroup_id());
    EXPECT_EQ("b1", request.zobs_config().bucket_name());
    EXPECT_TRUE(request.zobs_config().has_access_key_id());
    EXPECT_TRUE(request.zobs_config().has_access_key_secret());
    EXPECT_TRUE(request.zobs_config().has_sts_token());
    EXPECT_TRUE(request.zobs_config().import_symlink_as_file());
    EXPECT_FALSE(request.zobs_config().has_hierarchical());

    Flag("replica_size", "0");
    Flag("type", "qelt_storage");
    EXPECT_EQ(0, Run(&MasterClient::create_zobs_namespace).rc);
    ASSERT_TRUE(LastRequest("create_namespace", &request));
    EXPECT_FALSE(request.has_replica_size());
    EXPECT_EQ(NAMESPACE_TYPE_QELT_STORAGE, request.type());
}

TEST_F(NamespaceCommandsTest, CreateRefusesMalformedArgumentsInOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> flags;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"source_prefix", "pre"}, {"source_endpoint", ",,"}, {"type", "S3"}},
         "invalid source prefix, please end with '/', prefix: pre\n"},
        {{{"source_prefix", "pre/"}, {"source_endpoint", ",,"}, {"type", "S3"}},
         "empty endpoint, please check, endpoint: ,,\n"},
        {{{"type", "S3"}}, "namespace type error, please check, type: S3\n"},
    };
    for (const Case& c : cases) {
        gflags::FlagSaver saver;
        for (const auto& flag : c.flags) {
            Flag(flag.first, flag.second);
        }
        const CommandOutcome outcome = Run(&MasterClient::create_zobs_namespace);
        EXPECT_EQ(EINVAL, outcome.rc);
        EXPECT_EQ(c.message, outcome.out);
    }
    Flag("source_endpoint", ",,");
    EXPECT_EQ("empty endpoint, please check, endpoint: ,,\n",
              Run(&MasterClient::update_namespace).out);
    EXPECT_EQ(0, _master->SeenCount());
}

TEST_F(NamespaceCommandsTest, UpdateSendsOnlyTheFlagsThatAreSet) {
    Flag("source_endpoint", "");
    EXPECT_EQ(0, Run(&MasterClient::update_namespace).rc);
    UpdateNamespaceRequest request;
    ASSERT_TRUE(LastRequest("update_namespace", &request));
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    request.GetReflection()->ListFields(request, &fields);
    EXPECT_EQ(2u, fields.size()) << request.ShortDebugString();  // req_id and name

    struct Case {
        const char* value;
        bool has;
        bool sent;
    };
    for (const Case& c : {Case{"-1", false, false}, Case{"0", true, false}, Case{"5", true, true}}) {
        Flag("update_import_symlink_as_file", c.value);
        EXPECT_EQ(0, Run(&MasterClient::update_namespace).rc);
        ASSERT_TRUE(LastRequest("update_namespace", &request));
        EXPECT_EQ(c.has, request.has_import_symlink_as_file()) << c.value;
        EXPECT_EQ(c.sent, request.import_symlink_as_file()) << c.value;
    }
}

TEST_F(NamespaceCommandsTest, QueryPrintsByTheSwitches) {
    Reply("query_namespace", R"({"nsid": 7, "ns_type": "NAMESPACE_TYPE_UNKNOWN",
        "ns_status": "NAMESPACE_STATUS_IN_SERVICE", "dataset_size": 12,
        "import_symlink_as_file": true, "zlb_addr": "10.0.0.1:80",
        "authgroup": {"authgroup_id": "a1", "authgroup_name": "n1", "description": "d1",
                      "auth_infos": [{"cidr": "127.0.0.1", "mode": "AUTH_MODE_READ_ONLY",
                                      "description": "ro"}],
                      "authgroup_type": "AUTHGROUP_TYPE_CUSTOM"}})");
    CommandOutcome outcome = Run(&MasterClient::query_namespace);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ(
        "succeed to query namespace\nns1:7\ntype:unknown\nstatus:in service\n"
        "dataset size:12\nimport symlink as file:1\nzlb addr:10.0.0.1:80\n"
        "authgroup_id:a1\nauthgroup_name:n1\ndescription:d1\nauth_infos:\n"
        "\t{cidr:127.0.0.1, mode:AUTH_MODE_READ_ONLY, description:ro}\n"
        "ns_names: []\nauthgroup_type:AUTHGROUP_TYPE_CUSTOM\n\n",
        outcome.out);
    QueryNamespaceWithNameRequest request;
    ASSERT_TRUE(LastRequest("query_namespace", &request));
    EXPECT_TRUE(request.query_authgroup());
    EXPECT_TRUE(request.has_version());
    EXPECT_FALSE(request.has_zlb_mode());

    Reply("query_namespace", R"({"nsid": 7})");
    Flag("query_authgroup", "false");
    _client.set_print_json(true);
    outcome = Run(&MasterClient::query_namespace);
    EXPECT_EQ(100006, outcome.rc);
    EXPECT_EQ("succeed to query namespace\n{\"status\":{\"errcode\":0},\"nsid\":7}\n", outcome.out);
    ASSERT_TRUE(LastRequest("query_namespace", &request));
    EXPECT_FALSE(request.has_query_authgroup());
    _client.set_print_protobuf(true);
    outcome = Run(&MasterClient::query_namespace);
    EXPECT_EQ("succeed to query namespace\nstatus { errcode: 0 } nsid: 7\n", outcome.out);
}

TEST_F(NamespaceCommandsTest, ListNamespaceTableAndCollectingUse) {
    Reply("list_namespace", R"({"namespace_lists": [
        {"nsid": 7, "ns_name": "ns1", "ns_group": "g1", "ns_type": "NAMESPACE_TYPE_ZOBS",
         "ns_status": "NAMESPACE_STATUS_IN_SERVICE", "source_endpoints": ["e1", "e2"],
         "ns_bucket": "b1", "ns_source_prefix": "p/", "import_symlink_as_file": true},
        {"nsid": 8, "ns_name": "ns2", "zlb_addr": ""}]})");
    CommandOutcome outcome = Run([](MasterClient* client) { return client->list_namespace(); });
    EXPECT_EQ(0, outcome.rc);
    EXPECT_THAT(outcome.out, HasSubstr("| ns_id | ns_name | ns_group | ns_type"));
    EXPECT_THAT(outcome.out, HasSubstr("| 7     | ns1     | g1       | NAMESPACE_TYPE_ZOBS "));
    EXPECT_THAT(outcome.out, HasSubstr("| e1,e2 "));
    EXPECT_THAT(outcome.out, HasSubstr("| True                   | NULL        |\n"));
    EXPECT_THAT(outcome.out, HasSubstr("| False                  |             |\n"));

    std::vector<ListNamespaceResponse> out(1);
    outcome = Run([&](MasterClient* client) { return client->list_namespace(&out); });
    EXPECT_EQ("succeed to list namespace\n", outcome.out);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ("ns2", out[2].ns_name());
}

TEST_F(NamespaceCommandsTest, AccessRulesAreCheckedBeforeSending) {
    struct Case {
        std::string rules;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"auth_infos":[{"cidr":"127.0.0.1","mode":2},{"cidr":"127.0.1.0/29","mode":3}]})", ""},
        {R"({"auth_infos":[{"cidr":"127.0.1.1/29","mode":2}]})",
         "invalid cidr: 127.0.1.1/29, msg:cidr range do not match bit"},
        {R"({"auth_infos":[{"cidr":"127.0.1.0/32","mode":2}]})",
         "invalid cidr: 127.0.1.0/32, msg:invalid cidr bit"},
        {R"({"auth_infos":[{"cidr":"127.0.1.0/x","mode":2}]})",
         "invalid cidr: 127.0.1.0/x, msg:invalid cidr bit"},
        {R"({"auth_infos":[{"cidr":"127.0.1.0/","mode":2}]})",
         "invalid cidr: 127.0.1.0/, msg:invalid cidr or empty"},
        {R"({"auth_infos":[{"cidr":"127.0.1/24","mode":2}]})",
         "invalid cidr: 127.0.1/24, msg:invalid cidr ip"},
        {R"({"auth_infos":[{"cidr":"1.0.0.0","mode":2},{"cidr":"2.0.0.1/8","mode":2},)"
         R"({"cidr":"bad","mode":2}]})",
         "invalid cidr: 2.0.0.1/8, msg:cidr range do not match bit"},
        {R"({"auth_infos":[{"cidr":"127.0.0.1","mode":7}]})",
         "fail to parse invalid auth_infos:"},
        {R"({"auth_infos":[]})", "fail to parse invalid auth_infos:"},
        {R"({"other":1})", "fail to parse invalid auth_infos:"},
    };
    Flag("authgroup_id", "a1");
    for (const Case& c : cases) {
        Flag("auth_infos", c.rules);
        const CommandOutcome outcome = Run(&MasterClient::create_auth);
        if (c.message.empty()) {
            EXPECT_EQ(0, outcome.rc) << c.rules << outcome.err;
            CreateAuthRequest request;
            ASSERT_TRUE(LastRequest("create_auth", &request));
            ASSERT_EQ(2, request.info().auth_infos_size());
            EXPECT_EQ(AUTH_MODE_READ_ONLY, request.info().auth_infos(0).mode());
        } else {
            EXPECT_EQ(EINVAL, outcome.rc) << c.rules;
            EXPECT_THAT(outcome.err, HasSubstr(c.message)) << c.rules;
        }
    }
    EXPECT_EQ(1, _master->SeenCount());
    Flag("cidr_infos", R"({"cidr_infos":["127.0.0.1","127.0.1.0/"]})");
    EXPECT_THAT(Run(&MasterClient::delete_auth).err,
                HasSubstr("invalid cidr: 127.0.1.0/, msg:invalid cidr or empty"));
    Flag("cidr_infos", R"({"cidr_infos":[]})");
    EXPECT_THAT(Run(&MasterClient::query_auth).err, HasSubstr("invalid cidr_infos:"));
    EXPECT_EQ(1, _master->SeenCount());
}

TEST_F(NamespaceCommandsTest, AccessGroups) {
    Flag("authgroup_id", "a1");
    EXPECT_EQ(0, Run(&MasterClient::create_authgroup).rc);
    CreateAuthGroupRequest create;
    ASSERT_TRUE(LastRequest("create_authgroup", &create));
    EXPECT_EQ("a1", create.info().authgroup_name());
    EXPECT_EQ("a1", create.info().description());
    EXPECT_EQ(0, create.info().auth_infos_size());
    EXPECT_EQ(AUTHGROUP_TYPE_CUSTOM, create.info().authgroup_type());

    EXPECT_EQ(0, Run(&MasterClient::delete_auth).rc);
    DeleteAuthRequest drop;
    ASSERT_TRUE(LastRequest("delete_auth", &drop));
    EXPECT_EQ(0, drop.info().cidr_infos_size());

    Flag("authgroup_id", "");
    Reply("query_authgroup", R"({"authgroups": [{"authgroup_id": "a1", "authgroup_name": "n",
        "description": "d", "ns_names": ["x", "y"], "auth_infos": [{"cidr": "1.2.3.4",
        "mode": 1}], "authgroup_type": "AUTHGROUP_TYPE_CUSTOM"}]})");
    CommandOutcome outcome = Run(&MasterClient::query_authgroup);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ(
        "succeed to query auth group\nget 1 authgroups:\nauthgroup_id:a1\nauthgroup_name:n\n"
        "description:d\nauth_infos:\n\t{cidr:1.2.3.4, mode:AUTH_MODE_READ_WRITE, description:}\n"
        "ns_names: [x, y]\nauthgroup_type:AUTHGROUP_TYPE_CUSTOM\n\n",
        outcome.out);
    QueryAuthGroupRequest query;
    ASSERT_TRUE(LastRequest("query_authgroup", &query));
    EXPECT_FALSE(query.has_info());

    Reply("query_authgroup", "{}");
    _client.set_print_json(true);
    _client.set_print_protobuf(true);
    EXPECT_EQ("succeed to query auth group\nstatus { errcode: 0 }\n",
              Run(&MasterClient::query_authgroup).out);
}

}  // namespace
}  // namespace tovrafs
