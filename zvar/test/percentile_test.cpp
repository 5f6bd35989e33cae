#include "zvar/detail/percentile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/test/log_capture.h"

namespace zvar {
namespace detail {
namespace {

TEST(PercentileTest, IntervalOfAValue) {
    const struct {
        int64_t value;
        size_t interval;
        int64_t stored;
    } cases[] = {
        {0, 0, 0},         {1, 0, 1},          {2, 0, 2},
        {3, 1, 3},         {4, 1, 4},          {5, 2, 5},
        {8, 2, 8},         {9, 3, 9},          {1000, 9, 1000},
        {1073741825, 30, 1073741825},          {2147483648LL, 30, 2147483648LL},
        {2147483649LL, 31, 2147483649LL},      {4294967295LL, 31, 4294967295LL},
        {4294967296LL, 31, 4294967295LL},
    };
    for (const auto& c : cases) {
        int64_t value = c.value;
        EXPECT_EQ(c.interval, get_interval_index(value)) << c.value;
        EXPECT_EQ(c.stored, value) << c.value;
    }
}

TEST(PercentileTest, FullThreadIntervalMovesToTheGlobalSet) {
    Percentile percentile;
    for (int i = 0; i < 31; ++i) {
        percentile << 1000;
    }
    GlobalPercentileSamples all = percentile.get_value();
    EXPECT_EQ(31u, all.num_added());
    EXPECT_EQ(31u, all.get_interval_at(9).added_count());
    EXPECT_EQ(1000u, all.get_number(0.5));

    // Values recorded by a thread that has ended stay.
    std::thread([&] {
        for (int i = 0; i < 10; ++i) {
            percentile << 7;
        }
    }).join();
    all = percentile.get_value();
    EXPECT_EQ(41u, all.num_added());

    GlobalPercentileSamples taken = percentile.reset();
    EXPECT_EQ(41u, taken.num_added());
    EXPECT_EQ(0u, percentile.get_value().num_added());
}

TEST(PercentileTest, NegativeValuesAreDroppedWithAWarning) {
    Percentile percentile;
    percentile.set_debug_name("read_latency");
    base::LogCapture capture;
    percentile << -5;
    EXPECT_TRUE(capture.contains("Input=-5 to `read_latency' is negative, drop"));
    EXPECT_EQ(0u, percentile.get_value().num_added());
}

TEST(PercentileTest, MergingTwoFullIntervalsKeepsEqualShares) {
    PercentileInterval<254> left;
    PercentileInterval<254> right;
    for (uint32_t i = 0; i < 254; ++i) {
        left.add32(i);
        right.add32(1000 + i);
    }
    left.merge(right);
    EXPECT_EQ(508u, left.added_count());
    ASSERT_EQ(254u, left.sample_count());
    size_t from_left = 0;
    for (size_t i = 0; i < left.sample_count(); ++i) {
        from_left += left.get_sample_at(i) < 1000;
    }
    EXPECT_EQ(127u, from_left);
}

TEST(PercentileTest, FullIntervalRefusesMore) {
    PercentileInterval<30> interval;
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(interval.add32(i));
    }
    base::LogCapture capture;
    EXPECT_FALSE(interval.add32(99));
    EXPECT_TRUE(capture.contains("This interval was full"));
    EXPECT_EQ(30u, interval.added_count());
    EXPECT_FALSE(interval.add64(-1));
}

TEST(PercentileTest, NumberAtARatio) {
    EXPECT_EQ(0u, GlobalPercentileSamples().get_number(0.5));
    Percentile percentile;
    for (int v : {4, 2, 3, 1}) {
        percentile << v;
    }
    GlobalPercentileSamples all = percentile.get_value();
    const struct {
        double ratio;
        uint32_t expected;
    } cases[] = {{0, 0}, {0.25, 1}, {0.5, 2}, {0.75, 3}, {1, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, all.get_number(c.ratio)) << c.ratio;
    }
    std::ostringstream os;
    all.describe(os);
    EXPECT_NE(std::string::npos,
              os.str().find("{num_added=4 interval[0]=(num_added=2)[ 1 2 ] "
                            "interval[1]=(num_added=2)[ 3 4 ]}"))
        << os.str();
}

// count per-second sets of values_each values, all in interval 5 (33..64).
std::vector<GlobalPercentileSamples> Seconds(int count, int values_each) {
    std::vector<GlobalPercentileSamples> seconds;
    Percentile percentile;
    for (int s = 0; s < count; ++s) {
        for (int i = 0; i < values_each; ++i) {
            percentile << 33 + i % 30;
        }
        seconds.push_back(percentile.reset());
    }
    return seconds;
}

TEST(PercentileTest, CombiningSecondsKeepsAtMostTheCapacity) {
    std::vector<GlobalPercentileSamples> small = Seconds(10, 100);
    CombinedPercentileSamples combined;
    combined.combine_of(small.begin(), small.end());
    EXPECT_EQ(1000u, combined.num_added());
    EXPECT_EQ(1000u, combined.get_interval_at(5).sample_count());

    std::vector<GlobalPercentileSamples> large = Seconds(10, 200);
    combined.combine_of(large.begin(), large.end());
    EXPECT_EQ(2000u, combined.num_added());
    EXPECT_EQ(2000u, combined.get_interval_at(5).added_count());
    EXPECT_LE(combined.get_interval_at(5).sample_count(), 1022u);
    EXPECT_GE(combined.get_interval_at(5).sample_count(), 1000u);
}

}  // namespace
}  // namespace detail
}  // namespace zvar
