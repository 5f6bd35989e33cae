// Writes per second and their latency through the metadata server's replicated key-value store
// (three member processes on loopback; every write is one Raft entry, acknowledged once applied
// on the leader), beside RocksDB alone in this process doing the same puts. Each run keeps a
// number of writers busy for a few seconds; the figures are counters, nothing is asserted.

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include "metaserver/test/replica_test_util.h"
#include "raft/test/node/kv_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(5);

struct Latencies {
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<int64_t> errors{0};

    void add(const std::vector<double>& more) {
        std::lock_guard<std::mutex> lock(mutex);
        ms.insert(ms.end(), more.begin(), more.end());
    }
    void report(benchmark::State& state, double seconds) {
        std::sort(ms.begin(), ms.end());
        state.counters["writes_per_s"] = ms.size() / seconds;
        state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
        state.counters["p99_ms"] = ms.empty() ? 0 : ms[ms.size() * 99 / 100];
        state.counters["errors"] = double(errors.load());
    }
};

// Runs writers threads, each calling put(thread, sequence) back to back for kRunTime.
template <typename Put>
double run_writers(int writers, Latencies* latencies, const Put& put) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<double> mine;
            for (int64_t sequence = 0; Clock::now() - start < kRunTime; ++sequence) {
                const auto before = Clock::now();
                if (!put(w, sequence)) {
                    ++latencies->errors;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            }
            latencies->add(mine);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReplicatedStorePut(benchmark::State& state) {
    tovrafs::testing::TempFolder folder;
    std::vector<std::unique_ptr<raft::testing::KvProcess>> members;
    std::string peers;
    std::vector<std::string> addresses;
    for (int i = 0; i < 3; ++i) {
        addresses.push_back("127.0.0.1:" + std::to_string(tovrafs::testing::pick_free_port()));
        peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
    }
    for (int i = 0; i < 3; ++i) {
        raft::testing::KvProcess::Options options;
        options.address = addresses[i];
        options.peers = peers;
        options.dir = folder.path() + "/" + std::to_string(i);
        options.election_timeout_ms = 1000;
        members.emplace_back(new raft::testing::KvProcess(options));
        members.back()->start();
    }
    int leader = -1;
    tovrafs::testing::wait_until(
        [&] {
            for (int i = 0; i < 3; ++i) {
                if (members[i]->request("leader", 2000) == "leader 1") {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        30000);
    if (leader < 0) {
        state.SkipWithError("no leader within 30 s");
        return;
    }
    const std::string value(100, 'v');
    Latencies latencies;
    double seconds = 0;
    for (auto _ : state) {
        seconds = run_writers(int(state.range(0)), &latencies, [&](int w, int64_t sequence) {
            return members[leader]->request("kv put k" + std::to_string(w) + "." +
                                                std::to_string(sequence) + " " + value,
                                            10000) == "ok ";
        });
    }
    latencies.report(state, seconds);
}
BENCHMARK(BM_ReplicatedStorePut)
    ->Arg(1)->Arg(16)->Arg(64)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same puts into one RocksDB database in this process; range(1) 1 syncs the write-ahead log
// of every write, as the replicated store's Raft log is synced.
void BM_RocksDBPut(benchmark::State& state) {
    tovrafs::testing::TempFolder folder;
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, folder.path() + "/db", &raw).ok()) {
        state.SkipWithError("cannot open rocksdb");
        return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions write_options;
    write_options.sync = state.range(1) != 0;
    const std::string value(100, 'v');
    Latencies latencies;
    double seconds = 0;
    for (auto _ : state) {
        seconds = run_writers(int(state.range(0)), &latencies, [&](int w, int64_t sequence) {
            return db->Put(write_options,
                           "k" + std::to_string(w) + "." + std::to_string(sequence), value)
                .ok();
        });
    }
    latencies.report(state, seconds);
}
BENCHMARK(BM_RocksDBPut)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
