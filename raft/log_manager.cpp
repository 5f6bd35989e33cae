#include "raft/log_manager.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "proto/raft/raft.pb.h"
#include "raft/batch_counters.h"
#include "raft/configuration_manager.h"
#include "raft/fsm_caller.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace raft {

DEFINE_int32(raft_leader_batch, 256, "max leader io batch");
static const bool raft_leader_batch_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_leader_batch, zelno::rpc::PositiveInteger);
DEFINE_int32(raft_max_append_buffer_size, 262144,
             "Flush buffer to LogStorage if the buffer size reaches the limit");

namespace {

zvar::Adder<int64_t> g_read_entry_from_storage("raft_read_entry_from_storage_count");
zvar::PerSecond<zvar::Adder<int64_t>> g_read_entry_from_storage_second(
    "raft_read_entry_from_storage_second", &g_read_entry_from_storage);
zvar::Adder<int64_t> g_read_term_from_storage("raft_read_term_from_storage_count");
zvar::PerSecond<zvar::Adder<int64_t>> g_read_term_from_storage_second(
    "raft_read_term_from_storage_second", &g_read_term_from_storage);
zvar::LatencyRecorder g_storage_append_entries_latency("raft_storage_append_entries");
zvar::LatencyRecorder g_nomralized_append_entries_latency("raft_storage_append_entries_normalized");
zvar::Adder<int64_t> g_storage_append_entries_concurrency("raft_storage_append_entries_concurrency");

// The disk thread's orders. They carry no entries and no result: their status is never read.
class TruncatePrefixClosure : public LogManager::StableClosure {
public:
    explicit TruncatePrefixClosure(int64_t first_index_kept) : _first_index_kept(first_index_kept) {}
    void Run() override { delete this; }
    int64_t first_index_kept() const { return _first_index_kept; }

private:
    int64_t _first_index_kept;
};

class TruncateSuffixClosure : public LogManager::StableClosure {
public:
    TruncateSuffixClosure(int64_t last_index_kept, int64_t last_term_kept)
        : _last_index_kept(last_index_kept), _last_term_kept(last_term_kept) {}
    void Run() override { delete this; }
    int64_t last_index_kept() const { return _last_index_kept; }
    int64_t last_term_kept() const { return _last_term_kept; }

private:
    int64_t _last_index_kept;
    int64_t _last_term_kept;
};

class ResetClosure : public LogManager::StableClosure {
public:
    explicit ResetClosure(int64_t next_log_index) : _next_log_index(next_log_index) {}
    void Run() override { delete this; }
    int64_t next_log_index() const { return _next_log_index; }

private:
    int64_t _next_log_index;
};

// Asks the disk thread for the id of the last entry written once everything queued before it is
// written. Lives on the waiting caller's stack.
class LastLogIdClosure : public LogManager::StableClosure {
public:
    LastLogIdClosure() : _event(1) {}
    void Run() override { _event.signal(); }
    void set_last_log_id(const LogId& log_id) { _last_log_id = log_id; }
    const LogId& last_log_id() const { return _last_log_id; }
    void wait() { _event.wait(); }

private:
    zthread::CountdownEvent _event;
    LogId _last_log_id;
};

const size_t kMaxPopPerPass = 256;
const size_t kBatcherCapacity = 256;

}  // namespace

LogManager::StableClosure::StableClosure() : _first_log_index(0) {
    metric.start_time_us = base::cpuwide_time_us();
}

void LogManager::StableClosure::update_metric(IOMetric* other) {
    metric.open_segment_time_us = other->open_segment_time_us;
    metric.append_entry_time_us = other->append_entry_time_us;
    metric.sync_segment_time_us = other->sync_segment_time_us;
}

// The disk thread's batch of pending appends: merged until 256 completions or
// raft_max_append_buffer_size payload bytes, or until an order forces it out.
class AppendBatcher {
public:
    AppendBatcher(LogManager::StableClosure* storage[], size_t cap, LogId* last_id, LogManager* lm)
        : _storage(storage), _cap(cap), _size(0), _buffer_size(0), _last_id(last_id), _lm(lm) {
        _to_append.reserve(1024);
    }
    ~AppendBatcher() { flush(); }

