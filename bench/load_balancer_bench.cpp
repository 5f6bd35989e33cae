// Selection and feedback through a shared load balancer, per policy, at 1, 8 and 32 threads and
// with 10 and 1000 servers, beside a bare fast_rand pick over the same vector of servers: the
// difference is what the policy's read lock, its walk and the socket lookup cost.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fast_rand.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket.h"

namespace {

using zelno::rpc::LoadBalancer;
using zelno::rpc::ServerId;
using zelno::rpc::SharedLoadBalancer;
using zelno::rpc::SocketId;

const char* const kPolicies[] = {"rr", "random", "wrr", "wr", "c_murmurhash", "c_md5"};

// Sockets that never connect, made once per server count and kept for the whole run.
const std::vector<ServerId>& Servers(int count) {
    static std::mutex mutex;
    static std::map<int, std::vector<ServerId>>* const servers =
        new std::map<int, std::vector<ServerId>>;
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<ServerId>& list = (*servers)[count];
    if (list.empty()) {
        for (int i = 0; i < count; ++i) {
            zelno::rpc::SocketOptions options;
            base::str2endpoint("127.0.0.1", 10000 + i, &options.remote_side);
            SocketId id = 0;
            zelno::rpc::Socket::Create(options, &id);
            list.push_back(ServerId(id, "weight:" + std::to_string(i % 7 + 1)));
        }
    }
    return list;
}

// One balancer per policy and server count, shared by the threads of a run.
SharedLoadBalancer* Balancer(int policy, int count) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, SharedLoadBalancer*>* const balancers =
        new std::map<std::pair<int, int>, SharedLoadBalancer*>;
    zelno::rpc::GlobalInitializeOrDie();
    const std::vector<ServerId>& servers = Servers(count);
    std::lock_guard<std::mutex> guard(mutex);
    SharedLoadBalancer*& lb = (*balancers)[std::make_pair(policy, count)];
    if (lb == nullptr) {
        lb = new SharedLoadBalancer;
        lb->AddRefManually();
        lb->Init(kPolicies[policy]);
        lb->AddServersInBatch(servers);
    }
    return lb;
}

void BM_SelectAndFeedback(benchmark::State& state) {
    const int policy = static_cast<int>(state.range(0));
    SharedLoadBalancer* lb = Balancer(policy, static_cast<int>(state.range(1)));
    state.SetLabel(kPolicies[policy]);
    uint64_t code = base::fast_rand();
    for (auto _ : state) {
        zelno::rpc::SocketUniquePtr ptr;
        LoadBalancer::SelectIn in;
        in.has_request_code = true;
        in.request_code = (code += 2654435761u) & 0xFFFFFFFFu;
        LoadBalancer::SelectOut out(&ptr);
        if (lb->SelectServer(in, &out) == 0) {
            const LoadBalancer::CallInfo info = {0, ptr->id(), 0, nullptr};
            lb->Feedback(info);
        }
        benchmark::DoNotOptimize(ptr.get());
    }
}
BENCHMARK(BM_SelectAndFeedback)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {10, 1000}})
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

// The same vector, a random index and a socket lookup: no policy at all.
void BM_BareFastRandPick(benchmark::State& state) {
    const std::vector<ServerId>& servers = Servers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zelno::rpc::SocketUniquePtr ptr;
        zelno::rpc::Socket::Address(servers[base::fast_rand_less_than(servers.size())].id, &ptr);
        benchmark::DoNotOptimize(ptr.get());
    }
}
BENCHMARK(BM_BareFastRandPick)->Arg(10)->Arg(1000)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
