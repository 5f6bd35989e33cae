// The namespace stubs against a fake metadata group and the namespace manager's query against a
// fake master.

#include "common/rpc_stub.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "raft/util.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

base::EndPoint EndpointOf(const ClusterServerFake& fake) {
    base::EndPoint point;
    base::str2endpoint("127.0.0.1", fake.port(), &point);
    return point;
}

template <typename Fn>
void RunAndWait(Fn fn) {
    raft::SynchronizedClosure done;
    fn(&done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
}

TEST(NamespaceStubTest, OperationsReachTheLeaderAndAcceptOrdinaryAnswers) {
    std::vector<std::unique_ptr<ClusterServerFake>> group;
    for (int i = 0; i < 3; ++i) {
        std::string error;
        group.push_back(ClusterServerFake::Start("metadata", &error));
        ASSERT_NE(nullptr, group.back()) << error;
    }
    ASSERT_TRUE(group[0]->SetFollower(group[2]->address()));
    ASSERT_TRUE(group[1]->SetFollower(group[2]->address()));
    RpcCallOptions options;
    options.retry_interval_ms = 100;
    options.need_retry = false;  // the stubs turn retry on whatever the caller says
    options.backup_addrs = new std::vector<base::EndPoint>;
    for (const auto& member : group) {
        options.backup_addrs->push_back(EndpointOf(*member));
    }
    base::EndPoint local;
    base::str2endpoint("127.0.0.1", 1, &local);
    NamespaceServiceStub stub(local);

    MkdirRequest mkdir;
    mkdir.set_path("/dir");
    MkdirResponse made;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.mkdir(EndpointOf(*group[0]), &mkdir, &made, done, &options);
    });
    EXPECT_EQ(0, made.status().errcode()) << made.status().errmsg();
    EXPECT_EQ(1, group[0]->SeenCount("mkdir"));
    EXPECT_EQ(1, group[2]->SeenCount("mkdir"));
    EXPECT_EQ(1, mkdir.req_id().node().port());
    EXPECT_NE(0u, mkdir.req_id().log_id());

    GetAttrRequest getattr;
    getattr.set_path("/missing");
    GetAttrResponse attr;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.getattr(EndpointOf(*group[2]), &getattr, &attr, done, &options);
    });
    EXPECT_EQ(ENOENT, attr.status().errcode());
    EXPECT_EQ(1, group[2]->SeenCount("getattr"));

    RenameRequest rename;
    rename.set_old_path("/dir");
    rename.set_new_path("/moved");
    RenameResponse renamed;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.rename(EndpointOf(*group[2]), &rename, &renamed, done, &options);
    });
    EXPECT_EQ(0, renamed.status().errcode());

    ReaddirRequest readdir;
    readdir.set_path("/");
    ReaddirResponse listed;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.readdir(EndpointOf(*group[2]), &readdir, &listed, done, &options);
    });
    ASSERT_EQ(1, listed.dentries_size());
    EXPECT_EQ("moved", listed.dentries(0).name());

    // A code outside the operation's list and the retry set ends the call by failure.
    ASSERT_TRUE(group[2]->Ok(R"({"cmd": "script", "method": "readdir", "errcode": 39,)"
                             R"( "errmsg": "not empty", "times": 1})"));
    listed.Clear();
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.readdir(EndpointOf(*group[2]), &readdir, &listed, done, &options);
    });
    EXPECT_EQ(39, listed.status().errcode());
}

TEST(NamespaceStubTest, QueryNamespaceAnswersMissingNamespacesWithoutRetry) {
    std::string error;
    std::unique_ptr<ClusterServerFake> master = ClusterServerFake::Start("master", &error);
    ASSERT_NE(nullptr, master) << error;
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_namespace", "name": "ns1", "nsid": 7})"));
    NamespaceManagerStub stub{base::EndPoint()};
    QueryNamespaceWithNameRequest request;
    request.set_name("ns1");
    QueryNamespaceWithNameResponse response;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.query_namespace(EndpointOf(*master), &request, &response, done, nullptr);
    });
    EXPECT_EQ(0, response.status().errcode());
    EXPECT_EQ(7u, response.nsid());
    request.set_name("nope");
    response.Clear();
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.query_namespace(EndpointOf(*master), &request, &response, done, nullptr);
    });
    EXPECT_EQ(ENOENT, response.status().errcode());
    EXPECT_EQ(2, master->SeenCount("query_namespace"));
}

}  // namespace
}  // namespace tovrafs
