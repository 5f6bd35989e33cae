#include "metaserver/meta_server.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/logging.h"
#include "base/clock.h"
#include "common/closure_helper.h"
#include "metaserver/raft_control_service.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/raft_replica.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/raft.h"
#include "zelno-rpc/server.h"
#include "zthread/zthread.h"

namespace tovrafs {

namespace {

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
    if (_server->Start(options.listen_addr, nullptr) != 0) {
        return base::Status(EADDRINUSE, "Fail to serve %s",
                            base::endpoint2str(options.listen_addr).c_str());
    }
    _replica = new RaftReplica;
    _kv_storage.reset(new RocksDBKVStorage);
    KVStorageOptions kv_options;
    kv_options.path = options.data_dir + "/kv";
    kv_options.tables = options.tables;
    kv_options.replica = _replica.get();
    kv_options.change_capture = options.change_capture;
    base::Status status = _kv_storage->init(kv_options);
    if (!status.ok()) {
        return status;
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
    if (_is_replica_started) {
        _is_replica_started = false;
        _kv_storage->stop();
        _replica->shutdown();
        _replica->join();
    }
    // The replica's router calls the store until the replica is gone.
    _replica = nullptr;
    _kv_storage.reset();
    if (_server != nullptr) {
        _server->Stop(0);
        _server->Join();
        _server.reset();
    }
}

}  // namespace tovrafs
