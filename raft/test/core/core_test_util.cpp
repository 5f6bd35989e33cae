#include "raft/test/core/core_test_util.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "raft/merged_stable.h"
#include "raft/mixed_stable.h"
#include "raft/stable.h"
#include "zthread/zthread.h"


namespace raft {
namespace testing {

void register_stable_storages() {
    static const bool registered = [] {
        static FileBasedSingleStableStorage single;
        static KVBasedMergedStableStorage merged;
        static MixedStableStorage mixed;
        stable_storage_extension()->Register("local", &single);
        stable_storage_extension()->Register("local-merged", &merged);
        stable_storage_extension()->Register("local-mixed", &mixed);
        return true;
    }();
    (void)registered;
}

void WaitableStableClosure::Run() {
    std::lock_guard<std::mutex> guard(_mutex);
    _has_run.store(true);
    _cond.notify_all();
}

bool WaitableStableClosure::wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return _has_run.load(); });
}

namespace {

struct StallArgs {
    std::atomic<int>* running;
    std::atomic<bool>* released;
    std::atomic<int>* ended;
};

void* stall_worker(void* arg) {
    StallArgs* args = static_cast<StallArgs*>(arg);
    args->running->fetch_add(1);
    // Spins without yielding: the worker that runs this zthread runs nothing else meanwhile.
    while (!args->released->load()) {
    }
    args->ended->fetch_add(1);
    delete args;
    return nullptr;
}

}  // namespace

WorkerStall::WorkerStall() {
    _workers = zthread_getconcurrency();
    for (int i = 0; i < _workers; ++i) {
        zthread_t tid;
        if (zthread_start_background(&tid, nullptr, stall_worker,
                                     new StallArgs{&_running, &_released, &_ended}) != 0) {
            return;
        }
    }
    _engaged = wait_until([this] { return _running.load() == _workers; }, 10000);
}

void WorkerStall::release() {
    if (_released.exchange(true)) {
        return;
    }
    wait_until([this] { return _ended.load() == _running.load(); }, 10000);
}

namespace {

std::mutex g_disks_mutex;
std::map<std::string, std::shared_ptr<LossyDisk>>& disks() {
    static std::map<std::string, std::shared_ptr<LossyDisk>> all;
    return all;
}

LossyDisk::Record record_of(const LogEntry& entry) {
    LossyDisk::Record record;
    record.term = entry.id.term;
    record.type = entry.type;
    record.data = entry.data.to_string();
    if (entry.peers != nullptr) {
        for (const PeerId& peer : *entry.peers) {
            record.peers.push_back(peer.to_string());
        }
    }
    return record;
}

LogEntry* entry_of(int64_t index, const LossyDisk::Record& record) {
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    entry->id = LogId(index, record.term);
    entry->type = record.type;
    entry->data.append(record.data);
    if (record.type == ENTRY_TYPE_CONFIGURATION) {
        entry->peers = new std::vector<PeerId>;
        for (const std::string& peer : record.peers) {
            entry->peers->push_back(PeerId(peer));
        }
    }
    return entry;
}

}  // namespace

std::shared_ptr<LossyDisk> LossyDisk::of(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_disks_mutex);
    std::shared_ptr<LossyDisk>& disk = disks()[path];
    if (disk == nullptr) {
        disk = std::make_shared<LossyDisk>();
    }
    return disk;
}

void LossyDisk::forget_all() {
    std::lock_guard<std::mutex> guard(g_disks_mutex);
    disks().clear();
}

void LossyDisk::crash() {
    std::lock_guard<std::mutex> guard(_mutex);
    _crashed.store(true);
}

void LossyDisk::restart() {
    std::lock_guard<std::mutex> guard(_mutex);
    _cache = _synced;
    _first_index = _synced_first_index;
    _crashed.store(false);
}

LossyDisk::Image LossyDisk::durable() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _synced;
}

LossyLogStorage::LossyLogStorage(const std::string& path) : _disk(LossyDisk::of(path)) {}

int LossyLogStorage::init(ConfigurationManager* configuration_manager) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    for (const auto& kv : _disk->cache()) {
        if (kv.second.type == ENTRY_TYPE_CONFIGURATION) {
            LogEntry* entry = entry_of(kv.first, kv.second);
            configuration_manager->add(ConfigurationEntry(*entry));
            entry->Release();
        }
    }
    return 0;
}

int64_t LossyLogStorage::first_log_index() {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    return _disk->first_index();
}

int64_t LossyLogStorage::last_log_index() {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    return _disk->cache().empty() ? _disk->first_index() - 1 : _disk->cache().rbegin()->first;
}

LogEntry* LossyLogStorage::get_entry(const int64_t index) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    const auto it = _disk->cache().find(index);
    return it == _disk->cache().end() ? nullptr : entry_of(index, it->second);
}

int64_t LossyLogStorage::get_term(const int64_t index) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    const auto it = _disk->cache().find(index);
    return it == _disk->cache().end() ? 0 : it->second.term;
}

