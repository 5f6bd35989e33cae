// The two commands that ask every block group's data server through the data-server client:
// the data-node listing with migration progress and the dataset statistics.

#include <errno.h>
#include <stdio.h>

#include <map>

#include "base/endpoint.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/bg_router_cache.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/data_client.h"
#include "common/time_text.h"
#include "common/types.h"
#include "proto/dataserver.pb.h"
#include "proto/dataset_prefix.h"
#include "proto/error_codes.h"
#include "proto/master.pb.h"
#include "tools/cursor_table.h"
#include "tools/master_client.h"
#include "tools/utils.h"

namespace tovrafs {

namespace {

// Every tenth block group, or every n/10th of a pool of 100 groups or more.
uint32_t progress_step(uint32_t bg_num) { return bg_num >= 100 ? bg_num / 10 : 10; }

// The pool's block-group count from the master; prints "bg_num:%d". A failed call's code.
int query_pool_bg_num(uint32_t* bg_num) {
    QueryPoolRequest request;
    QueryPoolResponse response;
    if (!FLAGS_pool.empty()) {
        request.set_pool(FLAGS_pool);
    }
    const base::Status st =
        issue_http(FLAGS_master_node + "/tovrafs.DataControlService/query_pool",
                   zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response, "stat_cluster");
    if (!st.ok()) {
        return st.error_code();
    }
    *bg_num = response.pool_info().bg_num();
    fprintf(stdout, "bg_num:%d\n", static_cast<int>(*bg_num));
    fflush(stdout);
    return 0;
}

// Starts the data-server client against the master of --master_node.
bool start_scan() {
    FLAGS_tovrafs_master = FLAGS_master_node;
    if (start_data_client() != 0) {
        LOG(ERROR) << "fail to start data client";
        return false;
    }
    return true;
}

const char* node_status_text(uint32_t status) {
    static const char* const TEXTS[] = {"none",     "unstart",  "normal", "disable",
                                        "dead",     "cleaning", "clean",  "upbound"};
    return status < sizeof(TEXTS) / sizeof(TEXTS[0]) ? TEXTS[status] : "";
}

uint64_t bytes_to_mib(uint64_t bytes) {
    return static_cast<uint64_t>(static_cast<float>(bytes) * 0.0009765625f * 0.0009765625f);
}

struct MigrateIn {
    uint64_t moved = 0;
    uint64_t total = 0;
};

}  // namespace

int MasterClient::list_data_node() {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    ListNodeRequest nodes_request;
    ListNodeResponse nodes;
    if (!FLAGS_pool.empty()) {
        nodes_request.set_pool(FLAGS_pool);
    }
    const base::Status st =
        issue_http(FLAGS_master_node + "/tovrafs.MasterClientService/list_node",
                   zelno::rpc::HTTP_METHOD_POST, nodes_request, nullptr, &nodes, "list data node");
    if (!st.ok()) {
        return st.error_code();
    }
    uint32_t bg_num = 0;
    const int rc = query_pool_bg_num(&bg_num);
    if (rc != 0) {
        return rc;
    }
    if (!start_scan()) {
        return -1;
    }
    const uint32_t step = progress_step(bg_num);
    std::map<std::string, uint64_t> migrate_out;
    std::map<std::string, MigrateIn> migrate_in;
    std::map<std::string, uint64_t> bg_count;
    uint32_t failed = 0;
    logging::FLAGS_min_log_level = 3;
    for (uint32_t bg = 1; bg <= bg_num; ++bg) {
        QueryMigrateStateRequest request;
        QueryMigrateStateResponse response;
        stamp_request_id(request.mutable_req_id());
        request.set_bg_id(bg);
        SynchronizedClosure done;
        query_migrate_state(&request, &response, &done);
        done.wait();
        const int error_code = done.status().error_code();
        const int response_code = response.has_status() ? response.status().errcode() : 0;
        if (response_code == ENOBG || error_code != 0) {
            fprintf(stdout, "ignore to check migrate in bg %u, error_code: %d, response_code: %d\n",
                    bg, error_code, response_code);
            ++failed;
        } else if (response_code == 0 || response_code == EINPROGRESS) {
            if (response.forward().ip() != 0 && response.forward().port() != 0 &&
                response.server().ip() != 0 && response.server().port() != 0 &&
                response.total_data_size() != 0) {
                migrate_out[node2str(response.forward())] += response.total_data_size();
                MigrateIn& in = migrate_in[node2str(response.server())];
                in.moved += response.data_size();
                in.total += response.total_data_size();
            }
        }
        ++bg_count[base::endpoint2str(BgRouterCache::GetInstance()->query(bg)).c_str()];
        if (bg % step == 0 || bg == bg_num) {
            fprintf(stdout, "stating query migrates in %u/%u bgs (%u bgs failed) ...\n", bg,
                    bg_num, failed);
        }
        fflush(stdout);
    }
    stop_data_client();
    logging::FLAGS_min_log_level = 1;

    CCursorTable table(true);
    table.SetTitle("datanodes");
    table.NewRow()
        ->NewCell("node")
        ->NewCell("status")
        ->NewCell("pool")
        ->NewCell("version")
        ->NewCell("added_timestamp")
        ->NewCell("last_active_timestamp")
        ->NewCell("bg_num")
        ->NewCell("quota_mb")
        ->NewCell("usage_mb")
        ->NewCell("migrate_out_mb")
        ->NewCell("migrate_in_mb(progress)");
    for (const NodeInfo& node : nodes.node_details()) {
        const std::string key = node2str(node.id());
        const BuildVersion& version = node.version();
        uint64_t quota_mb = 0;
        uint64_t used_mb = 0;
        for (const DiskInfo& disk : node.disks()) {
            quota_mb += disk.metric().quota_mb();
            used_mb += disk.metric().used_mb();
        }
        std::string out_cell;
        auto out = migrate_out.find(key);
        if (out != migrate_out.end()) {
            out_cell = std::to_string(bytes_to_mib(out->second));
        }
        std::string in_cell;
        auto in = migrate_in.find(key);
        if (in != migrate_in.end()) {
            const uint64_t percent =
                in->second.total == 0
                    ? 0
                    : static_cast<uint64_t>(static_cast<float>(in->second.moved) * 100.0f /
                                            static_cast<float>(in->second.total));
            in_cell = std::to_string(bytes_to_mib(in->second.total)) + "(" +
                      std::to_string(percent) + "%)";
        }
        auto groups = bg_count.find(key);
        table.NewRow()
            ->NewCell(key)
            ->NewCell(node_status_text(node.status()))
            ->NewCell(node.pool())
            ->NewCell(std::to_string(version.major()) + "." + std::to_string(version.minor()) +
                      "." + std::to_string(version.build()) + "." +
                      std::to_string(version.revision()))
            ->NewCell(unix_time_to_string(node.added_timestamp(), ' '))
            ->NewCell(unix_time_to_string(node.last_active_timestamp(), ' '))
            ->NewCell(std::to_string(groups == bg_count.end() ? 0 : groups->second))
            ->NewCell(std::to_string(quota_mb))
            ->NewCell(std::to_string(used_mb))
            ->NewCell(out_cell)
            ->NewCell(in_cell);
    }
    if (_print_protobuf) {
        table.PaintJson(stdout);
    } else {
        table.Paint(stdout);
    }
    // A listing that left block groups out says so in its result.
    return failed == 0 ? 0 : EIO;
}

int MasterClient::stat_dataset() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_namespace, "namespace")) {
        return EINVAL;
    }
    if (FLAGS_directory.empty()) {
        if (argument_missing(FLAGS_path, "directory")) {
            return EINVAL;
        }
        FLAGS_directory = FLAGS_path;
    }
    if (FLAGS_directory.back() != '/') {
        FLAGS_directory += "/";
    }
    QueryNamespaceWithNameRequest ns_request;
    QueryNamespaceWithNameResponse ns_response;
    ns_request.set_name(FLAGS_namespace);
    ns_request.set_version(g_tovrafs_client_version.load());
    const base::Status st =
        issue_http(FLAGS_master_node + "/tovrafs.NamespaceManagerService/query_namespace",
                   zelno::rpc::HTTP_METHOD_POST, ns_request, nullptr, &ns_response,
                   "query namespace");
    if (!st.ok()) {
        return st.error_code();
    }
    const uint64_t nsid = ns_response.nsid();
    fprintf(stdout, "%s:%lu\n", FLAGS_namespace.c_str(), static_cast<unsigned long>(nsid));
    uint32_t bg_num = 0;
    const int rc = query_pool_bg_num(&bg_num);
    if (rc != 0) {
        return rc;
    }
    if (!start_scan()) {
        return -1;
    }
    const uint32_t step = progress_step(bg_num);
    logging::FLAGS_min_log_level = 1;
    uint64_t data_size = 0;
    uint64_t latest_access_time = 0;
    uint64_t eldest_create_time = UINT64_MAX;
    uint32_t failed = 0;
    const std::string base_path = dataset_prefix(FLAGS_directory);
    for (uint32_t bg = 1; bg <= bg_num; ++bg) {
        StatDataRequest request;
        StatDataResponse response;
        stamp_request_id(request.mutable_req_id());
        request.set_nsid(nsid);
        request.set_uuid("tovrafs_cli");
        request.set_bg_id(bg);
        request.set_base_path(base_path);
        SynchronizedClosure done;
        stat_data(&request, &response, &done);
        done.wait();
        const int error_code = done.status().error_code();
        const int response_code = response.has_status() ? response.status().errcode() : 0;
        if (error_code != 0 || response_code != 0) {
            fprintf(stdout, "fail to stat data in bg %u, error_code: %d, response_code: %d\n", bg,
                    error_code, response_code);
            ++failed;
        } else {
            if (response.has_data_size()) {
                data_size += response.data_size();
            }
            if (response.has_latest_access_time() &&
                response.latest_access_time() > latest_access_time) {
                latest_access_time = response.latest_access_time();
            }
            if (response.has_eldest_create_time() &&
                response.eldest_create_time() < eldest_create_time) {
                eldest_create_time = response.eldest_create_time();
            }
        }
        if (bg % step == 0 || bg == bg_num) {
            fprintf(stdout, "stating data in %u/%u bgs (%u bgs failed) ...\n", bg, bg_num, failed);
        }
        fflush(stdout);
    }
    fprintf(stdout, "namespace: %s\n", FLAGS_namespace.c_str());
    fprintf(stdout, "directory: %s\n", FLAGS_directory.c_str());
    fprintf(stdout, "data_size: %lu\n", static_cast<unsigned long>(data_size));
    fprintf(stdout, "latest_access_time: %lu\n", static_cast<unsigned long>(latest_access_time));
    fprintf(stdout, "eldest_create_time: %lu\n", static_cast<unsigned long>(eldest_create_time));
    fflush(stdout);
    stop_data_client();
    // Totals that leave block groups out say so in the result.
    return failed == 0 ? 0 : EIO;
}

}  // namespace tovrafs
