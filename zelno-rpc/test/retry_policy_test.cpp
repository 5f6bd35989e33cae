// The default retry decision per code, the excluded-servers ring, and ClosureGuard.

#include "zelno-rpc/retry_policy.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/excluded_servers.h"

namespace zelno {
namespace rpc {
namespace {

TEST(RetryPolicyTest, DefaultPolicyRetriesOnlyConnectionOverloadAndStoppingErrors) {
    struct Case {
        int code;
        bool is_retried;
    } cases[] = {
        {0, false},          {ENOENT, true},           {EPIPE, true},
        {ENODATA, true},     {ECONNRESET, true},       {ETIMEDOUT, true},
        {ECONNREFUSED, true}, {EHOSTDOWN, true},       {EFAILEDSOCKET, true},
        {EOVERCROWDED, true}, {EEOF, true},            {ELOGOFF, true},
        {ELIMIT, true},      {ERPCTIMEDOUT, false},    {ECANCELED, false},
        {EH2RUNOUTSTREAMS, false}, {EREQUEST, false},  {EINTERNAL, false},
        {EBACKUPREQUEST, false},   {EINVAL, false},    {-1, false},
        {100005, false},
    };
    const RetryPolicy* policy = DefaultRetryPolicy();
    ASSERT_EQ(policy, DefaultRetryPolicy());
    for (const Case& c : cases) {
        Controller cntl;
        if (c.code != 0) {
            cntl.SetFailed(c.code, "try failed");
        }
        EXPECT_EQ(c.is_retried, policy->DoRetry(&cntl)) << c.code;
    }
}

class ExcludedServersTest : public ::testing::Test {
protected:
    void TearDown() override { ExcludedServers::Destroy(_servers); }

    ExcludedServers* Make(int capacity) {
        _servers = ExcludedServers::Create(capacity);
        return _servers;
    }

    ExcludedServers* _servers = nullptr;
};

TEST_F(ExcludedServersTest, KeepsTheMostRecentServersUpToItsCapacity) {
    ExcludedServers* servers = Make(2);
    ASSERT_NE(nullptr, servers);
    EXPECT_EQ(2u, servers->capacity());
    servers->Add(1);
    servers->Add(1);  // failed twice in a row: kept once
    EXPECT_EQ(1u, servers->size());
    servers->Add(2);
    servers->Add(3);
    EXPECT_EQ(2u, servers->size());
    EXPECT_FALSE(servers->IsExcluded(1));
    EXPECT_TRUE(servers->IsExcluded(2));
    EXPECT_TRUE(servers->IsExcluded(3));
    EXPECT_FALSE(servers->IsExcluded(4));
}

TEST_F(ExcludedServersTest, CapacityOfACallIsTheRetryAvoidanceAtMost) {
    ExcludedServers* servers = Make(RETRY_AVOIDANCE);
    for (SocketId id = 1; id <= 20; ++id) {
        servers->Add(id);
    }
    EXPECT_EQ(8u, servers->size());
    EXPECT_FALSE(servers->IsExcluded(12));
    EXPECT_TRUE(servers->IsExcluded(13));
    EXPECT_TRUE(servers->IsExcluded(20));
}

TEST_F(ExcludedServersTest, BrokenServersOfAHealthCheckerAreExcludedToo) {
    ExcludedServers* servers = Make(1);
    BrokenServersPtr broken(new BrokenServers);
    broken->_broken.insert(7);
    servers->set_broken_servers(broken);
    EXPECT_TRUE(servers->IsExcluded(7));
    EXPECT_FALSE(servers->IsExcluded(8));
    servers->set_broken_servers(nullptr);
    EXPECT_FALSE(servers->IsExcluded(7));
}

class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

TEST(ClosureGuardTest, RunsTheClosureOnceWhenLeavingScope) {
    CountingClosure done;
    { ClosureGuard guard(&done); }
    EXPECT_EQ(1, done.runs);
    { ClosureGuard guard(nullptr); }
    {
        ClosureGuard guard(&done);
        EXPECT_EQ(&done, guard.release());
        EXPECT_TRUE(guard.empty());
    }
    EXPECT_EQ(1, done.runs);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
