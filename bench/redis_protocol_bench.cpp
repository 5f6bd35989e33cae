// Pipelined GET throughput against one redis-server on loopback: our redis channel (one call
// carries `depth` GETs) beside redis-benchmark with the same pipeline depth and connection count.
// Items per second are GETs answered per second on both sides.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "testing/cpp/key_value_servers.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/redis.h"

namespace {

// One server for the whole run, with the key the GETs read.
struct Setup {
    std::unique_ptr<tovra::testing::FakeProcess> server;
    std::unique_ptr<zelno::rpc::Channel> channel;
    std::string error;

    Setup() {
        server = tovra::testing::StartRedisServer(tovra::testing::RedisServerOptions(), &error);
        if (server == nullptr) {
            return;
        }
        zelno::rpc::ChannelOptions options;
        options.protocol = zelno::rpc::PROTOCOL_REDIS;
        options.timeout_ms = 10000;
        channel.reset(new zelno::rpc::Channel);
        if (channel->Init("127.0.0.1", server->port(), &options) != 0) {
            error = "cannot init the channel";
            channel.reset();
            return;
        }
        zelno::rpc::RedisRequest set;
        set.AddCommand("SET key:__rand_int__ xxx");
        zelno::rpc::RedisResponse response;
        zelno::rpc::Controller cntl;
        channel->CallMethod(nullptr, &cntl, &set, &response, nullptr);
        if (cntl.Failed()) {
            error = cntl.ErrorText();
            channel.reset();
        }
    }
};

Setup* setup() {
    static Setup* const instance = new Setup;
    return instance;
}

// Our channel: each call sends `depth` GETs; benchmark threads share the one connection.
void BM_OursPipelinedGet(benchmark::State& state) {
    Setup* s = setup();
    if (s->channel == nullptr) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    const int depth = static_cast<int>(state.range(0));
    zelno::rpc::RedisRequest request;
    for (int i = 0; i < depth; ++i) {
        request.AddCommand("GET key:__rand_int__");
    }
    for (auto _ : state) {
        zelno::rpc::RedisResponse response;
        zelno::rpc::Controller cntl;
        s->channel->CallMethod(nullptr, &cntl, &request, &response, nullptr);
        if (cntl.Failed() || response.reply_size() != depth) {
            state.SkipWithError(cntl.ErrorText().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_OursPipelinedGet)->Arg(1)->Arg(16)->UseRealTime()->Threads(1)->Threads(16);

// redis-benchmark: the same depth over `clients` connections; its own requests per second.
void BM_RedisBenchmarkPipelinedGet(benchmark::State& state) {
    Setup* s = setup();
    if (s->channel == nullptr) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    const int depth = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const std::string command = "redis-benchmark -h 127.0.0.1 -p " +
                                std::to_string(s->server->port()) + " -t get -n 200000 -P " +
                                std::to_string(depth) + " -c " + std::to_string(clients) +
                                " --csv 2>/dev/null";
    double rps = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("cannot run redis-benchmark");
            return;
        }
        char line[512];
        while (fgets(line, sizeof(line), pipe) != nullptr) {
            // "GET","<requests per second>",...
            if (strncmp(line, "\"GET\",\"", 7) == 0) {
                rps = atof(line + 7);
            }
        }
        pclose(pipe);
    }
    if (rps <= 0) {
        state.SkipWithError("no figure from redis-benchmark");
        return;
    }
    state.counters["items_per_second"] = rps;
}
BENCHMARK(BM_RedisBenchmarkPipelinedGet)
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({1, 16})
    ->Args({16, 16})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
