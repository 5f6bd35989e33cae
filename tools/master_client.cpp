// The tool's flags, the command table, and the Raft-group, data-node, cluster and
// namespace-group commands.

#include "tools/master_client.h"

#include <errno.h>
#include <stdio.h>

#include <functional>
#include <utility>

#include "base/endpoint.h"
#include "common/config.h"
#include "common/host_address.h"
#include "proto/error_codes.h"
#include "proto/master.pb.h"
#include "tools/raft_client.h"
#include "tools/utils.h"

namespace tovrafs {

DEFINE_string(master_node, "", "current master node, fmt: 1.2.3.4:1000 or master.tovrafs.local:1000");
DEFINE_string(pool, "", "data pool name");
DEFINE_string(group, "", "namespace group name");
DEFINE_string(metaserver_nodes, "",
              "namespace in these metaservers, fmt: 1.2.3.4:1000,1.2.3.5:1000 or "
              "metaserver.tovrafs.local:1000");
DEFINE_string(namespace, "", "namespace name");
DEFINE_string(job_uuid, "", "job uuid");
DEFINE_string(policy_uuid, "", "meta sync policy uuid");
DEFINE_string(source_endpoint, "", "source endpoint of the namespace, fmt: zobs.example.com");
DEFINE_string(source_prefix, "", "source prefix of the namespace, fmt: prefix name");
DEFINE_string(bucket, "", "ZOBS bucket name");
DEFINE_string(ak, "", "access key id of the ZOBS bucket");
DEFINE_string(sk, "", "access key secret of the ZOBS bucket");
DEFINE_string(sts_token, "", "sts_token of the ZOBS bucket");
DEFINE_string(path, "", "DEPRECATED, absolute path in a namespace, fmt: a/b/c or /a/b/c");
DEFINE_string(directory, "", "absolute directory in a namespace, fmt: /a/b/c/");
DEFINE_bool(force, false, "force to drop namespace");
DEFINE_string(master_nodes, "", "Master nodes to bootstrap");
DEFINE_bool(import_symlink_as_file, true, "import symlink as file or not");
DEFINE_int32(update_import_symlink_as_file, -1,
             "whether update import symlink as file or not, for qa test");
DEFINE_int64(interval_s, 0, "interval in seconds of meta_sync");
DEFINE_int32(replica_size, 0, "how many copies to store a file in dataservers, 0 means not set");
DEFINE_bool(block_mode, false, "block mode namespace or not");
DEFINE_string(zlb_addr, "", "mount zlb address when using ZLB mode");
DEFINE_bool(force_warmup, false, "DEPRECATED, use preemptive_warmup instead");
DEFINE_bool(preemptive_warmup, false, "preemptive warmup even if insufficient space");
DEFINE_bool(wait, false, "wait for warmup or evict finish");
DEFINE_bool(exclude_meta_sync, false, "do not show meta sync job when listing");
DEFINE_string(authgroup_id, "", "authgroup unique id");
DEFINE_string(authgroup_name, "", "authgroup name");
DEFINE_string(description, "", "authgroup description");
DEFINE_string(auth_infos, "",
              "auth_infos json list,'{\\\"auth_infos\\\":[{\\\"cidr\\\":\\\"(ip|cidr)\\\", "
              "\\\"mode\\\":(0:remove, 1: rw, 2: ro, 3: forbid), \\\"description\\\":\\\"\\\"}]}' \n"
              "eg:'{\\\"auth_infos\\\":[{\\\"cidr\\\":\\\"127.0.0.1\\\", \\\"mode\\\":2, "
              "\\\"description\\\":\\\"ro\\\"},\n"
              "{\\\"cidr\\\":\\\"127.0.1.0/29\\\", \\\"mode\\\":3, "
              "\\\"description\\\":\\\"forbid\\\"}]}'");
DEFINE_string(cidr_infos, "",
              "cidr_infos json string list, format:'{\\\"cidr_infos\\\":[\\\"(ip|cidr)\\\", "
              "\\\"(ip|cidr)\\\", ……]}', \neg:'{\\\"cidr_infos\\\":[\\\"127.0.0.1\\\", "
              "\\\"127.0.1.0/30\\\", ……]}'");
DEFINE_bool(query_authgroup, true, "whether query authgroup when query namespace or not");

bool argument_missing(const std::string& value, const char* name) {
    if (!value.empty()) {
        return false;
    }
    fprintf(stderr, "invald argument %s\n", name);
    fflush(stderr);
    return true;
}

namespace {

const char* const MASTER_CLIENT_SERVICE = "/tovrafs.MasterClientService/";
const char* const DATA_CONTROL_SERVICE = "/tovrafs.DataControlService/";
const char* const NAMESPACE_MANAGER_SERVICE = "/tovrafs.NamespaceManagerService/";

std::string master_url(const char* service, const char* method) {
    return FLAGS_master_node + service + method;
}

// One of the four node changes: the request's node from a dotted address only.
template <typename Req, typename Resp>
int change_data_node(const char* method, const char* desc) {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    base::EndPoint endpoint;
    if (base::str2endpoint(FLAGS_node.c_str(), &endpoint) != 0) {
        fprintf(stderr, "invalid argument node");
        fflush(stderr);
        return EINVAL;
    }
    Req request;
    Resp response;
    request.mutable_node()->set_ip(endpoint.ip.s_addr);
    request.mutable_node()->set_port(endpoint.port);
    if (!FLAGS_pool.empty()) {
        request.set_pool(FLAGS_pool);
    }
    return issue_http(master_url(MASTER_CLIENT_SERVICE, method), zelno::rpc::HTTP_METHOD_POST,
                      request, nullptr, &response, desc)
        .error_code();
}

const char* pool_status_text(uint32_t status) {
    static const char* const TEXTS[] = {"none",     "create", "rebuilding", "normal",
                                        "abnormal", "drop",   "upbound"};
    return status < sizeof(TEXTS) / sizeof(TEXTS[0]) ? TEXTS[status] : "";
}

}  // namespace

int MasterClient::add_master_node() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_node, "node")) {
        return EINVAL;
    }
    return RaftClient().add_peer(FLAGS_tovrafs_master_rg_id, FLAGS_master_node, FLAGS_node, 0,
                                 "add master node");
}

