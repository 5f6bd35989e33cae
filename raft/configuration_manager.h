// raft::ConfigurationEntry ties a configuration (and, during a joint change, the one being left)
// to the log entry that carried it. raft::ConfigurationManager keeps the configuration entries
// still in the log, in log order, plus the configuration of the last snapshot, and tells which
// configuration was in force at a log index.
//
// No locks of their own: the manager's owner (the log manager) calls it under its mutex.

#pragma once

#include <stdint.h>

#include <deque>
#include <set>

#include "raft/configuration.h"
#include "raft/log_entry.h"

namespace raft {

struct ConfigurationEntry {
    LogId id;                // (0, 0) when no entry carried it
    Configuration conf;      // in force from id on
    Configuration old_conf;  // being left during a joint change; empty otherwise

    ConfigurationEntry() {}
    // From a configuration entry: its id, its peers and its old peers when it has them.
    explicit ConfigurationEntry(const LogEntry& entry);

    bool stable() const { return old_conf.empty(); }
    bool empty() const { return conf.empty(); }
    // Replaces *peers with the union of both configurations.
    void list_peers(std::set<PeerId>* peers) const;
    bool contains(const PeerId& peer) const { return conf.contains(peer) || old_conf.contains(peer); }
};

class ConfigurationManager {
public:
    // Appends a copy of entry: 0; -1 after a failed check when its index is not above the last
    // entry's (truncate_suffix first).
    int add(const ConfigurationEntry& entry);
    // Drops entries below first_index_kept.
    void truncate_prefix(int64_t first_index_kept);
    // Drops entries above last_index_kept.
    void truncate_suffix(int64_t last_index_kept);
    // Records the snapshot's configuration (a failed check when it is older than the one held).
    void set_snapshot(const ConfigurationEntry& entry);
    // The last entry at or below last_included_index, else the snapshot's.
    void get(int64_t last_included_index, ConfigurationEntry* entry);
    // The newest entry, or the snapshot's when none is held.
    const ConfigurationEntry& last_configuration() const;

private:
    std::deque<ConfigurationEntry> _configurations;  // id.index strictly increasing
    ConfigurationEntry _snapshot;
};

}  // namespace raft
