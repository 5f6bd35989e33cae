// zthreads beside std::thread and Boost.Fiber: the cost of creating and joining one (from a
// pthread, and from inside a zthread as a server does for each request), and of a yield
// ping-pong between two.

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

struct InZthreadLoop {
    int64_t iterations;
    bool urgent;
};

void* create_join_loop(void* arg) {
    const InZthreadLoop* loop = static_cast<const InZthreadLoop*>(arg);
    for (int64_t i = 0; i < loop->iterations; ++i) {
        zthread_t tid;
        if (loop->urgent) {
            zthread_start_urgent(&tid, nullptr, do_nothing, nullptr);
        } else {
            zthread_start_background(&tid, nullptr, do_nothing, nullptr);
        }
        zthread_join(tid, nullptr);
    }
    return nullptr;
}

// From inside a zthread, in batches of 1000 so that the outer start and join do not count.
// Arg 0: background start (the new zthread is queued); 1: urgent (it runs at once).
void BM_ZthreadCreateJoinInZthread(benchmark::State& state) {
    InZthreadLoop loop{1000, state.range(0) != 0};
    for (auto _ : state) {
        zthread_t tid;
        zthread_start_background(&tid, nullptr, create_join_loop, &loop);
        zthread_join(tid, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * loop.iterations);
    state.SetLabel(loop.urgent ? "urgent" : "background");
}
BENCHMARK(BM_ZthreadCreateJoinInZthread)->Arg(0)->Arg(1)->UseRealTime();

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
