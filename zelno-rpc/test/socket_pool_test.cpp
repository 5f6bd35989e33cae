// Pooled, short and agent sockets beside a main socket, and the idle-close rule.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/test/log_capture.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

std::atomic<SocketId> g_refused_agent(INVALID_SOCKET_ID);
bool RefusesTheOldAgent(Socket* agent) { return agent->id() != g_refused_agent.load(); }

// A main client socket; its side sockets never connect in these tests, nothing is written.
class SocketPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::EndPoint peer;
        base::str2endpoint("127.0.0.1", 1, &peer);
        ASSERT_EQ(0, get_or_new_client_side_messenger()->Create(peer, -1, &_main_id));
        ASSERT_EQ(0, Socket::Address(_main_id, &_main));
        _saved_pool_size = FLAGS_max_connection_pool_size;
    }
    void TearDown() override {
        FLAGS_max_connection_pool_size = _saved_pool_size;
        _main->SetFailed();
    }

    SocketId _main_id;
    SocketUniquePtr _main;
    int _saved_pool_size;
};

TEST_F(SocketPoolTest, PoolKeepsAtMostItsSizeOfFreeSockets) {
    FLAGS_max_connection_pool_size = 2;
    std::vector<SocketUniquePtr> taken(3);
    for (SocketUniquePtr& pooled : taken) {
        ASSERT_EQ(0, Socket::GetPooledSocket(_main.get(), &pooled));
        EXPECT_EQ(_main_id, pooled->main_socket_id());
        EXPECT_FALSE(pooled->is_main_socket());
    }
    EXPECT_TRUE(_main->is_main_socket());
    int numfree = -1;
    int numinflight = -1;
    ASSERT_TRUE(_main->GetPooledSocketStats(&numfree, &numinflight));
    EXPECT_EQ(0, numfree);
    EXPECT_EQ(3, numinflight);

    FailureWatch third_closed;
    taken[2]->NotifyOnFailed(third_closed.id());
    for (SocketUniquePtr& pooled : taken) {
        EXPECT_EQ(0, pooled->ReturnToPool());
    }
    std::string text;
    EXPECT_EQ(EUNUSED, third_closed.Wait(1000, &text));
    EXPECT_EQ("Close unused pooled socket", text);
    ASSERT_TRUE(_main->GetPooledSocketStats(&numfree, &numinflight));
    EXPECT_EQ(2, numfree);
    EXPECT_EQ(0, numinflight);
    std::vector<SocketId> free_ids;
    _main->ListPooledSockets(&free_ids);
    EXPECT_EQ((std::vector<SocketId>{taken[0]->id(), taken[1]->id()}), free_ids);
}

TEST_F(SocketPoolTest, FreeSocketThatFailedIsSkipped) {
    SocketUniquePtr first;
    SocketUniquePtr second;
    ASSERT_EQ(0, Socket::GetPooledSocket(_main.get(), &first));
    ASSERT_EQ(0, Socket::GetPooledSocket(_main.get(), &second));
    ASSERT_EQ(0, first->ReturnToPool());
    ASSERT_EQ(0, second->ReturnToPool());
    second->SetFailed();  // the one a take would find first
    SocketUniquePtr again;
    ASSERT_EQ(0, Socket::GetPooledSocket(_main.get(), &again));
    EXPECT_EQ(first->id(), again->id());
}

TEST_F(SocketPoolTest, OnlyPooledSocketsGoBackToAPool) {
    base::LogCapture logs;
    FailureWatch closed;
    _main->NotifyOnFailed(closed.id());
    EXPECT_EQ(-1, _main->ReturnToPool());
    EXPECT_EQ(EINVAL, closed.Wait(1000));
    EXPECT_TRUE(logs.contains("_shared_part is NULL"));
}

TEST_F(SocketPoolTest, ProgressiveReadEndsWhenBothSidesAreDone) {
    SocketUniquePtr pooled;
    ASSERT_EQ(0, Socket::GetPooledSocket(_main.get(), &pooled));
    pooled->read_will_be_progressive(CONNECTION_TYPE_POOLED);
    pooled->OnProgressiveReadCompleted();
    int numfree = -1;
    int numinflight = -1;
    ASSERT_TRUE(_main->GetPooledSocketStats(&numfree, &numinflight));
    EXPECT_EQ(0, numfree);
    pooled->OnProgressiveReadCompleted();
    ASSERT_TRUE(_main->GetPooledSocketStats(&numfree, &numinflight));
    EXPECT_EQ(1, numfree);

    SocketUniquePtr short_socket;
    ASSERT_EQ(0, Socket::GetShortSocket(_main.get(), &short_socket));
    EXPECT_EQ(_main_id, short_socket->main_socket_id());
    FailureWatch closed;
    short_socket->NotifyOnFailed(closed.id());
    short_socket->read_will_be_progressive(CONNECTION_TYPE_SHORT);
    short_socket->OnProgressiveReadCompleted();
    short_socket->OnProgressiveReadCompleted();
    std::string text;
    EXPECT_EQ(EUNUSED, closed.Wait(1000, &text));
    EXPECT_EQ("[OnProgressiveReadCompleted]Close short connection", text);
}

TEST_F(SocketPoolTest, ConcurrentCallersShareOneAgentSocket) {
    std::vector<SocketId> agents(8, INVALID_SOCKET_ID);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < agents.size(); ++i) {
        threads.emplace_back([&, i] {
            SocketUniquePtr agent;
            ASSERT_EQ(0, _main->GetAgentSocket(&agent, nullptr));
            agents[i] = agent->id();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(1u, std::set<SocketId>(agents.begin(), agents.end()).size());
    SocketUniquePtr peeked;
    ASSERT_EQ(0, _main->PeekAgentSocket(&peeked));
    EXPECT_EQ(agents[0], peeked->id());
    peeked.reset();
    // A check that refuses the agent replaces it.
    g_refused_agent = agents[0];
    SocketUniquePtr replaced;
    ASSERT_EQ(0, _main->GetAgentSocket(&replaced, RefusesTheOldAgent));
    EXPECT_NE(agents[0], replaced->id());
    EXPECT_TRUE(WaitUntil([&] { return Socket::Status(agents[0]) < 0; }, 1000));
}

TEST_F(SocketPoolTest, IdleSocketsLoseTheirConnection) {
    EXPECT_EQ(0, _main->ReleaseReferenceIfIdle(3600));  // not idle that long
    SocketUniquePtr short_socket;
    ASSERT_EQ(0, Socket::GetShortSocket(_main.get(), &short_socket));
    // Idle for longer than 0 seconds: released without a failure, recycled once let go.
    usleep(1000);
    short_socket->ReleaseReferenceIfIdle(0);
    EXPECT_FALSE(short_socket->Failed());
    const SocketId short_id = short_socket->id();
    short_socket.reset();
    EXPECT_EQ(-1, Socket::Status(short_id));

    SocketUniquePtr server_like;
    ASSERT_EQ(0, Socket::GetShortSocket(_main.get(), &server_like));
    server_like->fail_me_at_server_stop();
    FailureWatch closed;
    server_like->NotifyOnFailed(closed.id());
    usleep(1000);
    EXPECT_EQ(0, server_like->ReleaseReferenceIfIdle(0));
    std::string text;
    EXPECT_EQ(EUNUSED, closed.Wait(1000, &text));
    EXPECT_EQ("No data transmission for 0 seconds", text);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
