#include "raft/test/snapshot/snapshot_test_util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "raft/node_manager.h"
#include "raft/util.h"

namespace raft {
namespace testing {

// ---- state machine ----

void SnapshotFsm::on_apply(Iterator& iter) {
    for (; iter.valid(); iter.next()) {
        {
            std::lock_guard<std::mutex> lck(_mutex);
            _applied.push_back(iter.data().to_string());
            _last_applied_index = iter.index();
        }
        if (iter.done() != nullptr) {
            run_closure_in_zthread(iter.done());
        }
    }
}

void SnapshotFsm::on_snapshot_save(SnapshotWriter* writer, Closure* done) {
    std::string contents;
    {
        std::unique_lock<std::mutex> lck(_mutex);
        _cond.wait_for(lck, std::chrono::seconds(10), [this] { return !_saves_held; });
        for (const std::string& entry : _applied) {
            contents += entry + "\n";
        }
    }
    const std::string path = writer->get_path() + "/data";
    if (base::WriteFile(base::FilePath(path), contents.data(), int(contents.size())) !=
            int(contents.size()) ||
        writer->add_file("data") != 0) {
        done->status().set_error(EIO, "Fail to write %s", path.c_str());
    }
    done->Run();
}

int SnapshotFsm::on_snapshot_load(SnapshotReader* reader) {
    SnapshotMeta meta;
    if (reader->load_meta(&meta) != 0) {
        return -1;
    }
    std::string contents;
    if (!base::ReadFileToString(base::FilePath(reader->get_path() + "/data"), &contents)) {
        return -1;
    }
    std::vector<std::string> entries;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        entries.push_back(line);
    }
    std::lock_guard<std::mutex> lck(_mutex);
    _applied.swap(entries);
    _last_applied_index = meta.last_included_index();
    ++_loads;
    return 0;
}

std::vector<std::string> SnapshotFsm::applied() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _applied;
}

int64_t SnapshotFsm::last_applied_index() {
    std::lock_guard<std::mutex> lck(_mutex);
    return _last_applied_index;
}

void SnapshotFsm::hold_saves(bool is_held) {
    std::lock_guard<std::mutex> lck(_mutex);
    _saves_held = is_held;
    _cond.notify_all();
}

// ---- cluster ----

SnapshotCluster::SnapshotCluster(const std::string& group, int n, int snapshot_interval_s)
    : _group(group), _snapshot_interval_s(snapshot_interval_s) {
    char dir_template[] = "/tmp/raft_snapshot_test.XXXXXX";
    CHECK(mkdtemp(dir_template) != nullptr);
    _root = dir_template;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<SnapshotMember> m(new SnapshotMember);
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
        m->peer = PeerId(addr, 0);
        m->dir = _root + "/" + std::to_string(i);
        _members.push_back(std::move(m));
    }
}

SnapshotCluster::~SnapshotCluster() {
    for (int i = 0; i < size(); ++i) {
        stop(i);
    }
    base::DeleteFile(base::FilePath(_root), true);
}

Configuration SnapshotCluster::conf() const {
    Configuration conf;
    for (const auto& m : _members) {
        conf.add_peer(m->peer);
    }
    return conf;
}

int SnapshotCluster::start(int i) {
    SnapshotMember& m = *_members[i];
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
    m.fsm.reset(new SnapshotFsm);
    m.node.reset(new Node(_group, m.peer));
    NodeOptions options;
    options.election_timeout_ms = 300;
    options.max_clock_drift_ms = 300;
    options.fsm = m.fsm.get();
    options.initial_conf = conf();
    options.log_uri = "local://" + m.dir + "/log";
    options.stable_uri = "local://" + m.dir + "/stable";
    options.snapshot_uri = "local://" + m.snapshot_dir();
    options.snapshot_interval_s = _snapshot_interval_s;
    options.learners = learners;
    return m.node->init(options);
}

void SnapshotCluster::start_all() {
    for (int i = 0; i < size(); ++i) {
        CHECK_EQ(0, start(i));
    }
}

void SnapshotCluster::stop(int i) {
    SnapshotMember& m = *_members[i];
    if (m.node != nullptr) {
        SynchronizedClosure done;
        m.node->shutdown(&done);
        done.wait();
        m.node->join();
        m.node.reset();
    }
    if (m.server != nullptr) {
        m.server->Stop(0);
        m.server->Join();
        m.server.reset();
    }
    m.fsm.reset();
}

int SnapshotCluster::wait_leader(int timeout_ms) {
    int leader = -1;
    wait_until(
        [&] {
            for (int i = 0; i < size(); ++i) {
                if (member(i).is_running() && member(i).fsm->is_leader()) {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return leader;
}

base::Status SnapshotCluster::apply(int i, const std::string& data, int timeout_ms) {
    SynchronizedClosure done;
    Task task;
    base::IOBuf buf;
    buf.append(data);
    task.data = &buf;
    task.done = &done;
    member(i).node->apply(task);
    done.wait();
    return done.status();
}

base::Status SnapshotCluster::snapshot(int i) {
    SynchronizedClosure done;
    member(i).node->snapshot(&done);
    done.wait();
    return done.status();
}

bool SnapshotCluster::wait_applied(size_t count, int timeout_ms) {
    return wait_until(
        [&] {
            for (int i = 0; i < size(); ++i) {
                if (member(i).is_running() && member(i).fsm->applied().size() < count) {
                    return false;
                }
            }
            return true;
        },
        timeout_ms);
}

// ---- file server ----

FileServer::FileServer() {
    CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &_addr));
    CHECK_EQ(0, _server.AddService(file_service(), zelno::rpc::SERVER_DOESNT_OWN_SERVICE));
    CHECK_EQ(0, _server.Start(_addr, nullptr));
}

FileServer::~FileServer() {
    _server.Stop(0);
    _server.Join();
}

std::string FileServer::uri(int64_t reader_id) const {
    return std::string("remote://") + base::endpoint2str(_addr).c_str() + "/" +
           std::to_string(reader_id);
}

// ---- trees ----

std::string snapshot_name(int64_t index) {
    char name[64];
    snprintf(name, sizeof(name), "snapshot_%020ld", long(index));
    return name;
}

namespace {
void collect(const std::string& root, const std::string& relative,
             std::vector<std::pair<std::string, std::string>>* out) {
    const std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + "/" + rel).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            collect(root, rel, out);
        } else {
            std::string contents;
            base::ReadFileToString(base::FilePath(root + "/" + rel), &contents);
            out->emplace_back(rel, contents);
        }
    }
    closedir(d);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> tree_contents(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    collect(dir, std::string(), &out);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing
}  // namespace raft
