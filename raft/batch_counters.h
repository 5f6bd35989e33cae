// The counter recorders of the Raft library's batches, exposed at start-up (before main) under
// their names with the parts of zvar/counter_recorder.h:
//
//   raft_save_kv_stable_meta_batch_*   term-and-vote records saved per write
//   raft_commit_tasks_batch_*          tasks committed per ballot round
//   raft_storage_flush_batch_*         entries flushed per log-storage write
//   raft_apply_tasks_batch_*           tasks applied per state-machine call
//   raft_send_entries_batch_*          entries sent per append request
//
// Any thread records into them; they live for the whole process.

#pragma once

#include "zvar/counter_recorder.h"

namespace raft {

extern zvar::CounterRecorder g_save_kv_stable_meta_batch_counter;
extern zvar::CounterRecorder g_commit_tasks_batch_counter;
extern zvar::CounterRecorder g_storage_flush_batch_counter;
extern zvar::CounterRecorder g_apply_tasks_batch_counter;
extern zvar::CounterRecorder g_send_entries_batch_counter;

}  // namespace raft
