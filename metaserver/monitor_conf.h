// Names and label lists of the metadata server's labelled metric families: the namespace
// service's requests, the bucket meta sync's requests, the namespaces' entry counts and the
// dataset jobs. The object-store executor's families and the version gauge are common's
// (common/monitor_conf.h). A latency family's constant holds its name without "_latency": the
// prefix of a latency recorder. The Prometheus type names come with it (zvar/metric_type.h).

#pragma once

#include <list>
#include <string>

#include "zvar/metric_type.h"

namespace tovrafs {

// Label names, in the order their values are given.
const std::list<std::string> metaserver_request_labels = {"ret_code", "nsid", "is_slow"};
const std::list<std::string> metaserver_namespace_labels = {"nsid"};

// 60-second window families of the namespace service's requests (request labels).
const std::string tovrafs_namespace_service_create_path_minute =
    "tovrafs_namespace_service_create_path_minute";
const std::string tovrafs_namespace_service_delete_path_minute =
    "tovrafs_namespace_service_delete_path_minute";
const std::string tovrafs_namespace_service_getattr_minute =
    "tovrafs_namespace_service_getattr_minute";
const std::string tovrafs_namespace_service_readdir_minute =
    "tovrafs_namespace_service_readdir_minute";
const std::string tovrafs_namespace_service_rename_minute =
    "tovrafs_namespace_service_rename_minute";
const std::string tovrafs_namespace_service_setattr_minute =
    "tovrafs_namespace_service_setattr_minute";

// Latency families of the namespace service's requests (request labels).
const std::string tovrafs_namespace_service_create_path_latency =
    "tovrafs_namespace_service_create_path";
const std::string tovrafs_namespace_service_delete_path_latency =
    "tovrafs_namespace_service_delete_path";
const std::string tovrafs_namespace_service_getattr_latency = "tovrafs_namespace_service_getattr";
const std::string tovrafs_namespace_service_readdir_latency = "tovrafs_namespace_service_readdir";
const std::string tovrafs_namespace_service_rename_latency = "tovrafs_namespace_service_rename";
const std::string tovrafs_namespace_service_setattr_latency = "tovrafs_namespace_service_setattr";

// The bucket meta sync's creates and deletes (request labels).
const std::string tovrafs_namespace_metasync_create_path_minute =
    "tovrafs_namespace_metasync_create_path_minute";
const std::string tovrafs_namespace_metasync_delete_path_minute =
    "tovrafs_namespace_metasync_delete_path_minute";
const std::string tovrafs_namespace_metasync_create_path_latency =
    "tovrafs_namespace_metasync_create_path";
const std::string tovrafs_namespace_metasync_delete_path_latency =
    "tovrafs_namespace_metasync_delete_path";

// Running sums of a namespace's directories and files (namespace labels).
const std::string tovrafs_namespace_directory_num = "tovrafs_namespace_directory_num";
const std::string tovrafs_namespace_file_num = "tovrafs_namespace_file_num";

// 60-second window families of the dataset jobs.
const std::string tovrafs_namespace_warmup_file_num_minute =
    "tovrafs_namespace_warmup_file_num_minute";
const std::string tovrafs_namespace_warmup_request_minute =
    "tovrafs_namespace_warmup_request_minute";
const std::string tovrafs_namespace_evict_request_minute = "tovrafs_namespace_evict_request_minute";
const std::string tovrafs_namespace_query_job_state_minute =
    "tovrafs_namespace_query_job_state_minute";

}  // namespace tovrafs
