// The facade's configuration, start and stop; the operations live in tovra_client_ops.cpp,
// tovra_client_file.cpp and tovra_client_dir.cpp.

#include "client/backend_start.h"
#include "client/report_client.h"
#include "client/tovra_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "client/cache_path.h"
#include "client/cache_space_manager.h"
#include "client/file_handle.h"
#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/monitor_conf.h"
#include "client/tovra_client_metrics.h"
#include "client/uploader_manager.h"
#include "common/config.h"
#include "common/data_client.h"
#include "common/free_memory_cleaner.h"
#include "common/namespace_config.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/s3/s3_client.h"
#include "common/objectstore/zobs_man.h"
#include "common/rpc_call.h"
#include "common/types.h"
#include "common/version.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

DEFINE_int32(tovrafs_client_block_size, 4194304, "client alignment block size");
DEFINE_bool(tovrafs_enable_async_upload, false, "whether enable async upload");
DEFINE_string(tovrafs_client_log_file_tag, "",
              "'pid', 'namespace' or empty, whether log file name with namespace, process id or "
              "not");
DEFINE_bool(tovrafs_enable_readdir_writing_size, true,
            "whether enable readdir files size updated by opened file size");
DEFINE_bool(tovrafs_enable_stat_bucket_info, false,
            "whether enable stat bucket info of qeltstorage");
DEFINE_string(tovrafs_client_append_file_prefix, "",
              "specific directory of files to enable tail mode");
DEFINE_bool(tovrafs_client_append_file_direct_io, true,
            "whether enable direct io for appendable file in case of kernal stale read");

static const bool stat_bucket_info_validator_registered = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_enable_stat_bucket_info, zelno::rpc::PassValidate);
static const bool append_direct_io_validator_registered = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_client_append_file_direct_io, zelno::rpc::PassValidate);

