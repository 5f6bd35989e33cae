#include "metaserver/test/replica_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/config.h"
#include "common/zvar_monitor.h"
#include "metaserver/namespace.h"
#include "raft/file_system_adaptor.h"
#include "raft/raft.h"
#include "zelno-rpc/server.h"

namespace tovrafs {
namespace testing {

namespace {

std::mutex g_temp_folders_mutex;
std::set<std::string>* g_temp_folders = nullptr;

void remove_folder(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    LOG_IF(WARNING, error) << "fail to remove " << path << ": " << error.message();
}

void remove_leftover_temp_folders() {
    std::lock_guard<std::mutex> guard(g_temp_folders_mutex);
    for (const std::string& path : *g_temp_folders) {
        remove_folder(path);
    }
}

}  // namespace

TempFolder::TempFolder() {
    char pattern[] = "/tmp/metaserver_test_XXXXXX";
    CHECK(mkdtemp(pattern) != nullptr);
    _path = pattern;
    std::lock_guard<std::mutex> guard(g_temp_folders_mutex);
    if (g_temp_folders == nullptr) {
        g_temp_folders = new std::set<std::string>;
        atexit(remove_leftover_temp_folders);
    }
    g_temp_folders->insert(_path);
}

TempFolder::~TempFolder() { remove_folder(_path); }

ZvarMonitor* namespace_metric_monitor() {
    ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
    static const bool inited = [monitor] {
        if (!monitor->is_inited()) {
            gflags::FlagSaver saver;
            google::SetCommandLineOption("zvar_dump_file", "");
            google::SetCommandLineOption("mzvar_dump_file", "");
            register_namespace_metric_families();
            monitor->Init(g_tovra_latency_labels, g_tovra_counter_labels, g_tovra_window_labels,
                          g_tovra_status_labels, g_tovra_counter, g_tovra_window,
                          g_tovra_latency, g_tovra_status);
        }
        return true;
    }();
    (void)inited;
    return monitor;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

base::IOBuf framed_entry(uint32_t category, const std::string& user_meta,
                         const std::string& payload) {
    LogOptions options;
    options.category = category;
    options.timestamp = 1;
    options.user_meta.append(user_meta);
    options.data.append(payload);
    base::IOBuf entry;
    CHECK(package_log(options, &entry).ok());
    return entry;
}

void ListedEntries::add(const base::IOBuf& data, raft::Closure* done) {
    Entry entry;
    entry.data = data;
    entry.done = done;
    _entries.push_back(std::move(entry));
}

std::atomic<int> RecordingMachine::destructions{0};

RecordingMachine::RecordingMachine(const std::string& name, const std::string& prefix)
    : _filter(prefix) {
    set_name(name);
}

RecordingMachine::~RecordingMachine() { ++destructions; }

void RecordingMachine::on_apply(LogEntryAndClosure* entries, size_t count) {
    Delivery delivery;
    for (size_t i = 0; i < count; ++i) {
        delivery.indexes.push_back(entries[i].log_entry->index);
        delivery.categories.push_back(entries[i].log_entry->category);
        delivery.payloads.push_back(entries[i].log_entry->data.to_string());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::move(delivery));
    }
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].done != nullptr) {
            entries[i].done->Run();
        }
    }
}

void RecordingMachine::on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        listed_files.clear();
        reader->list_files(&listed_files);
    }
    done->status() = load_status;
    done->Run();
}

void RecordingMachine::on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) {
    done->status() = save_status;
    done->Run();
}

void RecordingMachine::on_leader_start(int64_t term) {
    std::lock_guard<std::mutex> lock(mutex);
    leader_terms.push_back(term);
}

void RecordingMachine::on_leader_stop(const base::Status& status) {}

raft::FileAdaptor* RecordingMachine::open_snapshot_file(const std::string& path, int oflag,
                                                        const google::protobuf::Message* file_meta,
                                                        base::File::Error* error) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened_paths.push_back(path);
    }
    return RaftStateMachine::open_snapshot_file(path, oflag, file_meta, error);
}

std::vector<RecordingMachine::Delivery> RecordingMachine::deliveries() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

int MemorySnapshot::get_file_meta(const std::string& name, google::protobuf::Message* meta) {
    for (const std::string& file : files) {
        if (file == name) {
            return 0;
        }
    }
    return ENOENT;
}

namespace {

std::mutex g_members_mutex;
int g_live_members = 0;
int32_t g_saved_election_timeout_ms = 0;

}  // namespace

LocalMember::LocalMember(const std::string& data_dir, const std::string& group, int port)
    : _server(new zelno::rpc::Server), _replica_map(new RaftReplicaMap),
      _replica(new RaftReplica(_replica_map.get())), _data_dir(data_dir),
      _group(group) {
    // Elections of a few hundred milliseconds keep the tests short. Members overlap and end in
    // any order: the first one in sets the flag, the last one out puts it back.
    {
        std::lock_guard<std::mutex> lock(g_members_mutex);
        if (g_live_members++ == 0) {
            g_saved_election_timeout_ms = FLAGS_tovrafs_raft_election_timeout_ms;
            FLAGS_tovrafs_raft_election_timeout_ms = 300;
        }
    }
    base::EndPoint addr;
    CHECK_EQ(0, base::str2endpoint("127.0.0.1", port != 0 ? port : pick_free_port(), &addr));
    _peer = raft::PeerId(addr, 0);
    CHECK_EQ(0, raft::add_service(_server.get(), addr));
    CHECK_EQ(0, _server->Start(addr, nullptr));
}

LocalMember::~LocalMember() {
    stop();
    _replica = nullptr;
    _server->Stop(0);
    _server->Join();
    std::lock_guard<std::mutex> lock(g_members_mutex);
    if (--g_live_members == 0) {
        FLAGS_tovrafs_raft_election_timeout_ms = g_saved_election_timeout_ms;
    }
}

base::Status LocalMember::start(bool alone) {
    return start(alone ? std::vector<raft::PeerId>{_peer} : std::vector<raft::PeerId>());
}

base::Status LocalMember::start(const std::vector<raft::PeerId>& peers) {
    RaftReplicaOptions options;
    options.rg_id = _group;
    options.initial_peers = peers;
    options.raft_dir = _data_dir;
    options.replica_version = _peer.idx;
    options.listen_addr = _peer.addr;
    base::Status status = _replica->start(options);
    _is_started = status.ok();
    return status;
}

bool LocalMember::wait_leader(int timeout_ms) {
    return wait_until([this] { return _replica->is_leader(); }, timeout_ms);
}

void LocalMember::stop() {
    if (!_is_started) {
        return;
    }
    _is_started = false;
    _replica->shutdown();
    _replica->join();
}

}  // namespace testing
}  // namespace tovrafs
