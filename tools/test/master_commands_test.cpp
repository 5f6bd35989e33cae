// The commands of the Raft group, the data nodes, the cluster, the namespace groups, the
// namespaces and the access groups against the fake master.

#include <errno.h>

#include "proto/authorization.pb.h"
#include "proto/master.pb.h"
#include "proto/namespace_manager.pb.h"
#include "proto/raft.pb.h"
#include "tools/raft_client.h"
#include "tools/test/admin_test_support.h"
#include "tools/utils.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;
using Command = int (MasterClient::*)();

class MasterCommandsTest : public AdminTest {};

TEST_F(MasterCommandsTest, MissingArgumentsAreNamedAndNothingIsSent) {
    struct Case {
        Command command;
        std::vector<std::pair<const char*, const char*>> flags;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&MasterClient::add_master_node, {{"master_node", ""}}, "invald argument master_node\n"},
        {&MasterClient::add_master_node, {{"node", ""}}, "invald argument node\n"},
        {&MasterClient::bootstrap_master, {}, "invald argument master_nodes\n"},
        {&MasterClient::stat_data_node, {}, "invald argument node\n"},
        {&MasterClient::add_data_node, {{"node", "host.example:80"}}, "invalid argument node"},
        {&MasterClient::drop_data_node, {}, "invalid argument node"},
        {&MasterClient::update_namespace_group, {{"group", "g"}},
         "invald argument metaserver_nodes\n"},
        {&MasterClient::create_zobs_namespace, {{"group", "g"}}, "invald argument namespace\n"},
        {&MasterClient::query_namespace, {{"master_node", ""}, {"namespace", ""}},
         "invald argument master_node\n"},
        {&MasterClient::create_authgroup, {}, "invald argument authgroup_id\n"},
        {&MasterClient::update_authgroup, {{"authgroup_id", "a"}},
         "one of authgroup_name, description, auth_infos should not be empty"},
        {&MasterClient::create_auth, {{"authgroup_id", "a"}}, "empty auth_infos"},
        {&MasterClient::stat_dataset, {}, "invald argument namespace\n"},
        {&MasterClient::meta_sync_dataset, {{"job_uuid", "j"}, {"namespace", "n"}},
         "invald argument directory\n"},
        {&MasterClient::update_meta_sync_policy, {{"policy_uuid", "p"}},
         "invald argument interval_s\n"},
    };
    for (const Case& c : cases) {
        gflags::FlagSaver saver;
        for (const auto& flag : c.flags) {
            Flag(flag.first, flag.second);
        }
        const CommandOutcome outcome = Run(c.command);
        EXPECT_EQ(EINVAL, outcome.rc) << c.message;
        EXPECT_EQ(c.message, outcome.err.substr(outcome.err.size() - std::min(
                                 outcome.err.size(), c.message.size())))
            << outcome.err;
    }
    EXPECT_EQ(0, _master->SeenCount());
}

TEST_F(MasterCommandsTest, AddMasterNodeSendsThePeer) {
    Flag("node", "10.0.0.1:8100");
    CommandOutcome outcome = Run(&MasterClient::add_master_node);
    EXPECT_EQ(0, outcome.rc) << outcome.err;
    EXPECT_EQ("succeed to add master node\n", outcome.out);
    AddPeerRequest request;
    ASSERT_TRUE(LastRequest("add_peer", &request));
    EXPECT_EQ("tovrafs_master", request.rg_id());
    EXPECT_EQ(0x0100000Au, request.peer().ip());
    EXPECT_EQ(8100, request.peer().port());
    EXPECT_TRUE(request.has_idx());
    EXPECT_EQ(0, request.idx());

    Flag("node", "no-such-host.invalid:8100");
    outcome = Run(&MasterClient::add_master_node);
    EXPECT_EQ(EINVAL, outcome.rc);
    EXPECT_THAT(outcome.err, HasSubstr("fail to add master node, error 22 (Invalid node id)\n"));
    EXPECT_EQ(1, _master->SeenCount("add_peer"));
}

TEST_F(MasterCommandsTest, MembershipChangesShowInStatMaster) {
    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_peers", "peers": ["10.0.0.1:8000"]})"));
    Flag("node", "10.0.0.2:8000");
    EXPECT_EQ(0, Run(&MasterClient::add_master_node).rc);
    Flag("node", "10.0.0.3:8000");
    EXPECT_EQ(0, Run(&MasterClient::add_master_node).rc);
    CommandOutcome outcome = Run(&MasterClient::stat_master);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("succeed to stat_master\nleader:" + _master->address() +
                  "\npeers:10.0.0.1:8000,10.0.0.2:8000,10.0.0.3:8000\n",
              outcome.out);
    Flag("node", "10.0.0.2:8000");
    EXPECT_EQ(0, Run(&MasterClient::drop_master_node).rc);
    outcome = Run(&MasterClient::stat_master);
    EXPECT_THAT(outcome.out, HasSubstr("\npeers:10.0.0.1:8000,10.0.0.3:8000\n"));

    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_peers", "peers": []})"));
    outcome = Run(&MasterClient::stat_master);
    EXPECT_EQ(100006, outcome.rc);
    EXPECT_EQ("succeed to stat_master\nleader:" + _master->address() + "\n", outcome.out);
}

