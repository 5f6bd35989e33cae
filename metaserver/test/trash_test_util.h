// Helpers of the trash tests: a peer that reaches the trash manager's roots and its gc, and a
// block-mode namespace (LeaseNamespace) with shorthands for directory, file and trash rows.

#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "metaserver/settings.h"
#include "metaserver/trash_manager.h"
#include "metaserver/test/lease_test_util.h"
#include "metaserver/test/namespace_delete_test_util.h"

namespace tovrafs {

class TrashManagerTestPeer {
public:
    explicit TrashManagerTestPeer(TrashManager* manager) : _manager(manager) {}

    // Trash roots held (map) and waiting (list).
    size_t roots() {
        std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
        return _manager->_dir_map.size();
    }
    size_t queued() {
        std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
        size_t n = 0;
        for (auto* node = _manager->_dir_list.head(); node != _manager->_dir_list.end();
             node = node->next()) {
            ++n;
        }
        return n;
    }
    int running() {
        std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
        return _manager->_trashing_size;
    }
    void gc() { _manager->gc(); }
    // The trash root held for ino, or null.
    scoped_refptr<DentryNode> root_entry(uint64_t ino) {
        std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
        auto it = _manager->_dir_map.find(ino);
        return it == _manager->_dir_map.end() ? nullptr : it->second->entry;
    }

private:
    TrashManager* _manager;
};

namespace testing {

// One parsed trash entry.
struct TrashRow {
    uint64_t deleted_ts = 0;
    uint64_t pino = 0;
    std::string name;
    uint64_t ino = 0;
    uint64_t mode = 0;
};

class TrashNamespace : public LeaseNamespace {
public:
    TrashManager* trash() { return ns()->trash_manager(); }
    TrashManagerTestPeer peer() { return TrashManagerTestPeer(trash()); }

    void dir(uint64_t parent, const std::string& name, uint64_t inode) {
        deletes::write_entry(store(), DIRECTORY_ENTRY_TABLE, nsid(), parent, name,
                             deletes::entry_attr(inode, S_IFDIR | 0755, 0));
    }
    void file(uint64_t parent, const std::string& name, uint64_t inode) {
        deletes::write_entry(store(), FILE_ENTRY_TABLE, nsid(), parent, name,
                             deletes::entry_attr(inode, S_IFREG | 0644, 0));
    }
    void trash_row(uint64_t deleted_ts, uint64_t pino, const std::string& name, uint64_t inode,
                   uint32_t mode);
    // The namespace's rows of a table, keys ", "-separated.
    std::string keys(const char* table) {
        return deletes::store_keys(store(), table, nsid());
    }
    std::vector<TrashRow> trash_rows();
    // Waits (bounded) until the manager holds no root and runs no job.
    bool wait_trash_done();
};

}  // namespace testing
}  // namespace tovrafs
