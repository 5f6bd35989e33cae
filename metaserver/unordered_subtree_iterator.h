// UnorderedSubtreeIterator: the depth-first walk of a local subtree, each directory after its
// subdirectories' subtrees (post-order, siblings in name order), its own files before it. A
// prefix-wide delete or rename walks it, so that a directory is handled after everything below.
//
// Built by SubtreeIterator::open (type UNORDERED_LOCAL) or directly; used by one thread at a time.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "metaserver/subtree_iterator.h"

namespace tovrafs {

class DentryDfsIterator;
class KVStorage;

class UnorderedSubtreeIterator : public SubtreeIterator {
public:
    // Positioned on the first item. Holds one reference on base for its life; kv_storage must
    // outlive the iterator. A base whose inode is 0 gives an empty iterator.
    UnorderedSubtreeIterator(uint64_t nsid, DentryNode* base, KVStorage* kv_storage, uint8_t mode,
                             bool enable_iterator_refresh);
    ~UnorderedSubtreeIterator() override;

    bool valid() override;
    bool is_file() override { return _iterating_file; }
    bool is_directory() override { return !_iterating_file; }
    void next() override { walk_to_next_dentry(false); }
    const base::Status& status() override { return _status; }
    const std::string& full_path() override {
        return _iterating_file ? _file_path : _directory_path;
    }
    const InodeAttr& attr() override;
    DentryNode* base_directory() override { return _base_directory; }
    int64_t timestamp() override { return _timestamp; }

private:
    // first: start the current directory's file scan (construction).
    void walk_to_next_dentry(bool first);

    uint64_t _nsid;
    DentryNode* _base_directory;
    uint64_t _directory_inode;
    bool _iterating_file;
    std::string _directory_path;
    std::string _file_path;
    std::unique_ptr<KVStorageIterator> _kv_iterator;
    std::unique_ptr<DentryDfsIterator> _directory_iterator;
    base::Status _status;
    uint8_t _mode;
    InodeAttr _file_attr;
    bool _file_attr_inited;
    int64_t _timestamp;
    bool _enable_iterator_refresh;
    // File items passed since the store view was last renewed.
    int64_t _iterating_file_counter;

    UnorderedSubtreeIterator(const UnorderedSubtreeIterator&) = delete;
    UnorderedSubtreeIterator& operator=(const UnorderedSubtreeIterator&) = delete;
};

}  // namespace tovrafs
