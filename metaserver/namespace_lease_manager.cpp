// The lease manager's frame: flags, tables and keys, construction and leadership, the grace
// period, the per-inode task queue, the timers and the read of a stored lease. The client calls
// are in lease_protocol.cpp, persistence in lease_persistence.cpp, recovery and cleaning in
// lease_recovery.cpp.

#include "metaserver/namespace_lease_manager.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/zthread_runner.h"
#include "metaserver/lease_task.h"
#include "metaserver/namespace.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_bool(tovrafs_lease_sync_operation, false,
            "commit raft log when acquiring or releasing lease");
DEFINE_int32(tovrafs_lease_clean_interval_s, 11, "clean expired lease every these seconds");
DEFINE_bool(tovrafs_lease_enable_clean, true, "enable clean expired lease");
DEFINE_int32(tovrafs_lease_persist_interval_s, 7, "persist lease every these seconds");
DEFINE_int32(tovrafs_lease_batch_persist_size, 10000, "batch persist lease size");
DEFINE_int32(tovrafs_lease_batch_recover_size, 100, "batch persist lease size");
DEFINE_int32(tovrafs_lease_max_discontinuous_slices, 256, "max discontinuous slices in file");

namespace {
const bool g_lease_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_sync_operation,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_clean_interval_s,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_enable_clean,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_persist_interval_s,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_batch_persist_size,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_lease_batch_recover_size,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

const char* const FILE_LEASE_TABLE = "file_lease";
const char* const CLIENT_LEASE_TABLE = "client_lease";

namespace {

const uint64_t GRACE_RUNNING = uint64_t(1) << 63;
const uint64_t GRACE_OVER = 1;

uint64_t monotonic_clock_s() { return static_cast<uint64_t>(base::monotonic_time_s()); }

// An unsigned decimal from *pos that must end exactly at end; moves *pos there.
bool parse_decimal(const std::string& key, size_t* pos, size_t end, uint64_t* value) {
    if (*pos >= end || end > key.size()) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = *pos; i < end; ++i) {
        const char c = key[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    *pos = end;
    return true;
}

// Parses the "//"-joined numbers of key into values, all of them and nothing more.
bool parse_joined(const std::string& key, uint64_t* const* values, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t end = key.size();
        if (i + 1 < count) {
            end = key.find("//", pos);
            if (end == std::string::npos) {
                return false;
            }
        }
        if (!parse_decimal(key, &pos, end, values[i])) {
            return false;
        }
        if (i + 1 < count) {
            pos += 2;
        }
    }
    return true;
}

}  // namespace

std::string lease_task_type_name(int type) {
    switch (type) {
    case LEASE_TASK_ACQUIRE:
        return "LEASE_TASK_ACQUIRE";
    case LEASE_TASK_PERSIST:
        return "LEASE_TASK_PERSIST";
    case LEASE_TASK_RELEASE:
        return "LEASE_TASK_RELEASE";
    case LEASE_TASK_RECOVER:
        return "LEASE_TASK_RECOVER";
    default:
        return "UNKNOWN " + std::to_string(type);
    }
}

std::ostream& operator<<(std::ostream& os, const NamespaceLeaseManager::LeaseMsg& msg) {
    return os << "LeaseMsg{client_id: " << msg.client_id << ", path: " << msg.path
              << ", st: " << FileLeaseStatus_Name(msg.st) << "}";
}

std::ostream& operator<<(std::ostream& os, const NamespaceLeaseManager::ClientLease& lease) {
    return os << "ClientLease{lease_start_ts: " << lease.lease_start_ts << ", addr: " << lease.addr
              << "}";
}

std::string NamespaceLeaseManager::generate_file_lease_key(uint64_t nsid, uint64_t inode) {
    char buf[100];
    snprintf(buf, sizeof(buf), "%ju//%ju", static_cast<uintmax_t>(nsid),
             static_cast<uintmax_t>(inode));
    return buf;
}

bool NamespaceLeaseManager::parse_file_lease_key(const std::string& key, uint64_t* nsid,
                                                 uint64_t* inode) {
    uint64_t* const values[] = {nsid, inode};
    return parse_joined(key, values, 2);
}

std::string NamespaceLeaseManager::generate_client_lease_key(uint64_t nsid, uint64_t client_id,
                                                             uint64_t inode) {
    char buf[100];
    snprintf(buf, sizeof(buf), "%ju//%ju//%ju", static_cast<uintmax_t>(nsid),
             static_cast<uintmax_t>(client_id), static_cast<uintmax_t>(inode));
    return buf;
}

bool NamespaceLeaseManager::parse_client_lease_key(const std::string& key, uint64_t* nsid,
                                                   uint64_t* client_id, uint64_t* inode) {
    uint64_t* const values[] = {nsid, client_id, inode};
    return parse_joined(key, values, 3);
}

NamespaceLeaseManager::NamespaceLeaseManager(Namespace* ns)
    : _namespace(ns), _grace_state(0), _stopped(false), _joined(false), _clock(monotonic_clock_s) {
    _read_options.ignore_range_deletions = true;
    LOG_IF(FATAL, _clean_timer.init(this, FLAGS_tovrafs_lease_clean_interval_s * 1000) != 0)
        << "Check failed: 0 == _clean_timer.init(this, FLAGS_tovrafs_lease_clean_interval_s * "
           "1000). ";
    LOG_IF(FATAL, _persist_timer.init(this, FLAGS_tovrafs_lease_persist_interval_s * 1000) != 0)
        << "Check failed: 0 == _persist_timer.init(this, "
           "FLAGS_tovrafs_lease_persist_interval_s * 1000). ";
}

NamespaceLeaseManager::~NamespaceLeaseManager() {
    // The timers' tasks must have ended before they are destroyed.
    stop();
    join();
}

uint64_t NamespaceLeaseManager::nsid() const { return _namespace->nsid(); }

void NamespaceLeaseManager::leader_start() {
    LOG(NOTICE) << "namespace " << nsid() << " LeaseManager leader start";
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _grace_state.store(GRACE_RUNNING | now_s(), std::memory_order_release);
    }
    _clean_timer.start();
    _persist_timer.start();
}

