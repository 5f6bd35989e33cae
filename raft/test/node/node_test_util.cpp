#include "raft/test/node/node_test_util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/fast_rand.h"
#include "base/files/file_path.h"
#include "base/files/file_operations.h"
#include "base/logging.h"
#include "raft/node_manager.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zthread/zthread.h"

namespace raft {

NodeImpl* NodeTestPeer::impl(Node* node) { return node->_impl; }

namespace testing {

// ---- fault injector ----

void FaultInjector::partition(const std::vector<std::set<PeerId>>& groups) {
    std::lock_guard<std::mutex> lck(_mutex);
    _group.clear();
    for (size_t i = 0; i < groups.size(); ++i) {
        for (const PeerId& peer : groups[i]) {
            _group[peer] = int(i) + 1;
        }
    }
}

void FaultInjector::heal() {
    std::lock_guard<std::mutex> lck(_mutex);
    _group.clear();
    _isolated.clear();
}

void FaultInjector::isolate(const PeerId& peer) {
    std::lock_guard<std::mutex> lck(_mutex);
    _isolated.insert(peer);
}

bool FaultInjector::should_drop(const PeerId& from, const PeerId& to) {
    {
        std::lock_guard<std::mutex> lck(_mutex);
        if (_isolated.count(from) != 0 || _isolated.count(to) != 0) {
            return true;
        }
        auto a = _group.find(from);
        auto b = _group.find(to);
        const int group_a = a == _group.end() ? 0 : a->second;
        const int group_b = b == _group.end() ? 0 : b->second;
        if (group_a != group_b) {
            return true;
        }
    }
    const int per_mille = _drop_per_mille.load();
    return per_mille > 0 && int(base::fast_rand_less_than(1000)) < per_mille;
}

int FaultInjector::delay_ms() {
    const int max_delay = _max_delay_ms.load();
    return max_delay > 0 ? int(base::fast_rand_less_than(uint64_t(max_delay) + 1)) : 0;
}

int FaultInjector::reorder_delay_ms() {
    const int max_delay = _reorder_max_delay_ms.load();
    return max_delay > 0 ? int(base::fast_rand_less_than(uint64_t(max_delay) + 1)) : 0;
}

bool FaultInjector::should_duplicate() {
    const int per_mille = _duplicate_per_mille.load();
    return per_mille > 0 && int(base::fast_rand_less_than(1000)) < per_mille;
}

bool FaultInjectingRaftService::intercept(google::protobuf::RpcController* controller,
                                          const std::string& server_id,
                                          const std::string& peer_id,
                                          google::protobuf::Closure* done) {
    const int delay = _injector->delay_ms();
    if (delay > 0) {
        zthread_usleep(uint64_t(delay) * 1000);
    }
    PeerId from;
    PeerId to;
    // Requests that name no peer go on to the service, which refuses them.
    if (from.parse(server_id) != 0 || to.parse(peer_id) != 0 ||
        !_injector->should_drop(from, to)) {
        return false;
    }
    // A lost message: the sender learns of it only by its failure, a little later.
    zthread_usleep(20 * 1000);
    static_cast<zelno::rpc::Controller*>(controller)
        ->SetFailed(EHOSTUNREACH, "dropped by the fault injector");
    done->Run();
    return true;
}


void FaultInjectingRaftService::pre_vote(google::protobuf::RpcController* controller,
                                         const RequestVoteRequest* request,
                                         RequestVoteResponse* response,
                                         google::protobuf::Closure* done) {
    if (intercept(controller, request->server_id(), request->peer_id(), done)) {
        return;
    }
    RaftServiceImpl::pre_vote(controller, request, response, done);
}

void FaultInjectingRaftService::request_vote(google::protobuf::RpcController* controller,
                                             const RequestVoteRequest* request,
                                             RequestVoteResponse* response,
                                             google::protobuf::Closure* done) {
    if (intercept(controller, request->server_id(), request->peer_id(), done)) {
        return;
    }
    if (_injector->should_duplicate()) {
        // The same vote request arrives twice: the second answer is dropped.
        scoped_refptr<NodeImpl> node =
            NodeManager::GetInstance()->get_node(request->group_id(), PeerId(request->peer_id()));
        RequestVoteResponse ignored;
        if (node != nullptr) {
            node->handle_request_vote_request(request, &ignored);
        }
    }
    RaftServiceImpl::request_vote(controller, request, response, done);
}

namespace {

struct DelayedAppend {
    FaultInjectingRaftService* service;
    google::protobuf::RpcController* controller;
    const AppendEntriesRequest* request;
    AppendEntriesResponse* response;
    google::protobuf::Closure* done;
    int delay_ms;
};

}  // namespace

void* FaultInjectingRaftService::run_delayed_append(void* arg) {
    std::unique_ptr<DelayedAppend> call(static_cast<DelayedAppend*>(arg));
    zthread_usleep(uint64_t(call->delay_ms) * 1000);
    call->service->deliver_append(call->controller, call->request, call->response, call->done);
    return nullptr;
}

void FaultInjectingRaftService::append_entries(google::protobuf::RpcController* controller,
                                               const AppendEntriesRequest* request,
                                               AppendEntriesResponse* response,
                                               google::protobuf::Closure* done) {
    const int reorder_delay_ms = _injector->reorder_delay_ms();
    if (reorder_delay_ms > 0) {
        zthread_t tid;
        DelayedAppend* call =
            new DelayedAppend{this, controller, request, response, done, reorder_delay_ms};
        if (zthread_start_background(&tid, nullptr, run_delayed_append, call) == 0) {
            return;
        }
        delete call;
    }
    deliver_append(controller, request, response, done);
}

void FaultInjectingRaftService::deliver_append(google::protobuf::RpcController* controller,
                                               const AppendEntriesRequest* request,
                                               AppendEntriesResponse* response,
                                               google::protobuf::Closure* done) {
    if (intercept(controller, request->server_id(), request->peer_id(), done)) {
        return;
    }
    RaftServiceImpl::append_entries(controller, request, response, done);
}

void FaultInjectingRaftService::install_snapshot(google::protobuf::RpcController* controller,
                                                 const InstallSnapshotRequest* request,
                                                 InstallSnapshotResponse* response,
                                                 google::protobuf::Closure* done) {
    if (intercept(controller, request->server_id(), request->peer_id(), done)) {
        return;
    }
    RaftServiceImpl::install_snapshot(controller, request, response, done);
}

void FaultInjectingRaftService::timeout_now(google::protobuf::RpcController* controller,
                                            const TimeoutNowRequest* request,
                                            TimeoutNowResponse* response,
                                            google::protobuf::Closure* done) {
    if (intercept(controller, request->server_id(), request->peer_id(), done)) {
        return;
    }
    RaftServiceImpl::timeout_now(controller, request, response, done);
}

// ---- state machine ----

void RecordingFsm::on_apply(Iterator& iter) {
    for (; iter.valid(); iter.next()) {
        const std::string data = iter.data().to_string();
        std::string output;
        {
            std::lock_guard<std::mutex> lck(_mutex);
            _applied.push_back(data);
            _last_applied_index = iter.index();
            std::istringstream command(data);
            std::string tag;
            std::string verb;
            std::string key;
            command >> tag >> verb >> key;
            if (tag == "kv" && verb == "put") {
                command >> _kv[key];
            } else if (tag == "kv" && verb == "get") {
                output = _kv[key];
            } else if (tag == "kv" && verb == "cas") {
                std::string expected;
                std::string value;
                command >> expected >> value;
                output = _kv[key] == expected ? "1" : "0";
                if (output == "1") {
                    _kv[key] = value;
                }
            }
        }
        if (KvClosure* kv_done = dynamic_cast<KvClosure*>(iter.done())) {
            kv_done->output = output;
        }
        if (iter.done() != nullptr) {
            run_closure_in_zthread(iter.done());
        }
    }
}

void RecordingFsm::on_leader_start(int64_t) { _is_leader.store(true); }
void RecordingFsm::on_leader_stop(const base::Status& status) {
    _is_leader.store(false);
    std::lock_guard<std::mutex> lck(_mutex);
    _leader_stop_codes.push_back(status.error_code());
}

std::vector<int> RecordingFsm::leader_stop_codes() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _leader_stop_codes;
}
void RecordingFsm::on_error(const Error&) { _errors.fetch_add(1); }

std::string RecordingFsm::value_of(const std::string& key) {
    std::lock_guard<std::mutex> lck(_mutex);
    auto it = _kv.find(key);
    return it == _kv.end() ? std::string() : it->second;
}

bool lease_read(Node* node, RecordingFsm* fsm, const std::string& key, std::string* value) {
    LeaderLeaseStatus before;
    node->get_leader_lease_status(&before);
    if (before.state != LEASE_VALID) {
        return false;
    }
    // Writes this leader acknowledged were applied here before their closures ran, and the lease
    // starts only once the entries of earlier terms are applied: the state is current.
    *value = fsm->value_of(key);
    LeaderLeaseStatus after;
    node->get_leader_lease_status(&after);
    return after.state == LEASE_VALID && after.term == before.term &&
           after.lease_epoch == before.lease_epoch;
}

std::vector<std::string> RecordingFsm::applied() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _applied;
}

