// The metric report: records and their dimensions, the next period, and reports to fake metrics
// agents with fail-over between them.

#include "common/zvar_reporter.h"

#include "base/clock.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "testing/cpp/cluster_server_fake.h"
#include "zvar/multi_dimension.h"
#include "zvar/reducer.h"

namespace tovrafs {
namespace {

using tovfsprod::agent::proto::MetricRecord;
using tovfsprod::agent::proto::ReportMetricsRequest;
using tovra::testing::ClusterServerFake;

std::string Dimensions(const MetricRecord& record) {
    std::string text;
    for (const auto& dimension : record.dimensions()) {
        text += dimension.dkey() + "=" + dimension.dvalue() + ";";
    }
    return text;
}

TEST(ReportMetricsDumperTest, LabelsBecomeDimensionsAndNamesAreRecordedOnce) {
    const struct {
        uint64_t nsid;
        std::string name;
        std::string key;
        std::string dimensions;
    } cases[] = {
        {0, "plain_counter", "plain_counter", ""},
        {7, "plain_counter", "plain_counter", "nsid=7;"},
        {0, "family{ret_code=\"0\",source=\"cache\"}", "family", "ret_code=0;source=cache;"},
        {0, "family{a=1,,b=\"x\"}", "family", "a=1;b=x;"},
        {0, "family{ c ,=d,e=, f = 2 }", "family", "f = 2;"},
        {7, "family{nsid=\"3\",ret_code=\"0\"}", "family", "nsid=3;ret_code=0;"},
        {7, "family{ret_code=\"0\"}", "family", "ret_code=0;nsid=7;"},
        {0, "{a=1}", "{a=1}", ""},  // a label part needs a name before it
        {0, "family{v=\"\"}", "family", "v=;"},
    };
    for (const auto& c : cases) {
        ReportMetricsRequest request;
        ReportMetricsResquestDumper dumper(c.nsid, &request);
        EXPECT_TRUE(dumper.dump(c.name, "120"));
        EXPECT_TRUE(dumper.dump(c.name, "121"));  // the same name again: skipped
        EXPECT_TRUE(dumper.dump("", "1"));
        ASSERT_EQ(1, request.records_size()) << c.name;
        const MetricRecord& record = request.records(0);
        EXPECT_EQ(c.key, record.key()) << c.name;
        EXPECT_EQ(c.name, record.key_labels());
        EXPECT_EQ("120", record.value());
        EXPECT_EQ(c.dimensions, Dimensions(record)) << c.name;
    }
}

TEST(ReportMetricsDumperTest, NextIntervalFollowsElapsedTimeAndBackPressure) {
    const struct {
        int64_t interval_s;
        int64_t elapsed_ms;
        bool has_back_pressure;
        int32_t back_pressure_s;
        int64_t expected_ms;
    } cases[] = {
        {10, 200, true, 30, 39800},
        {10, 200, false, 0, 9800},
        {10, 200, true, 1000, 300000},
        {10, 15000, false, 0, 1000},           // the report took longer than the interval
        {10, 0, true, 2147483647, 300000},     // no 32-bit wrap
        {10, 0, true, -100, 1000},             // never below the least period
        {1000, 0, false, 0, 300000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected_ms, next_report_interval_ms(c.interval_s, c.elapsed_ms,
                                                         c.has_back_pressure, c.back_pressure_s))
            << c.interval_s << " " << c.elapsed_ms << " " << c.back_pressure_s;
    }
}

class MetricsReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        for (auto* agent : {&low, &high}) {
            *agent = ClusterServerFake::Start("metrics", &error);
            ASSERT_NE(nullptr, *agent) << error;
        }
        if (low->port() > high->port()) {
            std::swap(low, high);  // the address list is ordered by endpoint
        }
        addresses = "127.0.0.1%3A" + std::to_string(low->port()) + "%2C127.0.0.1%3A" +
                    std::to_string(high->port());
        FLAGS_tovrafs_service_module = "client";
        FLAGS_tovrafs_metric_report_interval_s = 10;
        auto plain = std::make_shared<zvar::DumpOptions>();
        plain->white_wildcards = "r7_report_test_counter";
        auto labelled = std::make_shared<zvar::DumpOptions>();
        labelled->white_wildcards = "r7_report_test_family";
        set_report_metrics_dump_options(plain, labelled);
    }
    void TearDown() override { set_report_metrics_dump_options(nullptr, nullptr); }