    void append(LogManager::StableClosure* done) {
        if (_size == _cap ||
            _buffer_size >= static_cast<size_t>(FLAGS_raft_max_append_buffer_size)) {
            flush();
        }
        _storage[_size++] = done;
        for (LogEntry* entry : done->_entries) {
            _to_append.push_back(entry);
            _buffer_size += entry->data.length();
        }
    }

    void flush() {
        if (_size > 0) {
            IOMetric metric;
            metric.start_time_us = base::cpuwide_time_us();
            _lm->append_to_storage(&_to_append, _last_id, &metric);
            g_storage_flush_batch_counter << static_cast<int64_t>(_size);
            for (size_t i = 0; i < _size; ++i) {
                LogManager::StableClosure* done = _storage[i];
                done->_entries.clear();
                if (_lm->_has_error.load(std::memory_order_relaxed)) {
                    done->status().set_error(EIO, "Corrupted LogStorage");
                }
                done->update_metric(&metric);
                done->Run();
            }
            _to_append.clear();
        }
        _size = 0;
        _buffer_size = 0;
    }

private:
    LogManager::StableClosure** _storage;
    size_t _cap;
    size_t _size;
    size_t _buffer_size;
    std::vector<LogEntry*> _to_append;
    LogId* _last_id;
    LogManager* _lm;
};

LogManager::LogManager()
    : _log_storage(nullptr),
      _config_manager(nullptr),
      _fsm_caller(nullptr),
      _stopped(false),
      _has_error(false),
      _next_wait_id(0),
      _first_log_index(0),
      _last_log_index(0) {
    _disk_queue.value = 0;
    CHECK_EQ(0, start_disk_thread());
}

LogManager::~LogManager() {
    stop_disk_thread();
    for (LogEntry* entry : _logs_in_memory) {
        entry->Release();
    }
    _logs_in_memory.clear();
}

int LogManager::start_disk_thread() {
    zthread::ExecutionQueueOptions queue_options;
    queue_options.zthread_attr = ZTHREAD_ATTR_NORMAL;
    queue_options.max_tasks_size = FLAGS_raft_leader_batch;
    return zthread::execution_queue_start(&_disk_queue, &queue_options, disk_thread, this);
}

int LogManager::stop_disk_thread() {
    zthread::execution_queue_stop(_disk_queue);
    return zthread::execution_queue_join(_disk_queue);
}

int LogManager::init(const LogManagerOptions& options) {
    Lock lock(_mutex);
    if (options.log_storage == nullptr) {
        return EINVAL;
    }
    if (!_wait_map.initialized() && _wait_map.init(16, 80) != 0) {
        PLOG(ERROR) << "Fail to init _wait_map";
        return ENOMEM;
    }
    _log_storage = options.log_storage;
    _config_manager = options.configuration_manager;
    const int rc = _log_storage->init(_config_manager);
    if (rc != 0) {
        return rc;
    }
    _first_log_index = _log_storage->first_log_index();
    _last_log_index = _log_storage->last_log_index();
    _disk_id.index = _last_log_index;
    _disk_id.term = _log_storage->get_term(_last_log_index);
    _fsm_caller = options.fsm_caller;
    return 0;
}

void LogManager::shutdown() {
    Lock lock(_mutex);
    _stopped = true;
    wakeup_all_waiter(lock);
}

int LogManager::refusal_error(int rc) { return rc == EINVAL ? ESTOP : EIO; }

int LogManager::queue_order(StableClosure* order, const char* what) {
    const int rc = zthread::execution_queue_execute(_disk_queue, order);
    if (rc == 0) {
        return 0;
    }
    LOG(ERROR) << "The disk queue refused " << what << ": " << berror(rc);
    if (refusal_error(rc) == EIO) {
        // The storage no longer follows the manager's indexes: nothing more may reach it.
        report_error(EIO, "Fail to queue %s on LogStorage", what);
    }
    order->status().set_error(refusal_error(rc), "Fail to queue %s on LogStorage", what);
    order->Run();
    return rc;
}

