#include "metaserver/raft_replica.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include <gflags/gflags.h>

#include "common/text_helpers.h"
#include "metaserver/raft_replica_map.h"
#include "metaserver/raft_snapshot_file_system_adaptor.h"
#include "metaserver/raft_state_machine_router.h"
#include "raft/lease.h"
#include "raft/raft.h"

DEFINE_int32(tovrafs_raft_election_timeout_ms, 5000, "Raft election timeout, default: 5s");
DEFINE_int32(tovrafs_raft_snapshot_interval_s, 30, "Raft snapshot interval, default: 30s");
DEFINE_int32(tovrafs_raft_apply_batch, 256, "Raft batch size for a state machine");

namespace tovrafs {

namespace {

pthread_once_t g_enable_lease_once = PTHREAD_ONCE_INIT;

void enable_leader_lease() { raft::FLAGS_raft_enable_leader_lease = true; }

}  // namespace

std::string raft_snapshot_directory(const std::string& raft_dir) {
    std::string path = raft_dir + "/snapshot";
    size_t position = 0;
    while ((position = path.find("//")) != std::string::npos) {
        path.replace(position, 2, "/");
    }
    return path;
}

RaftReplica::BootstrapHelper RaftReplica::_bootstrap_helper =
    [](RaftReplica*, const std::vector<raft::PeerId>&) {
        return base::Status(EINVAL, "Bootsrap not supported");
    };

RaftReplica::RaftReplica(RaftReplicaMap* replica_map)
    : _replica_map(replica_map != nullptr ? replica_map : RaftReplicaMap::GetInstance()),
      _started(false), _sm_router(nullptr), _node(nullptr), _term(0) {}

RaftReplica::~RaftReplica() {
    if (_snapshot_file_system != nullptr) {
        _snapshot_file_system->detach();
    }
    if (_node != nullptr) {
        // The node's implementation, and the router it owns, may outlive this handle: a call in
        // flight holds a reference. Once the node is joined nothing calls the router any more, so
        // the machines are disposed of here, in the replica's time, and the router keeps none.
        _node->shutdown(nullptr);
        _node->join();
        _sm_router->dispose_state_machines();
        delete _node;
        _node = nullptr;
        _sm_router = nullptr;
    }
    for (const RaftStateMachineOptions& registration : _sms) {
        registration.sm->on_destroy();
        if (registration.owns_sm) {
            delete registration.sm;
        }
    }
    _sms.clear();
}

base::Status RaftReplica::add_state_machine(const RaftStateMachineOptions& options) {
    if (options.sm == nullptr) {
        LOG(ERROR) << "fail to add state machine, none given";
        return base::Status(EINVAL, "No state machine");
    }
    const std::string& name = options.sm->name();
    if (_started) {
        LOG(ERROR) << "fail to add state machine " << name << ", raft replica already started";
        return base::Status(EINVAL, "Already started");
    }
    if (options.default_sm && !options.log_categories.empty()) {
        LOG(ERROR) << "fail to add state machine " << name
                   << ", the log categories of default state machine should be empty";
        return base::Status(EINVAL, "Log categories of default state machine not empty");
    }
    for (const RaftStateMachineOptions& earlier : _sms) {
        if (earlier.default_sm && options.default_sm) {
            LOG(ERROR) << "fail to add state machine " << name
                       << ", duplicated default state machines";
            return base::Status(EINVAL, "Duplicated default state machines");
        }
        for (uint32_t category : earlier.log_categories) {
            if (std::find(options.log_categories.begin(), options.log_categories.end(),
                          category) != options.log_categories.end()) {
                LOG(ERROR) << "fail to add state machine " << name
                           << ", duplicated log category " << category
                           << " found in state machine " << earlier.sm->name();
                return base::Status(EINVAL, "Duplicated log category");
            }
        }
    }
    _sms.push_back(options);
    options.sm->set_raft_replica(this);
    return base::Status::OK();
}

base::Status RaftReplica::start(const RaftReplicaOptions& options) {
    if (pthread_once(&g_enable_lease_once, enable_leader_lease) != 0) {
        LOG(FATAL) << "fail to enable raft lease";
        exit(-1);
    }
    if (_started) {
        return base::Status(EINVAL, "Already started");
    }
    CHECK(_node == nullptr);
    if (_node != nullptr) {
        return base::Status(EINVAL, "Already started");
    }
    raft::NodeOptions node_options;
    node_options.election_timeout_ms = FLAGS_tovrafs_raft_election_timeout_ms;
    node_options.snapshot_interval_s = FLAGS_tovrafs_raft_snapshot_interval_s;
    node_options.log_uri = "local://" + options.raft_dir + "/log";
    node_options.snapshot_uri = "local://" + options.raft_dir + "/snapshot";
    node_options.stable_uri = "local://" + options.raft_dir + "/stable";
    // Membership changes come only through the control service, which checks its callers.
    node_options.disable_cli = true;

    RaftStateMachineRouterOptions router_options;
    router_options.sms = _sms;
    router_options.snapshot_directory = raft_snapshot_directory(options.raft_dir);
    RaftStateMachineRouter* router = new RaftStateMachineRouter(this);
    base::Status status = router->init(router_options);
    if (!status.ok()) {
        router->forget_state_machines();
        delete router;
        return status;
    }

    node_options.fsm = router;
    node_options.node_owns_fsm = true;
    const raft::PeerId self_id(options.listen_addr, options.replica_version);
    node_options.initial_conf = raft::Configuration(options.initial_peers);
    _snapshot_file_system = new RaftSnapshotFileSystemAdaptor(this);
    scoped_refptr<raft::FileSystemAdaptor> adaptor(_snapshot_file_system.get());
    node_options.snapshot_file_system_adaptor = &adaptor;

    _sm_router = router;
    _node = new raft::Node(options.rg_id, self_id);
    _rg_id = options.rg_id;
    _self_id = self_id;
    LOG(NOTICE) << "start init raft node " << _rg_id << ":" << self_id.to_string()
                << " node: " << static_cast<const void*>(_node)
                << " election_timeout_ms: " << node_options.election_timeout_ms
                << " snapshot_interval_s: " << node_options.snapshot_interval_s
                << " log_uri: " << node_options.log_uri
                << " snapshot_uri: " << node_options.snapshot_uri
                << " stable_uri: " << node_options.stable_uri;
    if (_node->init(node_options) != 0) {
        LOG(ERROR) << "Fail to init _node of rg=" << _rg_id << " self_id=" << self_id.to_string();
        // The registrations stay with the replica, whose destruction gives each machine its one
        // on_destroy; the router the node disposes of must not do it a second time.
        _sm_router->forget_state_machines();
        _snapshot_file_system->detach();
        _snapshot_file_system = nullptr;
        delete _node;
        _node = nullptr;
        _sm_router = nullptr;
        return base::Status(EINVAL, "Fail to init raft replica");
    }
    _started = true;
    _sms.clear();
    const int rc = _replica_map->add(_rg_id, this);
    CHECK(rc == 0) << "raft_replica_map_add(_rg_id, this) == 0";
    return base::Status::OK();
}

void RaftReplica::apply(const LogOptions& options, raft::Closure* done) {
    base::IOBuf data;
    base::Status status = package_log(options, &data);
    if (!status.ok()) {
        if (done != nullptr) {
            done->status() = status;
            done->Run();
        } else {
            LOG(FATAL) << "package message failed: " << status;
        }
        return;
    }
    if (_node == nullptr) {
        CHECK(_node);
        if (done != nullptr) {
            done->status().set_error(EINVAL, "Raft replica not started");
            done->Run();
        }
        return;
    }
    raft::Task task;
    task.data = &data;
    task.done = done;
    task.expected_term = options.expected_term;
    _node->apply(task);
}

bool RaftReplica::is_leader() {
    CHECK(_node);
    return _node != nullptr && _node->is_leader_lease_valid();
}

void RaftReplica::shutdown() {
    CHECK(_node);
    if (_node == nullptr) {
        return;
    }
    const int rc = _replica_map->remove(_rg_id, nullptr);
    CHECK(rc == 0) << "raft_replica_map_remove(_rg_id, nullptr) == 0";
    _node->shutdown(nullptr);
}

void RaftReplica::join() {
    CHECK(_sm_router);
    if (_sm_router != nullptr) {
        _sm_router->join();
    }
}

void RaftReplica::snapshot(raft::Closure* done) {
    CHECK(_node);
    if (_node == nullptr) {
        if (done != nullptr) {
            done->status().set_error(EINVAL, "Raft replica not started");
            done->Run();
        }
        return;
    }
    _node->snapshot(done);
}

raft::PeerId RaftReplica::leader_id() {
    return _node != nullptr ? _node->leader_id() : raft::PeerId();
}

raft::NodeId RaftReplica::node_id() {
    return _node != nullptr ? _node->node_id() : raft::NodeId(_rg_id, _self_id);
}

bool RaftReplica::has_follower_installing_snapshot() {
    if (_node == nullptr) {
        return false;
    }
    raft::NodeStatus status;
    _node->get_status(&status);
    for (const raft::PeerStatusMap* followers :
         {&status.stable_followers, &status.unstable_followers}) {
        for (const auto& follower : *followers) {
            if (follower.second.installing_snapshot) {
                return true;
            }
        }
    }
    return false;
}

raft::FileAdaptor* RaftReplica::open_snapshot_file(const std::string& path, int oflag,
                                                   const google::protobuf::Message* file_meta,
                                                   base::File::Error* error) {
    if (_sm_router == nullptr) {
        return raft::default_file_system()->open(path, oflag, file_meta, error);
    }
    return _sm_router->open_snapshot_file(path, oflag, file_meta, error);
}

namespace {

void refuse_when_not_started(raft::Closure* done) {
    if (done != nullptr) {
        done->status().set_error(EINVAL, "Raft replica not started");
        raft::run_closure_in_zthread(done);
    }
}

}  // namespace

void RaftReplica::add_peer(const raft::PeerId& peer, raft::Closure* done) {
    if (_node == nullptr) {
        return refuse_when_not_started(done);
    }
    _node->add_peer(peer, done);
}

void RaftReplica::remove_peer(const raft::PeerId& peer, raft::Closure* done) {
    if (_node == nullptr) {
        return refuse_when_not_started(done);
    }
    _node->remove_peer(peer, done);
}

void RaftReplica::change_peers(const std::vector<raft::PeerId>& peers, raft::Closure* done) {
    if (_node == nullptr) {
        return refuse_when_not_started(done);
    }
    _node->change_peers(raft::Configuration(peers), done);
}

base::Status RaftReplica::list_peers(std::vector<raft::PeerId>* peers) {
    if (_node == nullptr) {
        return base::Status(EINVAL, "Raft replica not started");
    }
    return _node->list_peers(peers);
}

void RaftReplica::set_term(int64_t term) {
    int64_t current = _term.load(std::memory_order_acquire);
    while (term > current &&
           !_term.compare_exchange_weak(current, term, std::memory_order_acq_rel)) {
    }
}

void RaftReplica::register_bootstrap_helper(BootstrapHelper&& helper) {
    _bootstrap_helper = std::move(helper);
}

base::Status RaftReplica::bootstrap(RaftReplica* replica, const std::vector<raft::PeerId>& peers) {
    if (replica->_node == nullptr) {
        return base::Status(EINVAL, "Raft replica not started");
    }
    raft::NodeStatus status;
    replica->_node->get_status(&status);
    if (status.last_index > 0) {
        return base::Status::OK();
    }
    return _bootstrap_helper(replica, peers);
}

}  // namespace tovrafs
