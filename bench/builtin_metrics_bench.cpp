// /rpc_metrics against /vars?console=1 over the same 10,000 variables (a tenth of them the
// members of latency recorders under the server prefix, folded into summaries by the export).

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/iobuf.h"
#include "zelno-rpc/builtin/prometheus_metrics_service.h"
#include "zelno-rpc/builtin/vars_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"

namespace {

const int kVariables = 10000;

struct Variables {
    Variables() {
        // A latency recorder exposes about ten variables.
        for (int i = 0; i < kVariables / 10 / 10; ++i) {
            recorders.emplace_back(new zvar::LatencyRecorder);
            recorders.back()->expose("rpc_server_bench_method_" + std::to_string(i));
            *recorders.back() << 100 << 200;
        }
        while (static_cast<int>(zvar::Variable::count_exposed()) < kVariables) {
            adders.emplace_back(new zvar::Adder<int64_t>);
            adders.back()->expose("bench_adder_" + std::to_string(adders.size()));
            *adders.back() << static_cast<int64_t>(adders.size());
        }
    }
    std::vector<std::unique_ptr<zvar::LatencyRecorder>> recorders;
    std::vector<std::unique_ptr<zvar::Adder<int64_t>>> adders;
};

Variables& TheVariables() {
    static Variables* const variables = new Variables;
    return *variables;
}

void BM_RpcMetrics(benchmark::State& state) {
    TheVariables();
    zvar::DumpOptions options;
    size_t bytes = 0;
    for (auto _ : state) {
        base::IOBuf out;
        zelno::rpc::DumpPrometheusMetricsToIOBuf(&out, &options);
        bytes = out.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["variables"] = static_cast<double>(zvar::Variable::count_exposed());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RpcMetrics)->Unit(benchmark::kMillisecond);

void BM_VarsConsole(benchmark::State& state) {
    TheVariables();
    zelno::rpc::VarsService service;
    size_t bytes = 0;
    for (auto _ : state) {
        zelno::rpc::Controller cntl;
        cntl.http_request().uri().SetHttpURL("/vars?console=1");
        service.default_method(&cntl, nullptr, nullptr, nullptr);
        bytes = cntl.response_attachment().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["variables"] = static_cast<double>(zvar::Variable::count_exposed());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VarsConsole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