void LogManager::append_entries(std::vector<LogEntry*>* entries, StableClosure* done) {
    CHECK(done);
    if (_has_error.load(std::memory_order_relaxed)) {
        for (LogEntry* entry : *entries) {
            entry->Release();
        }
        entries->clear();
        done->status().set_error(EIO, "Corrupted LogStorage");
        run_closure_in_zthread(done);
        return;
    }
    Lock lock(_mutex);
    if (!entries->empty() && check_and_resolve_conflict(entries, done) != 0) {
        lock.unlock();
        for (LogEntry* entry : *entries) {
            entry->Release();
        }
        entries->clear();
        return;
    }
    for (LogEntry* entry : *entries) {
        // The disk thread's reference; the one the entry came with belongs to the memory tail.
        entry->AddRef();
        if (entry->type == ENTRY_TYPE_CONFIGURATION) {
            _config_manager->add(ConfigurationEntry(*entry));
        }
    }
    if (!entries->empty()) {
        done->_first_log_index = entries->front()->id.index;
        _logs_in_memory.insert(_logs_in_memory.end(), entries->begin(), entries->end());
    }
    done->_entries.swap(*entries);
    const int rc = zthread::execution_queue_execute(_disk_queue, done);
    if (rc != 0) {
        LOG(ERROR) << "The disk queue refused an append: " << berror(rc);
        for (LogEntry* entry : done->_entries) {
            entry->Release();
        }
        done->_entries.clear();
        done->status().set_error(refusal_error(rc), "Fail to queue the append on LogStorage");
        run_closure_in_zthread(done);
        if (refusal_error(rc) == EIO) {
            // The entries stay in memory but never reach the storage.
            report_error(EIO, "Fail to queue the append on LogStorage");
        }
    }
    wakeup_all_waiter(lock);
}

int LogManager::check_and_resolve_conflict(std::vector<LogEntry*>* entries, StableClosure* done) {
    if (entries->front()->id.index == 0) {
        for (size_t i = 0; i < entries->size(); ++i) {
            (*entries)[i]->id.index = ++_last_log_index;
        }
        return 0;
    }
    const int64_t first_index = entries->front()->id.index;
    const int64_t last_index = entries->back()->id.index;
    if (first_index > _last_log_index + 1) {
        done->status().set_error(EINVAL,
                                 "There's gap between first_index=%ld and last_log_index=%ld",
                                 first_index, _last_log_index);
        run_closure_in_zthread(done);
        return -1;
    }
    const int64_t applied_index = _applied_id.index;
    if (last_index <= applied_index) {
        LOG(WARNING) << "Received entries of which the last_log=" << last_index
                     << " is not greater than _applied_index=" << applied_index
                     << ", return immediately with nothing changed";
        run_closure_in_zthread(done);
        return 1;
    }
    if (first_index == _last_log_index + 1) {
        _last_log_index = last_index;
        return 0;
    }
    size_t conflicting_index = 0;
    for (; conflicting_index < entries->size(); ++conflicting_index) {
        const LogEntry* entry = (*entries)[conflicting_index];
        if (unsafe_get_term(entry->id.index) != entry->id.term) {
            break;
        }
    }
    if (conflicting_index != entries->size()) {
        const int64_t conflicting_log_index = (*entries)[conflicting_index]->id.index;
        if (conflicting_log_index <= _last_log_index) {
            unsafe_truncate_suffix(conflicting_log_index - 1);
        }
        _last_log_index = last_index;
    }
    for (size_t i = 0; i < conflicting_index; ++i) {
        (*entries)[i]->Release();
    }
    entries->erase(entries->begin(), entries->begin() + conflicting_index);
    return 0;
}

void LogManager::unsafe_truncate_suffix(int64_t last_index_kept) {
    if (last_index_kept < _applied_id.index) {
        LOG(FATAL) << "Can't truncate logs before _applied_id=" << _applied_id.index
                   << ", last_log_kept=" << last_index_kept;
        return;
    }
    while (!_logs_in_memory.empty() && _logs_in_memory.back()->id.index > last_index_kept) {
        _logs_in_memory.back()->Release();
        _logs_in_memory.pop_back();
    }
    _last_log_index = last_index_kept;
    const int64_t last_term_kept = unsafe_get_term(last_index_kept);
    CHECK(last_index_kept == 0 || last_term_kept != 0) << "last_index_kept=" << last_index_kept;
    _config_manager->truncate_suffix(last_index_kept);
    queue_order(new TruncateSuffixClosure(last_index_kept, last_term_kept),
                "a suffix truncation");
}

