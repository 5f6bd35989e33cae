// The dataset-job and meta-sync policy commands.

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

#include <map>

#include "common/rpc_call.h"
#include "common/text_helpers.h"
#include "common/time_text.h"
#include "common/types.h"
#include "proto/common.pb.h"
#include "tools/cursor_table.h"
#include "tools/master_client.h"
#include "tools/utils.h"

namespace tovrafs {

int64_t g_dataset_job_poll_interval_s = 10;

namespace {

constexpr int DATASET_JOB_TYPE_WARMUP = 0;
constexpr int DATASET_JOB_TYPE_EVICT = 1;
constexpr int DATASET_JOB_TYPE_META_SYNC = 2;

std::string namespace_url(const char* method) {
    return FLAGS_master_node + "/tovrafs.NamespaceManagerService/" + method;
}

// The directory flag, taken from the deprecated path flag when empty; false after the argument
// message when both are empty.
bool require_directory() {
    if (FLAGS_directory.empty()) {
        if (argument_missing(FLAGS_path, "directory")) {
            return false;
        }
        FLAGS_directory = FLAGS_path;
    }
    return true;
}

void end_directory_with_slash() {
    if (FLAGS_directory.back() != '/') {
        FLAGS_directory += "/";
    }
}

const ErrorPolicy* job_start_policy() {
    static const int error_codes[] = {EINPROGRESS};
    static const ErrorPolicy* const error_policy = error_policy_from_array(error_codes, 1);
    return error_policy;
}

const char* job_type_text(int type) {
    switch (type) {
    case DATASET_JOB_TYPE_WARMUP: return "warmup_job";
    case DATASET_JOB_TYPE_EVICT: return "evict_job";
    case DATASET_JOB_TYPE_META_SYNC: return "meta_sync_job";
    default: return "unknown_job_type";
    }
}

// The interval flag within [1 s, 20 days]; a negative value counts as too large.
bool interval_in_range() {
    const uint64_t interval_s = static_cast<uint64_t>(FLAGS_interval_s);
    if (interval_s < META_SYNC_POLICY_MIN_INTERVAL_S ||
        interval_s > META_SYNC_POLICY_MAX_INTERVAL_S) {
        fprintf(stderr, "invalid interval_s:%ju, must be in range:%s",
                static_cast<uintmax_t>(interval_s), META_SYNC_POLICY_INTERVAL_RANGE_STR.c_str());
        fflush(stderr);
        return false;
    }
    return true;
}

void print_policy_times(const MetaSyncPolicyMeta& meta, const char* start_format,
                        const char* finish_format) {
    fprintf(stdout, start_format, static_cast<long>(meta.last_start_timestamp()),
            unix_time_to_string(meta.last_start_timestamp(), ' ').c_str());
    fprintf(stdout, finish_format, static_cast<long>(meta.last_finish_timestamp()),
            unix_time_to_string(meta.last_finish_timestamp(), ' ').c_str());
}

}  // namespace

int MasterClient::start_dataset_job(int type) {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    if (FLAGS_job_uuid.empty()) {
        FLAGS_job_uuid = uuid_gen();
        fprintf(stdout, "auto generate job uuid: %s\n", FLAGS_job_uuid.c_str());
        fflush(stdout);
    }
    if (argument_missing(FLAGS_job_uuid, "job_uuid") ||
        argument_missing(FLAGS_namespace, "namespace") || !require_directory()) {
        return EINVAL;
    }
    base::Status st;
    const char* job_name = nullptr;
    if (type == DATASET_JOB_TYPE_WARMUP) {
        WarmupDatasetRequest request;
        WarmupDatasetResponse response;
        request.set_job_uuid(FLAGS_job_uuid);
        request.set_ns(FLAGS_namespace);
        request.set_path(FLAGS_directory);
        request.set_preemptive_warmup(FLAGS_preemptive_warmup || FLAGS_force_warmup);
        st = issue_http(namespace_url("warmup_dataset"), zelno::rpc::HTTP_METHOD_POST, request,
                        job_start_policy(), &response, "warmup dataset");
        job_name = "warmup";
    } else if (type == DATASET_JOB_TYPE_EVICT) {
        EvictDatasetRequest request;
        EvictDatasetResponse response;
        request.set_job_uuid(FLAGS_job_uuid);
        request.set_ns(FLAGS_namespace);
        request.set_path(FLAGS_directory);
        st = issue_http(namespace_url("evict_dataset"), zelno::rpc::HTTP_METHOD_POST, request,
                        job_start_policy(), &response, "evict dataset");
        job_name = "evict";
    } else {
        end_directory_with_slash();
        MetaSyncDatasetRequest request;
        MetaSyncDatasetResponse response;
        request.set_job_uuid(FLAGS_job_uuid);
        request.set_ns(FLAGS_namespace);
        request.set_path(FLAGS_directory);
        st = issue_http(namespace_url("meta_sync_dataset"), zelno::rpc::HTTP_METHOD_POST, request,
                        job_start_policy(), &response, "meta_sync dataset");
        return st.error_code();
    }
    if (!st.ok()) {
        return st.error_code();
    }
    if (!FLAGS_wait) {
        return 0;
    }
    _print_protobuf = false;
    int rc;
    do {
        fprintf(stdout, "waiting for %s job completion..., job_uuid: %s\n", job_name,
                FLAGS_job_uuid.c_str());
        fflush(stdout);
        sleep(static_cast<unsigned>(g_dataset_job_poll_interval_s));
        rc = stat_dataset_job();
    } while (rc == EINPROGRESS);
    fprintf(stdout, "%s job completed, job_uuid: %s, ret:%d\n", job_name, FLAGS_job_uuid.c_str(),
            rc);
    fflush(stdout);
    // The job's own outcome, so that a script waiting on it sees a failed job fail.
    return rc;
}

int MasterClient::warmup_dataset() { return start_dataset_job(DATASET_JOB_TYPE_WARMUP); }

int MasterClient::evict_dataset() { return start_dataset_job(DATASET_JOB_TYPE_EVICT); }

int MasterClient::meta_sync_dataset() { return start_dataset_job(DATASET_JOB_TYPE_META_SYNC); }

int MasterClient::cancel_dataset_job() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_job_uuid, "job_uuid")) {
        return EINVAL;
    }
    CancelDatasetJobRequest request;
    CancelDatasetJobResponse response;
    request.set_job_uuid(FLAGS_job_uuid);
    return issue_http(namespace_url("cancel_dataset_job"), zelno::rpc::HTTP_METHOD_POST, request,
                      nullptr, &response, "cancel dataset job")
        .error_code();
}

