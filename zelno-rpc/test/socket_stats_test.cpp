// The per-endpoint statistics of sockets: second and minute figures, kept sparsely.

#include <gtest/gtest.h>

#include "zelno-rpc/details/socket_shared_part.h"
#include "zelno-rpc/details/sparse_minute_counter.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace {

TEST(SparseMinuteCounterTest, SamplesLeaveAfterAMinute) {
    SparseMinuteCounter<int> counter;
    int popped = 0;
    EXPECT_FALSE(counter.Add(1000, 1, &popped));
    EXPECT_FALSE(counter.TryPop(60999, &popped));
    EXPECT_TRUE(counter.TryPop(61000, &popped));
    EXPECT_EQ(1, popped);
    EXPECT_FALSE(counter.TryPop(100000, &popped));
}

TEST(SparseMinuteCounterTest, EverySecondKeepsTheLastSixty) {
    SparseMinuteCounter<int> counter;
    int popped = 0;
    int pops = 0;
    for (int second = 1; second <= 200; ++second) {
        if (counter.Add(second * 1000, second, &popped)) {
            ++pops;
            EXPECT_EQ(second - 60, popped);
        }
    }
    EXPECT_EQ(140, pops);
}

// Statistics of an endpoint with traffic in one second only.
TEST(SocketStatTest, MinuteFiguresHoldOneSecondForAMinute) {
    Socket::SharedPart part(INVALID_SOCKET_ID);
    part.in_size = 100;
    part.out_num_messages = 2;
    part.UpdateStatsEverySecond(1000);
    SocketStat stat = *part.extended_stat;
    EXPECT_EQ(100u, stat.in_size_s);
    EXPECT_EQ(2u, stat.out_num_messages_s);
    EXPECT_EQ(100u, stat.in_size_m);
    for (int64_t now_ms = 2000; now_ms < 61000; now_ms += 1000) {
        part.UpdateStatsEverySecond(now_ms);
    }
    stat = *part.extended_stat;
    EXPECT_EQ(0u, stat.in_size_s);
    EXPECT_EQ(100u, stat.in_size_m);
    EXPECT_EQ(2u, stat.out_num_messages_m);
    part.UpdateStatsEverySecond(61000);
    stat = *part.extended_stat;
    EXPECT_EQ(0u, stat.in_size_m);
    EXPECT_EQ(0u, stat.out_num_messages_m);
}

TEST(SocketStatTest, SocketWithoutTrafficHasZeroFigures) {
    SocketOptions options;
    SocketId id;
    ASSERT_EQ(0, Socket::Create(options, &id));
    SocketUniquePtr socket;
    ASSERT_EQ(0, Socket::Address(id, &socket));
    SocketStat stat;
    memset(&stat, 0xff, sizeof(stat));
    socket->GetStat(&stat);
    EXPECT_EQ(0u, stat.in_size_m);
    EXPECT_EQ(0u, stat.out_num_messages_s);
    socket->SetFailed();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
