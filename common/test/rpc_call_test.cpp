// RpcCall against fake masters and data servers over the native protocol: redirection, backoff,
// overcrowded waits, the total budget, accepted codes and connection spreading.

#include "common/rpc_call.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "proto/dataserver.pb.h"
#include "proto/error_codes.h"
#include "proto/master.pb.h"
#include "raft/util.h"
#include "testing/cpp/cluster_server_fake.h"
#include "zelno-rpc/errno.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

std::unique_ptr<ClusterServerFake> StartFake(const std::string& kind) {
    std::string error;
    std::unique_ptr<ClusterServerFake> fake = ClusterServerFake::Start(kind, &error);
    EXPECT_NE(nullptr, fake) << error;
    if (fake != nullptr && kind == "master") {
        EXPECT_TRUE(fake->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 8})"));
    }
    return fake;
}

base::EndPoint EndpointOf(const ClusterServerFake& fake) {
    base::EndPoint point;
    base::str2endpoint("127.0.0.1", fake.port(), &point);
    return point;
}

struct Redirects {
    std::vector<base::EndPoint> seen;
    static void Record(const base::EndPoint& leader, void* meta) {
        static_cast<Redirects*>(meta)->seen.push_back(leader);
    }
};

// Runs one query_pool call to target and waits (bounded) for its end; the elapsed milliseconds.
int64_t QueryPool(const base::EndPoint& target, const RpcCallOptions& options,
                  QueryPoolResponse* response, Redirects* redirects = nullptr) {
    QueryPoolRequest request;
    request.mutable_req_id()->mutable_node()->set_ip(0);
    request.mutable_req_id()->mutable_node()->set_port(0);
    request.mutable_req_id()->set_log_id(1);
    raft::SynchronizedClosure done;
    const int64_t begin_ms = base::gettimeofday_ms();
    auto* call = new RpcCall<QueryPoolRequest, QueryPoolResponse, DataControlService_Stub>(
        base::EndPoint(), target, &request, response, &done, "query_pool test", &options);
    call->set_call_method(&DataControlService_Stub::query_pool);
    if (redirects != nullptr) {
        call->set_redirect_callback(&Redirects::Record, redirects);
    }
    call->call();
    // The call's own budget bounds it; this bound only stops a broken call from hanging the test.
    EXPECT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
    return base::gettimeofday_ms() - begin_ms;
}

RpcCallOptions FastOptions() {
    RpcCallOptions options;
    options.call_total_timeout_ms = 5000;
    options.call_rpc_timeout_ms = 2000;
    options.retry_interval_ms = 300;
    options.max_retry_interval_ms = 1000;
    return options;
}

TEST(RpcCallTest, FollowsAHintToAnotherMemberAtOnce) {
    auto follower = StartFake("master");
    auto leader = StartFake("master");
    ASSERT_TRUE(follower && leader);
    ASSERT_TRUE(follower->SetFollower(leader->address()));
    RpcCallOptions options = FastOptions();
    // A backoff here would be a whole long interval, which no loaded machine confuses with an
    // immediate second attempt.
    options.call_total_timeout_ms = 60000;
    options.retry_interval_ms = 20000;
    options.max_retry_interval_ms = 20000;
    options.redirect = true;
    options.backup_addrs = new std::vector<base::EndPoint>{EndpointOf(*follower),
                                                           EndpointOf(*leader)};
    QueryPoolResponse response;
    Redirects redirects;
    const int64_t elapsed_ms = QueryPool(EndpointOf(*follower), options, &response, &redirects);
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(8u, response.pool_info().bg_num());
    EXPECT_EQ(1, follower->SeenCount("query_pool"));
    EXPECT_EQ(1, leader->SeenCount("query_pool"));
    ASSERT_EQ(1u, redirects.seen.size());
    EXPECT_EQ(leader->port(), redirects.seen[0].port);
    // No backoff before a hint to another server: well under one retry interval.
    EXPECT_LT(elapsed_ms, options.retry_interval_ms);
    // The second attempt is marked as a resend.
    EXPECT_NE(std::string::npos, leader->Command(R"({"cmd": "seen", "method": "query_pool"})")
                                     .find("\"retry\": true"));
}

TEST(RpcCallTest, BacksOffOnAHintToTheSameServerAndRefusesOutsideHints) {
    auto master = StartFake("master");
    ASSERT_TRUE(master);
    RpcCallOptions options = FastOptions();
    options.redirect = true;
    ASSERT_TRUE(master->Ok("{\"cmd\": \"script\", \"method\": \"query_pool\", \"errcode\": 100001,"
                           " \"hint\": \"" + master->address() + "\", \"times\": 1}"));
    QueryPoolResponse response;
    int64_t elapsed_ms = QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(2, master->SeenCount("query_pool"));
    EXPECT_GE(elapsed_ms, options.retry_interval_ms);

    // A hint naming a server nobody configured is not followed: the call ends with the answer.
    ASSERT_TRUE(master->Ok(R"({"cmd": "clear_seen"})"));
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 100001,)"
                           R"( "hint": "10.9.9.9:1", "times": 1})"));
    options.need_retry = false;
    response.Clear();
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(ENOTLEADER, response.status().errcode());
    EXPECT_EQ(1, master->SeenCount("query_pool"));

    // With redirection off the server's answer, hint included, ends the call untouched.
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 100001,)"
                           R"( "errmsg": "follower", "hint": "10.9.9.9:1", "times": 1})"));
    options = FastOptions();
    response.Clear();
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(ENOTLEADER, response.status().errcode());
    EXPECT_EQ("follower", response.status().errmsg());
    EXPECT_TRUE(response.status().has_leader_hint());
}

