#include "common/config.h"

#include <unistd.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/host_address.h"
#include "vexlog/vexlog_sink.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_string(ip_and_port, "",
              "service listen port, if empty, guess an available address and use a random port");
DEFINE_string(interfaces, "", "Interface list of this server");
DEFINE_int32(init_local_addr_retry_count, 5, "Init local addr retry count");
DEFINE_string(vexlog_path, "log", "vexlog path");
DEFINE_string(vexlog_process, "", "vexlog process name, empty use argv[0]");
DEFINE_int32(vexlog_split_type, 1,
             "vexlog split type: 0(TRUNCT), 1(SIZECUT, default 2048m split), 2(DATECUT, default "
             "60min split)");
DEFINE_int32(vexlog_quota_size, 4096,
             "vexlog quota size, use when split_type is SIZECUT, > 0 valid. precision is mb, "
             "default 2048mb cut once");
DEFINE_int32(vexlog_quota_day, 7,
             "vexlog quota day, use when split_type is DATECUT, > 0 valid. percision is min, "
             "default 60min cut once");
DEFINE_int32(vexlog_quota_hour, 0,
             "vexlog quota hour, use when split_type is DATECUT, > 0 valid. percision is min, "
             "default 60min cut once");
DEFINE_int32(vexlog_cut_size_mb, 1024, "vexlog cut size in mb, default 2048mb");
DEFINE_bool(vexlog_enable_async, true, "vexlog enable AFILE");
DEFINE_bool(vexlog_enable_wf, true, "vexlog enable wf");
DEFINE_bool(use_vexlog, true, "use vexlog or stdout");
DEFINE_string(tovrafs_master, "",
              "master address, a list of ip:port separated by comma or a host name, e.g. "
              "master.example.com:8000");
DEFINE_string(tovrafs_master_rg_id, "tovrafs_master", "master replica group id");
DEFINE_string(tovrafs_namespace_rg_id, "tovrafs_namespace", "namespace replica group id");
DEFINE_int32(tovrafs_dataset_job_gc_interval_s, 3600, "Dataset job gc interval");
DEFINE_validator(tovrafs_dataset_job_gc_interval_s,
                 [](const char*, int32_t value) { return value > 0; });
DEFINE_int32(tovrafs_max_connections_per_node, 4, "Max connections for a single remote node");
// The size of a data-server block: the client's data path cuts block-mode files into slices of
// this size, and the cluster's data client addresses blocks by it.
DEFINE_int32(tovrafs_dataserver_block_size, 4194304, "max size of each block");
// How long a file lease lives without a renewal: the client stops trusting its leases after it,
// and the metadata server both waits it out after becoming leader and expires silent clients by it.
DEFINE_int32(tovrafs_lease_lifecycle_s, 60, "file lease timeout in s");

namespace {
const bool g_lease_lifecycle_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_lease_lifecycle_s, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

std::mutex g_local_addr_mutex;
base::EndPoint g_local_addr;

}  // namespace

int init_local_addr() {
    base::EndPoint point;
    if (base::str2endpoint(FLAGS_ip_and_port.c_str(), &point) != 0 ||
        base::get_endpoint_type(point) != AF_INET) {
        LOG(ERROR) << "--ip_and_port bad format";
        return -1;
    }
    if (point.ip.s_addr == INADDR_ANY) {
        point.ip.s_addr = FLAGS_interfaces.empty() ? get_host_ip()
                                                   : get_host_ip(FLAGS_interfaces.c_str());
        const int attempts = std::max(FLAGS_init_local_addr_retry_count, 1);
        for (int i = 0; point.ip.s_addr == INADDR_ANY && i < attempts; ++i) {
            point.ip = base::my_ip();
            if (point.ip.s_addr == INADDR_ANY) {
                usleep(1000);
            }
        }
        if (point.ip.s_addr == INADDR_ANY) {
            LOG(ERROR) << "fail to init local addr";
            return -1;
        }
    }
    if (point.port == 0) {
        point.port = node_port_of_process(getpid(), time(nullptr));
    }
    set_local_addr(point);
    LOG(NOTICE) << "succ to init local addr" << " ip:" << base::ip2str(point.ip).c_str()
                << " port:" << point.port;
    return 0;
}

base::EndPoint get_local_addr() {
    std::lock_guard<std::mutex> guard(g_local_addr_mutex);
    return g_local_addr;
}

void set_local_addr(const base::EndPoint& ep) {
    std::lock_guard<std::mutex> guard(g_local_addr_mutex);
    g_local_addr = ep;
}

int32_t node_port_of_process(pid_t pid, time_t start_time_s) {
    const uint32_t pid_bits = static_cast<uint32_t>(pid) & ((1u << 22) - 1);
    const uint32_t time_bits = static_cast<uint32_t>(start_time_s) & ((1u << 9) - 1);
    uint32_t port = (pid_bits << 9) | time_bits;
    // That port marks an endpoint that holds a host name; this one must stay a plain address.
    if (port == static_cast<uint32_t>(base::EXTENDED_ENDPOINT_PORT)) {
        port ^= 1;
    }
    return static_cast<int32_t>(port);
}

int init_vexlog() {
    logging::VexlogSinkOptions options;
    options.async = FLAGS_vexlog_enable_async;
    options.shorter_log_level = false;
    options.log_dir = FLAGS_vexlog_path;
    options.process_name = FLAGS_vexlog_process;
    options.print_vlog_as_warning = false;
    options.split_type = static_cast<logging::VexlogSplitType>(FLAGS_vexlog_split_type);
    options.cut_size_megabytes = FLAGS_vexlog_cut_size_mb;
    options.quota_size = FLAGS_vexlog_quota_size;
    options.quota_day = FLAGS_vexlog_quota_day;
    options.quota_hour = FLAGS_vexlog_quota_hour;
    options.enable_wf_device = FLAGS_vexlog_enable_wf;
    logging::VexlogSink* sink = logging::VexlogSink::GetInstance();
    if (sink->Setup(&options) != 0) {
        LOG(ERROR) << "Fail to setup vexlog";
        return -1;
    }
    logging::SetLogSink(sink);
    return 0;
}

void init_common_gflag() {
    google::SetCommandLineOption("defer_close_second", "120");
    google::SetCommandLineOption("socket_recv_buffer_size", "4194304");
    google::SetCommandLineOption("socket_send_buffer_size", "4194304");
    google::SetCommandLineOption("crash_on_fatal_log", "true");
    google::SetCommandLineOption("zvar_dump_interval", "10");
    google::SetCommandLineOption("zvar_dump_file", "log/monitor/zvar.<app>.data");
    google::SetCommandLineOption("raft_enable_leader_lease", "true");
    google::SetCommandLineOption("customized_server_prefix", "rpc_server");
}

}  // namespace tovrafs