void NamespaceLeaseManager::leader_stop() {
    LOG(NOTICE) << "namespace " << nsid() << " LeaseManager leader stop";
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _clean_timer.stop();
    _persist_timer.stop();
    _grace_state.store(0, std::memory_order_release);
    _file_map.clear();
    _client_map.clear();
}

void NamespaceLeaseManager::stop() {
    if (_stopped.exchange(true)) {
        return;
    }
    LOG(NOTICE) << "namespace " << nsid() << " LeaseManager stop";
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _clean_timer.destroy();
    _persist_timer.destroy();
}

void NamespaceLeaseManager::join() {
    if (_joined.exchange(true)) {
        return;
    }
    LOG(NOTICE) << "namespace " << nsid() << " LeaseManager join";
    _clean_timer.join();
    _persist_timer.join();
}

bool NamespaceLeaseManager::grace_period() {
    const uint64_t state = _grace_state.load(std::memory_order_acquire);
    if (state == GRACE_OVER) {
        return false;
    }
    if ((state & GRACE_RUNNING) == 0) {
        return true;
    }
    const uint64_t start = state & ~GRACE_RUNNING;
    if (start + static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s) >= now_s()) {
        return true;
    }
    // A leader_start that came meanwhile stored a new start: that grace period is kept.
    uint64_t expected = state;
    _grace_state.compare_exchange_strong(expected, GRACE_OVER, std::memory_order_acq_rel);
    return false;
}

bool NamespaceLeaseManager::client_alive_locked(uint64_t client_id, uint64_t now) {
    auto it = _client_map.find(client_id);
    return it != _client_map.end() &&
           it->second.lease_start_ts + static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s) >=
               now;
}

