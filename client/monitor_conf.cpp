#include "client/monitor_conf.h"

#include <gflags/gflags.h>

#include <memory>
#include <vector>

#include "base/logging.h"
#include "common/version.h"
#include "common/zvar_monitor.h"
#include "common/zvar_reporter.h"

namespace tovrafs {
namespace client {
namespace {

// The 99.9 and 99.99 percentiles of latency families stay out of the report.
const uint64_t kReportLatencyRecorderMask = 0x100 | 0x200;

// Plain metrics of this and the lower libraries that the report sends.
const char* const kReportedPlainMetrics[] = {
    "tovrafs_open_latency",
    "tovrafs_flush_latency",
    "tovrafs_close_latency",
    "tovrafs_getattr_latency",
    "tovrafs_readdir_latency",
    "tovrafs_client_write_avg_size_minute",
    "tovrafs_client_read_avg_size_minute",
    "rpc_call_read_proc_latency",
    "rpc_call_succ_minute",
    "rpc_call_fail_minute",
    "rpc_call_retry_minute",
    "rpc_call_timeout_minute",
    "tovrafs_flush_max_latency",
    "zobs_man_upload_part_fail_count_minute",
    "zobs_man_get_fail_minute",
    "zthread_count",
    "process_cpu_usage",
    "process_memory_resident",
    "process_uptime",
};

// Labelled families that the report sends.
const std::vector<std::string>& reported_families() {
    static const std::vector<std::string> names = {
        tovrafs_client_write_latency,
        tovrafs_client_read_latency,
        tovrafs_client_flush_latency,
        tovrafs_client_write_minute,
        tovrafs_client_read_minute,
        tovrafs_client_flush_minute,
        tovrafs_client_write_bytes_minute,
        tovrafs_client_read_bytes_minute,
        zobs_man_ns_get_minute,
        zobs_man_ns_get_object_latency,
        zobs_man_ns_put_minute,
        zobs_man_ns_put_object_latency,
        zobs_man_ns_append_minute,
        zobs_man_ns_append_object_latency,
        zobs_man_ns_copy_minute,
        zobs_man_ns_copy_object_latency,
        zobs_man_ns_init_multipart_minute,
        zobs_man_ns_init_multipart_latency,
        zobs_man_ns_complete_multipart_minute,
        zobs_man_ns_complete_multipart_latency,
        zobs_man_ns_abort_multipart_minute,
        zobs_man_ns_abort_multipart_latency,
        tovrafs_module_version,
    };
    return names;
}

template <typename Names>
std::shared_ptr<zvar::DumpOptions> report_dump_option(const Names& names) {
    auto options = std::make_shared<zvar::DumpOptions>();
    for (const auto& name : names) {
        if (!options->white_wildcards.empty()) {
            options->white_wildcards += ';';
        }
        options->white_wildcards += name;
    }
    options->latency_recorder_mask = kReportLatencyRecorderMask;
    return options;
}

void add_client_families() {
    const std::pair<const std::string*, const LabelList*> latency[] = {
        {&tovrafs_client_write_latency, &client_write_labels},
        {&tovrafs_client_read_latency, &client_read_labels},
        {&tovrafs_client_flush_latency, &client_flush_labels},
        {&zobs_man_ns_get_object_latency, &common_zobs_man_labels},
        {&zobs_man_ns_put_object_latency, &common_zobs_man_labels},
        {&zobs_man_ns_append_object_latency, &common_zobs_man_labels},
        {&zobs_man_ns_copy_object_latency, &common_zobs_man_labels},
        {&zobs_man_ns_init_multipart_latency, &common_zobs_man_labels},
        {&zobs_man_ns_complete_multipart_latency, &common_zobs_man_labels},
        {&zobs_man_ns_abort_multipart_latency, &common_zobs_man_labels},
    };
    const std::pair<const std::string*, const LabelList*> window[] = {
        {&tovrafs_client_write_minute, &client_write_labels},
        {&tovrafs_client_read_minute, &client_read_labels},
        {&tovrafs_client_flush_minute, &client_flush_labels},
        {&tovrafs_client_write_bytes_minute, &client_write_labels},
        {&tovrafs_client_read_bytes_minute, &client_read_labels},
        {&zobs_man_ns_get_bytes_minute, &common_zobs_man_labels},
        {&zobs_man_ns_get_minute, &common_zobs_man_labels},
        {&zobs_man_ns_put_bytes_minute, &common_zobs_man_labels},
        {&zobs_man_ns_put_minute, &common_zobs_man_labels},
        {&zobs_man_ns_append_bytes_minute, &common_zobs_man_labels},
        {&zobs_man_ns_append_minute, &common_zobs_man_labels},
        {&zobs_man_ns_copy_bytes_minute, &common_zobs_man_labels},
        {&zobs_man_ns_copy_minute, &common_zobs_man_labels},
        {&zobs_man_ns_init_multipart_minute, &common_zobs_man_labels},
        {&zobs_man_ns_complete_multipart_minute, &common_zobs_man_labels},
        {&zobs_man_ns_abort_multipart_minute, &common_zobs_man_labels},
    };
    for (const auto& family : latency) {
        g_tovra_latency_labels.emplace(*family.first, *family.second);
    }
    for (const auto& family : window) {
        g_tovra_window_labels.emplace(*family.first, *family.second);
    }
    g_tovra_status_labels.emplace(tovrafs_module_version, tovrafs_module_version_labels);
}

}  // namespace

void init_zvar_monitor_variables() {
    if (google::SetCommandLineOption("tovrafs_service_module", "client").empty()) {
        LOG(ERROR) << "Fail to set tovrafs_service_module to client";
    }
    std::shared_ptr<zvar::DumpOptions> zvar_option = report_metrics_zvar_dump_option();
    std::shared_ptr<zvar::DumpOptions> mzvar_option = report_metrics_mzvar_dump_option();
    if (zvar_option == nullptr || mzvar_option == nullptr) {
        if (zvar_option == nullptr) {
            zvar_option = report_dump_option(kReportedPlainMetrics);
        }
        if (mzvar_option == nullptr) {
            mzvar_option = report_dump_option(reported_families());
        }
        set_report_metrics_dump_options(zvar_option, mzvar_option);
    }
    add_client_families();
    ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
    monitor->Init(g_tovra_latency_labels, g_tovra_counter_labels, g_tovra_window_labels,
                  g_tovra_status_labels, g_tovra_counter, g_tovra_window, g_tovra_latency,
                  g_tovra_status);
    monitor->GetMultiStatus(tovrafs_module_version, {version(), get_kernel_version()})
        ->set_value(1);
}

}  // namespace client
}  // namespace tovrafs
