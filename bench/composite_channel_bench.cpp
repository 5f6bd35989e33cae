// Select plus feedback of "la", "la_plus" and "fc" beside "rr" at 1, 8 and 32 threads over 10 servers, with
// the begin time and controller a real call gives them; and the latency of one parallel call to
// 3, 16 and 64 sub channels beside the same calls issued one by one, against a loopback echo
// server.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/parallel_channel.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/echo_server_fixture.h"

namespace {

using zelno::rpc::Controller;
using zelno::rpc::LoadBalancer;
using zelno::rpc::ServerId;
using zelno::rpc::SharedLoadBalancer;
using zelno::rpc::SocketId;

const char* const kPolicies[] = {"rr", "la", "la_plus", "fc"};

// One balancer per policy over 10 sockets that never connect, shared by the threads of a run.
SharedLoadBalancer* Balancer(int policy) {
    static std::mutex mutex;
    static std::map<int, SharedLoadBalancer*>* const balancers = new std::map<int, SharedLoadBalancer*>;
    zelno::rpc::GlobalInitializeOrDie();
    std::lock_guard<std::mutex> guard(mutex);
    SharedLoadBalancer*& lb = (*balancers)[policy];
    if (lb == nullptr) {
        std::vector<ServerId> servers;
        for (int i = 0; i < 10; ++i) {
            zelno::rpc::SocketOptions options;
            base::str2endpoint("127.0.0.1", 11000 + i, &options.remote_side);
            SocketId id = 0;
            zelno::rpc::Socket::Create(options, &id);
            servers.push_back(ServerId(id));
        }
        lb = new SharedLoadBalancer;
        lb->AddRefManually();
        lb->Init(kPolicies[policy]);
        lb->AddServersInBatch(servers);
    }
    return lb;
}

void BM_FeedbackPolicySelectAndFeedback(benchmark::State& state) {
    const int policy = static_cast<int>(state.range(0));
    SharedLoadBalancer* lb = Balancer(policy);
    state.SetLabel(kPolicies[policy]);
    Controller cntl;
    cntl.set_timeout_ms(500);
    cntl.set_max_retry(3);
    for (auto _ : state) {
        zelno::rpc::SocketUniquePtr ptr;
        LoadBalancer::SelectIn in;
        in.begin_time_us = base::gettimeofday_us() - 1000;
        in.controller = &cntl;
        LoadBalancer::SelectOut out(&ptr);
        if (lb->SelectServer(in, &out) == 0) {
            const LoadBalancer::CallInfo info = {in.begin_time_us, ptr->id(), 0, &cntl};
            lb->Feedback(info);
        }
        benchmark::DoNotOptimize(ptr.get());
    }
}
BENCHMARK(BM_FeedbackPolicySelectAndFeedback)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

// One echo server and one channel to it for the whole run.
zelno::rpc::Channel* EchoChannel() {
    static std::once_flag once;
    static zelno::rpc::echotest::EchoServer* server = nullptr;
    static zelno::rpc::Channel* channel = nullptr;
    std::call_once(once, [] {
        zelno::rpc::GlobalInitializeOrDie();
        server = new zelno::rpc::echotest::EchoServer("bench");
        server->Start();
        channel = new zelno::rpc::Channel;
        zelno::rpc::ChannelOptions options;
        options.timeout_ms = 5000;
        channel->Init(server->address().c_str(), &options);
    });
    return channel;
}

void BM_ParallelCall(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    zelno::rpc::ParallelChannel pchan;
    for (int i = 0; i < count; ++i) {
        pchan.AddChannel(EchoChannel(), zelno::rpc::DOESNT_OWN_CHANNEL, nullptr, nullptr);
    }
    zelno::rpc::testing::EchoService_Stub stub(&pchan);
    zelno::rpc::echotest::EchoRequest request;
    request.set_message("hi");
    for (auto _ : state) {
        Controller cntl;
        zelno::rpc::echotest::EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        benchmark::DoNotOptimize(cntl.Failed());
    }
}
BENCHMARK(BM_ParallelCall)->Arg(3)->Arg(16)->Arg(64)->UseRealTime();

void BM_SameCallsOneByOne(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    zelno::rpc::testing::EchoService_Stub stub(EchoChannel());
    zelno::rpc::echotest::EchoRequest request;
    request.set_message("hi");
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            Controller cntl;
            zelno::rpc::echotest::EchoResponse response;
            stub.Echo(&cntl, &request, &response, nullptr);
            benchmark::DoNotOptimize(cntl.Failed());
        }
    }
}
BENCHMARK(BM_SameCallsOneByOne)->Arg(3)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
