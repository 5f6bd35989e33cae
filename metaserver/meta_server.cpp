#include "metaserver/meta_server.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/logging.h"
#include "base/clock.h"
#include "common/closure_helper.h"
#include "metaserver/raft_control_service.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_control_service_impl.h"
#include "metaserver/namespace_group.h"
#include "metaserver/namespace_group_host.h"
#include "metaserver/namespace_service_access.h"
#include "metaserver/namespace_service_impl.h"
#include "metaserver/raft_replica.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/raft.h"
#include "zelno-rpc/server.h"
#include "zthread/zthread.h"

namespace tovrafs {

namespace {

void wait_for_dataset_jobs() {
    const int64_t deadline_us = base::gettimeofday_us() + 10 * 1000 * 1000;
    while (DatasetJobManager::GetInstance()->running_job_count() != 0) {
        if (base::gettimeofday_us() > deadline_us) {
            LOG(ERROR) << "metaserver stops with "
                       << DatasetJobManager::GetInstance()->running_job_count()
                       << " dataset jobs still finishing";
            return;
        }
        zthread_usleep(10 * 1000);
    }
}

base::Status bootstrap_metaserver_group(RaftReplica* replica,
                                        const std::vector<raft::PeerId>& peers) {
    const raft::PeerId self = replica->self_id();
    if (std::find(peers.begin(), peers.end(), self) == peers.end()) {
        return base::Status(EINVAL, "Bootstrap must be sent to a member of the group");
    }
    scoped_refptr<raft::NodeImpl> node =
        raft::NodeManager::GetInstance()->get_node(replica->rg_id(), self);
    if (node == nullptr) {
        return base::Status(EINVAL, "Raft replica not started");
    }
    base::Status status = node->reset_peers(raft::Configuration(std::vector<raft::PeerId>{self}));
    if (!status.ok()) {
        return status;
    }
    // A one-member group elects its member within an election timeout or two.
    const int64_t wait_us =
        20LL * std::max(FLAGS_tovrafs_raft_election_timeout_ms, 100) * 1000LL;
    const int64_t deadline_us = base::monotonic_time_us() + wait_us;
    while (!replica->is_leader()) {
        if (base::monotonic_time_us() > deadline_us) {
            return base::Status(ETIMEDOUT, "Member did not lead its new group in time");
        }
        zthread_usleep(10 * 1000);
    }
    for (const raft::PeerId& peer : peers) {
        if (peer == self) {
            continue;
        }
        SynchronizedClosure done;
        while (true) {
            done.reset();
            replica->add_peer(peer, &done);
            done.wait();
            // A new leader commits its own configuration first; the change waits for that.
            if (done.status().error_code() != EBUSY ||
                base::monotonic_time_us() > deadline_us) {
                break;
            }
            zthread_usleep(50 * 1000);
        }
        if (!done.status().ok()) {
            LOG(ERROR) << "fail to add " << peer.to_string() << " to raft group "
                       << replica->rg_id() << ": " << done.status();
            return done.status();
        }
        LOG(NOTICE) << "added " << peer.to_string() << " to raft group " << replica->rg_id();
    }
    return base::Status::OK();
}

}  // namespace

void register_metaserver_bootstrap_helper() {
    RaftReplica::register_bootstrap_helper(bootstrap_metaserver_group);
}

MetaServer::MetaServer() : _is_replica_started(false) {}

MetaServer::~MetaServer() { stop(); }

base::Status MetaServer::start(const MetaServerOptions& options) {
    if (mkdir(options.data_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Status(errno, "Fail to create %s: %m", options.data_dir.c_str());
    }
    _server.reset(new zelno::rpc::Server);
    if (raft::add_service(_server.get(), options.listen_addr) != 0) {
        return base::Status(EINVAL, "Fail to add the raft services");
    }
    if (_server->AddService(new RaftControlServiceImpl, zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
        return base::Status(EINVAL, "Fail to add RaftControlService");
    }
    _replica = new RaftReplica;
    _kv_storage.reset(new RocksDBKVStorage);
    if (options.serve_namespaces) {
        _group.reset(new NamespaceGroup(options.inode_allocator));
        _group_host.reset(new NamespaceGroupHost(_group.get()));
        NamespaceGroup* group = _group.get();
        DatasetJobManager::GetInstance()->set_namespace_lookup(
            [group](uint64_t nsid, NamespaceStatus* status) {
                return group->get_namespace_and_status(nsid, status, nullptr);
            });
        RaftReplica* replica = _replica.get();
        // Calls forwarded by a member come from its address with a port of its own choosing.
        _group->set_member_check([replica](const base::EndPoint& caller) {
            std::vector<raft::PeerId> peers;
            if (!replica->list_peers(&peers).ok()) {
                return false;
            }
            for (const raft::PeerId& peer : peers) {
                if (base::ip2int(peer.addr.ip) == base::ip2int(caller.ip)) {
                    return true;
                }
            }
            return false;
        });
        _access_groups.reset(new NamespaceAccessGroups);
        NamespaceAccessGroups* access_groups = _access_groups.get();
        NamespaceServiceImpl::AccessCheck access_check =
            [access_groups](Namespace* ns, const zelno::rpc::Controller* cntl, bool is_change) {
                return access_groups->check(ns, cntl, is_change);
            };
        if (_server->AddService(new NamespaceServiceImpl(_group.get(), std::move(access_check)),
                                zelno::rpc::SERVER_OWNS_SERVICE) != 0 ||
            _server->AddService(new NamespaceControlServiceImpl(_group.get(), _kv_storage.get()),
                                zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
            return base::Status(EINVAL, "Fail to add the namespace services");
        }
    }
    if (_server->Start(options.listen_addr, nullptr) != 0) {
        return base::Status(EADDRINUSE, "Fail to serve %s",
                            base::endpoint2str(options.listen_addr).c_str());
    }
    KVStorageOptions kv_options;
    kv_options.path = options.data_dir + "/kv";
    kv_options.tables = options.tables;
    kv_options.replica = _replica.get();
    kv_options.change_capture =
        _group_host != nullptr ? _group_host.get() : options.change_capture;
    base::Status status = _kv_storage->init(kv_options);
    if (!status.ok()) {
        return status;
    }
    if (_group != nullptr) {
        _group->init(_kv_storage.get());
        // The store already holds what its log applied before; later entries reach the group
        // through the capture once the replica replays them.
        const int rc = _group->on_load(_kv_storage.get());
        if (rc != 0) {
            LOG(ERROR) << "namespace group of " << options.group << " loaded with error " << rc;
        }
        _access_groups->start();
    }
    if (options.inode_allocator != nullptr) {
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = _replica.get();
        status = options.inode_allocator->init(allocator_options);
        if (!status.ok()) {
            return status;
        }
    }
    RaftReplicaOptions replica_options;
    replica_options.rg_id = options.group;
    replica_options.initial_peers = options.initial_peers;
    replica_options.raft_dir = options.data_dir + "/raft";
    replica_options.replica_version = options.replica_index;
    replica_options.listen_addr = options.listen_addr;
    status = _replica->start(replica_options);
    if (!status.ok()) {
        return status;
    }
    _is_replica_started = true;
    return base::Status::OK();
}

void MetaServer::stop() {
    if (_access_groups != nullptr) {
        _access_groups->stop();
    }
    if (_group != nullptr) {
        _group->stop();
    }
    if (_is_replica_started) {
        _is_replica_started = false;
        _kv_storage->stop();
        _replica->shutdown();
        _replica->join();
    }
    if (_group != nullptr) {
        // No leadership change comes after the replica's join: the timer must not outlive it.
        _group->on_leader_stop();
        _group->join();
        // Stopped namespaces cleared their dataset jobs; a completion still running would reach
        // a namespace that is about to go.
        wait_for_dataset_jobs();
    }
    // The replica's router calls the store until the replica is gone, and the store the group.
    _replica = nullptr;
    _kv_storage.reset();
    if (_server != nullptr) {
        _server->Stop(0);
        _server->Join();
        _server.reset();
    }
    _group_host.reset();
    _group.reset();
    _access_groups.reset();
}

}  // namespace tovrafs