TEST_F(MasterCommandsTest, StatMasterFollowsALeaderHintOnce) {
    std::string error;
    auto leader = tovra::testing::ClusterServerFake::Start("master", &error);
    ASSERT_TRUE(leader != nullptr) << error;
    ASSERT_TRUE(leader->Ok(R"({"cmd": "set_peers", "peers": ["127.0.0.1:1", "127.0.0.1:2"]})"));
    ASSERT_TRUE(_master->SetFollower(leader->address()));
    CommandOutcome outcome = Run(&MasterClient::stat_master);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("succeed to request but fail to stat_master, error 100001 (not leader)\n"
              "succeed to stat_master\nleader:" + leader->address() +
                  "\npeers:127.0.0.1:1,127.0.0.1:2\n",
              outcome.out);

    // A hint of address 0 ends the command with the error.
    ASSERT_TRUE(_master->Ok(R"({"cmd": "role", "leader": false, "hint": "0.0.0.0:8000"})"));
    outcome = Run(&MasterClient::stat_master);
    EXPECT_EQ(100001, outcome.rc);
    EXPECT_EQ(1, leader->SeenCount("check_leader"));

    // Members that keep naming each other are followed a bounded number of times.
    ASSERT_TRUE(_master->SetFollower(leader->address()));
    ASSERT_TRUE(leader->SetFollower(_master->address()));
    outcome = Run(&MasterClient::stat_master);
    EXPECT_EQ(100001, outcome.rc);
    EXPECT_THAT(outcome.err, HasSubstr("too many leader redirections"));
    // Four calls in all (the first and three redirections), two of them to this member.
    EXPECT_EQ(3, leader->SeenCount("check_leader"));
}

TEST_F(MasterCommandsTest, BootstrapGoesToTheLowestEndpoint) {
    std::string error;
    auto first = tovra::testing::ClusterServerFake::Start("master", &error,
                                                          {"--host", "127.0.1.1"});
    ASSERT_TRUE(first != nullptr) << error;
    const std::string port = std::to_string(first->port());
    Flag("master_nodes", "127.0.0.2:" + port + ",127.0.1.1:" + port + ",127.0.1.1:" + port +
                             ",,nohostport");
    const CommandOutcome outcome = Run(&MasterClient::bootstrap_master);
    EXPECT_EQ(0, outcome.rc) << outcome.err;
    EXPECT_EQ("succeed to bootstrap master\n", outcome.out);
    EXPECT_EQ("{\"ok\": true, \"peers\": [\"127.0.1.1:" + port + "\", \"127.0.0.2:" + port +
                  "\"]}",
              first->Command(R"({"cmd": "peers"})"));

    Flag("master_nodes", "nohostport");
    EXPECT_THAT(Run(&MasterClient::bootstrap_master).err, HasSubstr("invalid master_nodes\n"));
    std::vector<std::string> peers = {"127.0.0.1:1", "127.0.0.1:2"};
    CommandOutcome mismatch = Run([&](MasterClient*) {
        return RaftClient().bootstrap("g", peers, {0}, "bootstrap master");
    });
    EXPECT_EQ(EINVAL, mismatch.rc);
    EXPECT_THAT(mismatch.err,
                HasSubstr("fail to bootstrap master, error 22 (Peer and idx not match)\n"));
}

TEST_F(MasterCommandsTest, DataNodeChanges) {
    struct Case {
        Command command;
        const char* method;
        const char* desc;
    };
    const Case cases[] = {
        {&MasterClient::add_data_node, "add_node", "add data node"},
        {&MasterClient::online_data_node, "recover_node", "recover data node"},
        {&MasterClient::decommission_data_node, "clean_node", "clean data node"},
        {&MasterClient::drop_data_node, "drop_node", "drop data node"},
    };
    Flag("node", "10.0.0.7:8200");
    for (const Case& c : cases) {
        const CommandOutcome outcome = Run(c.command);
        EXPECT_EQ(0, outcome.rc) << c.method;
        EXPECT_EQ(std::string("succeed to ") + c.desc + "\n", outcome.out);
        DropNodeRequest request;  // the four requests share their fields
        ASSERT_TRUE(LastRequest(c.method, &request)) << c.method;
        EXPECT_EQ("10.0.0.7:8200", node2str(request.node()));
        EXPECT_FALSE(request.has_pool());
    }
    Flag("pool", "p1");
    EXPECT_EQ(0, Run(&MasterClient::add_data_node).rc);
    AddNodeRequest request;
    ASSERT_TRUE(LastRequest("add_node", &request));
    EXPECT_EQ("p1", request.pool());
}