int MasterClient::drop_master_node() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_node, "node")) {
        return EINVAL;
    }
    return RaftClient().remove_peer(FLAGS_tovrafs_master_rg_id, FLAGS_master_node, FLAGS_node, 0,
                                    "drop master node");
}

int MasterClient::stat_master() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    return RaftClient().check_leader(FLAGS_tovrafs_master_rg_id, FLAGS_master_node, "stat_master");
}

int MasterClient::bootstrap_master() {
    if (argument_missing(FLAGS_master_nodes, "master_nodes")) {
        return EINVAL;
    }
    std::vector<base::EndPoint> endpoints;
    const int rc = parse_endpoint(FLAGS_master_nodes, &endpoints);
    if (rc != 0) {
        fprintf(stderr, "invalid master_nodes\n");
        fflush(stderr);
        return rc;
    }
    std::vector<std::string> peers;
    std::vector<int> idxs;
    for (const base::EndPoint& endpoint : endpoints) {
        peers.push_back(base::endpoint2str(endpoint).c_str());
        idxs.push_back(0);
    }
    return RaftClient().bootstrap(FLAGS_tovrafs_master_rg_id, peers, idxs, "bootstrap master");
}

int MasterClient::add_data_node() {
    return change_data_node<AddNodeRequest, AddNodeResponse>("add_node", "add data node");
}

int MasterClient::online_data_node() {
    return change_data_node<RecoverNodeRequest, RecoverNodeResponse>("recover_node",
                                                                      "recover data node");
}

int MasterClient::decommission_data_node() {
    return change_data_node<CleanNodeRequest, CleanNodeResponse>("clean_node", "clean data node");
}