int LogManager::disk_thread(void* meta, zthread::TaskIterator<StableClosure*>& iter) {
    if (iter.is_queue_stopped()) {
        return 0;
    }
    LogManager* const log_manager = static_cast<LogManager*>(meta);
    LogId last_id = log_manager->_disk_id;
    StableClosure* storage[kBatcherCapacity];
    AppendBatcher batcher(storage, kBatcherCapacity, &last_id, log_manager);
    for (; iter; ++iter) {
        StableClosure* done = *iter;
        done->metric.zthread_queue_time_us = base::cpuwide_time_us() - done->metric.start_time_us;
        if (!done->_entries.empty()) {
            batcher.append(done);
            continue;
        }
        // Everything queued before an order is written before the order is carried out.
        batcher.flush();
        int ret = 0;
        if (LastLogIdClosure* llic = dynamic_cast<LastLogIdClosure*>(done)) {
            CHECK(last_id.index == 0 || last_id.term != 0) << "Invalid log_id=" << last_id;
            llic->set_last_log_id(last_id);
        } else if (TruncatePrefixClosure* tpc = dynamic_cast<TruncatePrefixClosure*>(done)) {
            VLOG(89) << "Truncating storage to first_index_kept=" << tpc->first_index_kept();
            ret = log_manager->_log_storage->truncate_prefix(tpc->first_index_kept());
        } else if (TruncateSuffixClosure* tsc = dynamic_cast<TruncateSuffixClosure*>(done)) {
            LOG(WARNING) << "Truncating storage to last_index_kept=" << tsc->last_index_kept();
            ret = log_manager->_log_storage->truncate_suffix(tsc->last_index_kept());
            if (ret == 0) {
                last_id.index = tsc->last_index_kept();
                last_id.term = tsc->last_term_kept();
                CHECK(last_id.index == 0 || last_id.term != 0) << "last_id=" << last_id;
            }
        } else if (ResetClosure* rc = dynamic_cast<ResetClosure*>(done)) {
            LOG(INFO) << "Reseting storage to next_log_index=" << rc->next_log_index();
            ret = log_manager->_log_storage->reset(rc->next_log_index());
        }
        if (ret != 0) {
            log_manager->report_error(ret, "Failed operation on LogStorage");
        }
        done->Run();
    }
    batcher.flush();
    log_manager->set_disk_id(last_id);
    return 0;
}

void LogManager::append_to_storage(std::vector<LogEntry*>* to_append, LogId* last_id,
                                   IOMetric* metric) {
    if (!_has_error.load(std::memory_order_relaxed)) {
        size_t written_size = 0;
        for (const LogEntry* entry : *to_append) {
            written_size += entry->data.length();
        }
        const int64_t start_time = base::cpuwide_time_ns();
        g_storage_append_entries_concurrency << 1;
        const int nappent = _log_storage->append_entries(*to_append, metric);
        g_storage_append_entries_concurrency << -1;
        const int64_t end_time = base::cpuwide_time_ns();
        if (nappent != static_cast<int>(to_append->size())) {
            LOG(ERROR) << "Fail to append_entries, "
                       << "nappent=" << nappent << ", to_append=" << to_append->size();
            report_error(EIO, "Fail to append entries");
        }
        if (nappent > 0) {
            *last_id = (*to_append)[nappent - 1]->id;
        }
        const int64_t elapsed_us = (end_time - start_time) / 1000;
        g_storage_append_entries_latency << elapsed_us;
        if (written_size > 0) {
            g_nomralized_append_entries_latency
                << static_cast<int64_t>(static_cast<uint64_t>(elapsed_us) * 1024 / written_size);
        }
    }
    for (LogEntry* entry : *to_append) {
        entry->Release();
    }
    to_append->clear();
}

void LogManager::set_disk_id(const LogId& disk_id) {
    Lock lock(_mutex);
    if (disk_id < _disk_id) {
        return;
    }
    _disk_id = disk_id;
    const LogId clear_id = std::min(_disk_id, _applied_id);
    lock.unlock();
    clear_memory_logs(clear_id);
}

void LogManager::report_error(int error_code, const char* format, ...) {
    _has_error.store(true, std::memory_order_relaxed);
    Error error;
    error.set_type(ERROR_TYPE_LOG);
    va_list args;
    va_start(args, format);
    error.status().set_errorv(error_code, format, args);
    va_end(args);
    if (_fsm_caller != nullptr) {
        _fsm_caller->on_error(error);
    } else {
        LOG(ERROR) << "The log storage failed without a state machine to tell: " << error;
    }
}

