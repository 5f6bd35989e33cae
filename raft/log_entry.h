// raft::LogId and raft::LogEntry: one entry of a node's replicated log as it lives in memory, and
// the encoding of the membership that a configuration entry carries.
//
// Entries are shared by reference between the core, the log manager and the log storages. A
// fresh entry holds no reference: whoever creates and hands it on takes the first one (AddRef)
// and the receiver drops it (Release). An entry is filled by one thread before it is shared and
// is read-only afterwards; only its reference count is atomic.

#pragma once

#include <stdint.h>

#include <ostream>
#include <vector>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/status.h"
#include "proto/raft/enum.pb.h"
#include "raft/peer_id.h"
#include "zvar/reducer.h"

namespace raft {

struct LogId {
    int64_t index;  // the first entry of a log has index 1; 0 means none
    int64_t term;   // 0 means none

    LogId() : index(0), term(0) {}
    LogId(int64_t index_, int64_t term_) : index(index_), term(term_) {}
};

// Term first, then index.
inline bool operator<(const LogId& a, const LogId& b) {
    return a.term != b.term ? a.term < b.term : a.index < b.index;
}
inline bool operator>(const LogId& a, const LogId& b) { return b < a; }
inline bool operator<=(const LogId& a, const LogId& b) { return !(b < a); }
inline bool operator>=(const LogId& a, const LogId& b) { return !(a < b); }
inline bool operator==(const LogId& a, const LogId& b) {
    return a.index == b.index && a.term == b.term;
}
inline bool operator!=(const LogId& a, const LogId& b) { return !(a == b); }

// "(index=<index>,term=<term>)".
std::ostream& operator<<(std::ostream& os, const LogId& id);

// Live entries: one more per entry constructed, one less per entry destroyed
// ("raft_num_log_entries").
extern zvar::Adder<int64_t> g_nentries;

class LogEntry : public base::RefCountedThreadSafe<LogEntry> {
public:
    EntryType type;                 // ENTRY_TYPE_UNKNOWN after construction
    LogId id;                       // (0, 0) after construction
    std::vector<PeerId>* peers;     // owned; non-null in every configuration entry
    std::vector<PeerId>* old_peers;  // owned; null unless a joint change is under way
    base::IOBuf data;               // payload of a data entry

    LogEntry();
    virtual ~LogEntry();

private:
    LogEntry(const LogEntry&) = delete;
    void operator=(const LogEntry&) = delete;
};

// Appends the ConfigurationPBMeta encoding of entry's peers (and old peers when not null) to
// *data. OK, or EINVAL "Fail to serialize ConfigurationPBMeta".
base::Status serialize_configuration_meta(const LogEntry* entry, base::IOBuf& data);

// Decodes all of data into entry->peers (always allocated) and entry->old_peers (allocated when
// the encoding holds old peers). The entry must not carry peer lists yet. OK, or EINVAL
// "Fail to parse ConfigurationPBMeta" with the entry unchanged when the bytes are no
// ConfigurationPBMeta or one of its texts is no PeerId.
base::Status parse_configuration_meta(const base::IOBuf& data, LogEntry* entry);

}  // namespace raft
