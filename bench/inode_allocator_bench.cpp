// Cost of one inode number from the allocator of a one-member metadata group on loopback: nearly
// every call is a thread-local increment, one in a thread's buffer takes the process lock, and
// reservations through the Raft log run in the background. Figures: ns per allocate and numbers
// per second, for 1 to 32 threads, with the default buffer sizes. No peer: nothing else hands
// out numbers that stay unique across leaders.

#include <memory>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"

namespace {

using tovrafs::InodeAllocator;

// One leading member with a claimed range, shared by every run; never freed (the Raft node may
// outlive the process's last benchmark).
InodeAllocator* claimed_allocator() {
    static InodeAllocator* allocator = [] {
        auto* folder = new tovrafs::testing::TempFolder;
        auto* member = new tovrafs::testing::LocalMember(folder->path(), "allocator_bench");
        auto* result = new InodeAllocator;
        InodeAllocator::Options options;
        options.raft_replica = member->replica();
        CHECK(result->init(options).ok());
        CHECK(member->start().ok());
        CHECK(member->wait_leader());
        raft::SynchronizedClosure claimed;
        result->init_inode_range(1, &claimed);
        claimed.wait();
        CHECK(claimed.status().ok());
        return result;
    }();
    return allocator;
}

void BM_Allocate(benchmark::State& state) {
    InodeAllocator* allocator = claimed_allocator();
    int64_t failures = 0;
    for (auto _ : state) {
        const uint64_t number = allocator->allocate();
        failures += number == 0;
        benchmark::DoNotOptimize(number);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = double(failures);
}
BENCHMARK(BM_Allocate)->ThreadRange(1, 32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