int MasterClient::stat_dataset_job() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_job_uuid, "job_uuid")) {
        return EINVAL;
    }
    StatDatasetJobRequest request;
    StatDatasetJobResponse response;
    request.set_job_uuid(FLAGS_job_uuid);
    const base::Status st = issue_http(namespace_url("stat_dataset_job"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "stat dataset job");
    if (_print_protobuf && response.has_job_meta() &&
        response.job_meta().create_timestamp() != 0) {
        fprintf(stdout, "job_meta: %s\n", response.job_meta().ShortDebugString().c_str());
        fflush(stdout);
    }
    return st.error_code();
}

int MasterClient::list_dataset_job() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    ListDatasetJobRequest request;
    ListDatasetJobResponse response;
    request.set_exclude_meta_sync(FLAGS_exclude_meta_sync);
    const base::Status st = issue_http(namespace_url("list_dataset_job"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "list dataset job");
    if (!st.ok()) {
        return st.error_code();
    }
    std::multimap<uint64_t, const DatasetJobMeta*> jobs;
    for (const DatasetJobMeta& job : response.job_metas()) {
        jobs.emplace(job.create_timestamp(), &job);
    }
    if (_print_protobuf) {
        for (const auto& job : jobs) {
            fprintf(stdout, "job_meta: %s\n", job.second->ShortDebugString().c_str());
        }
        fflush(stdout);
        return 0;
    }
    std::vector<ListNamespaceResponse> namespaces;
    list_namespace(&namespaces);
    std::map<uint64_t, std::string> names;
    for (const ListNamespaceResponse& entry : namespaces) {
        names[entry.nsid()] = entry.ns_name();
    }
    CCursorTable table(true);
    table.NewRow()
        ->NewCell("job_type")
        ->NewCell("job_uuid")
        ->NewCell("ns_id")
        ->NewCell("ns_name")
        ->NewCell("path")
        ->NewCell("create_timestamp")
        ->NewCell("complete_timestamp")
        ->NewCell("status")
        ->NewCell("flags")
        ->NewCell("data_size");
    for (const auto& item : jobs) {
        const DatasetJobMeta& job = *item.second;
        table.NewRow()
            ->NewCell(job_type_text(job.type()))
            ->NewCell(job.job_uuid())
            ->NewCell(std::to_string(job.nsid()))
            ->NewCell(names[job.nsid()])
            ->NewCell(job.path())
            ->NewCell(unix_time_to_string(job.create_timestamp(), ' '))
            ->NewCell(unix_time_to_string(job.finish_timestamp(), ' '))
            ->NewCell(job.has_status() ? job.status().ShortDebugString() : "")
            ->NewCell(std::to_string(job.flags()))
            ->NewCell(std::to_string(job.data_size()));
    }
    table.Paint(stdout);
    return 0;
}