namespace tovrafs {

namespace {

void stop_report_client() { ReportClient::GetInstance()->stop(); }

std::atomic<BackendClientInitializer> g_backend_client_initializer{init_backend_client};
std::atomic<ReportClientStopper> g_report_client_stopper{stop_report_client};

// The flags file under the program name "client": 0 when read or absent, -1 when unreadable.
int load_flags_file(const std::string& path) {
    if (path.empty()) {
        LOG(INFO) << "no external config file";
        return 0;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        LOG(INFO) << "No configure file " << path;
        return 0;
    }
    if (!google::ReadFromFlagsFile(path, "client", false)) {
        LOG(ERROR) << "Failed load " << path;
        return -1;
    }
    LOG(INFO) << "Success load " << path;
    return 0;
}

void apply_options(const TovraClientOptions& options) {
    if (options.min_log_level >= 0) {
        logging::FLAGS_min_log_level = options.min_log_level;
    }
    if (options.zobs_sdk_log_level >= 0) {
        FLAGS_zobs_sdk_log_level = options.zobs_sdk_log_level;
    }
    if (options.s3_sdk_log_level >= 0) {
        FLAGS_s3_sdk_log_level = options.s3_sdk_log_level;
    }
    if (!options.master_addr.empty()) {
        FLAGS_tovrafs_master = options.master_addr;
    }
    if (!options.data_cache_dir.empty()) {
        FLAGS_tovrafs_client_data_cache_path = options.data_cache_dir;
    }
    if (options.max_data_cache_bytes > 0) {
        FLAGS_tovrafs_client_data_cache_max = options.max_data_cache_bytes;
    }
    if (options.attr_cache_size > 0) {
        FLAGS_tovrafs_client_attr_cache_max = options.attr_cache_size;
    }
    if (options.attr_cache_seconds > 0) {
        // The option counts seconds; the flag is a lifetime in milliseconds.
        FLAGS_tovrafs_client_attr_cache_lifecycle_ms = options.attr_cache_seconds * 1000;
    }
    if (options.upload_part_size > 0) {
        FLAGS_tovrafs_cmode_upload_slice_size = options.upload_part_size;
    }
    if (options.upload_parallel_size > 0) {
        FLAGS_tovrafs_upload_part_concurrency = static_cast<int32_t>(options.upload_parallel_size);
    }
    if (!options.use_vexlog) {
        FLAGS_zobs_log_path = "";
        FLAGS_use_vexlog = false;
    }
}

std::string log_process_name(const TovraClientOptions& options) {
    if (FLAGS_tovrafs_client_log_file_tag == "namespace") {
        return "tovrafs_" +
               (options.namespace_str.empty() ? options.master_addr : options.namespace_str);
    }
    if (FLAGS_tovrafs_client_log_file_tag == "pid") {
        return "tovrafs_" + std::to_string(getpid());
    }
    return "tovrafs";
}

}  // namespace

void set_backend_client_initializer(BackendClientInitializer initializer) {
    g_backend_client_initializer.store(initializer);
}

void set_report_client_stopper(ReportClientStopper stopper) { g_report_client_stopper.store(stopper); }

TovraClient* TovraClient::GetInstance() { return Singleton<TovraClient>::get(); }

TovraClient::TovraClient() : _inited_ret(1) {}

TovraClient::~TovraClient() {}

int TovraClient::load_config(const TovraClientOptions& options) {
    init_common_gflag();

    google::SetCommandLineOption("zvar_dump", "true");
    google::SetCommandLineOption("zvar_dump_exclude", "raft_*,dentry_node_*");
    FLAGS_call_total_timeout_ms = 60000;
    FLAGS_call_rpc_timeout_ms = 20000;
    FLAGS_connect_timeout_ms = 3000;
    FLAGS_ip_and_port = "0.0.0.0:8500";
    FLAGS_tovrafs_enable_fixed_retry_interval = true;
    FLAGS_tovrafs_client_data_total_timeout_ms = 200;
    FLAGS_tovrafs_client_data_rpc_timeout_ms = 20000;
    FLAGS_tovrafs_client_try_once_on_each_replica = true;
    FLAGS_zthread_concurrency = 33;
    logging::FLAGS_min_log_level = 1;
    FLAGS_zobsman_high_threads = 32;
    FLAGS_zobsman_low_threads = 32;
    FLAGS_zobs_op_timeout_s = 30;

    if (load_flags_file(options.internal_conf_path) != 0) {
        return -1;
    }
    apply_options(options);
    FLAGS_vexlog_process = log_process_name(options);
    return 0;
}

base::Status TovraClient::check_path(const char* ns_name, const char* path, TovraRequestKey* key) {
    return normalize_request_path(ns_name, path, key);
}

uint64_t pack_tovrafs_version(const char* text) {
    unsigned char major = 0;
    unsigned char minor = 0;
    unsigned short build = 0;
    unsigned int revision = 0;
    const int count = sscanf(text, "%hhu-%hhu-%hu-%u", &major, &minor, &build, &revision);
    LOG(INFO) << "tovrafs version:" << text;
    if (count < 4) {
        LOG(ERROR) << "parse tovrafs version failed:" << text
                   << ", split version seg num:" << (count < 0 ? 0 : count);
    }
    return (static_cast<uint64_t>(major) << 56) | (static_cast<uint64_t>(minor) << 48) |
           (static_cast<uint64_t>(build) << 32) | revision;
}

void gen_tovrafs_version() { g_tovrafs_client_version = pack_tovrafs_version(version_number()); }

int TovraClient::init() {
    std::lock_guard<zthread::Mutex> guard(_init_lock);
    if (_inited_ret != 1) {
        return _inited_ret;
    }
    _inited_ret = -1;
    g_next_log_id.exchange(base::fast_rand() & 0xFFFFFFFFULL);

    if (FLAGS_use_vexlog && init_vexlog() != 0) {
        LOG(ERROR) << "init vexlog failed";
        return -1;
    }
    LOG(INFO) << "Success init vexlog";
    gen_tovrafs_version();

    if (init_local_addr() != 0) {
        LOG(ERROR) << "fail to init local addr";
        return -1;
    }
    // The endpoint is never listened on: its port names this process, so that the metadata
    // servers can tell the clients of one host apart.
    base::EndPoint node = get_local_addr();
    node.port = node_port_of_process(getpid(), time(nullptr));
    set_local_addr(node);

    client::init_zvar_monitor_variables();
    NamespaceConfigCache* config_cache = NamespaceConfigCache::GetInstance();
    config_cache->init_super_namespace_config();
    set_namespace_config_source(namespace_config_cache_source());

    char working_dir[1024];
    CHECK(getcwd(working_dir, sizeof(working_dir)));
    if (FLAGS_tovrafs_client_data_cache_path.empty() ||
        FLAGS_tovrafs_client_data_cache_path[0] != '/') {
        LOG(INFO) << "CWD: " << working_dir;
    }
    set_cache_paths(working_dir);
    LOG(INFO) << "tovrafs client data cache path: "
              << FLAGS_tovrafs_client_data_cache_path_internal;

    if (TovraMetaManager::GetInstance()->start() != 0) {
        LOG(ERROR) << "fail to start meta cache";
        return -1;
    }
    LOG(INFO) << "Success start meta cache";
    if (FileManager::GetInstance()->start() != 0) {
        LOG(ERROR) << "fail to start file manager";
        return -1;
    }
    LOG(INFO) << "Success start file manager";
    BackendClientInitializer initializer = g_backend_client_initializer.load();
    if (initializer == nullptr || initializer() != 0) {
        LOG(ERROR) << "init backend client failed"
                   << (initializer == nullptr ? ": no backend is linked in" : "");
        return -1;
    }
    LOG(INFO) << "Success init backend client";
    if (ZOBSMan::GetInstance()->thread_pool()->start() != 0) {
        LOG(ERROR) << "zobs_man start failed";
        return -1;
    }
    LOG(INFO) << "Success start zobs_man";
    if (FreeMemoryCleaner::GetInstance()->start() != 0) {
        LOG(ERROR) << "free_memory_cleaner start failed";
        return -1;
    }
    LOG(INFO) << "Success start free_memory_cleaner";

    const int64_t multipart_limit =
        static_cast<int64_t>(FLAGS_zobs_multipart_max_number) * FLAGS_tovrafs_cmode_upload_slice_size;
    FLAGS_tovrafs_max_file_size = std::max(FLAGS_tovrafs_max_file_size, multipart_limit);

    CHECK(atexit(TovraShutdown) == 0) << "fail to register shutdown";
    LOG(INFO) << "Success TovraInit";
    _inited_ret = 0;
    return 0;
}

void TovraShutdown() {
    // The program stops the client before exit begins; the exit handler then finds it done.
    static std::atomic<bool> shut_down{false};
    if (shut_down.exchange(true)) {
        return;
    }
    if (FileManager::GetInstance()->stop() != 0) {
        LOG(ERROR) << "stop file manager failed";
    } else {
        LOG(INFO) << "Success stop file manager";
    }
    if (TovraMetaManager::GetInstance()->stop() != 0) {
        LOG(ERROR) << "stop meta cache failed";
    } else {
        LOG(INFO) << "Success stop meta cache";
    }
    ReportClientStopper stopper = g_report_client_stopper.load();
    if (stopper != nullptr) {
        stopper();
    }
    LOG(INFO) << "Success stop report client";
    NamespaceConfigCache::GetInstance()->stop_and_join();
    LOG(INFO) << "Success TovraShutdown";
}

}  // namespace tovrafs