int MasterClient::drop_data_node() {
    return change_data_node<DropNodeRequest, DropNodeResponse>("drop_node", "drop data node");
}

int MasterClient::stat_cluster() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    QueryPoolRequest request;
    QueryPoolResponse response;
    if (!FLAGS_pool.empty()) {
        request.set_pool(FLAGS_pool);
    }
    const base::Status st =
        issue_http(master_url(DATA_CONTROL_SERVICE, "query_pool"), zelno::rpc::HTTP_METHOD_POST,
                   request, nullptr, &response, "stat_cluster");
    if (!st.ok()) {
        return st.error_code();
    }
    const PoolInfo& pool = response.pool_info();
    fprintf(stdout, "pool_name:%s\n", pool.name().c_str());
    fprintf(stdout, "status:%s\n", pool_status_text(pool.status()));
    fprintf(stdout, "bg_num:%d\n", static_cast<int>(pool.bg_num()));
    fprintf(stdout, "quota_mb:%d\n", static_cast<int>(pool.usage().quota_mb()));
    fprintf(stdout, "used_mb:%d\n", static_cast<int>(pool.usage().used_mb()));
    fflush(stdout);
    return (pool.status() == 3 && pool.bg_num() != 0) ? 0 : ENOTREADY;
}

int MasterClient::stat_data_node() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_node, "node")) {
        return EINVAL;
    }
    ListNodeRequest request;
    ListNodeResponse response;
    if (!FLAGS_pool.empty()) {
        request.set_pool(FLAGS_pool);
    }
    const base::Status st =
        issue_http(master_url(MASTER_CLIENT_SERVICE, "list_node"), zelno::rpc::HTTP_METHOD_POST,
                   request, nullptr, &response, "stat data node");
    if (!st.ok()) {
        return st.error_code();
    }
    for (const NodeId& node : response.nodes()) {
        if (node2str(node) == FLAGS_node) {
            fprintf(stdout, "node:%s\n", FLAGS_node.c_str());
            fflush(stdout);
            return 0;
        }
    }
    fprintf(stderr, "node:%s, Not Found\n", FLAGS_node.c_str());
    fflush(stderr);
    return ENOENT;
}

int MasterClient::rebuild_cluster() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    RebuildClusterRequest request;
    RebuildClusterResponse response;
    return issue_http(master_url(MASTER_CLIENT_SERVICE, "rebuild_cluster"),
                      zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                      "rebuild cluster")
        .error_code();
}

int MasterClient::create_namespace_group() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_group, "group") ||
        argument_missing(FLAGS_metaserver_nodes, "metaserver_nodes")) {
        return EINVAL;
    }
    CreateNamespaceGroupRequest request;
    CreateNamespaceGroupResponse response;
    request.set_name(FLAGS_group);
    request.set_endpoint(FLAGS_metaserver_nodes);
    return issue_http(master_url(NAMESPACE_MANAGER_SERVICE, "create_group"),
                      zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                      "create namespace group")
        .error_code();
}

int MasterClient::update_namespace_group() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_group, "group") ||
        argument_missing(FLAGS_metaserver_nodes, "metaserver_nodes")) {
        return EINVAL;
    }
    UpdateNamespaceGroupRequest request;
    UpdateNamespaceGroupResponse response;
    request.set_name(FLAGS_group);
    request.set_endpoint(FLAGS_metaserver_nodes);
    return issue_http(master_url(NAMESPACE_MANAGER_SERVICE, "update_group"),
                      zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                      "update namespace group")
        .error_code();
}

int MasterClient::drop_namespace_group() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_group, "group")) {
        return EINVAL;
    }
    DeleteNamespaceGroupRequest request;
    DeleteNamespaceGroupResponse response;
    request.set_name(FLAGS_group);
    return issue_http(master_url(NAMESPACE_MANAGER_SERVICE, "delete_group"),
                      zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                      "drop namespace group")
        .error_code();
}