int MasterClient::create_meta_sync_policy() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_policy_uuid, "policy_uuid") ||
        argument_missing(FLAGS_namespace, "namespace") || !require_directory()) {
        return EINVAL;
    }
    end_directory_with_slash();
    if (!interval_in_range()) {
        return EINVAL;
    }
    CreateMetaSyncPolicyRequest request;
    CreateMetaSyncPolicyResponse response;
    request.set_policy_uuid(FLAGS_policy_uuid);
    request.set_ns(FLAGS_namespace);
    request.set_path(FLAGS_directory);
    request.set_interval_s(static_cast<uint64_t>(FLAGS_interval_s));
    return issue_http(namespace_url("create_meta_sync_policy"), zelno::rpc::HTTP_METHOD_POST,
                      request, nullptr, &response, "create meta sync policy")
        .error_code();
}

int MasterClient::delete_meta_sync_policy() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_policy_uuid, "policy_uuid")) {
        return EINVAL;
    }
    DeleteMetaSyncPolicyRequest request;
    DeleteMetaSyncPolicyResponse response;
    request.set_policy_uuid(FLAGS_policy_uuid);
    return issue_http(namespace_url("delete_meta_sync_policy"), zelno::rpc::HTTP_METHOD_POST,
                      request, nullptr, &response, "destroy meta sync policy")
        .error_code();
}

int MasterClient::update_meta_sync_policy() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_policy_uuid, "policy_uuid")) {
        return EINVAL;
    }
    if (FLAGS_interval_s == 0) {
        argument_missing("", "interval_s");
        return EINVAL;
    }
    if (!interval_in_range()) {
        return EINVAL;
    }
    UpdateMetaSyncPolicyRequest request;
    UpdateMetaSyncPolicyResponse response;
    request.set_policy_uuid(FLAGS_policy_uuid);
    request.set_interval_s(static_cast<uint64_t>(FLAGS_interval_s));
    return issue_http(namespace_url("update_meta_sync_policy"), zelno::rpc::HTTP_METHOD_POST,
                      request, nullptr, &response, "update meta sync policy")
        .error_code();
}

int MasterClient::stat_meta_sync_policy() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_policy_uuid, "policy_uuid")) {
        return EINVAL;
    }
    StatMetaSyncPolicyRequest request;
    StatMetaSyncPolicyResponse response;
    request.set_policy_uuid(FLAGS_policy_uuid);
    const base::Status st = issue_http(namespace_url("stat_meta_sync_policy"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "stat meta sync policy");
    if (!st.ok()) {
        return st.error_code();
    }
    if (response.has_policy_meta()) {
        const MetaSyncPolicyMeta& meta = response.policy_meta();
        fprintf(stdout, "policy_uuid: %s\n", meta.policy_uuid().c_str());
        fprintf(stdout, "ns: %s\n", meta.ns().c_str());
        fprintf(stdout, "path: %s\n", meta.path().c_str());
        fprintf(stdout, "interval_s: %lu\n", static_cast<unsigned long>(meta.interval_s()));
        print_policy_times(meta, "last_start_timestamp: %ld %s\n",
                           "last_finish_timestamp: %ld %s\n");
        fprintf(stdout, "last_succ: %s\n", meta.last_succ() ? "true" : "false");
        fflush(stdout);
    }
    return 0;
}

int MasterClient::list_meta_sync_policies() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    ListMetaSyncPoliciesRequest request;
    ListMetaSyncPoliciesResponse response;
    if (!FLAGS_namespace.empty()) {
        request.set_ns(FLAGS_namespace);
    }
    const base::Status st = issue_http(namespace_url("list_meta_sync_policies"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "list meta sync policy");
    if (!st.ok()) {
        return st.error_code();
    }
    fprintf(stdout, "policies nums: %d\n", response.policies_size());
    for (const MetaSyncPolicyMeta& meta : response.policies()) {
        fprintf(stdout, "namaspace: %s, policy_uuid: %s, path: %s, interval_s: %lus",
                meta.ns().c_str(), meta.policy_uuid().c_str(), meta.path().c_str(),
                static_cast<unsigned long>(meta.interval_s()));
        print_policy_times(meta, ", last_start_timestamp: %ld %s",
                           ", last_finish_timestamp: %ld %s");
        fprintf(stdout, ", last_succ: %s\n", meta.last_succ() ? "true" : "false");
    }
    fflush(stdout);
    return 0;
}

}  // namespace tovrafs