LogManager::WaitId LogManager::wait(int64_t expected_last_log_index,
                                    int (*on_new_log)(void* arg, int error_code), void* arg) {
    WaitMeta* wm = base::get_object<WaitMeta>();
    if (wm == nullptr) {
        PLOG(FATAL) << "Fail to new WaitMeta";
        abort();
    }
    wm->on_new_log = on_new_log;
    wm->arg = arg;
    wm->error_code = 0;
    return notify_on_new_log(expected_last_log_index, wm);
}

LogManager::WaitId LogManager::notify_on_new_log(int64_t expected_last_log_index, WaitMeta* wm) {
    Lock lock(_mutex);
    if (expected_last_log_index != _last_log_index || _stopped) {
        wm->error_code = _stopped ? ESTOP : 0;
        lock.unlock();
        zthread_t tid;
        if (zthread_start_urgent(&tid, nullptr, run_on_new_log, wm) != 0) {
            PLOG(ERROR) << "Fail to start zthread";
            run_on_new_log(wm);
        }
        return 0;
    }
    const WaitId wait_id = _next_wait_id != 0 ? _next_wait_id : 1;
    _next_wait_id = wait_id + 1;
    _wait_map[wait_id] = wm;
    return wait_id;
}

void* LogManager::run_on_new_log(void* arg) {
    WaitMeta* wm = static_cast<WaitMeta*>(arg);
    wm->on_new_log(wm->arg, wm->error_code);
    base::return_object(wm);
    return nullptr;
}

int LogManager::remove_waiter(WaitId id) {
    WaitMeta* wm = nullptr;
    {
        Lock lock(_mutex);
        WaitMeta** found = _wait_map.seek(id);
        if (found != nullptr) {
            wm = *found;
            _wait_map.erase(id);
        }
    }
    if (wm == nullptr) {
        return -1;
    }
    base::return_object(wm);
    return 0;
}

void LogManager::wakeup_all_waiter(Lock& lock) {
    if (_wait_map.empty()) {
        return;
    }
    std::vector<WaitMeta*> wms;
    wms.reserve(_wait_map.size());
    for (auto it = _wait_map.begin(); it != _wait_map.end(); ++it) {
        wms.push_back(it->second);
    }
    _wait_map.clear();
    const int error_code = _stopped ? ESTOP : 0;
    lock.unlock();
    zthread_attr_t attr = ZTHREAD_ATTR_NORMAL;
    attr.flags |= ZTHREAD_NOSIGNAL;
    for (WaitMeta* wm : wms) {
        wm->error_code = error_code;
        zthread_t tid;
        if (zthread_start_background(&tid, &attr, run_on_new_log, wm) != 0) {
            PLOG(ERROR) << "Fail to start zthread";
            run_on_new_log(wm);
        }
    }
    zthread_flush();
}

// Reads, memory release, truncation, snapshots and configuration.

int64_t LogManager::first_log_index() {
    Lock lock(_mutex);
    return _first_log_index;
}

int64_t LogManager::last_log_index(bool is_flush) {
    if (is_flush) {
        return last_log_id(true).index;
    }
    Lock lock(_mutex);
    return _last_log_index;
}

LogId LogManager::last_log_id(bool is_flush) {
    Lock lock(_mutex);
    if (!is_flush) {
        if (_last_log_index >= _first_log_index) {
            return LogId(_last_log_index, unsafe_get_term(_last_log_index));
        }
        return _last_snapshot_id;
    }
    if (_last_log_index == _last_snapshot_id.index) {
        return _last_snapshot_id;
    }
    LastLogIdClosure c;
    const int rc = zthread::execution_queue_execute(_disk_queue, static_cast<StableClosure*>(&c));
    if (rc != 0) {
        // Never more than what is known to be written.
        LOG(ERROR) << "The disk queue refused a last log id request: " << berror(rc);
        return _disk_id;
    }
    lock.unlock();
    c.wait();
    return c.last_log_id();
}

int64_t LogManager::get_term(int64_t index) {
    if (index == 0) {
        return 0;
    }
    Lock lock(_mutex);
    if (index == _virtual_first_log_id.index) {
        return _virtual_first_log_id.term;
    }
    if (index == _last_snapshot_id.index) {
        return _last_snapshot_id.term;
    }
    if (index > _last_log_index || index < _first_log_index) {
        return 0;
    }
    const LogEntry* entry = get_entry_from_memory(index);
    if (entry != nullptr) {
        return entry->id.term;
    }
    lock.unlock();
    g_read_term_from_storage << 1;
    return _log_storage->get_term(index);
}