    gflags::FlagSaver saver;
    std::unique_ptr<ClusterServerFake> low;
    std::unique_ptr<ClusterServerFake> high;
    std::string addresses;
};

TEST_F(MetricsReporterTest, ReportsCarryTheSelectedRecordsAndFailOverRotates) {
    zvar::Adder<long> counter("r7_report_test_counter");
    zvar::Adder<long> extra("r7_report_test_extra");
    counter << 5;
    zvar::MultiDimension<zvar::Adder<long>> family({"ret_code"});
    ASSERT_EQ(0, family.expose("r7_report_test_family"));
    *family.get_stats({"0"}) << 2;
    FLAGS_tovrafs_metric_extra_list = "r7_report_test_ex%2A";
    MetricsReporter reporter;
    const int64_t before_ms = base::gettimeofday_ms();
    reporter.do_report_metrics_rpc(addresses, 9);
    const int64_t took_ms = base::gettimeofday_ms() - before_ms;
    ASSERT_EQ(1, low->SeenCount("report_metrics"));
    const std::string seen = low->Command(R"({"cmd": "seen", "method": "report_metrics"})");
    EXPECT_NE(std::string::npos, seen.find("\"key\": \"r7_report_test_counter\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"key\": \"r7_report_test_extra\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"dKey\": \"nsid\", \"dValue\": \"9\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"key\": \"r7_report_test_family\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"dKey\": \"ret_code\", \"dValue\": \"0\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"module\": \"client\"")) << seen;
    EXPECT_EQ(low->port(), reporter.metric_agent_leader().port);
    // The next report comes one interval after this one began: what the call took is subtracted.
    EXPECT_LE(reporter.calculated_timeout_ms(), FLAGS_tovrafs_metric_report_interval_s * 1000);
    EXPECT_GE(reporter.calculated_timeout_ms(),
              std::max<int64_t>(FLAGS_tovrafs_metric_report_interval_s * 1000 - took_ms,
                                MetricsReporter::kCalculatedTimeoutMsMin));

    // Failures without a hint move along the list and wrap around.
    ASSERT_TRUE(low->Ok(R"({"cmd": "script", "method": "report_metrics", "errcode": 5,)"
                        R"( "times": 1})"));
    reporter.do_report_metrics_rpc(addresses, 9);
    EXPECT_EQ(high->port(), reporter.metric_agent_leader().port);
    ASSERT_TRUE(high->Ok(R"({"cmd": "script", "method": "report_metrics", "errcode": 5,)"
                         R"( "times": 1})"));
    reporter.do_report_metrics_rpc(addresses, 9);
    EXPECT_EQ(low->port(), reporter.metric_agent_leader().port);
    EXPECT_EQ(2, low->SeenCount("report_metrics"));
    EXPECT_EQ(1, high->SeenCount("report_metrics"));

    // A hint names the next agent; back-pressure lengthens the period.
    ASSERT_TRUE(low->Ok("{\"cmd\": \"script\", \"method\": \"report_metrics\", \"errcode\": 5, "
                        "\"hint\": \"" + high->address() + "\", \"times\": 1}"));
    reporter.do_report_metrics_rpc(addresses, 9);
    EXPECT_EQ(high->port(), reporter.metric_agent_leader().port);
    ASSERT_TRUE(high->Ok(R"({"cmd": "set_back_pressure", "seconds": 30})"));
    reporter.do_report_metrics_rpc(addresses, 9);
    EXPECT_GE(reporter.calculated_timeout_ms(), 39000);
    EXPECT_LE(reporter.calculated_timeout_ms(), 40000);

    // Nothing is sent without a module name or with an address that does not parse.
    FLAGS_tovrafs_service_module = "";
    reporter.do_report_metrics_rpc(addresses, 9);
    FLAGS_tovrafs_service_module = "client";
    reporter.do_report_metrics_rpc("no-port-here", 9);
    EXPECT_EQ(2, high->SeenCount("report_metrics"));
    EXPECT_EQ(3, low->SeenCount("report_metrics"));
}

}  // namespace
}  // namespace tovrafs