int MasterClient::query_namespace_group() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_group, "group")) {
        return EINVAL;
    }
    QueryNamespaceGroupRequest request;
    QueryNamespaceGroupResponse response;
    request.set_name(FLAGS_group);
    const base::Status st =
        issue_http(master_url(NAMESPACE_MANAGER_SERVICE, "query_group"),
                   zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                   "query namespace group");
    if (!st.ok()) {
        return st.error_code();
    }
    fprintf(stdout, "%s:%s\n", FLAGS_group.c_str(), response.endpoint().c_str());
    fflush(stdout);
    return 0;
}

namespace {

using Command = std::pair<const char*, std::function<int(MasterClient*)>>;

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"add_master_node", &MasterClient::add_master_node},
        {"drop_master_node", &MasterClient::drop_master_node},
        {"bootstrap_master", &MasterClient::bootstrap_master},
        {"add_data_node", &MasterClient::add_data_node},
        {"online_data_node", &MasterClient::online_data_node},
        {"decommission_data_node", &MasterClient::decommission_data_node},
        {"drop_data_node", &MasterClient::drop_data_node},
        {"list_data_node", &MasterClient::list_data_node},
        {"stat_data_node", &MasterClient::stat_data_node},
        {"rebuild_cluster", &MasterClient::rebuild_cluster},
        {"create_namespace_group", &MasterClient::create_namespace_group},
        {"update_namespace_group", &MasterClient::update_namespace_group},
        {"drop_namespace_group", &MasterClient::drop_namespace_group},
        {"query_namespace_group", &MasterClient::query_namespace_group},
        {"create_zobs_namespace", &MasterClient::create_zobs_namespace},
        {"update_namespace", &MasterClient::update_namespace},
        {"drop_namespace", &MasterClient::drop_namespace},
        {"query_namespace", &MasterClient::query_namespace},
        {"list_namespace", [](MasterClient* client) { return client->list_namespace(nullptr); }},
        {"warmup_dataset", &MasterClient::warmup_dataset},
        {"evict_dataset", &MasterClient::evict_dataset},
        {"stat_dataset", &MasterClient::stat_dataset},
        {"meta_sync_dataset", &MasterClient::meta_sync_dataset},
        {"create_meta_sync_policy", &MasterClient::create_meta_sync_policy},
        {"delete_meta_sync_policy", &MasterClient::delete_meta_sync_policy},
        {"update_meta_sync_policy", &MasterClient::update_meta_sync_policy},
        {"stat_meta_sync_policy", &MasterClient::stat_meta_sync_policy},
        {"list_meta_sync_policies", &MasterClient::list_meta_sync_policies},
        {"cancel_dataset_job", &MasterClient::cancel_dataset_job},
        {"stat_dataset_job", &MasterClient::stat_dataset_job},
        {"list_dataset_job", &MasterClient::list_dataset_job},
        {"stat_master", &MasterClient::stat_master},
        {"stat_cluster", &MasterClient::stat_cluster},
        {"create_authgroup", &MasterClient::create_authgroup},
        {"update_authgroup", &MasterClient::update_authgroup},
        {"query_authgroup", &MasterClient::query_authgroup},
        {"delete_authgroup", &MasterClient::delete_authgroup},
        {"create_auth", &MasterClient::create_auth},
        {"update_auth", &MasterClient::update_auth},
        {"query_auth", &MasterClient::query_auth},
        {"delete_auth", &MasterClient::delete_auth},
    };
    return table;
}

}  // namespace

int MasterClient::run(const std::string& name, bool* found) {
    for (const Command& command : commands()) {
        if (name == command.first) {
            *found = true;
            return command.second(this);
        }
    }
    *found = false;
    return EINVAL;
}

std::vector<std::string> MasterClient::command_names() {
    std::vector<std::string> names;
    for (const Command& command : commands()) {
        names.push_back(command.first);
    }
    return names;
}

}  // namespace tovrafs
