// raft::LogManager: the one object through which a Raft node (or a learner) reads and changes its
// replicated log. It
// - keeps the tail of the log in memory until every entry of it is both durable and applied;
// - numbers a leader's new entries and reconciles a follower's log with what a leader sends;
// - writes entries to the LogStorage in batches on one disk thread (the consumer of an execution
//   queue), and runs each caller's StableClosure once its entries are durable or failed;
// - carries out truncations and resets on the same thread, in the order they were asked for;
// - records configuration entries in the configuration manager;
// - wakes the replicators that wait for new entries;
// - reports a storage failure to the state-machine caller, and from then on refuses appends with
//   EIO "Corrupted LogStorage".
//
// Owned by the node; the storage, the configuration manager and the state-machine caller belong to
// the node too and must outlive it. Any thread may call the public operations. The mutex guards
// the in-memory tail, the indexes, ids and waiters; it is never held while the storage writes, a
// completion or a waiter callback runs. Nothing the manager accepts is dropped: a closure the disk
// queue refuses completes with ESTOP (queue stopped) or EIO (no memory, which also puts the manager
// into its failed state).

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <ostream>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/containers/flat_map.h"
#include "base/status.h"
#include "raft/log_entry.h"
#include "raft/storage.h"
#include "raft/util.h"
#include "zthread/countdown_event.h"
#include "zthread/execution_queue.h"
#include "zthread/mutex.h"

namespace raft {

DECLARE_int32(raft_leader_batch);
DECLARE_int32(raft_max_append_buffer_size);

struct ConfigurationEntry;
class ConfigurationManager;
class FSMCaller;

struct LogManagerOptions {
    LogStorage* log_storage = nullptr;                      // required; not owned
    ConfigurationManager* configuration_manager = nullptr;  // not owned
    FSMCaller* fsm_caller = nullptr;                        // told of storage errors; not owned
};

struct LogManagerStatus {
    int64_t first_index = 0;  // the storage's
    int64_t last_index = 0;   // the storage's
    int64_t disk_index = 0;
    int64_t known_applied_index = 0;
};

class LogManager {
public:
    typedef int64_t WaitId;

    // The completion of an append: runs exactly once, on the disk thread once its entries are
    // durable (status OK) or failed, or in a new zthread when they are refused at once. Callers
    // derive their own completions from it.
    class StableClosure : public Closure {
    public:
        StableClosure();
        // Takes the storage's timings of the batch that carried the entries.
        void update_metric(IOMetric* metric);

        int64_t _first_log_index;  // first index of the entries it completes; 0 when none
        IOMetric metric;
        std::vector<LogEntry*> _entries;  // moved in by append_entries, emptied before Run
    };

    // Starts the disk queue. Only init and destruction are meaningful before init.
    LogManager();
    // Stops and joins the disk queue, then releases the in-memory entries. Waiters still
    // registered are dropped without a call.
    ~LogManager();

    // 0; EINVAL without a log storage; ENOMEM after "Fail to init _wait_map"; the storage's init
    // error.
    int init(const LogManagerOptions& options);

    // Every waiter, registered or new, is called with ESTOP from now on. Appends and reads go on.
    void shutdown();

    // Appends entries, taking over the reference each came with, and empties *entries. Entries with
    // index 0 (a leader's) are numbered after the last one; a follower's are reconciled with the
    // local log: those already held with the same term are dropped, a conflicting suffix is
    // truncated. done (not null) runs exactly once: OK once the entries are durable; EIO
    // "Corrupted LogStorage" after a storage failure; EINVAL "There's gap between first_index=..."
    // when the entries do not reach the log; OK at once for entries all at or below the applied
    // index. Configuration entries are recorded before the call returns.
    void append_entries(std::vector<LogEntry*>* entries, StableClosure* done);

    // A snapshot up to meta's last included entry was saved, loaded, installed or fetched, and the
    // oldest snapshot still kept ends at first_snapshot_index: the log keeps the entries after the
    // older of the previous snapshot and that one, or starts over after the snapshot when the local
    // entry at its index conflicts with it. A snapshot not newer than the last one changes nothing.
    void set_snapshot(const SnapshotMeta* meta, int64_t first_snapshot_index);

    // Drops the entries up to the last snapshot from memory and storage.
    void clear_bufferred_logs();

    // The entry with one reference for the caller, or null outside the log. An entry the storage
    // cannot read puts the manager into its failed state ("Corrupted entry at index=%ld").
    LogEntry* get_entry(int64_t index);

    // Appends to *entries (expected empty), in index order and each with one reference for the
    // caller, the entries from first_index on: at most num, and no more once their payloads reach
    // max_size bytes (the first one always). The number appended; 0 when first_index is outside
    // the log; -1 with nothing appended when the storage cannot read one.
    int get_entries(const int64_t& first_index, const int& num, const size_t& max_size,
                    std::vector<LogEntry*>* entries);

