// Raft commits on loopback: three members in one process (a server each on 127.0.0.1, the log on
// local disk), 1 KiB proposals with 1, 16 or 64 in flight: commits per second and the latency of
// one commit (p50, p99); the time a group needs to commit again after its leader is cut off, or
// after the leader's process is killed with SIGKILL (three member processes on loopback). Beside
// them, a 3-member etcd cluster on loopback measured by "etcdctl check perf" (Debian etcd-server
// and etcd-client; skipped with a message when they are missing).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "raft/test/node/kv_process.h"
#include "raft/test/node/node_test_util.h"

namespace raft {
DECLARE_bool(raft_enable_append_entries_cache);
}  // namespace raft

namespace {

using raft::testing::Cluster;
using raft::FLAGS_raft_enable_append_entries_cache;
using raft::FLAGS_raft_max_entries_size;
using raft::FLAGS_raft_max_parallel_append_entries_rpc_num;

// Releases one in-flight slot and records the commit's latency.
class CommitDone : public raft::Closure {
public:
    CommitDone(std::mutex* mutex, std::condition_variable* cond, int* in_flight,
               std::vector<int64_t>* latencies_us, std::atomic<int>* failures)
        : _mutex(mutex), _cond(cond), _in_flight(in_flight), _latencies_us(latencies_us),
          _failures(failures), _start_us(base::monotonic_time_us()) {}
    void Run() override {
        const int64_t latency = base::monotonic_time_us() - _start_us;
        if (!status().ok()) {
            _failures->fetch_add(1);
        }
        {
            std::lock_guard<std::mutex> lck(*_mutex);
            _latencies_us->push_back(latency);
            --*_in_flight;
        }
        _cond->notify_one();
        delete this;
    }

private:
    std::mutex* _mutex;
    std::condition_variable* _cond;
    int* _in_flight;
    std::vector<int64_t>* _latencies_us;
    std::atomic<int>* _failures;
    int64_t _start_us;
};

int64_t percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Proposes 1 KiB entries on the leader with up to max_in_flight uncommitted, one per iteration,
// and records commits per second and the latency percentiles.
void drive_commits(benchmark::State& state, Cluster& cluster, int leader, int max_in_flight) {
    const std::string payload(1024, 'x');
    std::mutex mutex;
    std::condition_variable cond;
    int in_flight = 0;
    std::vector<int64_t> latencies_us;
    std::atomic<int> failures{0};
    const int64_t start_us = base::monotonic_time_us();
    int64_t proposals = 0;
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lck(mutex);
            cond.wait(lck, [&] { return in_flight < max_in_flight; });
            ++in_flight;
        }
        base::IOBuf data;
        data.append(payload);
        raft::Task task;
        task.data = &data;
        task.done = new CommitDone(&mutex, &cond, &in_flight, &latencies_us, &failures);
        cluster.member(leader).node->apply(task);
        ++proposals;
    }
    {
        std::unique_lock<std::mutex> lck(mutex);
        cond.wait(lck, [&] { return in_flight == 0; });
    }
    const double seconds = double(base::monotonic_time_us() - start_us) / 1e6;
    state.counters["commits_per_s"] = double(proposals) / seconds;
    state.counters["p50_us"] = double(percentile(latencies_us, 0.50));
    state.counters["p99_us"] = double(percentile(latencies_us, 0.99));
    state.counters["failures"] = failures.load();
}

