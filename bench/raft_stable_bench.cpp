// Synced term-and-vote writes per second: through the merged stable storage, where each of 1, 16
// or 256 groups writes from a thread of its own into the one shared database (so that writes
// arriving together share a batch and a sync), beside the single-file storage, where each group
// rewrites and syncs its own meta file. Both write under a scratch directory of $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "raft/merged_stable.h"
#include "raft/stable.h"

namespace {

// A scratch directory removed when the process ends.
class ScratchDir {
public:
    ScratchDir() {
        base::FilePath temp;
        base::GetTempDir(&temp);
        base::CreateTemporaryDirInDir(temp, "raft_stable_bench.", &path_);
    }
    ~ScratchDir() { base::DeleteFile(path_, true); }
    std::string path(const std::string& name) const { return path_.Append(name).value(); }

private:
    base::FilePath path_;
};

ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

const raft::PeerId kVote("10.0.0.5:8100:0");

void BM_MergedStableWrite(benchmark::State& state) {
    // The database stays open in the process-wide registry; every thread shares it.
    raft::KVBasedMergedStableStorage storage(scratch().path("merged"));
    if (!storage.init().ok()) {
        state.SkipWithError("cannot open the database");
        return;
    }
    const std::string group = "g_" + std::to_string(state.thread_index());
    int64_t term = 1;
    for (auto _ : state) {
        if (!storage.set_term_and_votedfor(++term, kVote, group).ok()) {
            state.SkipWithError("a write failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergedStableWrite)->Threads(1)->Threads(16)->Threads(256)->UseRealTime();

void BM_SingleStableWrite(benchmark::State& state) {
    raft::FileBasedSingleStableStorage storage(
        scratch().path("single_" + std::to_string(state.thread_index())));
    if (!storage.init().ok()) {
        state.SkipWithError("cannot open the meta file");
        return;
    }
    int64_t term = 1;
    for (auto _ : state) {
        if (!storage.set_term_and_votedfor(++term, kVote, "").ok()) {
            state.SkipWithError("a write failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleStableWrite)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
