#include "zvar/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/test/log_capture.h"
#include "zvar/passive_status.h"
#include "zvar/recorder.h"
#include "zvar/reducer.h"
#include "zvar/status.h"
#include "zvar/test/test_variables.h"

namespace zvar {
namespace {

using testing::WaitFor;

template <typename T, typename Op>
std::string Describe(const detail::Series<T, Op>& series) {
    std::ostringstream os;
    series.describe(os, nullptr);
    return os.str();
}

TEST(SeriesTest, NewSeriesEndsWithTheLatestSeconds) {
    detail::Series<int64_t, detail::AddTo<int64_t>> series((detail::AddTo<int64_t>()));
    series.append(5);
    series.append(6);
    series.append(7);
    const std::string text = Describe(series);
    EXPECT_EQ(0u, text.find("{\"label\":\"trend\",\"data\":[[0,0],[1,0]"));
    EXPECT_NE(std::string::npos, text.find("[170,0],[171,5],[172,6],[173,7]]}")) << text;
}

TEST(SeriesTest, SixtySecondsRollIntoOneMinute) {
    detail::Series<int64_t, detail::AddTo<int64_t>> sum((detail::AddTo<int64_t>()));
    detail::Series<int64_t, detail::MaxTo<int64_t>> max((detail::MaxTo<int64_t>()));
    detail::Series<double, detail::AddTo<double>> real((detail::AddTo<double>()));
    for (int i = 1; i <= 60; ++i) {
        sum.append(i);
        max.append(i);
        real.append(i);
    }
    // The newest minute is the last minute point; the seconds start over.
    EXPECT_NE(std::string::npos, Describe(sum).find("[113,31]"));  // 30.5 rounded away from 0
    EXPECT_NE(std::string::npos, Describe(max).find("[113,60]"));
    EXPECT_NE(std::string::npos, Describe(real).find("[113,30.5]"));
}

TEST(SeriesTest, ADayOfOnesRollsUpToOnes) {
    detail::Series<int64_t, detail::AddTo<int64_t>> series((detail::AddTo<int64_t>()));
    for (int i = 0; i < 86400; ++i) {
        series.append(1);
    }
    const std::string text = Describe(series);
    EXPECT_NE(std::string::npos, text.find("[29,1],[30,1]"));  // newest day, oldest hour
    EXPECT_NE(std::string::npos, text.find("[28,0]"));         // older days were never written
}

TEST(SeriesTest, VectorSeriesLabelsItsElements) {
    typedef Vector<int64_t, 4> V;
    detail::Series<V, detail::AddTo<V>> series((detail::AddTo<V>()));
    const std::string names = ",p80,,p90";
    std::ostringstream os;
    series.describe(os, &names);
    const std::string text = os.str();
    EXPECT_EQ(0u, text.find("[{\"label\":\"p80\",\"data\":[[0,0]"));
    EXPECT_NE(std::string::npos, text.find("{\"label\":\"p90\""));
    EXPECT_NE(std::string::npos, text.find("{\"label\":\"Vector[2]\""));
    EXPECT_NE(std::string::npos, text.find("{\"label\":\"Vector[3]\""));
}

class CountingSampler : public detail::Sampler {
public:
    CountingSampler(std::atomic<int>* samples, std::atomic<int>* deletions)
        : _samples(samples), _deletions(deletions) {}
    ~CountingSampler() override { _deletions->fetch_add(1); }
    void take_sample() override { _samples->fetch_add(1); }

private:
    std::atomic<int>* _samples;
    std::atomic<int>* _deletions;
};

TEST(SamplerTest, ScheduledSamplerIsSampledUntilDestroyed) {
    std::atomic<int> samples(0);
    std::atomic<int> deletions(0);
    CountingSampler* sampler = new CountingSampler(&samples, &deletions);
    sampler->schedule();
    ASSERT_TRUE(WaitFor([&] { return samples.load() >= 2; }, 5000));
    sampler->destroy();
    const int after_destroy = samples.load();
    ASSERT_TRUE(WaitFor([&] { return deletions.load() == 1; }, 5000));
    EXPECT_EQ(after_destroy, samples.load());
}

TEST(SamplerTest, SamplerDestroyedBeforeItsFirstCycleIsNeverSampled) {
    std::atomic<int> samples(0);
    std::atomic<int> deletions(0);
    CountingSampler* sampler = new CountingSampler(&samples, &deletions);
    sampler->schedule();
    sampler->destroy();
    ASSERT_TRUE(WaitFor([&] { return deletions.load() == 1; }, 5000));
    EXPECT_EQ(0, samples.load());
}

TEST(ReducerSamplerTest, WindowSizeLimits) {
    Adder<int64_t> adder;
    Adder<int64_t>::sampler_type* sampler = adder.get_sampler();
    EXPECT_EQ(0, sampler->set_window_size(3600));
    base::LogCapture capture;
    EXPECT_EQ(-1, sampler->set_window_size(3601));
    EXPECT_EQ(-1, sampler->set_window_size(0));
    EXPECT_TRUE(capture.contains("Invalid window_size=3601"));
    EXPECT_EQ(3600, sampler->window_size());
}

TEST(WindowTest, SizeZeroTakesTheDumpInterval) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    FLAGS_zvar_dump_interval = 30;
    Adder<int64_t> adder;
    Window<Adder<int64_t>> window(&adder, 0);
    FLAGS_zvar_dump_interval = 12;
    EXPECT_EQ(30, window.window_size());
    PerSecond<Adder<int64_t>> rate(&adder);
    EXPECT_EQ(12, rate.window_size());
}

TEST(WindowTest, OversizedWindowIsReportedAndStillBuilt) {
    Adder<int64_t> adder;
    base::LogCapture capture;
    Window<Adder<int64_t>> window(&adder, 5000);
    EXPECT_EQ(5000, window.window_size());
    EXPECT_TRUE(capture.contains("Invalid window_size=5000"));
    EXPECT_TRUE(capture.contains("0 == _sampler->set_window_size(_window_size)"));
}

// Samplers driven by hand, without the sampler thread.
TEST(ReducerSamplerTest, InverseMetricsReadTheDifferenceOfTwoSamples) {
    Adder<int64_t> adder;
    detail::ReducerSampler<Adder<int64_t>, int64_t, detail::AddTo<int64_t>,
                           detail::MinusFrom<int64_t>>
        sampler(&adder);  // first sample: 0
    detail::Sample<int64_t> result;
    EXPECT_FALSE(sampler.get_value(5, &result));
    ASSERT_EQ(0, sampler.set_window_size(5));
    const int64_t totals[] = {100, 130, 190};
    for (int64_t total : totals) {
        adder << total - adder.get_value();
        sampler.take_sample();
    }
    ASSERT_TRUE(sampler.get_value(1, &result));
    EXPECT_EQ(60, result.data);
    ASSERT_TRUE(sampler.get_value(2, &result));
    EXPECT_EQ(90, result.data);
    ASSERT_TRUE(sampler.get_value(5, &result));  // covers what the queue holds
    EXPECT_EQ(190, result.data);
    EXPECT_GE(result.time_us, 0);
}

TEST(ReducerSamplerTest, MaximaFoldTheSecondsTheyCover) {
    Maxer<int64_t> maxer;
    detail::ReducerSampler<Maxer<int64_t>, int64_t, detail::MaxTo<int64_t>, detail::VoidOp>
        sampler(&maxer);
    ASSERT_EQ(0, sampler.set_window_size(10));
    for (int64_t value : {4, 9, 2}) {
        maxer << value;
        sampler.take_sample();  // resets the maximum
    }
    detail::Sample<int64_t> result;
    ASSERT_TRUE(sampler.get_value(10, &result));  // the oldest sample is excluded
    EXPECT_EQ(9, result.data);
    ASSERT_TRUE(sampler.get_value(1, &result));
    EXPECT_EQ(2, result.data);
    std::vector<int64_t> samples;
    sampler.get_samples(&samples, 2);
    EXPECT_EQ((std::vector<int64_t>{2, 9}), samples);

    base::LogCapture capture;
    EXPECT_FALSE(sampler.get_value(0, &result));
    EXPECT_TRUE(capture.contains("Invalid window_size=0"));
}

TEST(ReducerSamplerTest, QueueGrowsToTheLargestWindowAndKeepsTheNewest) {
    Adder<int64_t> adder;
    detail::ReducerSampler<Adder<int64_t>, int64_t, detail::AddTo<int64_t>,
                           detail::MinusFrom<int64_t>>
        sampler(&adder);
    ASSERT_EQ(0, sampler.set_window_size(60));
    ASSERT_EQ(0, sampler.set_window_size(5));  // never shrinks
    EXPECT_EQ(60, sampler.window_size());
    for (int i = 1; i <= 100; ++i) {
        adder << 1;
        sampler.take_sample();
    }
    EXPECT_EQ(61u, sampler.sample_count());
    detail::Sample<int64_t> result;
    ASSERT_TRUE(sampler.get_value(3600, &result));
    EXPECT_EQ(60, result.data);
}

TEST(WindowTest, RecorderWindowWithoutValuesDescribesZero) {
    IntRecorder recorder;
    Window<IntRecorder> recorder_window(&recorder, 10);
    std::ostringstream os;
    recorder_window.describe(os, false);
    EXPECT_EQ("0", os.str());
    Adder<int64_t> adder;
    Window<Adder<int64_t>, SERIES_IN_WINDOW> sum_window("unready_sum_window", &adder, 10);
    std::string type;
    Variable::describe_exposed("unready_sum_window", false, DISPLAY_ON_ALL, &type);
    EXPECT_EQ("gauge", type);
    EXPECT_EQ(1, recorder_window.describe_series(os, SeriesOptions()));
}

TEST(WindowTest, WindowsCoverTheNewestSeconds) {
    Adder<int64_t> adder;
    Maxer<int64_t> maxer;
    IntRecorder recorder;
    Window<Adder<int64_t>> sum_window(&adder, 10);
    Window<Maxer<int64_t>> max_window(&maxer, 10);
    Window<IntRecorder> recorder_window(&recorder, 10);
    adder << 100;
    maxer << 9;
    recorder << 3 << 5;
    ASSERT_TRUE(WaitFor([&] { return max_window.get_value() == 9; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return sum_window.get_value() == 100; }, 5000));
    const Stat stat = recorder_window.get_value();
    EXPECT_EQ(2, stat.num);
    EXPECT_EQ(8, stat.sum);
    std::ostringstream os;
    recorder_window.describe(os, false);
    EXPECT_EQ("4", os.str());

    // A maximum with a window is reset every second, so reading it directly is a misuse.
    base::LogCapture capture;
    maxer.get_value();
    EXPECT_TRUE(capture.contains("You should not call Reducer<long, zvar::detail::MaxTo<long>>"
                                 "::get_value() when a Window<> is used"))
        << capture.text();
}

TEST(PerSecondTest, ReadsTheRateOfAnAdder) {
    const int64_t kRate = 5000;  // per second
    Adder<int64_t> adder;
    PerSecond<Adder<int64_t>> rate(&adder, 2);
    std::atomic<bool> stop(false);
    std::thread feeder([&] {
        const int64_t start = base::gettimeofday_us();
        int64_t sent = 0;
        while (!stop.load()) {
            const int64_t due = (base::gettimeofday_us() - start) * kRate / 1000000;
            adder << due - sent;
            sent = due;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Two full seconds of samples after the first tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    const int64_t value = rate.get_value();
    stop.store(true);
    feeder.join();
    // The feeder may lag its schedule by a descheduled moment when each sample is taken (tens of
    // milliseconds on a loaded machine, a few percent of two seconds' worth); a wrong window or
    // time base would be off by far more.
    EXPECT_NEAR(kRate, value, kRate * 0.1);
}

TEST(PassiveStatusTest, ReadsThroughItsCallback) {
    PassiveStatus<int64_t> queue_len(
        "queue_len", [](void*) -> int64_t { return 7; }, nullptr);
    EXPECT_EQ("7", Variable::describe_exposed("queue_len"));
    SeriesOptions options;
    options.test_only = true;
    std::ostringstream os;
    EXPECT_EQ(0, queue_len.describe_series(os, options));
    ASSERT_TRUE(WaitFor(
        [&] {
            std::ostringstream trend;
            queue_len.describe_series(trend, SeriesOptions());
            return trend.str().find("[173,7]]}") != std::string::npos;
        },
        5000));

    PassiveStatus<int64_t> no_callback(nullptr, nullptr);
    EXPECT_EQ(0, no_callback.get_value());
}

TEST(PassiveStatusTest, TextForms) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    typedef Vector<int64_t, 4> V;
    PassiveStatus<V> vector(
        [](void*) {
            V v;
            for (int i = 0; i < 4; ++i) {
                v[i] = i + 1;
            }
            return v;
        },
        nullptr);
    EXPECT_EQ("\"[1,2,3,4]\"", vector.get_description());
    FLAGS_quote_vector = false;
    EXPECT_EQ("[1,2,3,4]", vector.get_description());

    PassiveStatus<TimePercent> percent(
        [](void*) {
            TimePercent tp;
            tp.time_us = 250;
            tp.real_time_us = 1000;
            return tp;
        },
        nullptr);
    EXPECT_EQ("0.250", percent.get_description());
    PassiveStatus<TimePercent> no_time(nullptr, nullptr);
    EXPECT_EQ("0", no_time.get_description());

    PassiveStatus<timeval> uptime(
        "passive_uptime",
        [](void*) {
            timeval tv;
            tv.tv_sec = 12;
            tv.tv_usec = 345;
            return tv;
        },
        nullptr);
    EXPECT_EQ("12.000345", uptime.get_description());
    std::ostringstream os;
    EXPECT_EQ(1, uptime.describe_series(os, SeriesOptions()));
    std::string type;
    Variable::describe_exposed("passive_uptime", false, DISPLAY_ON_ALL, &type);
    EXPECT_EQ("unknown", type);

    PassiveStatus<double> ratio("passive_ratio", [](void*) { return 0.5; }, nullptr);
    Variable::describe_exposed("passive_ratio", false, DISPLAY_ON_ALL, &type);
    EXPECT_EQ("gauge", type);
    EXPECT_EQ("0.5", ratio.get_description());

    PassiveStatus<std::string> null_text("passive_null_text", nullptr, nullptr);
    EXPECT_EQ("null", Variable::describe_exposed("passive_null_text", false));
    EXPECT_EQ("\"null\"", Variable::describe_exposed("passive_null_text", true));
}

TEST(StatusTest, HoldsWhatItsOwnerSets) {
    Status<std::string> text("status_text", "%d-%s", 3, "x");
    EXPECT_EQ("3-x", Variable::describe_exposed("status_text"));
    text.set_value("%s", "y");
    EXPECT_EQ("y", Variable::describe_exposed("status_text"));
    EXPECT_EQ("\"y\"", Variable::describe_exposed("status_text", true));

    Status<int64_t> number("status_number", 5);
    number.set_value(-8);
    EXPECT_EQ("-8", Variable::describe_exposed("status_number"));
}

}  // namespace
}  // namespace zvar
