#include "common/objectstore/zobs_man.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/files/file_path.h"
#include "base/files/file_operations.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/s3/s3_client.h"
#include "common/objectstore/zobs_client.h"
#include "common/objectstore/zobs_man_metrics.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_string(zobs_log_path, "log", "location of zobs log");
DEFINE_int32(zobsman_high_threads, 16, "zobsman high threads in zobs man thread pool");
DEFINE_int32(zobsman_low_threads, 16, "zobsman low threads in zobs man thread pool");
DEFINE_int32(zobs_op_timeout_s, 10, "zobs op timeout in seconds");
DEFINE_int32(zobs_multipart_max_number, 10000,
             "zobs uploader mutlipart max number, check with the developer before modifying, "
             "must be careful");
DEFINE_int32(zobs_sdk_log_level, 3,
             "zobs sdk log level, fatal:0, error:1, warn:3, info, 7, debug: 15");
DEFINE_int32(zobs_request_retry_interval_s, 1, "zobs request retry time interval");
DEFINE_int32(zobs_request_timeout_s, 120, "zobs request retry timeout");
DEFINE_int32(zobs_request_flow_control_timeout_s, 600, "zobs request flow control delay timeout");

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

bool validate_zobs_sdk_log_level(const char* flag_name, int32_t new_value) {
    if (new_value < 0 || new_value > 15) {
        return false;
    }
    sdk::sdk_set_log_level(static_cast<sdk::LogLevel>(new_value));
    return true;
}

namespace {

const bool g_op_timeout_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_zobs_op_timeout_s, zelno::rpc::PositiveInteger);
const bool g_sdk_log_level_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_zobs_sdk_log_level, validate_zobs_sdk_log_level);

int64_t now_us() { return base::cpuwide_time_us(); }

const std::vector<int>* make_codes(std::initializer_list<int> codes) {
    return new std::vector<int>(codes);
}

struct OperationEntry {
    ZOBSMan::ZobsRun run;
    const std::vector<int>* (*no_need_retry_codes)();
};

// Indexed by ZOBSOpType.
const OperationEntry kOperations[] = {
    {&ZOBSMan::get_object, get_object_no_need_retry_codes},
    {&ZOBSMan::put_object, put_object_no_need_retry_codes},
    {&ZOBSMan::list_objects, list_objects_no_need_retry_codes},
    {&ZOBSMan::head_object, head_object_no_need_retry_codes},
    {&ZOBSMan::head_multi_objects, head_object_no_need_retry_codes},
    {&ZOBSMan::delete_object, delete_object_no_need_retry_codes},
    {&ZOBSMan::delete_multi_objects, delete_object_no_need_retry_codes},
    {&ZOBSMan::copy_object, copy_object_no_need_retry_codes},
    {&ZOBSMan::copy_multi_objects, copy_object_no_need_retry_codes},
    {&ZOBSMan::rename_object, rename_object_no_need_retry_codes},
    {&ZOBSMan::rename_multi_objects, rename_object_no_need_retry_codes},
    {&ZOBSMan::init_multipart, init_multipart_no_need_retry_codes},
    {&ZOBSMan::upload_part, upload_part_no_need_retry_codes},
    {&ZOBSMan::copy_part, copy_part_no_need_retry_codes},
    {&ZOBSMan::list_parts, list_parts_no_need_retry_codes},
    {&ZOBSMan::complete_multipart, complete_multipart_no_need_retry_codes},
    {&ZOBSMan::abort_multipart, abort_multipart_no_need_retry_codes},
    {&ZOBSMan::get_symlink, get_symlink_no_need_retry_codes},
    {&ZOBSMan::put_symlink, put_symlink_no_need_retry_codes},
    {&ZOBSMan::get_multi_symlinks, get_symlink_no_need_retry_codes},
    {&ZOBSMan::put_multi_symlinks, put_symlink_no_need_retry_codes},
    {&ZOBSMan::head_bucket, head_bucket_no_need_retry_codes},
    {&ZOBSMan::get_bucket_stats, get_bucket_stats_no_need_retry_codes},
    {&ZOBSMan::append_object, append_object_no_need_retry_codes},
};
const int kOperationCount = static_cast<int>(sizeof(kOperations) / sizeof(kOperations[0]));

