// The node's tunables. The node's code joins them in this file.

#include <gflags/gflags.h>

#include "zelno-rpc/reloadable_flags.h"

namespace raft {

namespace {

// The election timeout is divided by this factor to get the heartbeat interval: below 1 the
// heartbeat would come later than the election it must prevent.
bool validate_election_heartbeat_factor(const char*, int32_t value) { return value >= 1; }

}  // namespace

DEFINE_int32(raft_max_election_delay_ms, 1000, "Max election delay time allowed by user");
static const bool raft_max_election_delay_ms_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_election_delay_ms, zelno::rpc::PositiveInteger);

DEFINE_bool(raft_step_down_when_vote_timedout, true,
            "candidate steps down when reaching timedout");
static const bool raft_step_down_when_vote_timedout_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_step_down_when_vote_timedout,
                                           zelno::rpc::PassValidate);

DEFINE_bool(raft_enable_append_entries_cache, false,
            "enable cache for out-of-order append entries requests, should used when pipeline "
            "replication is enabled (raft_max_parallel_append_entries_rpc_num > 1).");
static const bool raft_enable_append_entries_cache_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_enable_append_entries_cache,
                                           zelno::rpc::PassValidate);

DEFINE_int32(raft_max_append_entries_cache_size, 8,
             "the max size of out-of-order append entries cache");
static const bool raft_max_append_entries_cache_size_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_max_append_entries_cache_size,
                                           zelno::rpc::PositiveInteger);

DEFINE_int64(raft_append_entry_high_lat_us, 1000 * 1000, "append entry high latency us");
static const bool raft_append_entry_high_lat_us_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_append_entry_high_lat_us, zelno::rpc::PositiveInteger);

DEFINE_bool(raft_trace_append_entry_latency, false, "trace append entry latency");
static const bool raft_trace_append_entry_latency_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_trace_append_entry_latency,
                                           zelno::rpc::PassValidate);

DEFINE_int32(raft_election_heartbeat_factor, 10, "raft election:heartbeat timeout factor");
static const bool raft_election_heartbeat_factor_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_election_heartbeat_factor,
                                           validate_election_heartbeat_factor);

DEFINE_int32(raft_apply_batch, 32, "Max number of tasks that can be applied  in a single batch");
static const bool raft_apply_batch_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_apply_batch, zelno::rpc::PositiveInteger);

}  // namespace raft