void NamespaceLeaseManager::append_task(LeaseTask* task) {
    base::LinkedList<LeaseTask>& queue = _task_map[task->ino];
    const bool was_empty = queue.empty();
    queue.Append(task);
    if (was_empty) {
        run_task_background(task);
    }
}

void NamespaceLeaseManager::run_task_background(LeaseTask* task) {
    run_in_zthread([this, task] {
        LOG(NOTICE) << "namespace " << nsid()
                    << " start LeaseTask, type: " << lease_task_type_name(task->type)
                    << ", inode: " << task->ino;
        raft::Closure* finish = create_closure([this, task](base::Status& st) {
            LOG(INFO) << "namespace " << nsid()
                      << " finish LeaseTask, type: " << lease_task_type_name(task->type)
                      << ", inode: " << task->ino;
            if (task->user_done != nullptr) {
                task->user_done->status().swap(st);
            }
            finish_task(task);
        });
        task->on_acquired(finish);
    });
}

void NamespaceLeaseManager::finish_task(LeaseTask* task) {
    raft::Closure* const user_done = task->user_done;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _task_map.find(task->ino);
        task->RemoveFromList();
        delete task;
        if (it != _task_map.end()) {
            if (it->second.empty()) {
                _task_map.erase(it);
            } else {
                run_task_background(it->second.head()->value());
            }
        }
    }
    if (user_done != nullptr) {
        user_done->Run();
    }
}

base::Status NamespaceLeaseManager::get_persistent_lease(uint64_t ino, uint64_t* client_id) {
    base::IOBuf value;
    base::Status st = _namespace->kv_storage()->get(
        _read_options, FILE_LEASE_TABLE, generate_file_lease_key(nsid(), ino), &value);
    if (!st.ok()) {
        return st;
    }
    // Never written shorter; a damaged record is reported instead of read as a holder.
    if (value.size() < 8) {
        LOG(ERROR) << "namespace " << nsid() << " file lease record of inode " << ino << " has "
                   << value.size() << " bytes";
        return base::Status(EIO, "Bad file lease record of inode %ju",
                            static_cast<uintmax_t>(ino));
    }
    unsigned char bytes[8];
    value.copy_to(bytes, 8);
    uint64_t holder = 0;
    for (unsigned char byte : bytes) {
        holder = (holder << 8) | byte;
    }
    *client_id = holder;
    return st;
}

void NamespaceLeaseManager::PersistLeaseTimer::run_timer() {
    if (FLAGS_tovrafs_lease_sync_operation) {
        LOG(NOTICE) << "no need persist all lease namespace " << _owner->nsid();
        return;
    }
    const int64_t start_ns = base::cpuwide_time_ns();
    const base::Status st = _owner->persist_all_lease();
    const int64_t cost_us = (base::cpuwide_time_ns() - start_ns) / 1000;
    if (!st.ok()) {
        LOG(ERROR) << "persist all lease failed, st: " << st << ", cost_us: " << cost_us;
    } else {
        LOG(NOTICE) << "persist all lease success, cost_us: " << cost_us;
    }
}

bool NamespaceLeaseManager::PersistLeaseTimer::interval_changed() {
    const int interval_ms = FLAGS_tovrafs_lease_persist_interval_s * 1000;
    if (interval_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval_ms;
    return true;
}

void NamespaceLeaseManager::CleanLeaseTimer::run_timer() {
    if (FLAGS_tovrafs_lease_enable_clean) {
        _owner->clean_lease();
    } else {
        LOG(NOTICE) << "no need clean expired lease namespace " << _owner->nsid();
    }
}

bool NamespaceLeaseManager::CleanLeaseTimer::interval_changed() {
    const int interval_ms = FLAGS_tovrafs_lease_clean_interval_s * 1000;
    if (interval_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval_ms;
    return true;
}

void RecoverLeaseBatch::add_task(RecoverLeaseTask* task, const base::Status& status) {
    std::lock_guard<zthread::Mutex> guard(mtx);
    if (status.ok()) {
        succ_tasks.push_back(task);
    } else {
        fail_tasks.push_back(task);
    }
}

}  // namespace tovrafs