// The decision after one attempt; see zobs_man.h.
void decide(ZOBSController* cntl, raft::Closure* done, ZOBSMan::ZobsRun zobs_run,
            const std::vector<int>* no_need_retry_codes, int64_t attempt_start_us,
            const base::Status& status) {
    if (is_task_canceled(cntl->id)) {
        done->status().set_error(ECANCELED, "request canceled");
        raft::run_closure_in_zthread(done, false);
        return;
    }
    ZOBSRequestOptions* options = cntl->options;
    const int code = status.error_code();
    // An operation the object client does not offer never succeeds on a later attempt.
    const bool is_final =
        code == EOPNOTSUPP || std::find(no_need_retry_codes->begin(), no_need_retry_codes->end(),
                                        code) != no_need_retry_codes->end();
    if (code == 429) {
        options->aggregate_flow_control_time(
            static_cast<int64_t>(FLAGS_zobs_request_retry_interval_s) * 1000000 + now_us() -
            attempt_start_us);
    }
    const bool is_timeout = options->is_timeout();
    if (!is_final && !is_timeout) {
        LOG(WARNING) << "issue " << zobs_op_type_name(options->op_type)
                     << ", request_id: " << options->request_id
                     << ", retry_times: " << options->retry_times << ", status: " << status;
        ++options->retry_times;
        const unsigned delay_ms =
            static_cast<unsigned>(std::max(0, FLAGS_zobs_request_retry_interval_s)) * 1000;
        delay_execute(delay_ms, [cntl, done, zobs_run, no_need_retry_codes]() {
            ZOBSMan::GetInstance()->start_zobs_request(cntl, done, zobs_run, no_need_retry_codes);
        });
        return;
    }
    LOG(INFO) << "issue " << zobs_op_type_name(options->op_type)
              << ", request_id: " << options->request_id << ", zthread_id: " << cntl->id.value
              << ", retry_times: " << options->retry_times << ", status: " << status;
    if (is_timeout) {
        LOG(ERROR) << "request_id: " << options->request_id << ", timeout";
    }
    done->status() = status;
    done->Run();
}

}  // namespace

const std::vector<int>* get_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 416, 403});
    return codes;
}
const std::vector<int>* put_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* list_objects_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 403});
    return codes;
}
const std::vector<int>* head_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 404, 403});
    return codes;
}
const std::vector<int>* delete_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 404, 403});
    return codes;
}
const std::vector<int>* copy_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 404, 403});
    return codes;
}
const std::vector<int>* rename_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 404, 403});
    return codes;
}
const std::vector<int>* init_multipart_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* upload_part_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* copy_part_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403, 400});
    return codes;
}
const std::vector<int>* list_parts_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* complete_multipart_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* abort_multipart_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* get_symlink_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 404, 403, 400});
    return codes;
}
const std::vector<int>* put_symlink_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 100007, 403});
    return codes;
}
const std::vector<int>* head_bucket_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* get_bucket_stats_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403});
    return codes;
}
const std::vector<int>* append_object_no_need_retry_codes() {
    static const std::vector<int>* codes = make_codes({0, -1, 22, 404, 403, 409, 400});
    return codes;
}

bool check_zobs_error(int errcode, base::Status& st) {
    switch (errcode) {
    case 0:
        st.set_error(0, "ok");
        return true;
    case 400:
        st.set_error(200012, "bad request");
        break;
    case 403:
        st.set_error(200009, "zobs object is forbidden");
        break;
    case 404:
        st.set_error(200008, "zobs object is not exist");
        break;
    case 409:
        st.set_error(200011, "conflict");
        break;
    default:
        st.set_error(200010, "request zobs failed");
        break;
    }
    return false;
}

void issue_zobs_request(ZOBSController* cntl, raft::Closure* done) {
    ZOBSMan::GetInstance()->start_zobs_request(cntl, done);
}

ZOBSMan* ZOBSMan::GetInstance() { return Singleton<ZOBSMan, LeakySingletonTraits<ZOBSMan>>::get(); }

ZOBSMan::ZOBSMan() : _metrics(new ZOBSManMetrics) {
    sdk::sdk_set_log_level(sdk::SDK_LOG_FATAL);
    _thread_pool =
        new ThreadPool("zobs_man", FLAGS_zobsman_high_threads, FLAGS_zobsman_low_threads);
    if (!FLAGS_zobs_log_path.empty()) {
        base::File::Error error;
        base::CreateDirectoryAndGetError(base::FilePath(FLAGS_zobs_log_path), &error, true);
        const std::string path = FLAGS_zobs_log_path + "/zobs_sdk.log";
        _logfp = fopen(path.c_str(), "w");
        if (_logfp != nullptr) {
            sdk::sdk_set_log_stream(_logfp);
        } else {
            PLOG(WARNING) << "Fail to open " << path;
        }
    }
    sdk::sdk_set_log_level(static_cast<sdk::LogLevel>(FLAGS_zobs_sdk_log_level));
    _zobs_client.reset(new ZOBSClient);
    _s3_client.reset(new S3Client);
}

ZOBSMan::~ZOBSMan() {
    if (_logfp != nullptr) {
        sdk::sdk_set_log_stream(stderr);
        fclose(_logfp);
    }
}

void ZOBSMan::start_zobs_request(ZOBSController* cntl, raft::Closure* done) {
    ZOBSRequestOptions* options = cntl->options;
    if (options == nullptr) {
        LOG(ERROR) << "Check failed: cntl->options. request has no options";
        done->status().set_error(EINVAL, "invalid options");
        done->Run();
        return;
    }
    options->start_time_us = now_us();
    const int index = static_cast<int>(options->op_type);
    if (index < 0 || index >= kOperationCount) {
        done->status().set_error(EINVAL, "not support");
        done->Run();
        return;
    }
    start_zobs_request(cntl, done, kOperations[index].run,
                       kOperations[index].no_need_retry_codes());
}