int64_t LogManager::unsafe_get_term(int64_t index) {
    if (index == 0) {
        return 0;
    }
    if (index == _virtual_first_log_id.index) {
        return _virtual_first_log_id.term;
    }
    if (index == _last_snapshot_id.index) {
        return _last_snapshot_id.term;
    }
    if (index > _last_log_index || index < _first_log_index) {
        return 0;
    }
    const LogEntry* entry = get_entry_from_memory(index);
    if (entry != nullptr) {
        return entry->id.term;
    }
    g_read_term_from_storage << 1;
    return _log_storage->get_term(index);
}

LogEntry* LogManager::get_entry_from_memory(int64_t index) {
    if (_logs_in_memory.empty()) {
        return nullptr;
    }
    const int64_t first_index = _logs_in_memory.front()->id.index;
    const int64_t last_index = _logs_in_memory.back()->id.index;
    CHECK_EQ(last_index - first_index + 1, static_cast<int64_t>(_logs_in_memory.size()));
    if (index < first_index || index > last_index) {
        return nullptr;
    }
    return _logs_in_memory[index - first_index];
}

LogEntry* LogManager::get_entry(int64_t index) {
    Lock lock(_mutex);
    if (index > _last_log_index || index < _first_log_index) {
        return nullptr;
    }
    LogEntry* entry = get_entry_from_memory(index);
    if (entry != nullptr) {
        entry->AddRef();
        return entry;
    }
    lock.unlock();
    g_read_entry_from_storage << 1;
    entry = _log_storage->get_entry(index);
    if (entry == nullptr) {
        report_error(EIO, "Corrupted entry at index=%ld", index);
    }
    return entry;
}

int LogManager::get_entries_from_memory(const int64_t& first_index, const int& num,
                                        std::deque<LogEntry*>* out) {
    if (_logs_in_memory.empty()) {
        return 0;
    }
    const int64_t first_mem_index = _logs_in_memory.front()->id.index;
    const int64_t last_mem_index = _logs_in_memory.back()->id.index;
    CHECK_EQ(last_mem_index - first_mem_index + 1, static_cast<int64_t>(_logs_in_memory.size()));
    const int64_t from = std::max(first_index, first_mem_index);
    const int64_t to = std::min(last_mem_index, first_index + num - 1);
    int count = 0;
    for (int64_t index = from; index <= to; ++index) {
        LogEntry* entry = _logs_in_memory[index - first_mem_index];
        entry->AddRef();
        out->push_back(entry);
        ++count;
    }
    return count;
}

int LogManager::get_entries(const int64_t& first_index, const int& num, const size_t& max_size,
                            std::vector<LogEntry*>* entries) {
    Lock lock(_mutex);
    if (first_index > _last_log_index || first_index < _first_log_index) {
        VLOG(89) << "Fail to get_entries, index " << first_index << " out of range ["
                 << _first_log_index << ", " << _last_log_index << "]";
        return 0;
    }
    const int64_t last_index = std::min(_last_log_index, first_index + num - 1);
    std::deque<LogEntry*> mem_entries;
    const int ret_size = get_entries_from_memory(first_index, num, &mem_entries);
    const int64_t first_log_index = _first_log_index;
    const int64_t last_log_index = _last_log_index;
    lock.unlock();

    size_t entries_length = 0;
    int64_t failed_index = 0;
    auto read_from_storage = [&](int64_t index) -> bool {
        g_read_entry_from_storage << 1;
        LogEntry* entry = _log_storage->get_entry(index);
        if (entry == nullptr) {
            failed_index = index;
            return false;
        }
        entries->push_back(entry);
        entries_length += entry->data.length();
        return true;
    };
    bool is_ok = true;
    const int64_t first_mem_index = ret_size > 0 ? mem_entries.front()->id.index : 0;
    if (ret_size > 0 && first_mem_index > first_index) {
        for (int64_t index = first_index; index < first_mem_index && entries_length < max_size;
             ++index) {
            if (!read_from_storage(index)) {
                is_ok = false;
                break;
            }
        }
    }
    while (is_ok && !mem_entries.empty() && entries_length < max_size) {
        LogEntry* entry = mem_entries.front();
        mem_entries.pop_front();
        entries->push_back(entry);
        entries_length += entry->data.length();
    }
    if (is_ok) {
        for (int64_t index = ret_size > 0 ? first_mem_index + ret_size : first_index;
             index <= last_index && entries_length < max_size; ++index) {
            if (!read_from_storage(index)) {
                is_ok = false;
                break;
            }
        }
    }
    for (LogEntry* entry : mem_entries) {
        entry->Release();
    }
    int result = static_cast<int>(entries->size());
    if (!is_ok) {
        LOG(ERROR) << "Corrupted entry at index=" << failed_index << ", first_ndex=" << first_index
                   << ", last_index=" << last_index;
        for (LogEntry* entry : *entries) {
            entry->Release();
        }
        entries->clear();
        result = -1;
    }
    VLOG(89) << "get_entries, index:" << first_index << ", num:" << num << ", range ["
             << first_log_index << ", " << last_log_index << "]";
    return result;
}

