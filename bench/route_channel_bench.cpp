// Per-call cost of a condition-selective channel with 10 routers (the last one matches) beside a
// plain channel to the same loopback echo server, and the routing decision alone on a pooled
// native route context.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/condition_selective_channel.h"
#include "zelno-rpc/test/echo_server_fixture.h"

namespace {

using zelno::rpc::Channel;
using zelno::rpc::ChannelOptions;
using zelno::rpc::ConditionSelectiveChannel;
using zelno::rpc::Controller;

zelno::rpc::echotest::EchoServer* Server() {
    static zelno::rpc::echotest::EchoServer* server = [] {
        zelno::rpc::GlobalInitializeOrDie();
        // Every matched call logs its router at INFO; a loaded service runs at WARNING.
        logging::FLAGS_min_log_level = 1;
        auto* started = new zelno::rpc::echotest::EchoServer("bench");
        started->Start();
        return started;
    }();
    return server;
}

Channel* NewPlainChannel() {
    ChannelOptions options;
    options.timeout_ms = 2000;
    Channel* channel = new Channel;
    channel->Init(Server()->address().c_str(), &options);
    return channel;
}

// Nine routers whose rules do not match a native echo call, of every kind, then one that does.
ConditionSelectiveChannel* NewRoutedChannel() {
    auto* channel = new ConditionSelectiveChannel(zelno::rpc::PROTOCOL_ZELNO_STD);
    for (int i = 0; i < 9; ++i) {
        mesh::RouteMatch match;
        mesh::HeaderMatcher* header = match.add_headers();
        header->set_name(i % 2 == 0 ? ":method_name" : ":service_name");
        switch (i % 5) {
            case 0: header->set_exact_match("Method" + std::to_string(i)); break;
            case 1: header->set_prefix_match("other.package"); break;
            case 2: header->set_regex_match("^nomatch[0-9]+$"); break;
            case 3: header->add_in_match("a"); header->add_in_match("b"); break;
            case 4: header->set_suffix_match("Nothing"); break;
        }
        channel->AddRouter("r" + std::to_string(i), &match, NewPlainChannel(), nullptr, 0);
    }
    mesh::RouteMatch echo;
    mesh::HeaderMatcher* header = echo.add_headers();
    header->set_name(":method_name");
    header->set_exact_match("Echo");
    channel->AddRouter("echo", &echo, NewPlainChannel(), nullptr, 0);
    return channel;
}

void CallOnce(google::protobuf::RpcChannel* channel, benchmark::State& state) {
    Controller cntl;
    if (zelno::rpc::echotest::CallEcho(channel, &cntl) != "bench") {
        state.SkipWithError(cntl.ErrorText().c_str());
    }
}

void BM_PlainChannelEcho(benchmark::State& state) {
    static Channel* channel = NewPlainChannel();
    for (auto _ : state) {
        CallOnce(channel, state);
    }
}
BENCHMARK(BM_PlainChannelEcho)->UseRealTime();

void BM_ConditionSelectiveTenRulesEcho(benchmark::State& state) {
    static ConditionSelectiveChannel* channel = NewRoutedChannel();
    for (auto _ : state) {
        CallOnce(channel, state);
    }
}
BENCHMARK(BM_ConditionSelectiveTenRulesEcho)->UseRealTime();

// The decision alone: a pooled native context, ten routers walked, the context given back.
void BM_ConditionSelectiveTenRulesRouteOnly(benchmark::State& state) {
    static ConditionSelectiveChannel* channel = NewRoutedChannel();
    std::unique_ptr<zelno::rpc::RouteContextFactory> factory(
        zelno::rpc::RouteChannel::CreateRouteContextFactory(zelno::rpc::PROTOCOL_ZELNO_STD));
    const google::protobuf::MethodDescriptor* echo =
        zelno::rpc::testing::EchoService::descriptor()->FindMethodByName("Echo");
    Controller cntl;
    std::vector<zelno::rpc::ChannelBase*> mirrors;
    for (auto _ : state) {
        zelno::rpc::RouteContext* context = factory->CreateRouteContext(echo, &cntl, nullptr);
        benchmark::DoNotOptimize(channel->RouteWithMirror(context, mirrors));
        context->Release();
    }
}
BENCHMARK(BM_ConditionSelectiveTenRulesRouteOnly)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