int ZOBSMan::start_zobs_request(ZOBSController* cntl, raft::Closure* done, ZobsRun zobs_run,
                                const std::vector<int>* no_need_retry_codes) {
    const int64_t attempt_start_us = now_us();
    raft::Closure* attempt = create_closure(
        [cntl, done, zobs_run, no_need_retry_codes, attempt_start_us](base::Status& status) {
            decide(cntl, done, zobs_run, no_need_retry_codes, attempt_start_us, status);
        });
    return (this->*zobs_run)(cntl, attempt);
}

ObjectClient* ZOBSMan::get_object_client(uint64_t nsid) {
    NamespaceConfigSnapshot config;
    const base::Status st = query_namespace_config(nsid, &config);
    if (!st.ok()) {
        LOG(ERROR) << "fail get namespace nsid: " << nsid << ", st: " << st;
        return nullptr;
    }
    switch (config->type()) {
    case NAMESPACE_TYPE_ZOBS:
    case NAMESPACE_TYPE_QELT_STORAGE:
        return _zobs_client.get();
    case NAMESPACE_TYPE_S3:
        return _s3_client.get();
    default:
        LOG(ERROR) << "UNKNOWN type: " << config->type();
        return nullptr;
    }
}

int ZOBSMan::submit(ZOBSController* cntl, raft::Closure* done, const char* method,
                    ZobsHandler func) {
    const int rc = _thread_pool->submit([this, func, cntl, done]() { (this->*func)(cntl, done); },
                                        cntl->priority, [done]() { cancel_request(done); });
    if (rc == 0) {
        return 0;
    }
    LOG(WARNING) << method << " submit task failed, maybe not start";
    if (cntl->options != nullptr) {
        LOG(WARNING) << ", request_id: " << cntl->options->request_id
                     << ", op_type: " << zobs_op_type_name(cntl->options->op_type);
    }
    done->status().set_error(EINVAL, "submit task failed");
    raft::run_closure_in_zthread(done, false);
    return EINVAL;
}

void ZOBSMan::cancel_request(raft::Closure* done) {
    done->status().set_error(ECANCELED, "request canceled");
    raft::run_closure_in_zthread(done, false);
}

int ZOBSMan::get_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "get_object", &ZOBSMan::do_get_object);
}
int ZOBSMan::put_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "put_object", &ZOBSMan::do_put_object);
}
int ZOBSMan::append_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "append_object", &ZOBSMan::do_append_object);
}
int ZOBSMan::delete_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "delete_object", &ZOBSMan::do_delete_object);
}
int ZOBSMan::delete_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "delete_multi_objects", &ZOBSMan::do_delete_multi_objects);
}
int ZOBSMan::head_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "head_object", &ZOBSMan::do_head_object);
}
int ZOBSMan::head_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "head_multi_objects", &ZOBSMan::do_head_multi_objects);
}
int ZOBSMan::list_objects(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "list_objects", &ZOBSMan::do_list_objects);
}
int ZOBSMan::copy_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "copy_object", &ZOBSMan::do_copy_object);
}
int ZOBSMan::copy_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "copy_multi_objects", &ZOBSMan::do_copy_multi_objects);
}
int ZOBSMan::rename_object(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "rename_object", &ZOBSMan::do_rename_object);
}
int ZOBSMan::rename_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "rename_multi_objects", &ZOBSMan::do_rename_multi_objects);
}
int ZOBSMan::get_symlink(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "get_symlink", &ZOBSMan::do_get_symlink);
}
int ZOBSMan::get_multi_symlinks(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "get_multi_symlinks", &ZOBSMan::do_get_multi_symlinks);
}
int ZOBSMan::put_symlink(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "put_symlink", &ZOBSMan::do_put_symlink);
}
int ZOBSMan::put_multi_symlinks(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "put_multi_symlinks", &ZOBSMan::do_put_multi_symlinks);
}
int ZOBSMan::init_multipart(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "init_multipart", &ZOBSMan::do_init_multipart);
}
int ZOBSMan::upload_part(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "upload_part", &ZOBSMan::do_upload_part);
}
int ZOBSMan::complete_multipart(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "complete_multipart", &ZOBSMan::do_complete_multipart);
}
int ZOBSMan::copy_part(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "copy_part", &ZOBSMan::do_copy_part);
}
int ZOBSMan::list_parts(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "list_parts", &ZOBSMan::do_list_parts);
}
int ZOBSMan::abort_multipart(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "abort_multipart", &ZOBSMan::do_abort_multipart);
}
int ZOBSMan::head_bucket(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "head_bucket", &ZOBSMan::do_head_bucket);
}
int ZOBSMan::get_bucket_stats(ZOBSController* cntl, raft::Closure* done) {
    return submit(cntl, done, "get_bucket_stats", &ZOBSMan::do_get_bucket_stats);
}

}  // namespace tovrafs
