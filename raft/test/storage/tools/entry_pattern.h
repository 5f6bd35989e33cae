// The entries the appender writes: each one's term, kind and bytes follow from its index alone,
// so a reader that knows nothing of the writer's run can check any entry it finds.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/strings/string_printf.h"
#include "raft/log_entry.h"

namespace raft {
namespace testing {

inline int64_t pattern_term(int64_t index) { return index / 100 + 1; }

inline bool pattern_is_configuration(int64_t index) { return index % 37 == 0; }

inline std::vector<PeerId> pattern_peers(int64_t index) {
    std::vector<PeerId> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(PeerId(base::StringPrintf("10.0.%d.%d:8100:%d", static_cast<int>(index % 250),
                                                  i + 1, i)));
    }
    return peers;
}

inline std::string pattern_data(int64_t index, size_t max_size) {
    const size_t size = static_cast<size_t>((index * 7919) % static_cast<int64_t>(max_size)) + 1;
    std::string data(size, '\0');
    for (size_t j = 0; j < size; ++j) {
        data[j] = static_cast<char>((index + j * 13) & 0xff);
    }
    return data;
}

// A new entry with one reference for the caller.
inline LogEntry* make_pattern_entry(int64_t index, size_t max_size) {
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    entry->id = LogId(index, pattern_term(index));
    if (pattern_is_configuration(index)) {
        entry->type = ENTRY_TYPE_CONFIGURATION;
        entry->peers = new std::vector<PeerId>(pattern_peers(index));
    } else {
        entry->type = ENTRY_TYPE_DATA;
        entry->data.append(pattern_data(index, max_size));
    }
    return entry;
}

// Empty when entry is the pattern's entry at index, else what differs.
inline std::string pattern_mismatch(const LogEntry* entry, int64_t index, size_t max_size) {
    if (entry == nullptr) {
        return "missing";
    }
    if (entry->id.index != index || entry->id.term != pattern_term(index)) {
        return "wrong id";
    }
    if (pattern_is_configuration(index)) {
        if (entry->type != ENTRY_TYPE_CONFIGURATION || entry->peers == nullptr ||
            *entry->peers != pattern_peers(index)) {
            return "wrong configuration";
        }
        return std::string();
    }
    if (entry->type != ENTRY_TYPE_DATA || entry->data.to_string() != pattern_data(index, max_size)) {
        return "wrong data";
    }
    return std::string();
}

}  // namespace testing
}  // namespace raft