    // 0 for index 0 and outside the log, except the index just before the log after a snapshot
    // truncated it, which gives that entry's term.
    int64_t get_term(int64_t index);

    int64_t first_log_index();
    // With is_flush, first waits until every entry appended before the call is on disk and answers
    // what reached the storage; the caller must not hold a lock the disk path needs.
    int64_t last_log_index(bool is_flush = false);
    LogId last_log_id(bool is_flush = false);

    // The configuration in force at index.
    void get_configuration(int64_t index, ConfigurationEntry* conf);
    // Copies the newest configuration into *current when it differs (by log id); true then.
    bool check_and_set_configuration(ConfigurationEntry* current);

    // Calls on_new_log(arg, 0) once the last index is no longer expected_last_log_index, or
    // (arg, ESTOP) once the manager is stopped, in a new zthread; its result is ignored. Returns
    // the wait's id (1 or more), or 0 when the callback was started at once.
    WaitId wait(int64_t expected_last_log_index, int (*on_new_log)(void* arg, int error_code),
                void* arg);
    // Unregisters a wait so that its callback never runs: 0, or -1 when it has fired already.
    int remove_waiter(WaitId id);

    // The state machine applied up to applied_id (ignored when older than the one recorded); the
    // in-memory entries that are also durable leave memory.
    void set_applied_id(const LogId& applied_id);
    // Frees what the recorded applied id allows, then forgets it: any later id is accepted.
    void reset_applied_id();
    // Frees the in-memory entries up to id that are durable; the applied id stays.
    void clear_logs(const LogId& id);

    // OK when the log continues the last snapshot (or starts at 1 without one); EIO otherwise.
    base::Status check_consistency();
    base::Status check_snapshot_consistency(const LogId& last_snapshot_id);

    // "storage: [first, last]", "disk_index: ", "known_applied_index: ", "last_log_id: " lines,
    // ended by "<br>" when use_html, a newline otherwise.
    void describe(std::ostream& os, bool use_html);
    // Does nothing for null.
    void get_status(LogManagerStatus* status);

private:
    friend class AppendBatcher;

    struct WaitMeta {
        int (*on_new_log)(void* arg, int error_code);
        void* arg;
        int error_code;
    };

    typedef std::unique_lock<zthread::Mutex> Lock;

    void clear_memory_logs(const LogId& id);
    int64_t unsafe_get_term(int64_t index);
    LogEntry* get_entry_from_memory(int64_t index);
    int get_entries_from_memory(const int64_t& first_index, const int& num,
                                std::deque<LogEntry*>* out);
    // Both release the mutex.
    int truncate_prefix(int64_t first_index_kept, Lock& lock);
    int reset(int64_t next_log_index, Lock& lock);
    // 0 (go on), 1 (nothing to do, done started) or -1 (done started with an error).
    int check_and_resolve_conflict(std::vector<LogEntry*>* entries, StableClosure* done);
    void unsafe_truncate_suffix(int64_t last_index_kept);
    // Queues a closure with no entries; on refusal it is completed or deleted, and a refusal that
    // is not a stopped queue puts the manager into its failed state. 0 or the queue's refusal.
    int queue_order(StableClosure* order, const char* what);
    // The error a closure refused by the disk queue gets: ESTOP for a stopped queue, else EIO.
    static int refusal_error(int rc);

    static int disk_thread(void* meta, zthread::TaskIterator<StableClosure*>& iter);
    int start_disk_thread();
    int stop_disk_thread();
    void append_to_storage(std::vector<LogEntry*>* to_append, LogId* last_id, IOMetric* metric);
    void set_disk_id(const LogId& disk_id);
    void report_error(int error_code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    WaitId notify_on_new_log(int64_t expected_last_log_index, WaitMeta* wm);
    static void* run_on_new_log(void* arg);
    // Releases the mutex when there was a waiter to start.
    void wakeup_all_waiter(Lock& lock);

    LogStorage* _log_storage;
    ConfigurationManager* _config_manager;
    FSMCaller* _fsm_caller;

    zthread::Mutex _mutex;
    base::FlatMap<WaitId, WaitMeta*> _wait_map;
    bool _stopped;
    // Set when the storage failed; never cleared. Read without the mutex.
    std::atomic<bool> _has_error;
    WaitId _next_wait_id;

    LogId _disk_id;  // the last entry known written; moved forward by the disk thread only
    LogId _applied_id;
    std::deque<LogEntry*> _logs_in_memory;  // consecutive indexes, oldest first, one reference each
    int64_t _first_log_index;
    int64_t _last_log_index;  // including entries not yet written
    LogId _last_snapshot_id;
    // The entry just before the kept log after a prefix truncation by snapshot.
    LogId _virtual_first_log_id;

    zthread::ExecutionQueueId<StableClosure*> _disk_queue;
};

}  // namespace raft
