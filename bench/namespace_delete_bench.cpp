// Deletes per second and their latency on a namespace replicated by three members in this process
// (RocksDB stores on loopback Raft): one-change deletes of special files, and delete-file jobs
// (two changes around an object-store step that answers at once). Callers run in parallel, each
// deleting its own entries; the figures are counters, nothing is asserted.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "metaserver/namespace.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/namespace_test_util.h"

namespace {

using namespace tovrafs;
using namespace tovrafs::testing;
using namespace tovrafs::testing::deletes;
using Clock = std::chrono::steady_clock;

const uint64_t DIR_INODE = 2;
const int ENTRIES_PER_CALLER = 500;

// Writes callers × ENTRIES_PER_CALLER files of mode under /d of a fresh namespace, a thousand per
// batch, and opens that namespace on every member; its id, or 0 when that failed.
uint64_t fill(ReplicatedNamespaces* group, int callers, uint32_t mode) {
    static uint64_t next_nsid = 10;
    const uint64_t nsid = next_nsid++;
    const int total = callers * ENTRIES_PER_CALLER;
    for (int first = 0; first < total; first += 1000) {
        const base::Status st = group->write([&](KVStorageWriteBatch* batch) {
            if (first == 0) {
                put_entry(batch, DIRECTORY_ENTRY_TABLE, nsid, ROOT, "",
                          entry_attr(ROOT, S_IFDIR | 0755, 0));
                put_entry(batch, DIRECTORY_ENTRY_TABLE, nsid, ROOT, "d",
                          entry_attr(DIR_INODE, S_IFDIR | 0755, 0));
            }
            for (int n = first; n < std::min(total, first + 1000); ++n) {
                put_entry(batch, FILE_ENTRY_TABLE, nsid, DIR_INODE, "f" + std::to_string(n),
                          entry_attr(1000 + n, mode, 0));
            }
        });
        if (!st.ok()) {
            return 0;
        }
    }
    group->open(nsid);
    return nsid;
}

// Arg 0: special files, one change each. Arg 1: regular files, a delete-file job each.
void BM_ReplicatedDelete(benchmark::State& state) {
    const bool is_job = state.range(0) != 0;
    const int callers = static_cast<int>(state.range(1));
    ObjectStoreSteps steps;
    steps.install();
    // Never freed: a Raft node may call its machine after the member is gone, and the process
    // ends after the run.
    static ReplicatedNamespaces* group = new ReplicatedNamespaces(3);
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t nsid = fill(group, callers, is_job ? S_IFREG | 0644 : S_IFIFO | 0644);
        const int leader = group->wait_leader();
        if (nsid == 0 || leader < 0) {
            state.SkipWithError("cannot fill the namespace");
            break;
        }
        Namespace* ns = group->ns(leader, nsid);
        state.ResumeTiming();
        std::mutex mutex;
        std::vector<double> latencies_ms;
        int errors = 0;
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                int failed = 0;
                for (int k = 0; k < ENTRIES_PER_CALLER; ++k) {
                    const std::string path =
                        "/d/f" + std::to_string(c * ENTRIES_PER_CALLER + k);
                    const Clock::time_point begin = Clock::now();
                    if (delete_path(ns, path, nullptr) != "0") {
                        ++failed;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                }
                std::lock_guard<std::mutex> lock(mutex);
                latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
                errors += failed;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::sort(latencies_ms.begin(), latencies_ms.end());
        state.counters["deletes_per_s"] = latencies_ms.size() / seconds;
        state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
        state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
        state.counters["errors"] = errors;
    }
    steps.take_journal();
    steps.uninstall();
}

BENCHMARK(BM_ReplicatedDelete)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->ArgNames({"job", "callers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
