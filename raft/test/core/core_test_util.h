// Shared by the core tests: bounded waits, a closure to wait on, a way to hold every zthread
// worker so that queued work piles up, a log storage that models a disk (with a gate, short
// writes and a crash that loses what was never synced, registered under the scheme "lossy"), a
// state machine that records what it is told, and the parts of a node that drive a state-machine
// caller.

#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raft/closure_queue.h"
#include "raft/configuration_manager.h"
#include "raft/fsm_caller.h"
#include "raft/log_manager.h"
#include "raft/raft.h"
#include "raft/storage.h"
#include "raft/test/storage/storage_test_util.h"
#include "raft/test/support/test_support.h"
#include "zvar/counter_recorder.h"

namespace raft {
namespace testing {

// Registers the three stable storages ("local", "local-merged", "local-mixed") once per process,
// as the library's initialisation does.
void register_stable_storages();

// A completion a test waits on, with a bound.
class WaitableStableClosure : public LogManager::StableClosure {
public:
    void Run() override;
    // True once Run() was called; false after timeout_ms.
    bool wait(int timeout_ms = 10000);
    bool has_run() const { return _has_run.load(); }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    std::atomic<bool> _has_run{false};
};

// Holds every zthread worker busy until release(), so that zthreads started meanwhile (the
// consumers of execution queues) wait and the tasks pushed meanwhile pile up.
class WorkerStall {
public:
    WorkerStall();
    ~WorkerStall() { release(); }
    // Every worker is held.
    bool engaged() const { return _engaged; }
    void release();

private:
    std::atomic<int> _running{0};
    std::atomic<bool> _released{false};
    bool _engaged = false;
    int _workers = 0;
    std::atomic<int> _ended{0};
};

// One "disk" of the "lossy" log scheme, shared by every storage instance made for its path: what a
// write has put in the page cache and what a sync has made durable. A crash drops the page cache
// and fails every later operation until restart().
class LossyDisk {
public:
    struct Record {
        int64_t term = 0;
        EntryType type = ENTRY_TYPE_UNKNOWN;
        std::string data;
        std::vector<std::string> peers;
    };
    typedef std::map<int64_t, Record> Image;

    // The disk of path, made on first use.
    static std::shared_ptr<LossyDisk> of(const std::string& path);
    // Forgets every disk.
    static void forget_all();

    void crash();
    // Power comes back: the durable image is all there is.
    void restart();
    Image durable() const;

    // Storage side.
    bool is_crashed() const { return _crashed.load(); }
    std::mutex& mutex() { return _mutex; }
    Image& cache() { return _cache; }
    Image& synced() { return _synced; }
    int64_t& first_index() { return _first_index; }
    int64_t& synced_first_index() { return _synced_first_index; }

private:
    mutable std::mutex _mutex;
    std::atomic<bool> _crashed{false};
    Image _cache;   // what reads see: written, maybe not synced
    Image _synced;  // what survives a crash
    int64_t _first_index = 1;
    int64_t _synced_first_index = 1;
};

// The log storage of the scheme "lossy": entries are copied (it holds no reference on them), put
// in the page cache, and synced before append_entries returns, after a short pause in which a
// crash loses them. Tests can also hold the next append at a gate, make one append short, and see
// the size of every append call.
class LossyLogStorage : public LogStorage {
public:
    explicit LossyLogStorage(const std::string& path);
    LossyLogStorage() {}

    int init(ConfigurationManager* configuration_manager) override;
    int64_t first_log_index() override;
    int64_t last_log_index() override;
    LogEntry* get_entry(const int64_t index) override;
    int64_t get_term(const int64_t index) override;
    int append_entry(const LogEntry* entry) override;
    int append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) override;
    int truncate_prefix(const int64_t first_index_kept) override;
    int truncate_suffix(const int64_t last_index_kept) override;
    int reset(const int64_t next_log_index) override;
    LogStorage* new_instance(const std::string& uri) const override;
    base::Status gc_instance(const std::string& uri) const override;

