// raft::MemoryLogStorage: a log kept only in memory (URI scheme "memory"), lost when the process
// ends. Every operation may come from any thread; the queue and the indexes change under the
// storage's mutex, and entries it drops are released after the mutex is let go.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "raft/storage.h"
#include "zthread/mutex.h"

namespace raft {

class alignas(64) MemoryLogStorage : public LogStorage {
public:
    explicit MemoryLogStorage(const std::string& path);
    // The registry's prototype.
    MemoryLogStorage();
    // Releases every entry still held.
    ~MemoryLogStorage() override;

    // An empty log starting at 1; nothing to load. 0.
    int init(ConfigurationManager* configuration_manager) override;
    int64_t first_log_index() override { return _first_log_index.load(std::memory_order_acquire); }
    int64_t last_log_index() override { return _last_log_index.load(std::memory_order_acquire); }
    LogEntry* get_entry(const int64_t index) override;
    int64_t get_term(const int64_t index) override;
    // Takes one reference of its own. 0, or ERANGE (failed check, nothing changed) when the
    // index is not last_log_index() + 1.
    int append_entry(const LogEntry* entry) override;
    // Stops at the first refused entry; the number stored. metric is not touched.
    int append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) override;
    // 0. An index at or below the first one changes nothing.
    int truncate_prefix(const int64_t first_index_kept) override;
    // 0. An index at or above the last one changes nothing.
    int truncate_suffix(const int64_t last_index_kept) override;
    // 0, or EINVAL for an index below 1.
    int reset(const int64_t next_log_index) override;
    LogStorage* new_instance(const std::string& uri) const override;
    // OK: nothing to remove.
    base::Status gc_instance(const std::string& uri) const override;

private:
    typedef std::deque<LogEntry*> MemoryData;

    // The entry at index (under the mutex), null outside the log.
    LogEntry* entry_at(int64_t index, const char* operation);
    static void release_entries(MemoryData* entries);

    std::string _path;
    std::atomic<int64_t> _first_log_index;
    std::atomic<int64_t> _last_log_index;
    MemoryData _log_entry_data;  // the entry of index i at i - _first_log_index
    zthread::Mutex _mutex;
};

}  // namespace raft