void BM_Commit(benchmark::State& state) {
    const int max_in_flight = int(state.range(0));
    Cluster cluster("bench_commit", 3, 1000);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    if (leader < 0) {
        state.SkipWithError("no leader");
        return;
    }
    drive_commits(state, cluster, leader, max_in_flight);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(16)->Arg(64)->Iterations(5000)->UseRealTime();

// Pipelined replication under reordering: append-entries requests reach the followers after 0 to
// 2 ms each on their own zthreads, so later ones overtake earlier ones. Arguments: requests in
// flight per follower (--raft_max_parallel_append_entries_rpc_num) and the out-of-order cache
// (0 off, 1 on); 64 proposals of 1 KiB in flight, at most 16 entries per request.
void BM_CommitPipelinedUnderReordering(benchmark::State& state) {
    gflags::FlagSaver saver;
    FLAGS_raft_max_parallel_append_entries_rpc_num = int32_t(state.range(0));
    FLAGS_raft_enable_append_entries_cache = state.range(1) != 0;
    FLAGS_raft_max_entries_size = 16;
    Cluster cluster("bench_pipeline", 3, 1000);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    if (leader < 0) {
        state.SkipWithError("no leader");
        return;
    }
    cluster.injector().set_reorder_max_delay_ms(2);
    drive_commits(state, cluster, leader, 64);
}
BENCHMARK(BM_CommitPipelinedUnderReordering)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(5000)
    ->UseRealTime();

// A crashed leader says nothing more: every message to or from it is dropped. The time runs from
// the cut to the first commit of another member.
void BM_FailoverAfterTheLeaderIsCutOff(benchmark::State& state) {
    for (auto _ : state) {
        Cluster cluster("bench_failover", 3, 1000);
        cluster.start_all();
        const int leader = cluster.wait_leader();
        if (leader < 0 || !cluster.apply(leader, "before").ok()) {
            state.SkipWithError("no leader");
            return;
        }
        const int64_t cut_us = base::monotonic_time_us();
        cluster.injector().isolate(cluster.member(leader).peer);
        bool committed = false;
        while (!committed && base::monotonic_time_us() - cut_us < 30 * 1000 * 1000) {
            for (int i = 0; i < cluster.size(); ++i) {
                if (i != leader && cluster.member(i).node->is_leader() &&
                    cluster.apply(i, "after").ok()) {
                    committed = true;
                    break;
                }
            }
        }
        state.counters["failover_ms"] = double(base::monotonic_time_us() - cut_us) / 1000.0;
        cluster.injector().heal();
    }
}
BENCHMARK(BM_FailoverAfterTheLeaderIsCutOff)->Iterations(1)->UseRealTime();

// A temporary directory removed with everything in it.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const char* name) {
        std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            _path = pattern;
        }
    }
    ~TemporaryDirectory() {
        if (!_path.empty()) {
            base::DeleteFile(base::FilePath(_path), true);
        }
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Three member processes on loopback; the leader's process is killed with SIGKILL and the time
// runs to the first commit through another member.
void BM_FailoverAfterTheLeaderIsKilled(benchmark::State& state) {
    for (auto _ : state) {
        TemporaryDirectory root("raft_commit_bench");
        std::string peers;
        std::vector<std::string> addresses;
        for (int i = 0; i < 3; ++i) {
            addresses.push_back("127.0.0.1:" + std::to_string(raft::testing::pick_free_port()));
            peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
        }
        std::vector<std::unique_ptr<raft::testing::KvProcess>> members;
        for (int i = 0; i < 3; ++i) {
            raft::testing::KvProcess::Options options;
            options.address = addresses[i];
            options.peers = peers;
            options.dir = root.path() + "/" + std::to_string(i);
            options.election_timeout_ms = 1000;
            members.emplace_back(new raft::testing::KvProcess(options));
            members.back()->start();
        }
        auto find_leader = [&](int exclude) {
            for (int round = 0; round < 300; ++round) {
                for (int i = 0; i < 3; ++i) {
                    if (i != exclude && members[i]->request("leader", 2000) == "leader 1") {
                        return i;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return -1;
        };
        const int leader = find_leader(-1);
        if (leader < 0 || members[leader]->request("kv put a 1", 10000) != "ok ") {
            state.SkipWithError("no leader");
            return;
        }
        const int64_t kill_us = base::monotonic_time_us();
        members[leader]->kill_now();
        bool committed = false;
        while (!committed && base::monotonic_time_us() - kill_us < 30 * 1000 * 1000) {
            for (int i = 0; i < 3 && !committed; ++i) {
                committed = i != leader && members[i]->request("kv put a 2", 10000) == "ok ";
            }
            if (!committed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        state.counters["failover_ms"] = double(base::monotonic_time_us() - kill_us) / 1000.0;
    }
}
BENCHMARK(BM_FailoverAfterTheLeaderIsKilled)->Iterations(1)->UseRealTime();

// Three etcd members on loopback, each a child process killed at the end.
class EtcdCluster {
public:
    explicit EtcdCluster(const std::string& root) {
        std::string initial_cluster;
        for (int i = 0; i < 3; ++i) {
            _client_urls.push_back("http://127.0.0.1:" +
                                   std::to_string(raft::testing::pick_free_port()));
            _peer_urls.push_back("http://127.0.0.1:" +
                                 std::to_string(raft::testing::pick_free_port()));
            initial_cluster += (i == 0 ? "" : ",") + std::string("m") + std::to_string(i) + "=" +
                               _peer_urls.back();
        }
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::string> args = {
                "etcd", "--name", "m" + std::to_string(i), "--data-dir",
                root + "/m" + std::to_string(i), "--listen-client-urls", _client_urls[i],
                "--advertise-client-urls", _client_urls[i], "--listen-peer-urls", _peer_urls[i],
                "--initial-advertise-peer-urls", _peer_urls[i], "--initial-cluster",
                initial_cluster, "--initial-cluster-state", "new", "--initial-cluster-token",
                "raft-commit-bench", "--logger", "zap", "--log-level", "error"};
            const pid_t pid = fork();
            if (pid == 0) {
                std::vector<char*> argv;
                for (const std::string& arg : args) {
                    argv.push_back(const_cast<char*>(arg.c_str()));
                }
                argv.push_back(nullptr);
                execvp("etcd", argv.data());
                _exit(127);
            }
            if (pid > 0) {
                _pids.push_back(pid);
            }
        }
    }
    ~EtcdCluster() {
        for (pid_t pid : _pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string endpoints() const {
        std::string all;
        for (const std::string& url : _client_urls) {
            all += (all.empty() ? "" : ",") + url;
        }
        return all;
    }

private:
    std::vector<std::string> _client_urls;
    std::vector<std::string> _peer_urls;
    std::vector<pid_t> _pids;
};

// The output of a shell command line made only of our own words and numbers.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    pclose(pipe);
    return out;
}

// "etcdctl check perf" (its small load: 50 clients, 150 writes/s for 60 s) against three etcd
// members on loopback: the throughput it reached, its slowest request and the deviation.
void BM_EtcdCheckPerf(benchmark::State& state) {
    if (access("/usr/bin/etcd", X_OK) != 0 || access("/usr/bin/etcdctl", X_OK) != 0) {
        state.SkipWithError("etcd is not installed (Debian etcd-server and etcd-client): no "
                            "comparison");
        return;
    }
    TemporaryDirectory root("raft_commit_bench_etcd");
    EtcdCluster etcd(root.path());
    const std::string etcdctl = "ETCDCTL_API=3 etcdctl --endpoints=" + etcd.endpoints();
    bool is_healthy = false;
    for (int round = 0; round < 60 && !is_healthy; ++round) {
        const std::string health = output_of(etcdctl + " endpoint health 2>&1");
        is_healthy = health.find("unhealthy") == std::string::npos &&
                     health.find("is healthy") != std::string::npos;
        if (!is_healthy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    if (!is_healthy) {
        state.SkipWithError("the etcd cluster did not become healthy within 30 s");
        return;
    }
    std::string report;
    for (auto _ : state) {
        report = output_of(etcdctl + " check perf --load=s 2>&1");
    }
    // "PASS: Throughput is 150 writes/s", "PASS: Slowest request took 0.0123s",
    // "PASS: Stddev is 0.0012s" (or FAIL), after a progress bar.
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "PASS") == 0 || line.compare(0, 4, "FAIL") == 0) {
            fprintf(stderr, "etcdctl check perf: %s\n", line.c_str());
        }
        size_t at;
        if ((at = line.find("Throughput is ")) != std::string::npos) {
            state.counters["writes_per_s"] = atof(line.c_str() + at + 14);
        } else if ((at = line.find("Slowest request took ")) != std::string::npos) {
            state.counters["slowest_ms"] = atof(line.c_str() + at + 21) * 1000.0;
        } else if ((at = line.find("Stddev is ")) != std::string::npos) {
            state.counters["stddev_ms"] = atof(line.c_str() + at + 10) * 1000.0;
        }
    }
}
BENCHMARK(BM_EtcdCheckPerf)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