int LossyLogStorage::append_entry(const LogEntry* entry) {
    std::vector<LogEntry*> entries = {const_cast<LogEntry*>(entry)};
    return append_entries(entries, nullptr) == 1 ? 0 : EIO;
}

int LossyLogStorage::append_entries(const std::vector<LogEntry*>& entries, IOMetric*) {
    {
        std::unique_lock<std::mutex> lock(_gate_mutex);
        _append_sizes.push_back(entries.size());
        if (_gate_closed) {
            _waiting_at_gate = true;
            _gate_cond.notify_all();
            _gate_cond.wait(lock, [this] { return !_gate_closed; });
            _waiting_at_gate = false;
        }
    }
    size_t count = entries.size();
    int short_count = _short_append.load();
    if (short_count >= 0 && static_cast<size_t>(short_count) < count &&
        _short_append.compare_exchange_strong(short_count, -1)) {
        count = short_count;
    }
    {
        std::lock_guard<std::mutex> guard(_disk->mutex());
        if (_disk->is_crashed()) {
            return 0;
        }
        const int64_t expected = _disk->cache().empty() ? _disk->first_index()
                                                        : _disk->cache().rbegin()->first + 1;
        if (!entries.empty() && entries.front()->id.index != expected) {
            return -1;
        }
        for (size_t i = 0; i < count; ++i) {
            _disk->cache()[entries[i]->id.index] = record_of(*entries[i]);
        }
    }
    if (_sync_delay_us > 0) {
        zthread_usleep(_sync_delay_us);
    }
    std::lock_guard<std::mutex> guard(_disk->mutex());
    if (_disk->is_crashed()) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const int64_t index = entries[i]->id.index;
        _disk->synced()[index] = _disk->cache()[index];
    }
    return static_cast<int>(count);
}

int LossyLogStorage::truncate_prefix(const int64_t first_index_kept) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    if (_disk->is_crashed()) {
        return EIO;
    }
    for (LossyDisk::Image* image : {&_disk->cache(), &_disk->synced()}) {
        image->erase(image->begin(), image->lower_bound(first_index_kept));
    }
    _disk->first_index() = std::max(_disk->first_index(), first_index_kept);
    _disk->synced_first_index() = _disk->first_index();
    return 0;
}

int LossyLogStorage::truncate_suffix(const int64_t last_index_kept) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    if (_disk->is_crashed()) {
        return EIO;
    }
    for (LossyDisk::Image* image : {&_disk->cache(), &_disk->synced()}) {
        image->erase(image->upper_bound(last_index_kept), image->end());
    }
    return 0;
}

int LossyLogStorage::reset(const int64_t next_log_index) {
    std::lock_guard<std::mutex> guard(_disk->mutex());
    if (_disk->is_crashed()) {
        return EIO;
    }
    _disk->cache().clear();
    _disk->synced().clear();
    _disk->first_index() = next_log_index;
    _disk->synced_first_index() = next_log_index;
    return 0;
}

LogStorage* LossyLogStorage::new_instance(const std::string& uri) const {
    return new LossyLogStorage(uri);
}

base::Status LossyLogStorage::gc_instance(const std::string&) const { return base::Status(); }

void LossyLogStorage::close_gate() {
    std::lock_guard<std::mutex> guard(_gate_mutex);
    _gate_closed = true;
}

bool LossyLogStorage::wait_at_gate(int timeout_ms) {
    std::unique_lock<std::mutex> lock(_gate_mutex);
    return _gate_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [this] { return _waiting_at_gate; });
}

void LossyLogStorage::open_gate() {
    std::lock_guard<std::mutex> guard(_gate_mutex);
    _gate_closed = false;
    _gate_cond.notify_all();
}

std::vector<size_t> LossyLogStorage::append_sizes() {
    std::lock_guard<std::mutex> guard(_gate_mutex);
    return _append_sizes;
}

void register_lossy_log_storage() {
    static const bool registered = [] {
        static LossyLogStorage prototype;
        log_storage_extension()->Register("lossy", &prototype);
        return true;
    }();
    (void)registered;
}

void RecordingStateMachine::record(const std::string& event) {
    std::lock_guard<std::mutex> guard(_mutex);
    _events.push_back(event);
    _cond.notify_all();
}

std::vector<std::string> RecordingStateMachine::events() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _events;
}

bool RecordingStateMachine::wait_for(const std::string& event, int timeout_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return std::find(_events.begin(), _events.end(), event) != _events.end();
    });
}

bool RecordingStateMachine::wait_for_count(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return _events.size() >= count; });
}

void RecordingStateMachine::release_apply() {
    std::lock_guard<std::mutex> guard(_mutex);
    _apply_released = true;
    _cond.notify_all();
}

