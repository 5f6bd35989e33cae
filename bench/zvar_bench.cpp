// Metric recording costs: zvar::Adder beside one shared std::atomic<int64_t> (the peer every
// counter is measured against), from 1, 4 and 8 threads, and the cost of one LatencyRecorder
// record from 8 threads.

#include <benchmark/benchmark.h>

#include <atomic>

#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"

namespace {

zvar::Adder<int64_t> g_adder;
std::atomic<int64_t> g_atomic(0);
zvar::LatencyRecorder g_recorder;

void BM_AdderIncrement(benchmark::State& state) {
    for (auto _ : state) {
        g_adder << 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdderIncrement)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_AtomicFetchAdd(benchmark::State& state) {
    for (auto _ : state) {
        g_atomic.fetch_add(1, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_LatencyRecorderRecord(benchmark::State& state) {
    int64_t latency = state.thread_index() * 7 + 1;
    for (auto _ : state) {
        g_recorder << latency;
        latency = (latency * 31 + 17) % 100000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatencyRecorderRecord)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
