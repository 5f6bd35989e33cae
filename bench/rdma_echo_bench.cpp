// Native-protocol echo over the RDMA transport, run on the emulated verbs library (queue pairs of
// one process connected in memory), beside the same echo over TCP on loopback. Both run after the
// RDMA set-up, so both allocate from the registered block pool. One calling thread; the request's
// attachment (1 KiB, 64 KiB or 1 MiB) comes back in the response.
//
// Counters: calls per second, payload MB/s (both directions), and for RDMA "wire_bytes_per_call",
// the bytes the emulated device moved per call divided by twice the attachment: 1.0 (plus the
// frames' small overhead) means every byte crossed the wire once each way, with no re-send; the
// device's copy stands for the wire itself. Figures only, nothing is asserted.

#include <dlfcn.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zelno-rpc/server.h"

DECLARE_string(rdma_verbs_library);
DECLARE_int32(rdma_prepared_qp_cnt);
DECLARE_int32(rdma_memory_pool_initial_size_mb);

namespace {

using zelno::rpc::testing::EchoRequest;
using zelno::rpc::testing::EchoResponse;

class AttachmentEcho : public zelno::rpc::testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
        response->set_message(request->message());
        cntl->response_attachment().swap(cntl->request_attachment());
        done->Run();
    }
};

uint64_t FakeSentBytes() {
    void* handle = dlopen(TOVRA_FAKE_VERBS_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    auto sent = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "tovra_fake_verbs_sent_bytes"));
    return sent != nullptr ? sent() : 0;
}

// One server and channel per transport, made once.
struct Side {
    AttachmentEcho service;
    zelno::rpc::Server server;
    zelno::rpc::Channel channel;
    bool ready = false;

    explicit Side(bool use_rdma) {
        server.AddService(&service, zelno::rpc::SERVER_DOESNT_OWN_SERVICE);
        zelno::rpc::ServerOptions options;
        options.has_builtin_services = false;
        options.use_rdma = use_rdma;
        if (server.Start("127.0.0.1:0", &options) != 0) return;
        zelno::rpc::ChannelOptions channel_options;
        channel_options.timeout_ms = 10000;
        channel_options.use_rdma = use_rdma;
        ready = channel.Init(server.listen_address(), &channel_options) == 0;
    }

    static Side& Get(bool use_rdma) {
        static bool set_up = [] {
            FLAGS_rdma_verbs_library = TOVRA_FAKE_VERBS_LIBRARY;
            FLAGS_rdma_prepared_qp_cnt = 4;
            FLAGS_rdma_memory_pool_initial_size_mb = 256;
            zelno::rpc::rdma::GlobalRdmaInitializeOrDie();
            return true;
        }();
        (void)set_up;
        static Side* tcp = new Side(false);
        static Side* rdma = new Side(true);
        return use_rdma ? *rdma : *tcp;
    }
};

void BM_Echo(benchmark::State& state) {
    const bool use_rdma = state.range(0) != 0;
    const size_t attachment_bytes = static_cast<size_t>(state.range(1));
    // Calls run on a thread of their own: the benchmark's main thread may cache IOBuf blocks made
    // before the RDMA set-up, which RDMA cannot send.
    int64_t calls = 0;
    int64_t failures = 0;
    uint64_t wire_before = 0;
    uint64_t wire_after = 0;
    double elapsed_s = 0;
    for (auto _ : state) {
        std::thread caller([&] {
            Side& side = Side::Get(use_rdma);
            if (!side.ready) return;
            base::IOBuf attachment;
            attachment.append(std::string(attachment_bytes, 'a'));
            const int64_t total = attachment_bytes >= (1 << 20) ? 300 : 3000;
            zelno::rpc::testing::EchoService_Stub stub(&side.channel);
            wire_before = FakeSentBytes();
            const auto begin = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < total; ++i) {
                zelno::rpc::Controller cntl;
                cntl.request_attachment() = attachment;
                EchoRequest request;
                request.set_message("m");
                EchoResponse response;
                stub.Echo(&cntl, &request, &response, nullptr);
                if (cntl.Failed() || cntl.response_attachment().size() != attachment_bytes) {
                    ++failures;
                }
                ++calls;
            }
            elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
                            .count();
            wire_after = FakeSentBytes();
        });
        caller.join();
        state.SetIterationTime(elapsed_s > 0 ? elapsed_s : 1e-9);
    }
    if (calls == 0) {
        state.SkipWithError("the server or channel did not start");
        return;
    }
    state.counters["qps"] = static_cast<double>(calls) / elapsed_s;
    state.counters["MB_per_s"] =
        2.0 * static_cast<double>(calls) * static_cast<double>(attachment_bytes) / elapsed_s / 1e6;
    state.counters["failed"] = static_cast<double>(failures);
    if (use_rdma) {
        state.counters["wire_bytes_per_call"] =
            static_cast<double>(wire_after - wire_before) / static_cast<double>(calls) /
            (2.0 * static_cast<double>(attachment_bytes));
    }
}

BENCHMARK(BM_Echo)
    ->ArgNames({"rdma", "attachment"})
    ->ArgsProduct({{0, 1}, {1024, 65536, 1 << 20}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
