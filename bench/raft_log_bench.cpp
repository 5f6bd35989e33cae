// 4 KiB appends per second into the Raft segment log, each one reported durable (raft_sync on)
// or left to the page cache (raft_sync off), beside the peer: one 4 KiB WriteBatch written to
// leveldb with sync. Both write under a scratch directory of $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "raft/configuration_manager.h"
#include "raft/log.h"
#include "raft/log_entry.h"

namespace {

const size_t kEntryBytes = 4096;

// A scratch directory removed when the benchmark ends.
class ScratchDir {
public:
    ScratchDir() {
        base::FilePath temp;
        base::GetTempDir(&temp);
        base::CreateTemporaryDirInDir(temp, "raft_log_bench.", &path_);
    }
    ~ScratchDir() { base::DeleteFile(path_, true); }
    std::string path(const char* name) const { return path_.Append(name).value(); }

private:
    base::FilePath path_;
};

void BM_SegmentLogAppend(benchmark::State& state) {
    const bool is_synced = state.range(0) != 0;
    const bool saved_sync = raft::FLAGS_raft_sync;
    raft::FLAGS_raft_sync = is_synced;
    ScratchDir dir;
    raft::SegmentLogStorage storage(dir.path("log"));
    raft::ConfigurationManager configurations;
    if (storage.init(&configurations) != 0) {
        state.SkipWithError("cannot open the log");
        return;
    }
    const std::string payload(kEntryBytes, 'x');
    int64_t index = 1;
    for (auto _ : state) {
        raft::LogEntry* entry = new raft::LogEntry;
        entry->AddRef();
        entry->type = raft::ENTRY_TYPE_DATA;
        entry->id = raft::LogId(index++, 1);
        entry->data.append(payload);
        const std::vector<raft::LogEntry*> batch = {entry};
        if (storage.append_entries(batch, nullptr) != 1) {
            state.SkipWithError("append failed");
        }
        entry->Release();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kEntryBytes);
    raft::FLAGS_raft_sync = saved_sync;
}
BENCHMARK(BM_SegmentLogAppend)->ArgName("raft_sync")->Arg(1)->Arg(0)->UseRealTime();

void BM_LevelDbSyncedWriteBatch(benchmark::State& state) {
    ScratchDir dir;
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw_db = nullptr;
    if (!leveldb::DB::Open(options, dir.path("db"), &raw_db).ok()) {
        state.SkipWithError("cannot open leveldb");
        return;
    }
    std::unique_ptr<leveldb::DB> db(raw_db);
    leveldb::WriteOptions write_options;
    write_options.sync = true;
    const std::string payload(kEntryBytes, 'x');
    int64_t index = 1;
    for (auto _ : state) {
        leveldb::WriteBatch batch;
        batch.Put(std::to_string(index++), payload);
        if (!db->Write(write_options, &batch).ok()) {
            state.SkipWithError("write failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kEntryBytes);
}
BENCHMARK(BM_LevelDbSyncedWriteBatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
