// Acquire and release pairs per second through the lease manager of a block-mode namespace (one
// member on loopback), each writer thread a client of its own over files of its own. Two modes:
// synchronous (every acquisition and release waits for its replicated write) and periodic (the
// changes stay in memory and a persistence pass writes them in batches every second, as the timer
// does). Figures: pairs per second, p50 and p99 of one pair, failures; nothing is asserted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "base/logging.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/lease_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(4);
constexpr int kFilesPerWriter = 64;

void BM_AcquireReleasePairs(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const int writers = static_cast<int>(state.range(1));
    gflags::FlagSaver saver;
    FLAGS_tovrafs_lease_sync_operation = sync;
    tovrafs::testing::LeaseNamespace ns;
    for (int f = 0; f < writers * kFilesPerWriter; ++f) {
        ns.put_file("f" + std::to_string(f), 1000 + f);
    }
    ns.load();
    ns.lead();

    std::mutex mutex;
    std::vector<double> pair_ms;
    std::atomic<int64_t> failures{0};
    std::atomic<bool> running{true};
    double seconds = 0;
    for (auto _ : state) {
        std::thread persister([&] {
            while (!sync && running.load()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                failures += !ns.peer().persist_all_lease().ok();
            }
        });
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                const uint64_t client = static_cast<uint64_t>(w) + 1;
                std::vector<double> mine;
                bool first = true;
                for (int i = 0; Clock::now() - start < kRunTime; ++i) {
                    const int f = w * kFilesPerWriter + i % kFilesPerWriter;
                    const std::string path = "/f" + std::to_string(f);
                    const auto before = Clock::now();
                    const bool ok = ns.acquire(client, path, 1000 + f, first).ok() &&
                                    ns.release(client, path, 1000 + f).ok();
                    first = false;
                    if (!ok) {
                        ++failures;
                        continue;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - before).count());
                }
                std::lock_guard<std::mutex> lock(mutex);
                pair_ms.insert(pair_ms.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        running = false;
        persister.join();
    }
    std::sort(pair_ms.begin(), pair_ms.end());
    state.counters["pairs_per_s"] = pair_ms.size() / seconds;
    state.counters["p50_ms"] = pair_ms.empty() ? 0 : pair_ms[pair_ms.size() / 2];
    state.counters["p99_ms"] = pair_ms.empty() ? 0 : pair_ms[pair_ms.size() * 99 / 100];
    state.counters["failures"] = double(failures.load());
}
BENCHMARK(BM_AcquireReleasePairs)
    ->ArgNames({"sync", "writers"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
