// The namespace core's request metrics, slow-call thresholds and flags.

#include <gflags/gflags.h>

#include "base/memory/singleton.h"
#include "common/zvar_monitor.h"
#include "metaserver/namespace.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_bool(tovrafs_namespace_enable_follower_read, false,
            "whether follower can serve read requests or not");
DEFINE_int32(tovrafs_namespace_rmdir_recursive_batch_size, 256,
             "the batch size to remove directories and files under a directory recursively");
DEFINE_int32(tovrafs_namespace_path_locker_hung_ms, 5000,
             "timeout to print error log if a path locker hung, in milliseconds");
DEFINE_int64(tovrafs_namespace_slow_method_low_threshold_ms, 20000,
             "threshold ms for slow query and local update requests");
DEFINE_int64(tovrafs_namespace_slow_method_high_threshold_ms, 300000,
             "threshold ms for slow remote update requests");
DEFINE_bool(tovrafs_namespace_rename_share_prefix_locks, true,
            "whether rename operstion shares prefix locks or not, maybe deadlock if false");
DEFINE_bool(tovrafs_namespace_enable_update_lock, true,
            "enable namespace dentry update lock or not. It MUST be false for forward "
            "compatibility when version upgrading");

namespace {
const bool g_namespace_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_enable_follower_read,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_rmdir_recursive_batch_size,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_path_locker_hung_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_slow_method_low_threshold_ms,
                                           zelno::rpc::NonNegativeInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(
        &FLAGS_tovrafs_namespace_slow_method_high_threshold_ms, zelno::rpc::NonNegativeInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_rename_share_prefix_locks,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_enable_update_lock,
                                           zelno::rpc::PassValidate);
}  // namespace

