// The namespace stubs against a fake metadata group, the namespace manager's and the configuration
// service's calls against a fake master and metrics agent, and single forwarded attempts.

#include "common/rpc_stub.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "proto/dataserver.pb.h"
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

TEST(NamespaceConfigStubTest, QueryRevalidateAndReportReachTheirServices) {
    std::string error;
    std::unique_ptr<ClusterServerFake> master = ClusterServerFake::Start("master", &error);
    ASSERT_NE(nullptr, master) << error;
    std::unique_ptr<ClusterServerFake> agent = ClusterServerFake::Start("metrics", &error);
    ASSERT_NE(nullptr, agent) << error;
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_namespace", "name": "ns1", "nsid": 7,)"
                           R"( "config": {"version": 3, "group": 2, "type": 1, "status": 2,)"
                           R"( "inode_range": 1,)"
                           R"( "source_endpoint": "0.0.0.0:80", "namespace_endpoint": "x:1"}})"));
    ASSERT_TRUE(agent->Ok(R"({"cmd": "set_back_pressure", "seconds": 4})"));
    NamespaceConfigStub stub{base::EndPoint()};

    QueryNamespaceRequest query;
    query.set_nsid(7);
    query.mutable_req_id()->set_log_id(42);
    QueryNamespaceResponse config;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.query(EndpointOf(*master), &query, &config, done, nullptr);
    });
    EXPECT_EQ(0, config.status().errcode()) << config.status().errmsg();
    EXPECT_EQ(3u, config.config().version());
    EXPECT_EQ(42u, query.req_id().log_id());  // the request's own log id is kept

    // A namespace the master does not know is an answer: one request, no retry.
    query.set_nsid(8);
    config.Clear();
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.query(EndpointOf(*master), &query, &config, done, nullptr);
    });
    EXPECT_EQ(ENOENT, config.status().errcode());
    EXPECT_EQ(2, master->SeenCount("query"));

    RevalidateNamespaceRequest revalidate;
    auto* held = revalidate.add_namespaces();
    held->set_nsid(7);
    held->set_version(1);
    revalidate.add_namespaces()->set_nsid(9);
    revalidate.mutable_namespaces(1)->set_version(1);
    RevalidateNamespaceResponse changes;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.revalidate(EndpointOf(*master), &revalidate, &changes, done, nullptr);
    });
    EXPECT_EQ(0, changes.status().errcode()) << changes.status().errmsg();
    ASSERT_EQ(1, changes.deleted_namespaces_size());
    EXPECT_EQ(9u, changes.deleted_namespaces(0));
    ASSERT_EQ(1, changes.changed_namespaces_size());
    EXPECT_EQ(3u, changes.changed_namespaces(0).version());

    tovfsprod::agent::proto::ReportMetricsRequest report;
    report.set_module("client");
    tovfsprod::agent::proto::ReportMetricsResponse reported;
    RunAndWait([&](google::protobuf::Closure* done) {
        stub.report_metrics(EndpointOf(*agent), &report, &reported, done, nullptr);
    });
    EXPECT_EQ(0, reported.status().errcode()) << reported.status().errmsg();
    EXPECT_EQ(4, reported.back_pressure_delay_s());
    EXPECT_TRUE(report.req_id().has_node());
}

TEST(IssueStubRpcTest, OneAttemptCarriesAttachmentsAndReportsTransportFailures) {
    std::string error;
    std::unique_ptr<ClusterServerFake> data = ClusterServerFake::Start("data", &error);
    ASSERT_NE(nullptr, data) << error;

    base::EndPoint local;
    base::str2endpoint("127.0.0.1", 1, &local);
    WriteDataRequest write;
    stamp_request(&write, local, 5);
    write.set_bg_id(1);
    write.set_key("k");
    write.set_offset(0);
    write.mutable_version();
    WriteDataResponse written;
    base::IOBuf bytes;
    bytes.append("forwarded");
    RunAndWait([&](google::protobuf::Closure* done) {
        base::Status st = issue_stub_rpc<WriteDataRequest, WriteDataResponse, DataService_Stub>(
            EndpointOf(*data), &DataService_Stub::write, &write, &written, done, &bytes, nullptr);
        ASSERT_TRUE(st.ok()) << st.error_str();
    });
    EXPECT_EQ(0, written.status().errcode()) << written.status().errmsg();
    EXPECT_FALSE(write.req_id().retry());

    ReadDataRequest read;
    stamp_request(&read, local, 6);
    read.set_nsid(1);
    read.set_bg_id(1);
    read.set_key("k");
    read.set_offset(0);
    read.set_size(100);
    read.mutable_version();
    ReadDataResponse answer;
    base::IOBuf received;
    RunAndWait([&](google::protobuf::Closure* done) {
        ASSERT_TRUE((issue_stub_rpc<ReadDataRequest, ReadDataResponse, DataService_Stub>(
                         EndpointOf(*data), &DataService_Stub::read, &read, &answer, done,
                         nullptr, &received))
                        .ok());
    });
    EXPECT_EQ("forwarded", received.to_string());

    // A failure of the framework is written into the status; the call is not repeated.
    ASSERT_TRUE(data->Ok(R"({"cmd": "script", "method": "read", "errcode": 1011,)"
                         R"( "errmsg": "server overloaded", "rpc_error": true, "times": 1})"));
    answer.Clear();
    RunAndWait([&](google::protobuf::Closure* done) {
        ASSERT_TRUE((issue_stub_rpc<ReadDataRequest, ReadDataResponse, DataService_Stub>(
                         EndpointOf(*data), &DataService_Stub::read, &read, &answer, done,
                         nullptr, nullptr))
                        .ok());
    });
    EXPECT_EQ(1011, answer.status().errcode());
    EXPECT_NE(std::string::npos, answer.status().errmsg().find("server overloaded"));
    EXPECT_EQ(2, data->SeenCount("read"));

    // A channel that cannot be set up: nothing is sent and done is never run.
    base::EndPoint bad;
    bad.port = -1;
    raft::SynchronizedClosure never;
    base::Status st = issue_stub_rpc<ReadDataRequest, ReadDataResponse, DataService_Stub>(
        bad, &DataService_Stub::read, &read, &answer, &never, nullptr, nullptr);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_STREQ("channel init failed", st.error_cstr());
}

}  // namespace
}  // namespace tovrafs
