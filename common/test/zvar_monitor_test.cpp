// The labelled metric registry: dummies before Init and for every failed lookup, one metric per
// combination after it, and the dump settings it turns on.

#include "common/zvar_monitor.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/monitor_conf.h"
#include "common/objectstore/labelled_metric_sink.h"

namespace tovrafs {
namespace {

const LabelList kWriteLabels = {"ret_code"};
const LabelList kReadLabels = {"ret_code", "source"};

TEST(ZvarMonitorTest, HandsOutDummiesBeforeInitThenLabelledMetrics) {
    ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
    ASSERT_FALSE(monitor->is_inited());
    EXPECT_EQ(&window_tmp, monitor->GetMultiWindow("zvar_monitor_test_write_minute", {"0"}));
    EXPECT_EQ(&recorder_tmp,
              monitor->GetMultiLatencyRecorder("zvar_monitor_test_read", {"0", "x"}));
    EXPECT_EQ(&adder_tmp, monitor->GetAdder("zvar_monitor_test_counter"));
    EXPECT_EQ(&status_tmp, monitor->GetMultiStatus(tovrafs_module_version, {"1", "2"}));

    gflags::FlagSaver saver;
    // Through gflags, as the sampler thread reads the setting meanwhile.
    google::SetCommandLineOption("zvar_latency_p1", "80");
    // Init turns the periodic dumps on: keep them from writing files here.
    google::SetCommandLineOption("zvar_dump_file", "");
    google::SetCommandLineOption("mzvar_dump_file", "");
    LabelTable latency = {{"zvar_monitor_test_read", kReadLabels},
                          {"zvar_monitor_test_write", kWriteLabels},
                          {zobs_man_ns_get_object_latency, common_zobs_man_labels}};
    LabelTable window = {{"zvar_monitor_test_write_minute", kWriteLabels},
                         {"zvar_monitor_test_empty", {}},
                         {zobs_man_ns_get_minute, common_zobs_man_labels}};
    LabelTable status = {{tovrafs_module_version, tovrafs_module_version_labels}};
    NameSet counters = {"zvar_monitor_test_plain"};
    monitor->Init(latency, LabelTable(), window, status, counters, NameSet(), NameSet(), NameSet());
    ASSERT_TRUE(monitor->is_inited());
    EXPECT_EQ(50, zvar::FLAGS_zvar_latency_p1);
    EXPECT_EQ(50, zvar::latency_percentile_setting(1));

    zvar::LatencyRecorder* read = monitor->GetMultiLatencyRecorder("zvar_monitor_test_read",
                                                                   {"0", "local"});
    EXPECT_NE(&recorder_tmp, read);
    EXPECT_EQ(read, monitor->GetMultiLatencyRecorder("zvar_monitor_test_read", {"0", "local"}));
    EXPECT_NE(read, monitor->GetMultiLatencyRecorder("zvar_monitor_test_read", {"local", "0"}));

    const struct {
        const char* what;
        const void* got;
        const void* dummy;
    } failures[] = {
        {"wrong label count",
         monitor->GetMultiWindow("zvar_monitor_test_write_minute", {"0", "1"}), &window_tmp},
        {"registered only as a window",
         monitor->GetMultiLatencyRecorder("zvar_monitor_test_write_minute", {"0"}), &recorder_tmp},
        {"never registered", monitor->GetMultiWindow(zobs_man_list_objects_minute, {"0", "1"}),
         &window_tmp},
        {"no counter families", monitor->GetMultiAdder("zvar_monitor_test_plain", {}), &adder_tmp},
        {"unlabelled window not configured", monitor->GetWindow("zvar_monitor_test_empty"),
         &window_tmp},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.dummy, failure.got) << failure.what;
    }
    EXPECT_NE(&window_tmp, monitor->GetMultiWindow("zvar_monitor_test_empty", {}));
    EXPECT_NE(&adder_tmp, monitor->GetAdder("zvar_monitor_test_plain"));

    zvar::Status<long>* version = monitor->GetMultiStatus(tovrafs_module_version, {"1.0", "6.1"});
    ASSERT_NE(&status_tmp, version);
    version->set_value(1);
    EXPECT_NE(std::string::npos, zvar::MVariable::describe_exposed(tovrafs_module_version)
                                     .find("\"stats_count\" : 1"));

    // The object-store executor's families now land in the registry.
    std::shared_ptr<LabelledMetricSink> sink = labelled_metric_sink();
    ASSERT_NE(nullptr, sink);
    sink->add_to_window(zobs_man_ns_get_minute, common_zobs_man_labels, {"0", "7"}, 4);
    EXPECT_EQ(4, monitor->GetMultiWindow(zobs_man_ns_get_minute, {"0", "7"})
                     ->get_reducer()
                     ->get_value());
}

}  // namespace
}  // namespace tovrafs