TEST(RpcCallTest, WaitsOutAnOvercrowdedServerWithDoublingDelays) {
    auto master = StartFake("master");
    ASSERT_TRUE(master);
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 1011,)"
                           R"( "errmsg": "overcrowded", "rpc_error": true, "times": 3})"));
    RpcCallOptions options = FastOptions();
    options.need_retry = false;  // overcrowded waits do not depend on it
    // Four attempts against a slow fake (a sanitizer build under load) must fit in the budget.
    options.call_total_timeout_ms = 60000;
    QueryPoolResponse response;
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(4, master->SeenCount("query_pool"));

    // With fast retry the first overcrowded answer ends the call.
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 1011,)"
                           R"( "errmsg": "overcrowded", "rpc_error": true, "times": 1})"));
    options.need_fast_retry = true;
    response.Clear();
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(zelno::rpc::EOVERCROWDED, response.status().errcode());
}

TEST(RpcCallTest, SpentBudgetEndsWithTheTimeoutText) {
    auto master = StartFake("master");
    ASSERT_TRUE(master);
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 11,)"
                           R"( "errmsg": "try again", "times": -1})"));
    RpcCallOptions options = FastOptions();
    // Room for several tries even when the first one is slow (a loaded or instrumented build).
    options.call_total_timeout_ms = 2000;
    options.retry_interval_ms = 100;
    QueryPoolResponse response;
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(ETIMEDOUT, response.status().errcode());
    EXPECT_EQ("rpc ack timedout", response.status().errmsg());
    EXPECT_FALSE(response.has_pool_info());
    EXPECT_GE(master->SeenCount("query_pool"), 2);
}

TEST(RpcCallTest, AcceptedCodesCountOnlyFromTheServer) {
    auto master = StartFake("master");
    ASSERT_TRUE(master);
    const int accepted[] = {ENOENT};
    std::unique_ptr<ErrorPolicy> policy(error_policy_from_array(accepted, 1));
    RpcCallOptions options = FastOptions();
    options.error_policy = policy.get();

    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 2,)"
                           R"( "errmsg": "no such thing", "times": 1})"));
    QueryPoolResponse response;
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(ENOENT, response.status().errcode());
    EXPECT_EQ("no such thing", response.status().errmsg());
    EXPECT_EQ(1, master->SeenCount("query_pool"));

    // The same code from the framework is a failure, written into the status.
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_pool", "errcode": 2,)"
                           R"( "errmsg": "transport", "rpc_error": true, "times": 1})"));
    response.Clear();
    QueryPool(EndpointOf(*master), options, &response);
    EXPECT_EQ(ENOENT, response.status().errcode());
    EXPECT_NE(std::string::npos, response.status().errmsg().find("transport"));
}

TEST(RpcCallTest, RetriesOnABackupAfterARefusedConnectionOnlyWhenAsked) {
    auto master = StartFake("master");
    ASSERT_TRUE(master);
    base::EndPoint dead;
    {
        auto gone = StartFake("master");
        ASSERT_TRUE(gone);
        dead = EndpointOf(*gone);
    }
    RpcCallOptions options = FastOptions();
    options.backup_addrs = new std::vector<base::EndPoint>{dead, EndpointOf(*master)};
    QueryPoolResponse response;
    QueryPool(dead, options, &response);
    EXPECT_EQ(ECONNREFUSED, response.status().errcode());
    EXPECT_EQ(0, master->SeenCount("query_pool"));

    options.hostdown_retry = true;
    response.Clear();
    QueryPool(dead, options, &response);
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(1, master->SeenCount("query_pool"));
}

TEST(RpcCallTest, MaxConnectionsSpreadsCallsOverThatManySockets) {
    // As in the mount client, an unreferenced connection outlives the channel of its attempt.
    gflags::FlagSaver saver;
    ASSERT_FALSE(gflags::SetCommandLineOption("defer_close_second", "120").empty());
    auto data = StartFake("data");
    ASSERT_TRUE(data);
    RpcCallOptions options = FastOptions();
    options.max_connections = 4;
    const int kCalls = 64;
    std::vector<ReadDataRequest> requests(kCalls);
    std::vector<ReadDataResponse> responses(kCalls);
    std::vector<base::IOBuf> buffers(kCalls);
    raft::SynchronizedClosure done(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        ReadDataRequest& request = requests[i];
        request.mutable_req_id()->mutable_node()->set_ip(0);
        request.mutable_req_id()->mutable_node()->set_port(0);
        request.mutable_req_id()->set_log_id(i);
        request.set_nsid(1);
        request.set_bg_id(1);
        request.set_key("file");
        request.set_offset(i);
        request.set_size(16);
        request.mutable_version();
        auto* call = new RpcCall<ReadDataRequest, ReadDataResponse, DataService_Stub>(
            base::EndPoint(), EndpointOf(*data), &request, &responses[i], &done, "read test",
            &options, nullptr, &buffers[i]);
        call->set_call_method(&DataService_Stub::read);
        call->call();
    }
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(60000)));
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(0, responses[i].status().errcode()) << responses[i].status().errmsg();
        ASSERT_EQ(16u, buffers[i].size());
        EXPECT_EQ(static_cast<char>(i % 251), buffers[i].to_string()[0]);
    }
    EXPECT_EQ(4, data->Stat("accepted"));
}

}  // namespace
}  // namespace tovrafs
