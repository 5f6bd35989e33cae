#include "raft/configuration_manager.h"

#include "base/logging.h"

namespace raft {

ConfigurationEntry::ConfigurationEntry(const LogEntry& entry) : id(entry.id) {
    conf = *entry.peers;
    if (entry.old_peers != nullptr) {
        old_conf = *entry.old_peers;
    }
}

void ConfigurationEntry::list_peers(std::set<PeerId>* peers) const {
    peers->clear();
    conf.append_peers(peers);
    old_conf.append_peers(peers);
}

int ConfigurationManager::add(const ConfigurationEntry& entry) {
    if (!_configurations.empty() && _configurations.back().id.index >= entry.id.index) {
        CHECK(false) << "Did you forget to call truncate_suffix before  the last log index goes back";
        return -1;
    }
    _configurations.push_back(entry);
    return 0;
}

void ConfigurationManager::truncate_prefix(int64_t first_index_kept) {
    while (!_configurations.empty() && _configurations.front().id.index < first_index_kept) {
        _configurations.pop_front();
    }
}

void ConfigurationManager::truncate_suffix(int64_t last_index_kept) {
    while (!_configurations.empty() && _configurations.back().id.index > last_index_kept) {
        _configurations.pop_back();
    }
}

void ConfigurationManager::set_snapshot(const ConfigurationEntry& entry) {
    CHECK_GE(entry.id, _snapshot.id);
    _snapshot = entry;
}

void ConfigurationManager::get(int64_t last_included_index, ConfigurationEntry* entry) {
    if (_configurations.empty()) {
        CHECK_GE(last_included_index, _snapshot.id.index);
        *entry = _snapshot;
        return;
    }
    auto it = _configurations.begin();
    while (it != _configurations.end() && it->id.index <= last_included_index) {
        ++it;
    }
    if (it == _configurations.begin()) {
        *entry = _snapshot;
        return;
    }
    *entry = *(it - 1);
}

const ConfigurationEntry& ConfigurationManager::last_configuration() const {
    return _configurations.empty() ? _snapshot : _configurations.back();
}

}  // namespace raft
