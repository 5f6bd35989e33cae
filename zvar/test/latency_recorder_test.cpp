#include "zvar/latency_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include <gflags/gflags.h>

#include "base/test/log_capture.h"
#include "zvar/test/test_variables.h"

namespace zvar {
namespace {

using testing::IsExposed;
using testing::WaitFor;

TEST(LatencyRecorderTest, ExposesItsPartsUnderOnePrefix) {
    const char* const suffixes[] = {"latency",     "max_latency", "count",
                                    "qps",         "latency_80",  "latency_90",
                                    "latency_99",  "latency_999", "latency_9999",
                                    "latency_cdf", "latency_percentiles"};
    {
        LatencyRecorder single("fuse_read_latency");
        for (const char* suffix : suffixes) {
            EXPECT_TRUE(IsExposed(std::string("fuse_read_") + suffix)) << suffix;
        }
        EXPECT_EQ("fuse_read_latency", single.latency_name());
    }
    EXPECT_FALSE(IsExposed("fuse_read_latency"));

    LatencyRecorder two("fuse", "write");
    for (const char* suffix : suffixes) {
        EXPECT_TRUE(IsExposed(std::string("fuse_write_") + suffix)) << suffix;
    }
    std::vector<std::string> plain;
    Variable::list_exposed(&plain, DISPLAY_ON_PLAIN_TEXT);
    EXPECT_EQ(plain.end(), std::find(plain.begin(), plain.end(), "fuse_write_latency_cdf"));
    EXPECT_NE(plain.end(), std::find(plain.begin(), plain.end(), "fuse_write_latency_80"));

    base::LogCapture capture;
    LatencyRecorder invalid("Latency");
    EXPECT_TRUE(capture.contains("Invalid prefix2=Latency"));
    EXPECT_TRUE(invalid.latency_name().empty());
    LatencyRecorder empty;
    EXPECT_EQ(-1, empty.expose("prefix", ""));
    EXPECT_TRUE(capture.contains("Parameter[prefix2] is empty"));
}

TEST(LatencyRecorderTest, PercentileNamesFollowTheFlagsAtExposure) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_latency_p3", "100").empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_latency_p3", "95").empty());
    EXPECT_EQ(95, latency_percentile_setting(3));
    LatencyRecorder recorder("flagged");
    EXPECT_TRUE(IsExposed("flagged_latency_95"));
    EXPECT_FALSE(IsExposed("flagged_latency_99"));
    // The saver puts the flag back without its validator: restore the setting readers use.
    EXPECT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_latency_p3", "99").empty());
}

TEST(LatencyRecorderTest, ConstantFeedReadsItsValueEverywhere) {
    LatencyRecorder recorder("constant_feed", 10);
    EXPECT_EQ("{latency=0 max10=0 qps=0 count=0}", [&] {
        std::ostringstream os;
        os << recorder;
        return os.str();
    }());
    for (int i = 0; i < 1000; ++i) {
        recorder << 100;
    }
    EXPECT_EQ(1000, recorder.count());
    ASSERT_TRUE(WaitFor([&] { return recorder.latency_percentile(0.5) == 100; }, 5000));
    EXPECT_EQ(100, recorder.latency());
    EXPECT_EQ(100, recorder.max_latency());
    const double ratios[] = {0.01, 0.5, 0.8, 0.9, 0.99, 0.999, 0.9999, 1};
    for (double ratio : ratios) {
        EXPECT_EQ(100, recorder.latency_percentile(ratio)) << ratio;
    }
    const Vector<int64_t, 4> all = recorder.latency_percentiles();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(100, all[i]);
    }
    EXPECT_EQ("100", Variable::describe_exposed("constant_feed_latency_80"));
    EXPECT_EQ("100", Variable::describe_exposed("constant_feed_latency_9999"));
    EXPECT_GT(recorder.qps(), 0);
    EXPECT_GT(recorder.qps(10), 0);
    EXPECT_EQ("\"click to view\"", Variable::describe_exposed("constant_feed_latency_cdf"));
    std::ostringstream cdf;
    ASSERT_EQ(0, Variable::describe_series_exposed("constant_feed_latency_cdf", cdf,
                                                   SeriesOptions()));
    EXPECT_EQ(0u, cdf.str().find("{\"label\":\"cdf\",\"data\":[[10,100],[20,100]"));
    EXPECT_NE(std::string::npos, cdf.str().find("[99,100],[100,100],[101,100]]}"));
}

