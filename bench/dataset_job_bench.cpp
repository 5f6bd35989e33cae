// The block-group engine of the dataset jobs on its own: 1,000,000 blocks (10,000 files of 100
// blocks) over 1,000 block groups, every batch answered at once, for replica sizes 1 and 3. The
// figures are the keys handed to block groups per second (one per block and replica), blocks per
// second, and the peak resident memory of the run (the process's high-water mark is reset before
// each run). No peer: nothing outside this system batches block keys per block group.

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/scoped_refptr.h"
#include "metaserver/bg_dataset_job.h"

namespace {

using tovrafs::BgDatasetJob;
using tovrafs::BlockKey;

const uint64_t kFiles = 10000;
const uint64_t kBlocksPerFile = 100;
const uint32_t kGroups = 1000;

class GeneratedJob : public BgDatasetJob {
public:
    explicit GeneratedJob(uint32_t replica_size) : BgDatasetJob("bench", replica_size) {}
    std::atomic<uint64_t> sent{0};

protected:
    base::Status rewind() override {
        _next = 0;
        return base::Status::OK();
    }
    base::Status fetch_next_block_keys(int32_t want, std::vector<BlockKey>* keys) override {
        const uint64_t total = kFiles * kBlocksPerFile;
        while (want-- > 0 && _next < total) {
            keys->push_back(BlockKey{"dataset/file-" + std::to_string(_next / kBlocksPerFile),
                                     _next % kBlocksPerFile, _next / kBlocksPerFile + 1});
            ++_next;
        }
        return base::Status::OK();
    }
    void issue_bg_job(uint32_t, const BgJob& job, raft::Closure* done) override {
        sent.fetch_add(job.batch.size(), std::memory_order_relaxed);
        done->Run();
    }
    base::Status query_block_group_count(uint32_t* bg_num) override {
        *bg_num = kGroups;
        return base::Status::OK();
    }

private:
    uint64_t _next = 0;
};

// The process's peak resident set in MiB since the last reset.
double peak_rss_mib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = atol(line + 6);
        }
    }
    fclose(status);
    return kib / 1024.0;
}

void reset_peak_rss() {
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
        fputs("5", clear);
        fclose(clear);
    }
}

void BM_BlockGroupEngine(benchmark::State& state) {
    const uint32_t replica_size = static_cast<uint32_t>(state.range(0));
    uint64_t keys = 0;
    double peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        scoped_refptr<GeneratedJob> job(new GeneratedJob(replica_size));
        raft::SynchronizedClosure done;
        job->start(&done);
        done.wait();
        CHECK(done.status().ok()) << done.status().error_str();
        keys += job->sent.load();
        peak = peak_rss_mib();
    }
    state.counters["keys/s"] = benchmark::Counter(double(keys), benchmark::Counter::kIsRate);
    state.counters["blocks/s"] = benchmark::Counter(
        double(kFiles * kBlocksPerFile * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_BlockGroupEngine)->Arg(1)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