    // The next append_entries call waits at the gate until open_gate().
    void close_gate();
    // True once a call waits at the gate; false after timeout_ms.
    bool wait_at_gate(int timeout_ms = 10000);
    void open_gate();
    // The next append_entries call with more than count entries stores only count of them and
    // returns count.
    void make_next_append_short(int count) { _short_append.store(count); }
    // Sleep between the page-cache write and the sync, in microseconds (0: none).
    void set_sync_delay_us(int delay_us) { _sync_delay_us = delay_us; }
    // The number of entries of each append_entries call, in order.
    std::vector<size_t> append_sizes();

    LossyDisk* disk() { return _disk.get(); }

private:
    std::shared_ptr<LossyDisk> _disk;
    std::mutex _gate_mutex;
    std::condition_variable _gate_cond;
    bool _gate_closed = false;
    bool _waiting_at_gate = false;
    std::atomic<int> _short_append{-1};
    int _sync_delay_us = 0;
    std::vector<size_t> _append_sizes;
};

// Registers the "lossy" log scheme (once per process).
void register_lossy_log_storage();

// Records every callback as a line ("apply 3 c", "leader_start 5", "conf 4 10.0.0.1:80:0", ...)
// and completes the closures of the entries it applies with OK.
class RecordingStateMachine : public StateMachine {
public:
    void on_apply(Iterator& iter) override;
    void on_shutdown() override;
    void on_snapshot_save(SnapshotWriter* writer, Closure* done) override;
    int on_snapshot_load(SnapshotReader* reader) override;
    int on_snapshot_fetched(SnapshotReader* reader) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop(const base::Status& status) override;
    void on_error(const Error& e) override;
    void on_configuration_committed(const Configuration& conf, int64_t index) override;
    void on_stop_following(const LeaderChangeContext& ctx) override;
    void on_start_following(const LeaderChangeContext& ctx) override;
    void on_reset() override;

    // What on_apply does at an index: nothing special; roll back ntail tasks; return early.
    void rollback_at(int64_t index, size_t ntail) {
        _rollback_index = index;
        _rollback_ntail = ntail;
    }
    void return_early_at(int64_t index) { _return_early_index = index; }
    void set_snapshot_load_result(int result) { _snapshot_load_result = result; }
    // on_apply blocks at this index until release_apply().
    void hold_apply_at(int64_t index) { _hold_index = index; }
    void release_apply();

    std::vector<std::string> events();
    // Waits (bounded) until a line equal to event was recorded.
    bool wait_for(const std::string& event, int timeout_ms = 10000);
    // Waits (bounded) until the number of lines reaches count.
    bool wait_for_count(size_t count, int timeout_ms = 10000);

private:
    void record(const std::string& event);

    std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<std::string> _events;
    int64_t _rollback_index = 0;
    size_t _rollback_ntail = 0;
    int64_t _return_early_index = 0;
    int _snapshot_load_result = 0;
    std::atomic<int64_t> _hold_index{0};
    bool _apply_released = false;
};

// The parts of a node around a state-machine caller: a memory-backed ("lossy") log with its
// configuration manager and log manager, a closure queue and the caller with a recording state
// machine. Shut down and joined by the destructor.
class CallerHarness {
public:
    explicit CallerHarness(const std::string& log_path, FSMCallerNode* node = nullptr,
                           const LogId& bootstrap_id = LogId());
    ~CallerHarness();

    // Appends entries (each with its index set) through the log manager and waits until they are
    // durable.
    void append(const std::vector<LogEntry*>& entries);
    // Appends data entries "<index>" from the last index + 1 through index, of term term.
    void append_data(int64_t last_index, int64_t term);

    // Shuts the caller down and waits until its shutdown step ran; the destructor then skips it.
    void shutdown();

    std::unique_ptr<LogStorage> storage;
    ConfigurationManager configuration_manager;
    LogManager log_manager;
    ClosureQueue closure_queue;
    RecordingStateMachine fsm;
    FSMCaller caller;

private:
    class AfterShutdown : public Closure {
    public:
        void Run() override { has_run.store(true); }
        std::atomic<bool> has_run{false};
    };
    AfterShutdown _after_shutdown;
    bool _is_shut_down = false;
};

// A closure that records its status and counts runs.
class RecordingClosure : public Closure {
public:
    void Run() override;
    int runs() const { return _runs.load(); }
    bool wait(int timeout_ms = 10000);
    base::Status seen_status();

private:
    std::mutex _mutex;
    base::Status _seen;
    std::atomic<int> _runs{0};
};

}  // namespace testing
}  // namespace raft
