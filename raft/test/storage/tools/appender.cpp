// Appends the pattern entries to a segment log storage and reports on standard output what is
// durable: "start <first> <last>" after loading, "durable <index>" after each batch the storage
// accepted whole, "first <index>" after each front truncation, "error <step> <code>" before
// exiting with status 3. Tests kill it at random moments and check what a reload finds.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "raft/configuration_manager.h"
#include "raft/log.h"
#include "raft/test/storage/tools/entry_pattern.h"

DEFINE_string(dir, "", "The log directory");
DEFINE_int64(count, 1000, "Entries to append in this run");
DEFINE_int32(entry_size, 512, "Largest data entry in bytes");
DEFINE_int32(batch, 4, "Largest batch of entries");
DEFINE_int64(keep_behind, 0, "When not 0: after each batch, truncate the front to keep this many");

namespace {

void report(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

[[noreturn]] void fail(const char* step, int code) {
    report(std::string("error ") + step + " " + std::to_string(code));
    exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    google::ParseCommandLineFlags(&argc, &argv, true);
    raft::SegmentLogStorage storage(FLAGS_dir);
    raft::ConfigurationManager configurations;
    const int init_rc = storage.init(&configurations);
    if (init_rc != 0) {
        fail("init", init_rc);
    }
    report("start " + std::to_string(storage.first_log_index()) + " " +
           std::to_string(storage.last_log_index()));
    int64_t next = storage.last_log_index() + 1;
    const int64_t end = next + FLAGS_count;
    while (next < end) {
        const int64_t batch = std::min<int64_t>(end - next, 1 + next % FLAGS_batch);
        std::vector<raft::LogEntry*> entries;
        for (int64_t i = 0; i < batch; ++i) {
            entries.push_back(raft::testing::make_pattern_entry(next + i, FLAGS_entry_size));
        }
        raft::IOMetric metric;
        const int stored = storage.append_entries(entries, &metric);
        for (raft::LogEntry* entry : entries) {
            entry->Release();
        }
        if (stored != batch) {
            fail("append", stored);
        }
        next += batch;
        report("durable " + std::to_string(next - 1));
        if (FLAGS_keep_behind > 0 && next - 1 - FLAGS_keep_behind > storage.first_log_index()) {
            const int64_t first_kept = next - 1 - FLAGS_keep_behind;
            const int rc = storage.truncate_prefix(first_kept);
            if (rc != 0) {
                fail("truncate_prefix", rc);
            }
            report("first " + std::to_string(first_kept));
        }
    }
    return 0;
}