// A recorder's percentile is a sample quantile of the values its window kept: at most 254 per
// magnitude interval and second, 1022 per interval over the window. The feed is spread over four
// seconds so that the window keeps about a thousand values of the median's interval; one read then
// strays by about 1% (one standard deviation). Nine independent recorders get the same feed; each
// must be within 5% and their median within 2%.
TEST(LatencyRecorderTest, UniformFeedGivesItsPercentiles) {
    const int kRecorders = 9;
    const int kSeconds = 4;
    const int kValues = 100000;
    std::vector<std::unique_ptr<LatencyRecorder>> recorders;
    for (int r = 0; r < kRecorders; ++r) {
        recorders.emplace_back(new LatencyRecorder(10));
    }
    for (int second = 0; second < kSeconds; ++second) {
        std::vector<std::thread> feeders;
        for (int r = 0; r < kRecorders; ++r) {
            feeders.emplace_back([&, r] {
                // 7919 is prime to 100000, so i * 7919 walks every value once, in an order that
                // gives each second values of every magnitude.
                for (int i = second; i < kValues; i += kSeconds) {
                    *recorders[r] << static_cast<int64_t>(i) * 7919 % kValues + 1;
                }
            });
        }
        for (std::thread& t : feeders) {
            t.join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    }
    std::vector<int64_t> p50;
    std::vector<int64_t> p99;
    for (int r = 0; r < kRecorders; ++r) {
        LatencyRecorder& recorder = *recorders[r];
        ASSERT_TRUE(WaitFor([&] { return recorder.latency_percentile(0.5) != 0; }, 5000));
        EXPECT_EQ(kValues, recorder.count());
        EXPECT_EQ(100000, recorder.max_latency());
        EXPECT_EQ(50000, recorder.latency());
        p50.push_back(recorder.latency_percentile(0.5));
        p99.push_back(recorder.latency_percentile(0.99));
        EXPECT_NEAR(50000, p50.back(), 2500);
        EXPECT_NEAR(99000, p99.back(), 99000 * 0.02);
    }
    std::sort(p50.begin(), p50.end());
    std::sort(p99.begin(), p99.end());
    EXPECT_NEAR(50000, p50[kRecorders / 2], 1000);
    EXPECT_NEAR(99000, p99[kRecorders / 2], 1980);
}

TEST(LatencyRecorderTest, NegativeLatencyCountsButSkipsMaximumAndPercentiles) {
    LatencyRecorder recorder;
    base::LogCapture capture;
    recorder << -5;
    EXPECT_EQ(1, recorder.count());
    EXPECT_TRUE(capture.contains("is negative, drop"));
    ASSERT_TRUE(WaitFor([&] { return recorder.latency() != 0; }, 5000));
    EXPECT_EQ(-5, recorder.latency());
    EXPECT_EQ(0, recorder.max_latency());
    EXPECT_EQ(0, recorder.latency_percentile(0.5));
}

TEST(LatencyRecorderTest, RareCallsReadAsZeroOrOneCallPerSecond) {
    LatencyRecorder recorder(10);
    recorder << 10;
    // Once the window's samples span more than a second, one call reads below one per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(1, recorder.count());
    for (int i = 0; i < 20; ++i) {
        const int64_t qps = recorder.qps();
        EXPECT_TRUE(qps == 0 || qps == 1) << qps;
    }
}

}  // namespace
}  // namespace zvar