size_t RecordingFsm::applied_count() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _applied.size();
}

int64_t RecordingFsm::last_applied_index() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _last_applied_index;
}

// ---- cluster ----

Cluster::Cluster(const std::string& group, int n, int election_timeout_ms)
    : _group(group), _election_timeout_ms(election_timeout_ms) {
    char dir_template[] = "/tmp/raft_node_test.XXXXXX";
    CHECK(mkdtemp(dir_template) != nullptr);
    _root = dir_template;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<Member> m(new Member);
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
        m->peer = PeerId(addr, 0);
        m->dir = _root + "/" + std::to_string(i);
        _members.push_back(std::move(m));
    }
}

Cluster::~Cluster() {
    for (int i = 0; i < size(); ++i) {
        stop(i);
    }
    base::DeleteFile(base::FilePath(_root), true);
}

Configuration Cluster::conf() const {
    Configuration conf;
    for (const auto& m : _members) {
        conf.add_peer(m->peer);
    }
    return conf;
}

int Cluster::start(int i, const Configuration* initial_conf) {
    Member& m = *_members[i];
    m.server.reset(new zelno::rpc::Server);
    if (NodeManager::GetInstance()->add_service(
            m.server.get(), m.peer.addr, new FaultInjectingRaftService(m.peer.addr, &_injector)) !=
        0) {
        return -1;
    }
    global_init_once_or_die();
    if (m.server->Start(m.peer.addr, nullptr) != 0) {
        return -1;
    }
    m.fsm.reset(new RecordingFsm);
    m.node.reset(new Node(_group, m.peer));
    NodeOptions options;
    options.election_timeout_ms = _election_timeout_ms;
    options.max_clock_drift_ms = _election_timeout_ms;
    options.fsm = m.fsm.get();
    options.initial_conf = initial_conf != nullptr ? *initial_conf : conf();
    options.log_uri = "local://" + m.dir + "/log";
    options.stable_uri = "local://" + m.dir + "/stable";
    if (_options_hook) {
        _options_hook(i, &options);
    }
    return m.node->init(options);
}

