// The library's flags defined so far: their defaults, and which of them refuse a value or a
// change while the process runs.

#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

namespace raft {
namespace {

std::string value_of(const char* name) {
    std::string value;
    EXPECT_TRUE(google::GetCommandLineOption(name, &value)) << name;
    return value;
}

bool has_validator(const char* name) {
    google::CommandLineFlagInfo info;
    EXPECT_TRUE(google::GetCommandLineFlagInfo(name, &info)) << name;
    return info.has_validator_fn;
}

bool is_set(const char* name, const char* value) {
    return !google::SetCommandLineOption(name, value).empty();
}

TEST(RaftFlagsTest, DefaultsAndValidators) {
    const struct {
        const char* name;
        const char* value;
        bool has_validator;
    } flags[] = {
        {"raft_max_election_delay_ms", "1000", true},
        {"raft_step_down_when_vote_timedout", "true", true},
        {"raft_enable_append_entries_cache", "false", true},
        {"raft_max_append_entries_cache_size", "8", true},
        {"raft_append_entry_high_lat_us", "1000000", true},
        {"raft_trace_append_entry_latency", "false", true},
        {"raft_election_heartbeat_factor", "10", true},
        {"raft_apply_batch", "32", true},
        {"raft_use_fsync_rather_than_fdatasync", "true", true},
        {"raft_sync", "true", true},
        {"raft_create_parent_directories", "true", false},
        {"raft_sync_meta", "false", true},
        {"raft_max_segment_size", "8388608", true},
        {"raft_sync_segments", "false", true},
        {"raft_enable_health_checker", "true", true},
        {"raft_health_checker_interval_s", "5", true},
        {"raft_health_checker_hung_duration_threshold_s", "20", true},
        {"raft_health_checker_max_pending_log_size", "200", true},
    };
    for (const auto& flag : flags) {
        EXPECT_EQ(flag.value, value_of(flag.name)) << flag.name;
        EXPECT_EQ(flag.has_validator, has_validator(flag.name)) << flag.name;
    }
}

TEST(RaftFlagsTest, RefusedValuesKeepTheOldOne) {
    google::FlagSaver saver;
    EXPECT_FALSE(is_set("raft_apply_batch", "0"));
    EXPECT_EQ("32", value_of("raft_apply_batch"));
    EXPECT_TRUE(is_set("raft_apply_batch", "64"));
    EXPECT_EQ("64", value_of("raft_apply_batch"));

    // A factor below 1 would make heartbeats come later than the election they must prevent.
    EXPECT_FALSE(is_set("raft_election_heartbeat_factor", "0"));
    EXPECT_FALSE(is_set("raft_election_heartbeat_factor", "-2"));
    EXPECT_EQ("10", value_of("raft_election_heartbeat_factor"));
    EXPECT_TRUE(is_set("raft_election_heartbeat_factor", "1"));

    EXPECT_FALSE(is_set("raft_max_segment_size", "0"));
    EXPECT_EQ("8388608", value_of("raft_max_segment_size"));

    EXPECT_TRUE(is_set("raft_append_entry_high_lat_us", "8589934592"));
    EXPECT_FALSE(is_set("raft_append_entry_high_lat_us", "0"));
    EXPECT_EQ("8589934592", value_of("raft_append_entry_high_lat_us"));

    EXPECT_TRUE(is_set("raft_sync", "false"));
    EXPECT_EQ("false", value_of("raft_sync"));
}

}  // namespace
}  // namespace raft
