#include "zvar/collector.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

int64_t NowUs() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}

// The range the first adjustment gives when elapsed_us passed since the first decision.
double FirstRange(int64_t elapsed_us, size_t grabbed) {
    return double(elapsed_us) * FLAGS_zvar_collector_expected_per_second *
           zvar::COLLECTOR_SAMPLING_BASE / (double(grabbed) * 1000000.0);
}

TEST(CollectorTest, FirstAdjustmentScalesByTheTimeSinceTheFirstDecision) {
    zvar::CollectorSpeedLimit sl;
    // Counted from the first decision, 100 ms ago: 800 grabbed gives 2048 (at the default of
    // 1000 samples a second), plus whatever the call itself took, measured rather than assumed.
    ASSERT_EQ(1000, FLAGS_zvar_collector_expected_per_second);
    const int64_t first_us = NowUs() - 100000;
    sl.first_sample_real_us = first_us;
    size_t last = 0;
    const int64_t before_us = NowUs();
    zvar::update_collector_speed_limit(&sl, &last, 800, 100000);
    const int64_t after_us = NowUs();
    EXPECT_GE(double(sl.sampling_range.load()), FirstRange(before_us - first_us, 800) - 1);
    EXPECT_LE(double(sl.sampling_range.load()), FirstRange(after_us - first_us, 800) + 1);
    EXPECT_TRUE(sl.ever_grabbed.load());
    EXPECT_EQ(800u, last);
}

TEST(CollectorTest, LaterAdjustmentsAreWeightedByTheInterval) {
    struct Case {
        size_t old_range;
        size_t grabbed;
        int64_t interval_us;
        size_t expected_range;
    } cases[] = {
        {16384, 2000, 100000, 14827},  // 819 weighted by a tenth of a second
        {16384, 0, 100000, 16384},     // nothing grabbed: unchanged
        {1, 1000000, 1000000, 1},      // never below 1
        {100, 1, 1000000, 16384},      // never above 16384
    };
    for (const Case& c : cases) {
        zvar::CollectorSpeedLimit sl;
        sl.sampling_range = c.old_range;
        sl.ever_grabbed = true;
        size_t last = 0;
        zvar::update_collector_speed_limit(&sl, &last, c.grabbed, c.interval_us);
        EXPECT_EQ(c.expected_range, sl.sampling_range.load()) << c.grabbed;
    }
}

TEST(CollectorTest, EveryDecisionBeforeTheFirstAdjustmentSamples) {
    zvar::CollectorSpeedLimit sl;
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(zvar::COLLECTOR_SAMPLING_BASE, zvar::is_collectable(&sl));
    }
    EXPECT_EQ(1500, sl.count_before_grabbed.load());
}

std::atomic<int> g_dumped(0);
std::atomic<size_t> g_first_round(0);
zvar::CollectorSpeedLimit g_sl;

class CountedSample : public zvar::Collected {
public:
    explicit CountedSample(bool with_limit) : _with_limit(with_limit) {}
    void dump_and_destroy(size_t round) override {
        size_t expected = 0;
        g_first_round.compare_exchange_strong(expected, round);
        g_dumped.fetch_add(1);
        delete this;
    }
    void destroy() override { delete this; }
    zvar::CollectorSpeedLimit* speed_limit() override { return _with_limit ? &g_sl : nullptr; }

private:
    bool _with_limit;
};

TEST(CollectorTest, SubmittedSamplesReachTheDumpThread) {
    for (int i = 0; i < 10; ++i) {
        (new CountedSample(i % 2 == 0))->submit();
    }
    // The grabbing thread adjusts the speed limit on its own round, which can come after the
    // dump thread has dumped everything: wait for both.
    for (int i = 0; i < 10000 && (g_dumped.load() < 10 || !g_sl.ever_grabbed.load()); ++i) {
        usleep(1000);
    }
    EXPECT_EQ(10, g_dumped.load());
    EXPECT_EQ(1u, g_first_round.load());
    EXPECT_TRUE(g_sl.ever_grabbed.load());
}

}  // namespace