TEST_F(MasterCommandsTest, StatClusterShowsThePool) {
    struct Case {
        std::string pool;  // set_pool command, or "" for a reply without pool_info
        std::string status_line;
        std::string bg_line;
        int rc;
    };
    const Case cases[] = {
        {R"("status": 3, "bg_num": 64, "usage": {"quota_mb": 100, "used_mb": 7})",
         "status:normal\n", "bg_num:64\nquota_mb:100\nused_mb:7\n", 0},
        {R"("status": 3, "bg_num": 0)", "status:normal\n", "bg_num:0\n", 100006},
        {R"("status": 9, "bg_num": 8)", "status:\n", "bg_num:8\n", 100006},
        {R"("status": 2, "bg_num": 8)", "status:rebuilding\n", "bg_num:8\n", 100006},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_pool", "name": "p", )" + c.pool + "}"));
        const CommandOutcome outcome = Run(&MasterClient::stat_cluster);
        EXPECT_EQ(c.rc, outcome.rc) << c.pool;
        EXPECT_THAT(outcome.out, HasSubstr("succeed to stat_cluster\npool_name:p\n" +
                                           c.status_line + c.bg_line))
            << c.pool;
    }
    Reply("query_pool", "{}");
    const CommandOutcome outcome = Run(&MasterClient::stat_cluster);
    EXPECT_EQ(100006, outcome.rc);
    EXPECT_EQ(
        "succeed to stat_cluster\npool_name:\nstatus:none\nbg_num:0\nquota_mb:0\nused_mb:0\n",
        outcome.out);
}

TEST_F(MasterCommandsTest, StatDataNodeComparesTheTextExactly) {
    Reply("list_node", R"({"nodes": [{"ip": 117440522, "port": 8200}]})");  // 10.0.0.7
    struct Case {
        const char* node;
        int rc;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"10.0.0.7:8200", 0, "succeed to stat data node\nnode:10.0.0.7:8200\n", ""},
        {"10.0.0.7:08200", 2, "succeed to stat data node\n", "node:10.0.0.7:08200, Not Found\n"},
    };
    for (const Case& c : cases) {
        Flag("node", c.node);
        const CommandOutcome outcome = Run(&MasterClient::stat_data_node);
        EXPECT_EQ(c.rc, outcome.rc) << c.node;
        EXPECT_EQ(c.out, outcome.out) << c.node;
        EXPECT_THAT(outcome.err, HasSubstr(c.err)) << c.node;
    }
    RebuildClusterRequest rebuild;
    EXPECT_EQ(0, Run(&MasterClient::rebuild_cluster).rc);
    ASSERT_TRUE(LastRequest("rebuild_cluster", &rebuild));
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    rebuild.GetReflection()->ListFields(rebuild, &fields);
    EXPECT_EQ(1u, fields.size());
}

TEST_F(MasterCommandsTest, NamespaceGroups) {
    Flag("group", "g1");
    Flag("metaserver_nodes", "1.2.3.4:1000,,1.2.3.5:1000");
    EXPECT_EQ(0, Run(&MasterClient::create_namespace_group).rc);
    CreateNamespaceGroupRequest create;
    ASSERT_TRUE(LastRequest("create_group", &create));
    EXPECT_EQ("g1", create.name());
    EXPECT_EQ("1.2.3.4:1000,,1.2.3.5:1000", create.endpoint());

    CommandOutcome outcome = Run(&MasterClient::query_namespace_group);
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("succeed to query namespace group\ng1:\n", outcome.out);
    Reply("query_group", R"({"endpoint": "E"})");
    EXPECT_EQ("succeed to query namespace group\ng1:E\n",
              Run(&MasterClient::query_namespace_group).out);
    Reply("query_group", R"({"status": {"errcode": 2, "errmsg": "gone"}})");
    outcome = Run(&MasterClient::query_namespace_group);
    EXPECT_EQ(2, outcome.rc);
    EXPECT_EQ("succeed to request but fail to query namespace group, error 2 (gone)\n",
              outcome.out);
}

}  // namespace
}  // namespace tovrafs
