// The lease calls of the namespace stub against fake metadata servers: leader hints, the codes
// that end a call at once, and what every call forces whatever the caller's options say.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/rpc_stub.h"
#include "proto/error_codes.h"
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

// Runs one call and waits (bounded) for its done; the number of times done ran.
class CountingDone : public google::protobuf::Closure {
public:
    void Run() override {
        ++runs;
        signal.Run();
    }
    bool Wait() { return signal.timed_wait(base::milliseconds_from_now(30000)) == 0; }
    int runs = 0;
    raft::SynchronizedClosure signal;
};

std::unique_ptr<ClusterServerFake> StartMetadata() {
    std::string error;
    std::unique_ptr<ClusterServerFake> fake = ClusterServerFake::Start("metadata", &error);
    EXPECT_NE(nullptr, fake) << error;
    return fake;
}

RpcCallOptions FastOptions(const std::vector<const ClusterServerFake*>& members) {
    RpcCallOptions options;
    options.retry_interval_ms = 20;
    options.call_total_timeout_ms = 20000;
    options.need_retry = false;  // every lease call retries whatever the caller says
    options.backup_addrs = new std::vector<base::EndPoint>;
    for (const ClusterServerFake* member : members) {
        options.backup_addrs->push_back(EndpointOf(*member));
    }
    return options;
}

TEST(LeaseStubTest, RenewalToAFollowerGoesToTheHintedLeaderAsARetry) {
    std::unique_ptr<ClusterServerFake> follower = StartMetadata();
    std::unique_ptr<ClusterServerFake> leader = StartMetadata();
    ASSERT_TRUE(follower && leader);
    ASSERT_TRUE(follower->SetFollower(leader->address()));
    ASSERT_TRUE(leader->Ok(R"({"cmd": "lease_config", "grace": true})"));
    RpcCallOptions options = FastOptions({follower.get(), leader.get()});
    base::EndPoint local;
    base::str2endpoint("127.0.0.1", 7, &local);
    NamespaceServiceStub stub(local);

    RenewLeaseRequest request;
    request.mutable_req_id()->set_log_id(4242);
    request.set_nsid(3);
    request.set_client_id(11);
    RenewLeaseResponse response;
    CountingDone done;
    stub.renew_lease(EndpointOf(*follower), &request, &response, &done, &options);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_EQ(1, follower->SeenCount("renew_lease"));
    EXPECT_EQ(1, leader->SeenCount("renew_lease"));
    const std::string seen = leader->Command(R"({"cmd": "seen", "method": "renew_lease"})");
    EXPECT_NE(std::string::npos, seen.find("\"retry\": true")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"log_id\": \"4242\"")) << seen;
    EXPECT_EQ(7, request.req_id().node().port());
    EXPECT_EQ(1, done.runs);
}

TEST(LeaseStubTest, FinalCodesEndTheCallAtOnce) {
    std::unique_ptr<ClusterServerFake> server = StartMetadata();
    ASSERT_TRUE(server);
    RpcCallOptions options = FastOptions({server.get()});
    base::EndPoint local;
    base::str2endpoint("127.0.0.1", 7, &local);
    NamespaceServiceStub stub(local);
    const struct {
        const char* method;
        int code;
    } cases[] = {
        {"acquire_lease", EBUSY}, {"acquire_lease", ENOENT}, {"release_lease", EPERM},
        {"renew_lease", ENOENT},  {"renew_lease", EINVAL},   {"allocate_unique_id", EBUSY},
        // Not an accepted code, and not retried either: the call ends with it.
        {"renew_lease", ELEASEEXPIRED},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(server->Ok(R"({"cmd": "clear_seen"})"));
        ASSERT_TRUE(server->Ok(std::string(R"({"cmd": "script", "method": ")") + c.method +
                               R"(", "errcode": )" + std::to_string(c.code) + "}"));
        CountingDone done;
        int answered = -1;
        const std::string method = c.method;
        if (method == "acquire_lease") {
            AcquireLeaseRequest request;
            request.set_nsid(1);
            request.set_client_id(9);
            request.mutable_key()->set_path("/f");
            request.mutable_key()->set_inode(2);
            AcquireLeaseResponse response;
            stub.acquire_lease(EndpointOf(*server), &request, &response, &done, &options);
            ASSERT_TRUE(done.Wait());
            answered = response.status().errcode();
        } else if (method == "release_lease") {
            ReleaseLeaseRequest request;
            request.set_nsid(1);
            request.set_client_id(9);
            request.mutable_key()->set_path("/f");
            request.mutable_key()->set_inode(2);
            ReleaseLeaseResponse response;
            stub.release_lease(EndpointOf(*server), &request, &response, &done, &options);
            ASSERT_TRUE(done.Wait());
            answered = response.status().errcode();
        } else if (method == "renew_lease") {
            RenewLeaseRequest request;
            RenewLeaseResponse response;
            stub.renew_lease(EndpointOf(*server), &request, &response, &done, &options);
            ASSERT_TRUE(done.Wait());
            answered = response.status().errcode();
        } else {
            AllocateUniqueIdRequest request;
            AllocateUniqueIdResponse response;
            stub.allocate_unique_id(EndpointOf(*server), &request, &response, &done, &options);
            ASSERT_TRUE(done.Wait());
            answered = response.status().errcode();
        }
        EXPECT_EQ(c.code, answered) << c.method;
        EXPECT_EQ(1, server->SeenCount(c.method)) << c.method << " " << c.code;
        EXPECT_EQ(1, done.runs);
    }
}

TEST(LeaseStubTest, WithoutOptionsTheCallStillRetries) {
    std::unique_ptr<ClusterServerFake> server = StartMetadata();
    ASSERT_TRUE(server);
    // One "not leader" answer without a hint: the call tries again although no option asked.
    ASSERT_TRUE(server->Ok(R"({"cmd": "script", "method": "allocate_unique_id", )"
                           R"("errcode": 100001})"));
    base::EndPoint local;
    base::str2endpoint("127.0.0.1", 9, &local);
    NamespaceServiceStub stub(local);
    AllocateUniqueIdRequest request;
    request.set_nsid(5);
    AllocateUniqueIdResponse response;
    CountingDone done;
    stub.allocate_unique_id(EndpointOf(*server), &request, &response, &done, nullptr);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, response.status().errcode()) << response.status().errmsg();
    EXPECT_NE(0u, response.unique_id());
    EXPECT_EQ(2, server->SeenCount("allocate_unique_id"));
    EXPECT_NE(0u, request.req_id().log_id());  // the call drew one
    EXPECT_EQ(9, request.req_id().node().port());
    EXPECT_EQ(1, done.runs);
}

}  // namespace
}  // namespace tovrafs
