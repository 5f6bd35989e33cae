// Raft commits on loopback: three members in one process (a server each on 127.0.0.1, the log on
// local disk), 1 KiB proposals with 1, 16 or 64 in flight: commits per second and the latency of
// one commit (p50, p99); and the time a group needs to commit again after its leader is cut off.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "raft/test/node/node_test_util.h"

namespace {

using raft::testing::Cluster;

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

void BM_Commit(benchmark::State& state) {
    const int max_in_flight = int(state.range(0));
    Cluster cluster("bench_commit", 3, 1000);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    if (leader < 0) {
        state.SkipWithError("no leader");
        return;
    }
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
BENCHMARK(BM_Commit)->Arg(1)->Arg(16)->Arg(64)->Iterations(5000)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