namespace tovrafs {

const char* const NAMESPACE_SERVICE_GETATTR_MINUTE = "tovrafs_namespace_service_getattr_minute";
const char* const NAMESPACE_SERVICE_GETATTR = "tovrafs_namespace_service_getattr";
const char* const NAMESPACE_SERVICE_READDIR_MINUTE = "tovrafs_namespace_service_readdir_minute";
const char* const NAMESPACE_SERVICE_READDIR = "tovrafs_namespace_service_readdir";
const char* const NAMESPACE_SERVICE_SETATTR_MINUTE = "tovrafs_namespace_service_setattr_minute";
const char* const NAMESPACE_SERVICE_SETATTR = "tovrafs_namespace_service_setattr";
const char* const NAMESPACE_SERVICE_CREATE_PATH_MINUTE =
    "tovrafs_namespace_service_create_path_minute";
const char* const NAMESPACE_SERVICE_CREATE_PATH = "tovrafs_namespace_service_create_path";
const char* const NAMESPACE_SERVICE_RENAME_MINUTE = "tovrafs_namespace_service_rename_minute";
const char* const NAMESPACE_SERVICE_RENAME = "tovrafs_namespace_service_rename";
const char* const NAMESPACE_SERVICE_DELETE_PATH_MINUTE =
    "tovrafs_namespace_service_delete_path_minute";
const char* const NAMESPACE_SERVICE_DELETE_PATH = "tovrafs_namespace_service_delete_path";
const char* const NAMESPACE_METASYNC_CREATE_PATH_MINUTE =
    "tovrafs_namespace_metasync_create_path_minute";
const char* const NAMESPACE_METASYNC_CREATE_PATH = "tovrafs_namespace_metasync_create_path";
const char* const NAMESPACE_METASYNC_DELETE_PATH_MINUTE =
    "tovrafs_namespace_metasync_delete_path_minute";
const char* const NAMESPACE_METASYNC_DELETE_PATH = "tovrafs_namespace_metasync_delete_path";
const char* const NAMESPACE_DIRECTORY_NUM = "tovrafs_namespace_directory_num";
const char* const NAMESPACE_FILE_NUM = "tovrafs_namespace_file_num";
const char* const NAMESPACE_WARMUP_FILE_NUM_MINUTE = "tovrafs_namespace_warmup_file_num_minute";
const char* const NAMESPACE_WARMUP_REQUEST_MINUTE = "tovrafs_namespace_warmup_request_minute";
const char* const NAMESPACE_EVICT_REQUEST_MINUTE = "tovrafs_namespace_evict_request_minute";
const char* const NAMESPACE_QUERY_JOB_STATE_MINUTE = "tovrafs_namespace_query_job_state_minute";

const std::vector<std::string> metaserver_request_labels = {"ret_code", "nsid", "is_slow"};
const std::vector<std::string> metaserver_namespace_labels = {"nsid"};

namespace {

// One request family: its minute window and latency recorder.
struct RequestFamily {
    const char* window;
    const char* latency;
};

const RequestFamily kRequestFamilies[] = {
    {NAMESPACE_SERVICE_GETATTR_MINUTE, NAMESPACE_SERVICE_GETATTR},
    {NAMESPACE_SERVICE_READDIR_MINUTE, NAMESPACE_SERVICE_READDIR},
    {NAMESPACE_SERVICE_SETATTR_MINUTE, NAMESPACE_SERVICE_SETATTR},
    {NAMESPACE_SERVICE_CREATE_PATH_MINUTE, NAMESPACE_SERVICE_CREATE_PATH},
    {NAMESPACE_SERVICE_RENAME_MINUTE, NAMESPACE_SERVICE_RENAME},
    {NAMESPACE_SERVICE_DELETE_PATH_MINUTE, NAMESPACE_SERVICE_DELETE_PATH},
    {NAMESPACE_METASYNC_CREATE_PATH_MINUTE, NAMESPACE_METASYNC_CREATE_PATH},
    {NAMESPACE_METASYNC_DELETE_PATH_MINUTE, NAMESPACE_METASYNC_DELETE_PATH},
};
enum RequestFamilyIndex {
    FAMILY_GETATTR,
    FAMILY_READDIR,
    FAMILY_SETATTR,
    FAMILY_CREATE,
    FAMILY_RENAME,
    FAMILY_DELETE,
    FAMILY_METASYNC_CREATE,
    FAMILY_METASYNC_DELETE,
    FAMILY_NONE,
};

RequestFamilyIndex family_of(Namespace::FinishClosureOpType op_type, bool internal_req) {
    switch (op_type) {
    case Namespace::FCOT_LOOKUP:
    case Namespace::FCOT_GETATTR:
        return FAMILY_GETATTR;
    case Namespace::FCOT_READDIR:
        return FAMILY_READDIR;
    case Namespace::FCOT_SETATTR:
        return FAMILY_SETATTR;
    case Namespace::FCOT_MKDIR:
    case Namespace::FCOT_CREATE:
        return internal_req ? FAMILY_METASYNC_CREATE : FAMILY_CREATE;
    case Namespace::FCOT_RENAME:
        return FAMILY_RENAME;
    case Namespace::FCOT_DELETE:
        return internal_req ? FAMILY_METASYNC_DELETE : FAMILY_DELETE;
    default:
        return FAMILY_NONE;
    }
}

LabelList to_label_list(const std::vector<std::string>& labels) {
    return LabelList(labels.begin(), labels.end());
}

}  // namespace

void register_namespace_metric_families() {
    const LabelList request_labels = to_label_list(metaserver_request_labels);
    for (const RequestFamily& family : kRequestFamilies) {
        g_tovra_window_labels[family.window] = request_labels;
        g_tovra_latency_labels[family.latency] = request_labels;
    }
    const LabelList namespace_labels = to_label_list(metaserver_namespace_labels);
    g_tovra_counter_labels[NAMESPACE_DIRECTORY_NUM] = namespace_labels;
    g_tovra_counter_labels[NAMESPACE_FILE_NUM] = namespace_labels;
}

const char* Namespace::FinishClosureOpType2str(int op_type) {
    static const char* const kNames[FCOT_MAX] = {
        "lookup", "getattr", "readdir", "allocate_unique_id", "setattr", "mkdir",
        "create", "acquire_lease", "release_lease", "renew_lease", "rename", "delete",
    };
    if (op_type < 0 || op_type >= FCOT_MAX) {
        return "unknown";
    }
    return kNames[op_type];
}

bool Namespace::is_slow_method(int64_t used_time_us, FinishClosureOpType op_type) {
    const int64_t threshold_ms = (op_type == FCOT_RENAME || op_type == FCOT_DELETE)
                                     ? FLAGS_tovrafs_namespace_slow_method_high_threshold_ms
                                     : FLAGS_tovrafs_namespace_slow_method_low_threshold_ms;
    return used_time_us > threshold_ms * 1000;
}

void Namespace::update_request_mzvars(FinishClosureOpType op_type, bool internal_req,
                                      const base::Status& st, int64_t used_time_us) {
    const RequestFamilyIndex index = family_of(op_type, internal_req);
    if (index == FAMILY_NONE) {
        return;
    }
    // The bucket meta sync retries whatever failed: its failures count as one kind.
    const bool is_internal = internal_req && (op_type == FCOT_MKDIR || op_type == FCOT_CREATE ||
                                              op_type == FCOT_DELETE);
    std::string ret_code;
    if (st.ok()) {
        ret_code = "0";
    } else {
        ret_code = is_internal ? "16" : std::to_string(st.error_code());
    }
    const LabelList labels = {ret_code, std::to_string(_nsid),
                              is_slow_method(used_time_us, op_type) ? "1" : "0"};
    ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
    *monitor->GetMultiWindow(kRequestFamilies[index].window, labels) << 1;
    *monitor->GetMultiLatencyRecorder(kRequestFamilies[index].latency, labels) << used_time_us;
}

}  // namespace tovrafs
