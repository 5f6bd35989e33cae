// The native protocol's frame: packing a request (meta, header, body and attachment into one
// buffer) and cutting a response frame with its meta parsed, for 1 KiB and 64 KiB messages, beside
// protobuf's serialisation and parse of the same message alone, the work every frame has to do
// anyway.

#include <string>

#include <benchmark/benchmark.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"

namespace {

using zelno::rpc::testing::EchoRequest;
using zelno::rpc::testing::EchoService;

EchoRequest MakeRequest(size_t size) {
    EchoRequest request;
    request.set_message(std::string(size, 'm'));
    return request;
}

// Serialise the request into the body, then pack meta, header and body into the frame.
void BM_PackRequestFrame(benchmark::State& state) {
    zelno::rpc::GlobalInitializeOrDie();
    const EchoRequest request = MakeRequest(state.range(0));
    const google::protobuf::MethodDescriptor* method = EchoService::descriptor()->method(0);
    // One controller for every round: a call needs one anyway, and its construction is not the
    // frame's work.
    zelno::rpc::Controller cntl;
    for (auto _ : state) {
        base::IOBuf body;
        zelno::rpc::SerializeRequestDefault(&body, &cntl, &request);
        base::IOBuf frame;
        zelno::rpc::policy::PackRpcRequest(&frame, nullptr, 12345, method, &cntl, body, nullptr);
        benchmark::DoNotOptimize(frame.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackRequestFrame)->Arg(1024)->Arg(64 * 1024);

void BM_ProtobufSerializeAlone(benchmark::State& state) {
    const EchoRequest request = MakeRequest(state.range(0));
    for (auto _ : state) {
        std::string out;
        request.SerializeToString(&out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtobufSerializeAlone)->Arg(1024)->Arg(64 * 1024);

// Cut a frame from the input, parse its meta and its message.
void BM_CutAndParseFrame(benchmark::State& state) {
    zelno::rpc::GlobalInitializeOrDie();
    const EchoRequest request = MakeRequest(state.range(0));
    zelno::rpc::Controller cntl;
    base::IOBuf body;
    zelno::rpc::SerializeRequestDefault(&body, &cntl, &request);
    base::IOBuf frame;
    zelno::rpc::policy::PackRpcRequest(&frame, nullptr, 12345, EchoService::descriptor()->method(0),
                                       &cntl, body, nullptr);
    for (auto _ : state) {
        base::IOBuf input = frame;
        zelno::rpc::ParseResult result =
            zelno::rpc::policy::ParseRpcMessage(&input, nullptr, false, nullptr);
        auto* message = static_cast<zelno::rpc::policy::MostCommonMessage*>(result.message());
        zelno::rpc::RpcMeta meta;
        zelno::rpc::ParsePbFromIOBuf(&meta, message->meta);
        EchoRequest parsed;
        zelno::rpc::ParsePbFromIOBuf(&parsed, message->payload);
        benchmark::DoNotOptimize(parsed.message().size());
        message->Destroy();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutAndParseFrame)->Arg(1024)->Arg(64 * 1024);

void BM_ProtobufParseAlone(benchmark::State& state) {
    const std::string bytes = MakeRequest(state.range(0)).SerializeAsString();
    for (auto _ : state) {
        EchoRequest parsed;
        parsed.ParseFromString(bytes);
        benchmark::DoNotOptimize(parsed.message().size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtobufParseAlone)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
