// RaftControlService in this process: who may change membership, and check_leader's answer.

#include <errno.h>

#include <gtest/gtest.h>

#include "metaserver/raft_control_service.h"
#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"

namespace tovrafs {
namespace {

void set_caller(zelno::rpc::Controller* cntl, const char* ip) {
    base::EndPoint remote;
    ASSERT_EQ(0, base::str2endpoint(ip, 4000, &remote));
    zelno::rpc::ControllerPrivateAccessor(cntl).set_remote_side(remote);
}

class NoteDone : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

TEST(RaftControlServiceTest, MembershipChangesNeedLoopbackOrAnAdmin) {
    struct Case {
        const char* name;
        const char* ip;
        const char* roles;  // null: no authenticated connection
        int errcode;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1", nullptr, ENOENT},
        {"other loopback address", "127.3.2.1", nullptr, ENOENT},
        {"remote without authentication", "10.1.2.3", nullptr, EPERM},
        {"remote authenticated without the role", "10.1.2.3", "ops,reader", EPERM},
        {"remote admin", "10.1.2.3", "ops,admin", ENOENT},
    };
    RaftControlServiceImpl service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelno::rpc::AuthContext auth;
        zelno::rpc::Controller cntl;
        set_caller(&cntl, c.ip);
        if (c.roles != nullptr) {
            auth.set_roles(c.roles);
            cntl.set_auth_context(&auth);
        }
        AddPeerRequest add;
        add.mutable_req_id()->mutable_node()->set_ip(0);
        add.mutable_req_id()->mutable_node()->set_port(0);
        add.mutable_req_id()->set_log_id(1);
        add.set_rg_id("no_such_group");
        add.mutable_peer()->set_ip(1);
        add.mutable_peer()->set_port(2);
        AddPeerResponse added;
        NoteDone done;
        service.add_peer(&cntl, &add, &added, &done);
        EXPECT_EQ(1, done.runs);
        EXPECT_EQ(c.errcode, added.status().errcode());

        RemovePeerRequest remove;
        remove.mutable_req_id()->CopyFrom(add.req_id());
        remove.set_rg_id("no_such_group");
        remove.mutable_peer()->CopyFrom(add.peer());
        RemovePeerResponse removed;
        service.remove_peer(&cntl, &remove, &removed, &done);
        EXPECT_EQ(c.errcode, removed.status().errcode());

        BootstrapRequest bootstrap;
        bootstrap.mutable_req_id()->CopyFrom(add.req_id());
        bootstrap.set_rg_id("no_such_group");
        BootstrapResponse bootstrapped;
        service.bootstrap(&cntl, &bootstrap, &bootstrapped, &done);
        EXPECT_EQ(c.errcode, bootstrapped.status().errcode());
        EXPECT_EQ(3, done.runs);
    }
}

TEST(RaftControlServiceTest, CheckLeaderAnswersEveryCaller) {
    testing::TempFolder folder;
    testing::LocalMember member(folder.path(), "control_group");
    ASSERT_TRUE(member.start().ok());
    ASSERT_TRUE(member.wait_leader());
    RaftControlServiceImpl service(member.replica_map());
    zelno::rpc::Controller cntl;
    set_caller(&cntl, "10.1.2.3");
    CheckLeaderRequest request;
    request.mutable_req_id()->mutable_node()->set_ip(0);
    request.mutable_req_id()->mutable_node()->set_port(0);
    request.mutable_req_id()->set_log_id(1);
    request.set_rg_id("control_group");
    request.set_get_all_peers(true);
    CheckLeaderResponse response;
    NoteDone done;
    service.check_leader(&cntl, &request, &response, &done);
    EXPECT_EQ(0, response.status().errcode());
    ASSERT_EQ(1, response.peers_size());
    EXPECT_EQ(member.peer().addr.port, response.peers(0).port());

    request.set_rg_id("other_group");
    service.check_leader(&cntl, &request, &response, &done);
    EXPECT_EQ(ENOENT, response.status().errcode());
}

}  // namespace
}  // namespace tovrafs