void RecordingStateMachine::on_apply(Iterator& iter) {
    // Like a real state machine, the closures are completed once the run is applied, so that a
    // rollback can still take back the tasks of the run.
    std::vector<std::pair<int64_t, Closure*>> dones;
    for (; iter.valid(); iter.next()) {
        if (iter.index() == _hold_index.load()) {
            record("holding " + std::to_string(iter.index()));
            std::unique_lock<std::mutex> lock(_mutex);
            _cond.wait_for(lock, std::chrono::seconds(10), [this] { return _apply_released; });
        }
        if (iter.index() == _rollback_index) {
            base::Status status(EINVAL, "bad task %ld", iter.index());
            iter.set_error_and_rollback(_rollback_ntail, &status);
            record("rollback " + std::to_string(_rollback_index));
            // The library completes the closures of the tasks rolled back.
            const int64_t first_rolled_back = _rollback_index - static_cast<int64_t>(_rollback_ntail) + 1;
            for (const auto& done : dones) {
                if (done.first < first_rolled_back) {
                    done.second->Run();
                }
            }
            return;
        }
        if (iter.index() == _return_early_index) {
            record("return " + std::to_string(iter.index()));
            break;
        }
        record("apply " + std::to_string(iter.index()) + " " + iter.data().to_string());
        if (iter.done() != nullptr) {
            dones.emplace_back(iter.index(), iter.done());
        }
    }
    for (const auto& done : dones) {
        done.second->Run();
    }
}

void RecordingStateMachine::on_shutdown() { record("shutdown"); }

void RecordingStateMachine::on_snapshot_save(SnapshotWriter* writer, Closure* done) {
    record("snapshot_save " + writer->get_path());
    done->Run();
}

int RecordingStateMachine::on_snapshot_load(SnapshotReader* reader) {
    record("snapshot_load " + reader->get_path());
    return _snapshot_load_result;
}

int RecordingStateMachine::on_snapshot_fetched(SnapshotReader* reader) {
    record("snapshot_fetched " + reader->get_path());
    return 0;
}

void RecordingStateMachine::on_leader_start(int64_t term) {
    record("leader_start " + std::to_string(term));
}

void RecordingStateMachine::on_leader_stop(const base::Status& status) {
    record("leader_stop " + std::to_string(status.error_code()));
}

void RecordingStateMachine::on_error(const Error& e) {
    std::ostringstream os;
    os << "error " << e;
    record(os.str());
}

void RecordingStateMachine::on_configuration_committed(const Configuration& conf, int64_t index) {
    std::ostringstream os;
    os << "conf " << index << " " << conf;
    record(os.str());
}

void RecordingStateMachine::on_stop_following(const LeaderChangeContext& ctx) {
    record("stop_following " + ctx.leader_id().to_string() + " " + std::to_string(ctx.term()));
}

void RecordingStateMachine::on_start_following(const LeaderChangeContext& ctx) {
    record("start_following " + ctx.leader_id().to_string() + " " + std::to_string(ctx.term()));
}

void RecordingStateMachine::on_reset() { record("reset"); }

CallerHarness::CallerHarness(const std::string& log_path, FSMCallerNode* node,
                             const LogId& bootstrap_id)
    : closure_queue(false) {
    register_lossy_log_storage();
    storage.reset(LogStorage::create("lossy://" + log_path));
    LogManagerOptions log_options;
    log_options.log_storage = storage.get();
    log_options.configuration_manager = &configuration_manager;
    log_options.fsm_caller = &caller;
    EXPECT_EQ(0, log_manager.init(log_options));
    FSMCallerOptions options;
    options.log_manager = &log_manager;
    options.fsm = &fsm;
    options.after_shutdown = &_after_shutdown;
    options.closure_queue = &closure_queue;
    options.node = node;
    options.bootstrap_id = bootstrap_id;
    EXPECT_EQ(0, caller.init(options));
}

CallerHarness::~CallerHarness() { shutdown(); }

void CallerHarness::shutdown() {
    if (_is_shut_down) {
        return;
    }
    _is_shut_down = true;
    caller.shutdown();
    caller.join();
    EXPECT_TRUE(_after_shutdown.has_run.load());
}

void CallerHarness::append(const std::vector<LogEntry*>& entries) {
    std::vector<LogEntry*> batch = entries;
    WaitableStableClosure done;
    log_manager.append_entries(&batch, &done);
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(done.status().ok()) << done.status();
    // The disk id moves once the disk thread's run ends, a little after the completion.
    const int64_t last_index = log_manager.last_log_index();
    ASSERT_TRUE(wait_until([&] {
        LogManagerStatus status;
        log_manager.get_status(&status);
        return status.disk_index >= last_index;
    }));
}

void CallerHarness::append_data(int64_t last_index, int64_t term) {
    std::vector<LogEntry*> entries;
    for (int64_t index = log_manager.last_log_index() + 1; index <= last_index; ++index) {
        entries.push_back(make_entry(index, term, std::to_string(index)));
    }
    append(entries);
}

void RecordingClosure::Run() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _seen = status();
    }
    // Last: a waiter may destroy the closure as soon as it sees the count.
    _runs.fetch_add(1);
}

bool RecordingClosure::wait(int timeout_ms) {
    return wait_until([this] { return _runs.load() > 0; }, timeout_ms);
}

base::Status RecordingClosure::seen_status() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _seen;
}

}  // namespace testing
}  // namespace raft
