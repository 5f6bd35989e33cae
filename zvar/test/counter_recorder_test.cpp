#include "zvar/counter_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>

#include "base/test/log_capture.h"
#include "zvar/test/test_variables.h"

namespace zvar {
namespace {

using testing::IsExposed;
using testing::WaitFor;

TEST(CounterRecorderTest, NamesWithoutDoubledUnderscores) {
    CounterRecorder recorder("", "unit_commit_tasks_batch_counter");
    const char* const names[] = {
        "unit_commit_tasks_batch_avg_counter", "unit_commit_tasks_batch_max_counter",
        "unit_commit_tasks_batch_total_times", "unit_commit_tasks_batch_qps",
        "unit_commit_tasks_batch_counter_80",  "unit_commit_tasks_batch_counter_90",
        "unit_commit_tasks_batch_counter_99",  "unit_commit_tasks_batch_counter_999",
        "unit_commit_tasks_batch_counter_9999", "unit_commit_tasks_batch_counter_cdf",
        "unit_commit_tasks_batch_counter_percentiles"};
    for (const char* name : names) {
        EXPECT_TRUE(IsExposed(name)) << name;
    }
    std::vector<std::string> exposed;
    Variable::list_exposed(&exposed, DISPLAY_ON_ALL);
    for (const std::string& name : exposed) {
        EXPECT_EQ(std::string::npos, name.find("__")) << name;
    }
    EXPECT_EQ("unit_commit_tasks_batch_avg_counter", recorder.avg_counter_name());
    recorder.hide();
    EXPECT_FALSE(IsExposed("unit_commit_tasks_batch_qps"));
}

TEST(CounterRecorderTest, PrefixRules) {
    base::LogCapture capture;
    CounterRecorder only_counter("counter");
    EXPECT_TRUE(capture.contains("Invalid prefix2=counter"));
    CounterRecorder only_capital("Counter");
    EXPECT_TRUE(capture.contains("Invalid prefix2=Counter"));
    CounterRecorder empty;
    EXPECT_EQ(-1, empty.expose("x", ""));
    EXPECT_TRUE(capture.contains("Parameter[prefix2] is empty"));
    CounterRecorder whole("unit_batches");
    EXPECT_TRUE(IsExposed("unit_batches_avg_counter"));
    CounterRecorder two("unit", "flush");
    EXPECT_TRUE(IsExposed("unit_flush_qps"));
}

TEST(CounterRecorderTest, EmptyRecorderReadsZero) {
    CounterRecorder recorder(10);
    EXPECT_EQ(0, recorder.avg_counter());
    EXPECT_EQ(0, recorder.max_counter());
    EXPECT_EQ(0, recorder.total_times());
    EXPECT_EQ(0, recorder.qps());
    EXPECT_EQ(0, recorder.counter_percentile(0.5));
    const Vector<int64_t, 4> all = recorder.counter_percentiles();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, all[i]);
    std::ostringstream os;
    os << recorder;
    EXPECT_EQ("{avg=0 max10=0 qps=0 count=0}", os.str());
    base::LogCapture capture;
    EXPECT_EQ(0, recorder.qps(0));
    EXPECT_TRUE(capture.contains("Invalid window_size=0"));
}

TEST(CounterRecorderTest, AverageMaximumAndCount) {
    CounterRecorder recorder(10);
    recorder << 3 << 5 << 10;
    EXPECT_EQ(3, recorder.total_times());
    // The average and the maximum are sampled apart: wait for both.
    ASSERT_TRUE(WaitFor([&] { return recorder.avg_counter() != 0 && recorder.max_counter() != 0; },
                        5000));
    EXPECT_EQ(6, recorder.avg_counter());
    EXPECT_EQ(10, recorder.max_counter());
    ASSERT_TRUE(WaitFor([&] { return recorder.counter_percentile(1) != 0; }, 5000));
    EXPECT_EQ(10, recorder.counter_percentile(1));
    EXPECT_GT(recorder.qps(10), 0);
}

TEST(CounterRecorderTest, NegativeCountDoesNotWinTheMaximum) {
    CounterRecorder recorder(10);
    base::LogCapture capture;
    recorder << 4 << -10;
    EXPECT_EQ(2, recorder.total_times());
    ASSERT_TRUE(WaitFor([&] { return recorder.avg_counter() != 0; }, 5000));
    EXPECT_EQ(-3, recorder.avg_counter());  // (4 - 10) / 2
    EXPECT_EQ(4, recorder.max_counter());
    EXPECT_TRUE(capture.contains("is negative, drop"));
}

TEST(CounterRecorderTest, PercentileFlagsChangeValuesAtOnceNamesLater) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_counter_p1", "0").empty());
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_counter_p1", "100").empty());
    CounterRecorder recorder("unit_flagged_counter", 10);
    for (int i = 1; i <= 100; ++i) recorder << i;
    ASSERT_TRUE(WaitFor([&] { return recorder.counter_percentile(0.8) != 0; }, 5000));
    const std::string at80 = Variable::describe_exposed("unit_flagged_counter_80");
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_counter_p1", "50").empty());
    EXPECT_TRUE(IsExposed("unit_flagged_counter_80"));
    EXPECT_FALSE(IsExposed("unit_flagged_counter_50"));
    const std::string at50 = Variable::describe_exposed("unit_flagged_counter_80");
    EXPECT_LT(std::stoi(at50), std::stoi(at80));
    EXPECT_EQ(std::to_string(recorder.counter_percentile(0.5)), at50);
}

}  // namespace
}  // namespace zvar
