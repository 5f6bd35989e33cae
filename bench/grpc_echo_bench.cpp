// Echo over loopback: our zelno_std client and server beside gRPC C++'s synchronous client and
// server, with the same request and response messages (a string of 1 KiB or 64 KiB echoed back),
// 1 or 64 calls in flight (one calling thread each, all on one channel). Each case makes a fixed
// number of calls; the counters are calls per second ("qps") and the 50th and 99th percentile of
// the call latency in microseconds.

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/server.h"

#ifdef TOVRA_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "bench/grpc_echo.grpc.pb.h"
#endif

namespace {

using zelno::rpc::testing::EchoRequest;
using zelno::rpc::testing::EchoResponse;

int64_t CallsFor(int64_t payload_bytes) { return payload_bytes <= 1024 ? 40000 : 8000; }

// Runs `concurrency` threads that share `total_calls` calls of `call`, timing each call, and
// sets the counters.
template <typename Call>
void RunLoad(benchmark::State& state, int concurrency, int64_t total_calls, const Call& call) {
    std::vector<std::vector<int64_t>> latencies(concurrency);
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> failures{0};
    double elapsed_s = 0;
    for (auto _ : state) {
        next = 0;
        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < concurrency; ++t) {
            threads.emplace_back([&, t] {
                std::vector<int64_t>& mine = latencies[t];
                mine.reserve(total_calls / concurrency + 1);
                while (next.fetch_add(1) < total_calls) {
                    const auto start = std::chrono::steady_clock::now();
                    if (!call()) {
                        failures.fetch_add(1);
                    }
                    mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(elapsed_s);
    }
    std::vector<int64_t> all;
    for (const std::vector<int64_t>& one : latencies) {
        all.insert(all.end(), one.begin(), one.end());
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) {
        state.SkipWithError("no call was made");
        return;
    }
    state.counters["qps"] = static_cast<double>(all.size()) / elapsed_s;
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]);
    state.counters["failed"] = static_cast<double>(failures.load());
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

// ---- ours ----

class OurEcho : public zelno::rpc::testing::EchoService {
public:
    void Echo(google::protobuf::RpcController*, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        response->set_message(request->message());
        done->Run();
    }
};

struct OurSide {
    OurEcho service;
    zelno::rpc::Server server;
    zelno::rpc::Channel channel;
    bool ready = false;

    OurSide() {
        zelno::rpc::GlobalInitializeOrDie();
        server.AddService(&service, zelno::rpc::SERVER_DOESNT_OWN_SERVICE);
        zelno::rpc::ServerOptions options;
        options.has_builtin_services = false;
        if (server.Start("127.0.0.1:0", &options) != 0) {
            return;
        }
        zelno::rpc::ChannelOptions channel_options;
        channel_options.timeout_ms = 10000;
        ready = channel.Init(server.listen_address(), &channel_options) == 0;
    }
    static OurSide& Get() {
        static OurSide* side = new OurSide;
        return *side;
    }
};

void BM_OurEcho(benchmark::State& state) {
    OurSide& side = OurSide::Get();
    if (!side.ready) {
        state.SkipWithError("our server did not start");
        return;
    }
    const int64_t payload = state.range(0);
    const std::string message(static_cast<size_t>(payload), 'e');
    zelno::rpc::testing::EchoService_Stub stub(&side.channel);
    RunLoad(state, static_cast<int>(state.range(1)), CallsFor(payload), [&] {
        zelno::rpc::Controller cntl;
        EchoRequest request;
        request.set_message(message);
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        return !cntl.Failed() && response.message().size() == message.size();
    });
}

// ---- gRPC ----

#ifdef TOVRA_HAVE_GRPC
class GrpcEchoImpl final : public tovra::bench::GrpcEcho::Service {
public:
    grpc::Status Echo(grpc::ServerContext*, const EchoRequest* request,
                      EchoResponse* response) override {
        response->set_message(request->message());
        return grpc::Status::OK;
    }
};

struct GrpcSide {
    GrpcEchoImpl service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<tovra::bench::GrpcEcho::Stub> stub;

    GrpcSide() {
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        builder.SetMaxReceiveMessageSize(8 << 20);
        server = builder.BuildAndStart();
        if (server == nullptr || port == 0) {
            return;
        }
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(8 << 20);
        stub = tovra::bench::GrpcEcho::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    }
    static GrpcSide& Get() {
        static GrpcSide* side = new GrpcSide;
        return *side;
    }
};

void BM_GrpcEcho(benchmark::State& state) {
    GrpcSide& side = GrpcSide::Get();
    if (side.stub == nullptr) {
        state.SkipWithError("the gRPC server did not start");
        return;
    }
    const int64_t payload = state.range(0);
    const std::string message(static_cast<size_t>(payload), 'e');
    RunLoad(state, static_cast<int>(state.range(1)), CallsFor(payload), [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        EchoRequest request;
        request.set_message(message);
        EchoResponse response;
        const grpc::Status status = side.stub->Echo(&context, request, &response);
        return status.ok() && response.message().size() == message.size();
    });
}
#endif

void EchoArgs(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"payload", "concurrency"});
    for (int64_t payload : {1024, 64 * 1024}) {
        for (int64_t concurrency : {1, 64}) {
            bench->Args({payload, concurrency});
        }
    }
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_OurEcho)->Apply(EchoArgs);
#ifdef TOVRA_HAVE_GRPC
BENCHMARK(BM_GrpcEcho)->Apply(EchoArgs);
#endif

BENCHMARK_MAIN();
