#include "raft/batch_counters.h"

// Every program linked with the Raft library keeps this file (see raft/CMakeLists.txt), so the
// recorders are exposed even before any Raft code records into them.
extern "C" const int raft_batch_counters_registered = 1;

namespace raft {

zvar::CounterRecorder g_save_kv_stable_meta_batch_counter("raft_save_kv_stable_meta_batch_counter");
zvar::CounterRecorder g_commit_tasks_batch_counter("raft_commit_tasks_batch_counter");
zvar::CounterRecorder g_storage_flush_batch_counter("raft_storage_flush_batch_counter");
zvar::CounterRecorder g_apply_tasks_batch_counter("raft_apply_tasks_batch_counter");
zvar::CounterRecorder g_send_entries_batch_counter("raft_send_entries_batch_counter");

}  // namespace raft
