#include "metaserver/settings.h"

#include <gflags/gflags.h>

#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_namespace_group_schedule_interval_s, 1,
             "the interval to shedule the tasks of namespace group, in seconds");
DEFINE_int32(tovrafs_namespace_group_retry_ms, 500,
             "the interval to retry conflict requests, in milliseconds");
DEFINE_int32(tovrafs_namespace_group_gc_interval_s, 7200,
             "the interval to gc deleted namespaces, in seconds");

namespace {
const bool g_namespace_group_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_group_schedule_interval_s,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_group_retry_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_group_gc_interval_s,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

const char* const NS_META_TABLE = "ns_meta";
const char* const NS_JOB_TABLE = "ns_job";
const char* const TRASH_ENTRY_TABLE = "trash_entry_table";
const char* const DIRECTORY_ENTRY_TABLE = "directory_entry";
const char* const FILE_ENTRY_TABLE = "file_entry";
const char* const DIRECTORY_MARKER_PREFIX = "dir";
const char* const FILE_MARKER_PREFIX = "file";

std::vector<std::string> metaserver_tables() {
    return {NS_META_TABLE,    NS_JOB_TABLE,     TRASH_ENTRY_TABLE, DIRECTORY_ENTRY_TABLE,
            FILE_ENTRY_TABLE, FILE_LEASE_TABLE, CLIENT_LEASE_TABLE};
}

}  // namespace tovrafs