void Cluster::start_all() {
    for (int i = 0; i < size(); ++i) {
        CHECK_EQ(0, start(i));
    }
}

void Cluster::stop(int i) {
    Member& m = *_members[i];
    m.node.reset();
    if (m.server != nullptr) {
        m.server->Stop(0);
        m.server->Join();
        m.server.reset();
    }
    m.fsm.reset();
}

int Cluster::start_with_committed_leader() {
    start_all();
    const int leader = wait_leader();
    if (leader < 0 || !apply(leader, "first").ok() || !wait_applied(1)) {
        return -1;
    }
    return leader;
}

int Cluster::wait_leader(int timeout_ms) {
    int leader = -1;
    wait_until(
        [&] {
            leader = -1;
            for (int i = 0; i < size(); ++i) {
                if (_members[i]->is_running() && _members[i]->node->is_leader()) {
                    leader = i;
                }
            }
            if (leader < 0) {
                return false;
            }
            // Members outside the leader's configuration (one still waiting to join) follow
            // nobody.
            const ConfigurationEntry conf =
                NodeTestPeer::impl(_members[leader]->node.get())->current_conf();
            for (int i = 0; i < size(); ++i) {
                if (_members[i]->is_running() && conf.contains(_members[i]->peer) &&
                    _members[i]->node->leader_id() != _members[leader]->peer) {
                    return false;
                }
            }
            return true;
        },
        timeout_ms);
    return leader;
}

base::Status Cluster::apply(int i, const std::string& data, int timeout_ms) {
    SynchronizedClosure done;
    base::IOBuf buf;
    buf.append(data);
    Task task;
    task.data = &buf;
    task.done = &done;
    _members[i]->node->apply(task);
    if (done.timed_wait(base::milliseconds_from_now(timeout_ms)) != 0) {
        // The closure may still run later: it must outlive that, so the process stops here.
        LOG(FATAL) << "proposal did not complete within " << timeout_ms << "ms";
        abort();
    }
    return done.status();
}

bool Cluster::wait_applied(size_t count, int timeout_ms) {
    return wait_until(
        [&] {
            for (const auto& m : _members) {
                if (m->is_running() && m->fsm->applied_count() < count) {
                    return false;
                }
            }
            return true;
        },
        timeout_ms);
}

}  // namespace testing
}  // namespace raft
