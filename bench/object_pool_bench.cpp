// base::ObjectPool get/return beside new/delete, from 1 and 8 threads. Each iteration takes a
// small batch of objects and gives them back, as a connection or task layer would.

#include <benchmark/benchmark.h>

#include "base/object_pool.h"

namespace {

struct Task {
    char payload[96];
    Task* next;
};

const int kBatch = 16;

void BM_ObjectPoolGetReturn(benchmark::State& state) {
    Task* batch[kBatch];
    for (auto _ : state) {
        for (Task*& task : batch) {
            task = base::get_object<Task>();
            benchmark::DoNotOptimize(task);
        }
        for (Task* task : batch) {
            base::return_object(task);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ObjectPoolGetReturn)->Threads(1)->Threads(8)->UseRealTime();

void BM_NewDelete(benchmark::State& state) {
    Task* batch[kBatch];
    for (auto _ : state) {
        for (Task*& task : batch) {
            task = new Task;
            benchmark::DoNotOptimize(task);
        }
        for (Task* task : batch) {
            delete task;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
