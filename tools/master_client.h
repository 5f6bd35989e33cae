// MasterClient: the administration tool's commands. Each command takes no argument (apart from
// list_namespace's optional result vector), reads what it needs from the tool's flags, makes its
// HTTP/JSON call to the master (or to a Raft member) through issue_http, prints what it shows of
// the reply and returns 0, 22 (EINVAL) for a missing or malformed argument after one message
// naming it, or the code of the failed call; the few commands with results of their own say so.
//
// The two output switches choose how replies are printed where a command honours them: the
// protobuf one-line text form first, then compact JSON, else the command's own lines or table.
// The entry point sets both before a command runs. One thread; commands run one at a time.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "proto/authorization.pb.h"
#include "proto/namespace_manager.pb.h"

namespace tovrafs {

DECLARE_string(master_node);
DECLARE_string(pool);
DECLARE_string(group);
DECLARE_string(metaserver_nodes);
DECLARE_string(namespace);
DECLARE_string(job_uuid);
DECLARE_string(policy_uuid);
DECLARE_string(source_endpoint);
DECLARE_string(source_prefix);
DECLARE_string(bucket);
DECLARE_string(ak);
DECLARE_string(sk);
DECLARE_string(sts_token);
DECLARE_string(path);
DECLARE_string(directory);
DECLARE_bool(force);
DECLARE_string(master_nodes);
DECLARE_bool(import_symlink_as_file);
DECLARE_int32(update_import_symlink_as_file);
DECLARE_int64(interval_s);
DECLARE_int32(replica_size);
DECLARE_bool(block_mode);
DECLARE_string(zlb_addr);
DECLARE_bool(force_warmup);
DECLARE_bool(preemptive_warmup);
DECLARE_bool(wait);
DECLARE_bool(exclude_meta_sync);
DECLARE_string(authgroup_id);
DECLARE_string(authgroup_name);
DECLARE_string(description);
DECLARE_string(auth_infos);
DECLARE_string(cidr_infos);
DECLARE_bool(query_authgroup);

// The environment variables that give the bucket secret and the security token when their flags
// are empty, so that neither has to stand on a command line (or use --flagfile).
constexpr const char* SK_ENVIRONMENT_VARIABLE = "TOVRAFS_SK";
constexpr const char* STS_TOKEN_ENVIRONMENT_VARIABLE = "TOVRAFS_STS_TOKEN";

// Seconds between two polls of a waited-for dataset job; a test may shorten it.
extern int64_t g_dataset_job_poll_interval_s;

class MasterClient {
public:
    MasterClient() : _print_protobuf(false), _print_json(false) {}

    void set_print_protobuf(bool on) { _print_protobuf = on; }
    void set_print_json(bool on) { _print_json = on; }

    int add_master_node();
    int drop_master_node();
    int bootstrap_master();
    int add_data_node();
    int online_data_node();
    int decommission_data_node();
    int drop_data_node();
    // Asks every block group's data server through the data-server client (started and stopped
    // inside the command; it sets --tovrafs_master and --min_log_level). -1 when the client does
    // not start; EIO after the full output when any block group could not be read.
    int list_data_node();
    int stat_data_node();
    int rebuild_cluster();
    int create_namespace_group();
    int update_namespace_group();
    int drop_namespace_group();
    int query_namespace_group();
    int create_zobs_namespace();
    int update_namespace();
    int drop_namespace();
    int query_namespace();
    int list_namespace(std::vector<ListNamespaceResponse>* out = nullptr);
    // With --wait these poll the job every g_dataset_job_poll_interval_s seconds and return its
    // final code.
    int warmup_dataset();
    int evict_dataset();
    // As list_data_node: -1 when the data-server client does not start, EIO after the summary
    // when any block group failed.
    int stat_dataset();
    int meta_sync_dataset();
    int create_meta_sync_policy();
    int delete_meta_sync_policy();
    int update_meta_sync_policy();
    int stat_meta_sync_policy();
    int list_meta_sync_policies();
    int cancel_dataset_job();
    int stat_dataset_job();
    int list_dataset_job();
    int stat_master();
    int stat_cluster();
    int create_authgroup();
    int update_authgroup();
    int query_authgroup();
    int delete_authgroup();
    int create_auth();
    int update_auth();
    int query_auth();
    int delete_auth();

    // Runs the command called `name` and returns its result; *found is false (and the result 22)
    // for a name that is no command.
    int run(const std::string& name, bool* found);
    // Every command name, in the order of the class.
    static std::vector<std::string> command_names();

private:
    int start_dataset_job(int type);

    bool _print_protobuf;
    bool _print_json;
};

// The lines of one access group ("authgroup_id:...", ..., "authgroup_type:...", an empty line)
// and of one access rule ("\t{cidr:..., mode:..., description:...}"), to stdout.
void print_authgroup(const AuthGroupInfo& group);
void print_auth_info(const AuthInfo& info);

// Prints "invald argument <name>\n" to stderr and returns true when `value` is empty.
bool argument_missing(const std::string& value, const char* name);

}  // namespace tovrafs
