// Flow-control window arithmetic and the receive credit given back in batches.

#include "zelno-rpc/policy/http2_window.h"

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace policy {
namespace {

TEST(H2WindowTest, WindowsNeverPassTheProtocolsLargest) {
    std::atomic<int64_t> window(65535);
    EXPECT_TRUE(AddWindowSize(&window, 2147483647 - 65535));
    EXPECT_EQ(2147483647, window.load());
    EXPECT_FALSE(AddWindowSize(&window, 1));

    // A shrinking initial window may leave a window below zero.
    window = 100;
    EXPECT_TRUE(AddWindowSize(&window, -300));
    EXPECT_EQ(-200, window.load());
}

TEST(H2WindowTest, TakingMoreThanTheWindowHoldsTakesNothing) {
    std::atomic<int64_t> window(1000);
    EXPECT_TRUE(MinusWindowSize(&window, 600));
    EXPECT_FALSE(MinusWindowSize(&window, 401));
    EXPECT_EQ(400, window.load());
    EXPECT_TRUE(MinusWindowSize(&window, 400));
    EXPECT_EQ(0, window.load());
}

TEST(H2WindowTest, CreditIsGivenBackOnceItReachesTheThreshold) {
    H2ReceiveCredit credit;
    EXPECT_EQ(0, credit.Add(131071, 131072));
    EXPECT_EQ(131071, credit.owed());
    EXPECT_EQ(131072, credit.Add(1, 131072));
    EXPECT_EQ(0, credit.owed());
    EXPECT_EQ(0, credit.Add(0, 1));
    EXPECT_EQ(0, credit.Add(-5, 1));
    EXPECT_EQ(0, credit.Add(10, 100));
    EXPECT_EQ(10, credit.TakeAll());
    EXPECT_EQ(0, credit.TakeAll());
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