void LogManager::clear_memory_logs(const LogId& id) {
    LogEntry* entries_to_clear[kMaxPopPerPass];
    size_t nentries = 0;
    do {
        nentries = 0;
        {
            Lock lock(_mutex);
            while (!_logs_in_memory.empty() && nentries < kMaxPopPerPass) {
                LogEntry* entry = _logs_in_memory.front();
                if (entry->id > id) {
                    break;
                }
                entries_to_clear[nentries++] = entry;
                _logs_in_memory.pop_front();
            }
        }
        for (size_t i = 0; i < nentries; ++i) {
            entries_to_clear[i]->Release();
        }
    } while (nentries == kMaxPopPerPass);
}

void LogManager::set_applied_id(const LogId& applied_id) {
    Lock lock(_mutex);
    if (applied_id < _applied_id) {
        return;
    }
    _applied_id = applied_id;
    const LogId clear_id = std::min(_disk_id, _applied_id);
    lock.unlock();
    clear_memory_logs(clear_id);
}

void LogManager::reset_applied_id() {
    Lock lock(_mutex);
    const LogId clear_id = std::min(_disk_id, _applied_id);
    _applied_id = LogId();
    lock.unlock();
    clear_memory_logs(clear_id);
}

void LogManager::clear_logs(const LogId& id) {
    Lock lock(_mutex);
    const LogId clear_id = std::min(_disk_id, id);
    lock.unlock();
    clear_memory_logs(clear_id);
}

int LogManager::truncate_prefix(int64_t first_index_kept, Lock& lock) {
    std::deque<LogEntry*> saved_logs_in_memory;
    while (!_logs_in_memory.empty() && _logs_in_memory.front()->id.index < first_index_kept) {
        saved_logs_in_memory.push_back(_logs_in_memory.front());
        _logs_in_memory.pop_front();
    }
    CHECK_GE(first_index_kept, _first_log_index);
    _first_log_index = first_index_kept;
    if (first_index_kept > _last_log_index) {
        _last_log_index = first_index_kept - 1;
    }
    _config_manager->truncate_prefix(first_index_kept);
    const int rc = queue_order(new TruncatePrefixClosure(first_index_kept), "a prefix truncation");
    lock.unlock();
    for (LogEntry* entry : saved_logs_in_memory) {
        entry->Release();
    }
    return rc;
}

int LogManager::reset(int64_t next_log_index, Lock& lock) {
    CHECK(lock.owns_lock());
    std::deque<LogEntry*> saved_logs_in_memory;
    saved_logs_in_memory.swap(_logs_in_memory);
    _first_log_index = next_log_index;
    _last_log_index = next_log_index - 1;
    _config_manager->truncate_prefix(_first_log_index);
    _config_manager->truncate_suffix(_last_log_index);
    queue_order(new ResetClosure(next_log_index), "a reset");
    lock.unlock();
    for (LogEntry* entry : saved_logs_in_memory) {
        entry->Release();
    }
    return 0;
}

void LogManager::clear_bufferred_logs() {
    Lock lock(_mutex);
    if (_last_snapshot_id.index != 0) {
        _virtual_first_log_id = _last_snapshot_id;
        truncate_prefix(_last_snapshot_id.index + 1, lock);
    }
}

