// The metadata server: serves one Raft group of the metadata servers (its replica with the
// group's key-value store and the process's inode allocator), the group's namespaces
// (NamespaceService, NamespaceControlService) and its RaftControlService on the listen address,
// keeping its data under the data directory, until SIGINT or SIGTERM. Namespace configurations
// come from the master named by --tovrafs_master.

#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/namespace_config.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/zobs_man.h"
#include "common/zvar_monitor.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/meta_server.h"
#include "metaserver/namespace.h"
#include "metaserver/settings.h"
#include "zelno-rpc/quit_signal.h"

DEFINE_string(tovrafs_metaserver_listen_addr, "127.0.0.1:8200",
              "the address at which the metadata server serves, ip:port");
DEFINE_string(tovrafs_metaserver_data_dir, "./metaserver_data",
              "the folder of the metadata server's Raft log, snapshots and key-value store");
DEFINE_string(tovrafs_metaserver_peers, "",
              "the members of the group as ip:port:index,...; empty to wait for a bootstrap "
              "or to be added to a group");
DEFINE_int32(tovrafs_metaserver_replica_index, 0,
             "the index part of this member's Raft peer id");
DEFINE_string(tovrafs_metaserver_group, "metaserver", "the Raft group id of the metadata servers");

int main(int argc, char* argv[]) {
    google::ParseCommandLineFlags(&argc, &argv, true);
    tovrafs::MetaServerOptions options;
    if (base::str2endpoint(FLAGS_tovrafs_metaserver_listen_addr.c_str(), &options.listen_addr) !=
        0) {
        fprintf(stderr, "bad --tovrafs_metaserver_listen_addr `%s'\n",
                FLAGS_tovrafs_metaserver_listen_addr.c_str());
        return 2;
    }
    std::stringstream peers(FLAGS_tovrafs_metaserver_peers);
    std::string text;
    while (std::getline(peers, text, ',')) {
        raft::PeerId peer;
        if (text.empty() || peer.parse(text) != 0) {
            fprintf(stderr, "bad peer `%s' in --tovrafs_metaserver_peers\n", text.c_str());
            return 2;
        }
        options.initial_peers.push_back(peer);
    }
    options.data_dir = FLAGS_tovrafs_metaserver_data_dir;
    options.group = FLAGS_tovrafs_metaserver_group;
    options.replica_index = FLAGS_tovrafs_metaserver_replica_index;
    options.tables = tovrafs::metaserver_tables();
    options.inode_allocator = tovrafs::InodeAllocator::GetInstance();
    options.serve_namespaces = true;
    // The namespaces' request and entry-count metrics.
    tovrafs::register_namespace_metric_families();
    Singleton<tovrafs::ZvarMonitor>::get()->Init(
        tovrafs::g_tovra_latency_labels, tovrafs::g_tovra_counter_labels,
        tovrafs::g_tovra_window_labels, tovrafs::g_tovra_status_labels, tovrafs::g_tovra_counter,
        tovrafs::g_tovra_window, tovrafs::g_tovra_latency, tovrafs::g_tovra_status);
    if (!FLAGS_tovrafs_master.empty()) {
        const base::Status tracked = tovrafs::MasterTracker::GetInstance()->start();
        if (!tracked.ok()) {
            LOG(ERROR) << "fail to track the master " << FLAGS_tovrafs_master << ": " << tracked;
        }
    }
    tovrafs::register_metaserver_bootstrap_helper();
    // Jobs, lease recovery and the namespace builder reach a namespace's bucket through the
    // object-store clients, which read its configuration from the cache and run on ZOBSMan's pool.
    tovrafs::NamespaceConfigCache* config_cache = tovrafs::NamespaceConfigCache::GetInstance();
    config_cache->init_super_namespace_config();
    tovrafs::set_namespace_config_source(tovrafs::namespace_config_cache_source());
    if (tovrafs::ZOBSMan::GetInstance()->thread_pool()->start() != 0) {
        LOG(ERROR) << "fail to start the object-store request pool";
        fprintf(stderr, "fail to start the object-store request pool\n");
        return 1;
    }

    tovrafs::MetaServer server;
    const base::Status status = server.start(options);
    if (!status.ok()) {
        LOG(ERROR) << "fail to start the metadata server: " << status;
        fprintf(stderr, "fail to start the metadata server: %s\n", status.error_cstr());
        return 1;
    }
    LOG(NOTICE) << "metadata server of group " << options.group << " serves at "
                << FLAGS_tovrafs_metaserver_listen_addr;
    while (!zelno::rpc::IsAskedToQuit()) {
        sleep(1);
    }
    server.stop();
    config_cache->stop_and_join();
    return 0;
}
