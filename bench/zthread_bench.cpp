// zthreads beside std::thread and Boost.Fiber: the cost of creating and joining one, and of a
// yield ping-pong between two.

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>

#include "zthread/zthread.h"

namespace {

void* do_nothing(void*) { return nullptr; }

void BM_ZthreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        zthread_t tid;
        zthread_start_background(&tid, nullptr, do_nothing, nullptr);
        zthread_join(tid, nullptr);
    }
}
BENCHMARK(BM_ZthreadCreateJoin)->UseRealTime();

void BM_StdThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread th([] {});
        th.join();
    }
}
BENCHMARK(BM_StdThreadCreateJoin)->UseRealTime();

void BM_FiberCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        boost::fibers::fiber f([] {});
        f.join();
    }
}
BENCHMARK(BM_FiberCreateJoin);

struct PingPong {
    int64_t rounds;
    std::atomic<int64_t> turn{0};
};

void* yield_until_done(void* arg) {
    PingPong* p = static_cast<PingPong*>(arg);
    while (p->turn.fetch_add(1, std::memory_order_relaxed) < p->rounds) {
        zthread_yield();
    }
    return nullptr;
}

void* run_zthread_ping_pong(void* arg) {
    zthread_t a;
    zthread_t b;
    zthread_start_urgent(&a, nullptr, yield_until_done, arg);
    zthread_start_urgent(&b, nullptr, yield_until_done, arg);
    zthread_join(a, nullptr);
    zthread_join(b, nullptr);
    return nullptr;
}

// Two zthreads started from one zthread yield to each other on its worker.
void BM_ZthreadYieldPingPong(benchmark::State& state) {
    for (auto _ : state) {
        PingPong p;
        p.rounds = 10000;
        zthread_t tid;
        zthread_start_background(&tid, nullptr, run_zthread_ping_pong, &p);
        zthread_join(tid, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ZthreadYieldPingPong)->UseRealTime();

void BM_FiberYieldPingPong(benchmark::State& state) {
    for (auto _ : state) {
        int64_t turn = 0;
        auto body = [&turn] {
            while (turn++ < 10000) {
                boost::this_fiber::yield();
            }
        };
        boost::fibers::fiber a(body);
        boost::fibers::fiber b(body);
        a.join();
        b.join();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FiberYieldPingPong);

}  // namespace

BENCHMARK_MAIN();
