// Contended zthread::Mutex beside std::mutex: N lockers (zthreads for the first, pthreads for the
// second) each take the lock and bump a shared counter many times.

#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <vector>

#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace {

const int kLocksPerLocker = 20000;

template <typename MutexType>
struct Shared {
    MutexType mutex;
    int64_t counter = 0;
};

void* lock_loop(void* arg) {
    Shared<zthread::Mutex>* s = static_cast<Shared<zthread::Mutex>*>(arg);
    for (int i = 0; i < kLocksPerLocker; ++i) {
        std::lock_guard<zthread::Mutex> guard(s->mutex);
        ++s->counter;
    }
    return nullptr;
}

void BM_ZthreadMutexContended(benchmark::State& state) {
    const int lockers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Shared<zthread::Mutex> shared;
        std::vector<zthread_t> tids(lockers);
        for (zthread_t& tid : tids) {
            zthread_start_background(&tid, nullptr, lock_loop, &shared);
        }
        for (zthread_t tid : tids) {
            zthread_join(tid, nullptr);
        }
        benchmark::DoNotOptimize(shared.counter);
    }
    state.SetItemsProcessed(state.iterations() * lockers * kLocksPerLocker);
}
BENCHMARK(BM_ZthreadMutexContended)->Arg(8)->UseRealTime();

void BM_StdMutexContended(benchmark::State& state) {
    const int lockers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Shared<std::mutex> shared;
        std::vector<std::thread> threads;
        for (int t = 0; t < lockers; ++t) {
            threads.emplace_back([&shared] {
                for (int i = 0; i < kLocksPerLocker; ++i) {
                    std::lock_guard<std::mutex> guard(shared.mutex);
                    ++shared.counter;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        benchmark::DoNotOptimize(shared.counter);
    }
    state.SetItemsProcessed(state.iterations() * lockers * kLocksPerLocker);
}
BENCHMARK(BM_StdMutexContended)->Arg(8)->UseRealTime();

void BM_ZthreadMutexUncontended(benchmark::State& state) {
    zthread::Mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_ZthreadMutexUncontended);

void BM_StdMutexUncontended(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexUncontended);

}  // namespace

BENCHMARK_MAIN();
