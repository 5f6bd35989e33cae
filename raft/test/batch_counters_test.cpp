// The Raft batch counter recorders are exposed by the start-up of any program that links the Raft
// library; this test does not even include their header.

#include <gtest/gtest.h>

#include <string>

#include "zvar/test/test_variables.h"

namespace {

using zvar::testing::IsExposed;

// Nothing in this test references the recorders: they are exposed by the start-up alone.
TEST(BatchCountersTest, ExposedAtStart) {
    const char* const prefixes[] = {"raft_save_kv_stable_meta_batch", "raft_commit_tasks_batch",
                                    "raft_storage_flush_batch", "raft_apply_tasks_batch",
                                    "raft_send_entries_batch"};
    for (const char* prefix : prefixes) {
        for (const char* part : {"_avg_counter", "_max_counter", "_total_times", "_qps",
                                 "_counter_80", "_counter_999"}) {
            EXPECT_TRUE(IsExposed(std::string(prefix) + part)) << prefix << part;
        }
    }
}

}  // namespace
