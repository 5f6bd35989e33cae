// The client's metric set-up: the service module, the report's two dump options, the client's
// families in the registry, the version gauge, and a second call that keeps what the first made.

#include "client/monitor_conf.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings/string_split.h"
#include "common/version.h"
#include "common/zvar_monitor.h"
#include "common/zvar_reporter.h"

namespace tovrafs {
namespace {

std::vector<std::string> split_names(const std::string& text) {
    std::vector<std::string> names;
    base::SplitString(text, ';', &names);
    return names;
}

class MonitorConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry turns the periodic dumps on: keep them from writing files here.
        google::SetCommandLineOption("zvar_dump_file", "");
        google::SetCommandLineOption("mzvar_dump_file", "");
        set_report_metrics_dump_options(nullptr, nullptr);
    }
    void TearDown() override { set_report_metrics_dump_options(nullptr, nullptr); }

    gflags::FlagSaver _saver;
    ZvarMonitor* _monitor = Singleton<ZvarMonitor>::get();
};

TEST_F(MonitorConfTest, SetsServiceModuleAndReportDumpOptions) {
    client::init_zvar_monitor_variables();
    EXPECT_EQ("client", FLAGS_tovrafs_service_module);

    std::shared_ptr<zvar::DumpOptions> plain = report_metrics_zvar_dump_option();
    std::shared_ptr<zvar::DumpOptions> labelled = report_metrics_mzvar_dump_option();
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, labelled);
    const std::vector<std::string> plain_names = {
        "tovrafs_open_latency", "tovrafs_flush_latency", "tovrafs_close_latency",
        "tovrafs_getattr_latency", "tovrafs_readdir_latency",
        "tovrafs_client_write_avg_size_minute", "tovrafs_client_read_avg_size_minute",
        "rpc_call_read_proc_latency", "rpc_call_succ_minute", "rpc_call_fail_minute",
        "rpc_call_retry_minute", "rpc_call_timeout_minute", "tovrafs_flush_max_latency",
        "zobs_man_upload_part_fail_count_minute", "zobs_man_get_fail_minute", "zthread_count",
        "process_cpu_usage", "process_memory_resident", "process_uptime"};
    const std::vector<std::string> family_names = {
        "tovrafs_client_write", "tovrafs_client_read", "tovrafs_client_flush",
        "tovrafs_client_write_minute", "tovrafs_client_read_minute", "tovrafs_client_flush_minute",
        "tovrafs_client_write_bytes_minute", "tovrafs_client_read_bytes_minute",
        "zobs_man_ns_get_minute", "zobs_man_ns_get_object", "zobs_man_ns_put_minute",
        "zobs_man_ns_put_object", "zobs_man_ns_append_minute", "zobs_man_ns_append_object",
        "zobs_man_ns_copy_minute", "zobs_man_ns_copy_object", "zobs_man_ns_init_multipart_minute",
        "zobs_man_ns_init_multipart", "zobs_man_ns_complete_multipart_minute",
        "zobs_man_ns_complete_multipart", "zobs_man_ns_abort_multipart_minute",
        "zobs_man_ns_abort_multipart", "tovrafs_module_version"};
    EXPECT_EQ(plain_names, split_names(plain->white_wildcards));
    EXPECT_EQ(family_names, split_names(labelled->white_wildcards));
    // Joined by ";" alone: the split above trims blanks.
    EXPECT_EQ(std::string::npos, plain->white_wildcards.find_first_of(" \t"));
    EXPECT_EQ(std::string::npos, labelled->white_wildcards.find_first_of(" \t"));
    EXPECT_EQ(768u, plain->latency_recorder_mask);
    EXPECT_EQ(768u, labelled->latency_recorder_mask);
}

TEST_F(MonitorConfTest, KeepsReportDumpOptionsAlreadySet) {
    auto plain = std::make_shared<zvar::DumpOptions>();
    auto labelled = std::make_shared<zvar::DumpOptions>();
    set_report_metrics_dump_options(plain, labelled);
    client::init_zvar_monitor_variables();
    EXPECT_EQ(plain, report_metrics_zvar_dump_option());
    EXPECT_EQ(labelled, report_metrics_mzvar_dump_option());
}

TEST_F(MonitorConfTest, RegistersClientFamiliesAndVersionGauge) {
    // An entry the process set before keeps its label names.
    g_tovra_window_labels[tovrafs_client_flush_minute] = {"result"};
    client::init_zvar_monitor_variables();
    ASSERT_TRUE(_monitor->is_inited());
    EXPECT_EQ(10u, g_tovra_latency_labels.size());
    EXPECT_EQ(16u, g_tovra_window_labels.size());
    EXPECT_EQ(1u, g_tovra_status_labels.size());
    EXPECT_TRUE(g_tovra_counter_labels.empty());

    for (const auto& family : g_tovra_latency_labels) {
        LabelList values(family.second.size(), "0");
        EXPECT_NE(&recorder_tmp, _monitor->GetMultiLatencyRecorder(family.first, values))
            << family.first;
    }
    for (const auto& family : g_tovra_window_labels) {
        LabelList values(family.second.size(), "0");
        EXPECT_NE(&window_tmp, _monitor->GetMultiWindow(family.first, values)) << family.first;
    }
    EXPECT_EQ(LabelList{"result"}, g_tovra_window_labels[tovrafs_client_flush_minute]);
    EXPECT_EQ(&window_tmp, _monitor->GetMultiWindow(tovrafs_client_read_minute, {"0"}));
    // Recorded into by the executor but registered by no family of the client.
    EXPECT_EQ(&window_tmp, _monitor->GetMultiWindow(zobs_man_list_objects_minute, {"0", "1"}));

    zvar::Status<long>* gauge =
        _monitor->GetMultiStatus(tovrafs_module_version, {version(), get_kernel_version()});
    ASSERT_NE(&status_tmp, gauge);
    EXPECT_EQ(1, gauge->get_value());
    EXPECT_EQ(0, _monitor->GetMultiStatus(tovrafs_module_version, {"other", "kernel"})
                     ->get_value());

    // A second call keeps the families and the metrics already handed out.
    zvar::LatencyRecorder* read =
        _monitor->GetMultiLatencyRecorder(tovrafs_client_read_latency, {"0", "local"});
    *read << 120;
    client::init_zvar_monitor_variables();
    EXPECT_EQ(10u, g_tovra_latency_labels.size());
    EXPECT_EQ(16u, g_tovra_window_labels.size());
    EXPECT_EQ(read, _monitor->GetMultiLatencyRecorder(tovrafs_client_read_latency, {"0", "local"}));
    EXPECT_EQ(gauge,
              _monitor->GetMultiStatus(tovrafs_module_version, {version(), get_kernel_version()}));
    EXPECT_EQ(1, gauge->get_value());
}

}  // namespace
}  // namespace tovrafs