void LogManager::set_snapshot(const SnapshotMeta* meta, int64_t first_snapshot_index) {
    LOG(INFO) << "Set snapshot last_included_index=" << meta->last_included_index()
              << " last_included_term=" << meta->last_included_term()
              << " first_snapshot_index=" << first_snapshot_index;
    Lock lock(_mutex);
    if (meta->last_included_index() <= _last_snapshot_id.index) {
        return;
    }
    ConfigurationEntry entry;
    entry.id = LogId(meta->last_included_index(), meta->last_included_term());
    for (int i = 0; i < meta->peers_size(); ++i) {
        entry.conf.add_peer(PeerId(meta->peers(i)));
    }
    for (int i = 0; i < meta->old_peers_size(); ++i) {
        entry.old_conf.add_peer(PeerId(meta->old_peers(i)));
    }
    _config_manager->set_snapshot(entry);
    const int64_t term = unsafe_get_term(meta->last_included_index());
    const LogId last_but_one_snapshot_id = _last_snapshot_id;
    _last_snapshot_id = entry.id;
    if (_last_snapshot_id > _applied_id) {
        _applied_id = _last_snapshot_id;
    }
    if (term == 0) {
        // The log does not reach the snapshot, or was cut after it already.
        _virtual_first_log_id = _last_snapshot_id;
        truncate_prefix(meta->last_included_index() + 1, lock);
    } else if (term != meta->last_included_term()) {
        // The local entry at the snapshot's index conflicts with it: the whole log goes.
        _virtual_first_log_id = _last_snapshot_id;
        reset(meta->last_included_index() + 1, lock);
    } else if (last_but_one_snapshot_id.index > 0) {
        _virtual_first_log_id = last_but_one_snapshot_id;
        const int64_t truncate_index =
            std::max(_first_log_index,
                     std::min(last_but_one_snapshot_id.index, first_snapshot_index) + 1);
        truncate_prefix(truncate_index, lock);
    }
}

void LogManager::get_configuration(int64_t index, ConfigurationEntry* conf) {
    Lock lock(_mutex);
    _config_manager->get(index, conf);
}

bool LogManager::check_and_set_configuration(ConfigurationEntry* current) {
    if (current == nullptr) {
        CHECK(false) << "current should not be NULL";
        return false;
    }
    Lock lock(_mutex);
    const ConfigurationEntry& last_conf = _config_manager->last_configuration();
    if (current->id != last_conf.id) {
        *current = last_conf;
        return true;
    }
    return false;
}

base::Status LogManager::check_consistency() {
    LogId last_snapshot_id;
    {
        Lock lock(_mutex);
        last_snapshot_id = _last_snapshot_id;
    }
    return check_snapshot_consistency(last_snapshot_id);
}

base::Status LogManager::check_snapshot_consistency(const LogId& last_snapshot_id) {
    Lock lock(_mutex);
    CHECK_GT(_first_log_index, 0);
    CHECK_GE(_last_log_index, 0);
    if (last_snapshot_id == LogId()) {
        if (_first_log_index == 1) {
            return base::Status::OK();
        }
        return base::Status(EIO, "Missing logs in (0, %ld)", _first_log_index);
    }
    if (last_snapshot_id.index >= _first_log_index - 1 &&
        last_snapshot_id.index <= _last_log_index) {
        return base::Status::OK();
    }
    return base::Status(EIO, "There's a gap between snapshot={%ld, %ld} and log=[%ld, %ld] ",
                        last_snapshot_id.index, last_snapshot_id.term, _first_log_index,
                        _last_log_index);
}

void LogManager::describe(std::ostream& os, bool use_html) {
    const char* newline = use_html ? "<br>" : "\n";
    int64_t first_index = 0;
    int64_t last_index = 0;
    LogId disk_id;
    LogId applied_id;
    {
        Lock lock(_mutex);
        first_index = _log_storage->first_log_index();
        last_index = _log_storage->last_log_index();
        disk_id = _disk_id;
        applied_id = _applied_id;
    }
    os << "storage: [" << first_index << ", " << last_index << ']' << newline;
    os << "disk_index: " << disk_id.index << newline;
    os << "known_applied_index: " << applied_id.index << newline;
    os << "last_log_id: " << last_log_id(false) << newline;
}

void LogManager::get_status(LogManagerStatus* status) {
    if (status == nullptr) {
        return;
    }
    Lock lock(_mutex);
    status->first_index = _log_storage->first_log_index();
    status->last_index = _log_storage->last_log_index();
    status->disk_index = _disk_id.index;
    status->known_applied_index = _applied_id.index;
}

}  // namespace raft
