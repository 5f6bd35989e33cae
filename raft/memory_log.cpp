#include "raft/memory_log.h"

#include <errno.h>

#include "base/logging.h"
#include "raft/log_entry.h"

namespace raft {

MemoryLogStorage::MemoryLogStorage(const std::string& path)
    : _path(path), _first_log_index(1), _last_log_index(0) {}

MemoryLogStorage::MemoryLogStorage() : MemoryLogStorage(std::string()) {}

MemoryLogStorage::~MemoryLogStorage() { release_entries(&_log_entry_data); }

void MemoryLogStorage::release_entries(MemoryData* entries) {
    for (LogEntry* entry : *entries) {
        entry->Release();
    }
    entries->clear();
}

int MemoryLogStorage::init(ConfigurationManager* configuration_manager) {
    _first_log_index.store(1);
    _last_log_index.store(0);
    return 0;
}

LogEntry* MemoryLogStorage::entry_at(int64_t index, const char* operation) {
    if (index < _first_log_index.load(std::memory_order_relaxed) ||
        index > _last_log_index.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    LogEntry* const entry = _log_entry_data[index - _first_log_index.load(std::memory_order_relaxed)];
    CHECK_EQ(entry->id.index, index) << operation << " entry index not equal. logentry index:"
                                     << entry->id.index << " required_index:" << index;
    return entry;
}

LogEntry* MemoryLogStorage::get_entry(const int64_t index) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    LogEntry* const entry = entry_at(index, "get_entry");
    if (entry != nullptr) {
        entry->AddRef();
    }
    return entry;
}

int64_t MemoryLogStorage::get_term(const int64_t index) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const LogEntry* const entry = entry_at(index, "get_term");
    return entry != nullptr ? entry->id.term : 0;
}

int MemoryLogStorage::append_entry(const LogEntry* input_entry) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const int64_t last_index = _last_log_index.load(std::memory_order_relaxed);
    if (input_entry->id.index != last_index + 1) {
        CHECK(false) << "input_entry index=" << input_entry->id.index
                     << " _last_log_index=" << last_index
                     << " _first_log_index=" << _first_log_index.load();
        return ERANGE;
    }
    input_entry->AddRef();
    _log_entry_data.push_back(const_cast<LogEntry*>(input_entry));
    _last_log_index.fetch_add(1, std::memory_order_release);
    return 0;
}

int MemoryLogStorage::append_entries(const std::vector<LogEntry*>& entries, IOMetric* metric) {
    int stored = 0;
    for (const LogEntry* entry : entries) {
        if (append_entry(entry) != 0) {
            break;
        }
        ++stored;
    }
    return stored;
}

int MemoryLogStorage::truncate_prefix(const int64_t first_index_kept) {
    MemoryData popped;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        // Moving the first index back would make position i no longer hold index i.
        if (first_index_kept <= _first_log_index.load(std::memory_order_relaxed)) {
            return 0;
        }
        while (!_log_entry_data.empty() && _log_entry_data.front()->id.index < first_index_kept) {
            popped.push_back(_log_entry_data.front());
            _log_entry_data.pop_front();
        }
        _first_log_index.store(first_index_kept, std::memory_order_release);
        if (_last_log_index.load(std::memory_order_relaxed) < first_index_kept) {
            _last_log_index.store(first_index_kept - 1, std::memory_order_release);
        }
    }
    release_entries(&popped);
    return 0;
}

int MemoryLogStorage::truncate_suffix(const int64_t last_index_kept) {
    MemoryData popped;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        // Moving the last index forward would claim entries nobody appended.
        if (last_index_kept >= _last_log_index.load(std::memory_order_relaxed)) {
            return 0;
        }
        while (!_log_entry_data.empty() && _log_entry_data.back()->id.index > last_index_kept) {
            popped.push_back(_log_entry_data.back());
            _log_entry_data.pop_back();
        }
        _last_log_index.store(last_index_kept, std::memory_order_release);
        if (last_index_kept < _first_log_index.load(std::memory_order_relaxed)) {
            _first_log_index.store(last_index_kept + 1, std::memory_order_release);
        }
    }
    release_entries(&popped);
    return 0;
}

int MemoryLogStorage::reset(const int64_t next_log_index) {
    if (next_log_index <= 0) {
        LOG(ERROR) << "Invalid next_log_index=" << next_log_index;
        return EINVAL;
    }
    MemoryData popped;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        popped.swap(_log_entry_data);
        _first_log_index.store(next_log_index, std::memory_order_release);
        _last_log_index.store(next_log_index - 1, std::memory_order_release);
    }
    release_entries(&popped);
    return 0;
}

LogStorage* MemoryLogStorage::new_instance(const std::string& uri) const {
    return new MemoryLogStorage(uri);
}

base::Status MemoryLogStorage::gc_instance(const std::string& uri) const {
    return base::Status::OK();
}

}  // namespace raft
