// zthread::ExecutionQueue beside a std::mutex + std::deque queue drained by one consumer thread:
// P producers push tasks that the single consumer sums; a round ends when every task ran.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zthread/execution_queue.h"
#include "zthread/zthread.h"

namespace {

const int64_t kTasksPerProducer = 50000;

struct Sum {
    std::atomic<int64_t> consumed{0};
    int64_t total = 0;
};

int consume(void* meta, zthread::TaskIterator<int64_t>& it) {
    Sum* sum = static_cast<Sum*>(meta);
    int64_t n = 0;
    for (; it; ++it) {
        sum->total += *it;
        ++n;
    }
    sum->consumed.fetch_add(n, std::memory_order_release);
    return 0;
}

void BM_ExecutionQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Sum sum;
        zthread::ExecutionQueueId<int64_t> id;
        zthread::execution_queue_start(&id, nullptr, consume, &sum);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([id] {
                for (int64_t i = 0; i < kTasksPerProducer; ++i) {
                    zthread::execution_queue_execute(id, i);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        zthread::execution_queue_stop(id);
        zthread::execution_queue_join(id);
        benchmark::DoNotOptimize(sum.total);
    }
    state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
}
BENCHMARK(BM_ExecutionQueue)->Arg(1)->Arg(8)->UseRealTime();

// The peer: producers lock, push and notify; one consumer swaps the whole deque out and sums it.
void BM_MutexDequeQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cond;
        std::deque<int64_t> queue;
        bool stop = false;
        int64_t total = 0;
        std::thread consumer([&] {
            std::deque<int64_t> batch;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    cond.wait(lock, [&] { return stop || !queue.empty(); });
                    if (queue.empty() && stop) {
                        return;
                    }
                    batch.swap(queue);
                }
                for (int64_t v : batch) {
                    total += v;
                }
                batch.clear();
            }
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int64_t i = 0; i < kTasksPerProducer; ++i) {
                    std::lock_guard<std::mutex> guard(mutex);
                    queue.push_back(i);
                    cond.notify_one();
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            stop = true;
        }
        cond.notify_one();
        consumer.join();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
}
BENCHMARK(BM_MutexDequeQueue)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
