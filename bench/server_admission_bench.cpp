// The per-call cost of a server's admission (server-wide counter, method status OnRequested and
// OnResponded) plus the span sampling decision with enable_rpcz off and on, at 1, 8 and 32
// threads, beside a bare shared atomic counter doing the same number of atomic additions.

#include <stdlib.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"

namespace {

std::atomic<int> g_bare_counter(0);

void BM_BareAtomicCounter(benchmark::State& state) {
    for (auto _ : state) {
        // Admission adds and subtracts twice: once server-wide, once per method.
        g_bare_counter.fetch_add(1, std::memory_order_relaxed);
        g_bare_counter.fetch_add(1, std::memory_order_relaxed);
        g_bare_counter.fetch_sub(1, std::memory_order_relaxed);
        g_bare_counter.fetch_sub(1, std::memory_order_relaxed);
    }
}


// A running server with a server-wide limit that is never reached, so that every call pays for
// the counter.
zelno::rpc::Server* MakeServer() {
    zelno::rpc::Server* server = new zelno::rpc::Server;
    zelno::rpc::ServerOptions options;
    options.has_builtin_services = false;
    options.num_threads = 0;
    options.max_concurrency = 1 << 30;
    if (server->Start("127.0.0.1:0", &options) != 0) {
        abort();
    }
    return server;
}
// Made on first use: the framework's own static state must exist first.
zelno::rpc::Server* TheServer() {
    static zelno::rpc::Server* const server = MakeServer();
    return server;
}

zelno::rpc::MethodStatus* TheStatus() {
    static zelno::rpc::MethodStatus* const status = new zelno::rpc::MethodStatus;
    return status;
}

void Admit(bool with_span) {
    static zelno::rpc::Server* const server = TheServer();
    static zelno::rpc::MethodStatus* const g_status = TheStatus();
    zelno::rpc::Controller cntl;
    zelno::rpc::ServerPrivateAccessor accessor(server);
    if (accessor.AddConcurrency(&cntl)) {
        if (g_status->OnRequested()) {
            if (with_span) {
                benchmark::DoNotOptimize(zelno::rpc::IsSpanSampled());
            }
            g_status->OnResponded(true, 10);
        } else {
            g_status->OnError();
        }
        accessor.RemoveConcurrency(&cntl);
    }
}

void BM_AdmissionAndAccounting(benchmark::State& state) {
    for (auto _ : state) {
        Admit(false);
    }
}

void BM_AdmissionWithSpanSamplingOff(benchmark::State& state) {
    zelno::rpc::FLAGS_enable_rpcz = false;
    for (auto _ : state) {
        Admit(true);
    }
}

void BM_AdmissionWithSpanSamplingOn(benchmark::State& state) {
    zelno::rpc::FLAGS_enable_rpcz = true;
    for (auto _ : state) {
        Admit(true);
    }
    zelno::rpc::FLAGS_enable_rpcz = false;
}

}  // namespace

BENCHMARK(BM_BareAtomicCounter)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_AdmissionAndAccounting)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_AdmissionWithSpanSamplingOff)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_AdmissionWithSpanSamplingOn)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
