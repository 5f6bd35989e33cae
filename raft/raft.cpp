#include "raft/raft.h"

#include <stdarg.h>

#include <pthread.h>

#include <typeinfo>

#include "base/class_name.h"
#include "base/last_changed_revision.h"
#include "base/logging.h"
#include "raft/health_checker.h"
#include "raft/log.h"
#include "raft/memory_log.h"
#include "raft/merged_stable.h"
#include "raft/mixed_stable.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/snapshot.h"
#include "raft/stable.h"
#include "raft/storage.h"
#include "zvar/passive_status.h"

namespace raft {

Error::Error(ErrorType type, int code, const char* format, ...) : _type(type) {
    va_list args;
    va_start(args, format);
    _st.set_errorv(code, format, args);
    va_end(args);
}

const char* errortype2str(ErrorType type) {
    switch (type) {
    case ERROR_TYPE_NONE:
        return "None";
    case ERROR_TYPE_LOG:
        return "LogError";
    case ERROR_TYPE_STABLE:
        return "StableError";
    case ERROR_TYPE_SNAPSHOT:
        return "SnapshotError";
    case ERROR_TYPE_STATE_MACHINE:
        return "StateMachineError";
    case ERROR_TYPE_LEARNER:
        return "LearnerError";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << "{type=" << errortype2str(e.type()) << ", error_code=" << e.status().error_code()
              << ", error_text=`" << e.status().error_cstr() << "'}";
}

namespace {

std::string class_name_of(const StateMachine* fsm) { return base::demangle(typeid(*fsm).name()); }

}  // namespace

StateMachine::~StateMachine() {}

void StateMachine::on_shutdown() {}

void StateMachine::on_snapshot_save(SnapshotWriter* writer, Closure* done) {
    (void)writer;
    CHECK(done);
    const std::string name = class_name_of(this);
    LOG(ERROR) << name << " didn't implement on_snapshot_save";
    done->status().set_error(-1, "%s didn't implement on_snapshot_save", name.c_str());
    done->Run();
}

int StateMachine::on_snapshot_load(SnapshotReader* reader) {
    LOG(ERROR) << class_name_of(this) << " didn't implement on_snapshot_load"
               << " while a snapshot is saved in " << reader->get_path();
    return -1;
}

int StateMachine::on_snapshot_fetched(SnapshotReader* reader) {
    LOG(ERROR) << class_name_of(this) << " didn't implement on_snapshot_fetched"
               << " while a snapshot is saved in " << reader->get_path();
    return -1;
}

void StateMachine::on_leader_start() {}

void StateMachine::on_leader_start(int64_t) { on_leader_start(); }

void StateMachine::on_leader_stop() {}

void StateMachine::on_leader_stop(const base::Status&) { on_leader_stop(); }

void StateMachine::on_error(const Error& e) {
    LOG(ERROR) << "An error=" << e << " raised on StateMachine " << class_name_of(this)
               << ", it's highly recommended to implement this interface"
                  " as raft stops working since some error ocurrs,"
                  " you should figure out the cause and repair or remove this node";
}

void StateMachine::on_configuration_committed(const Configuration&) {}

void StateMachine::on_configuration_committed(const Configuration& conf, int64_t) {
    on_configuration_committed(conf);
}

void StateMachine::on_stop_following(const LeaderChangeContext&) {}

void StateMachine::on_start_following(const LeaderChangeContext&) {}

void StateMachine::on_reset() {}

void print_revision(std::ostream& os, void*) { os << base::last_changed_revision(); }

namespace {

zvar::PassiveStatus<std::string> s_raft_revision("raft_revision", print_revision, nullptr);

}  // namespace

// ---- library initialisation ----

namespace {

// The prototypes the storage factories make instances from.
struct GlobalExtension {
    SegmentLogStorage local_log;
    MemoryLogStorage memory_log;
    FileBasedSingleStableStorage single_stable;
    KVBasedMergedStableStorage merged_stable;
    MixedStableStorage mixed_stable;
    LocalSnapshotStorage local_snapshot;
};

pthread_once_t s_global_init_once = PTHREAD_ONCE_INIT;

void global_init_or_die_impl() {
    static GlobalExtension* s_ext = new GlobalExtension;
    if (log_storage_extension()->Register("local", &s_ext->local_log) != 0 ||
        log_storage_extension()->Register("memory", &s_ext->memory_log) != 0 ||
        stable_storage_extension()->Register("local", &s_ext->single_stable) != 0 ||
        stable_storage_extension()->Register("local-merged", &s_ext->merged_stable) != 0 ||
        stable_storage_extension()->Register("local-mixed", &s_ext->mixed_stable) != 0 ||
        snapshot_storage_extension()->Register("local", &s_ext->local_snapshot) != 0) {
        exit(1);
    }
    // The library runs on without health checks when the checker cannot start (logged there).
    HealthChecker::GetInstance()->start();
}

}  // namespace

void global_init_once_or_die() {
    const int rc = pthread_once(&s_global_init_once, global_init_or_die_impl);
    if (rc != 0) {
        LOG(FATAL) << "Fail to pthread_once: " << berror(rc);
        exit(-1);
    }
}

int add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr) {
    global_init_once_or_die();
    return NodeManager::GetInstance()->add_service(server, listen_addr);
}

int add_service(zelno::rpc::Server* server, int port) {
    return add_service(server, base::EndPoint(base::IP_ANY, port));
}

int add_service(zelno::rpc::Server* server, const char* listen_ip_and_port) {
    base::EndPoint addr;
    if (base::str2endpoint(listen_ip_and_port, &addr) != 0) {
        LOG(ERROR) << "Fail to parse `" << listen_ip_and_port << "'";
        return -1;
    }
    return add_service(server, addr);
}

int bootstrap(const BootstrapOptions& options) {
    global_init_once_or_die();
    NodeImpl* node = new NodeImpl();
    const int rc = node->bootstrap(options);
    node->shutdown(nullptr);
    node->join();
    node->Release();
    return rc;
}

int gc_raft_data(const GCOptions& options) {
    const GCOptions copy = options;
    int rc = 0;
    if (!LogStorage::destroy(copy.log_uri).ok()) {
        LOG(WARNING) << "Group " << copy.vgid << " failed to gc raft log, uri " << copy.log_uri;
        rc = -1;
    }
    if (!StableStorage::destroy(copy.stable_uri, copy.vgid).ok()) {
        LOG(WARNING) << "Group " << copy.vgid << " failed to gc raft stable, uri "
                     << copy.stable_uri;
        rc = -1;
    }
    if (!SnapshotStorage::destroy(copy.snapshot_uri).ok()) {
        LOG(WARNING) << "Group " << copy.vgid << " failed to gc raft snapshot, uri "
                     << copy.snapshot_uri;
        rc = -1;
    }
    return rc;
}

// ---- the node handle ----

Node::Node(const GroupId& group_id, const PeerId& peer_id)
    : _impl(new NodeImpl(group_id, peer_id)) {}

Node::~Node() {
    if (_impl != nullptr) {
        _impl->shutdown(nullptr);
        _impl->join();
        _impl->Release();
        _impl = nullptr;
    }
}

NodeId Node::node_id() { return _impl->node_id(); }
PeerId Node::leader_id() { return _impl->leader_id(); }
bool Node::is_leader() { return _impl->is_leader(); }
bool Node::is_leader_lease_valid() { return _impl->is_leader_lease_valid(); }
void Node::get_leader_lease_status(LeaderLeaseStatus* status) {
    _impl->get_leader_lease_status(status);
}
int Node::init(const NodeOptions& options) { return _impl->init(options); }
void Node::shutdown(Closure* done) { _impl->shutdown(done); }
void Node::join() { _impl->join(); }
void Node::apply(const Task& task) { _impl->apply(task); }
void Node::snapshot(Closure* done) { _impl->snapshot(done); }
base::Status Node::read_committed_user_log(int64_t index, UserLog* user_log) {
    return _impl->read_committed_user_log(index, user_log);
}
void Node::add_peer(const std::vector<PeerId>&, const PeerId& peer, Closure* done) {
    _impl->add_peer(peer, done);
}
void Node::add_peer(const PeerId& peer, Closure* done) { _impl->add_peer(peer, done); }
void Node::remove_peer(const std::vector<PeerId>&, const PeerId& peer, Closure* done) {
    _impl->remove_peer(peer, done);
}
void Node::remove_peer(const PeerId& peer, Closure* done) { _impl->remove_peer(peer, done); }
void Node::change_peers(const Configuration& new_peers, Closure* done) {
    _impl->change_peers(new_peers, done);
}
int Node::set_peer(const std::vector<PeerId>& old_peers, const std::vector<PeerId>& new_peers) {
    return _impl->set_peer(old_peers, new_peers);
}
int Node::set_peer(const std::vector<PeerId>& new_peers) {
    return _impl->set_peer(std::vector<PeerId>(), new_peers);
}
base::Status Node::reset_peers(const Configuration& new_peers) {
    return _impl->reset_peers(new_peers);
}
base::Status Node::list_peers(std::vector<PeerId>* peers) { return _impl->list_peers(peers); }
int Node::transfer_leadership_to(const PeerId& peer) { return _impl->transfer_leadership_to(peer); }
void Node::get_status(NodeStatus* status) { _impl->get_status(status); }
void Node::fetch_snapshot(const PeerId& peer, int64_t max_snapshot_index, SnapshotWriter* writer,
                          Closure* done) {
    _impl->fetch_snapshot(peer, max_snapshot_index, writer, done);
}
void Node::cancel_fetch_snapshot() { _impl->cancel_fetch_snapshot(); }
void Node::enter_readonly_mode() { _impl->enter_readonly_mode(); }
void Node::leave_readonly_mode() { _impl->leave_readonly_mode(); }
bool Node::readonly() { return _impl->readonly(); }
base::Status Node::vote(int election_timeout) { return _impl->vote(election_timeout); }
base::Status Node::reset_election_timeout_ms(int election_timeout_ms) {
    return _impl->reset_election_timeout_ms(election_timeout_ms);
}
void Node::reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms) {
    _impl->reset_election_timeout_ms(election_timeout_ms, max_clock_drift_ms);
}

}  // namespace raft
