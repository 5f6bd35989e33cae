// OrderedSubtreeIterator: walks a local subtree in strictly increasing unsigned byte order of the
// items' paths, the order of an object-store listing, so that the meta-sync job can pair it with
// the bucket's listing and the dataset jobs visit files in path order. "a.txt" < "a/" < "a/c/" <
// "a/x" < "b" < "b.d/": a directory "a.b" with all its contents comes before the directory "a".
//
// It merges two sorted streams: the directories, from OrderedSubtreeDirectoryIterator (a
// pre-order walk of the in-memory tree, children sorted by name plus "/"), and the files, from
// one store iterator over "file_entry" shared by a stack of per-directory scans. A directory's
// scan starts when the walk moves past the directory; the scan of the level below parks at its
// current key and resumes there with one seek.
//
// Built by SubtreeIterator::open (type ORDERED_LOCAL) or directly; used by one thread at a time.
// Child lists are read in batches under each node's shared lock when the walk first enters a
// directory: later changes to that list are not seen.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "metaserver/subtree_iterator.h"

namespace tovrafs {

class KVStorage;

// The directory stream: every directory below base in slashed-name order, base excluded.
class OrderedSubtreeDirectoryIterator {
public:
    struct PathNode {
        PathNode(const std::string& name_, const scoped_refptr<DentryNode>& node_)
            : name(name_), node(node_) {}
        std::string name;  // the child name followed by "/", empty for the base
        scoped_refptr<DentryNode> node;
    };

    // On the first directory; ended at once when base has inode 0 or no valid subdirectory.
    explicit OrderedSubtreeDirectoryIterator(DentryNode* base);
    ~OrderedSubtreeDirectoryIterator();

    bool valid() const { return !_path_nodes.empty(); }
    void next() { walk_to_next_dentry(); }
    const std::vector<PathNode>& path_nodes() const { return _path_nodes; }
    // The current directory's path ("a/b/").
    const std::string& full_path() const { return _path; }
    // The current directory's record, copied on the first call for it.
    const InodeAttr& attr();
    uint64_t inode() { return attr().inode(); }
    int64_t timestamp() const { return _timestamp; }

    // Every valid child of node, names followed by "/", in ascending byte order of those names.
    void get_subentries(DentryNode* node, std::vector<std::string>* names,
                        std::vector<scoped_refptr<DentryNode>>* subentries);

private:
    struct Component {
        explicit Component(size_t width);
        int64_t cursor;  // next child to enter; -1 until the children are loaded
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> subentries;
    };

    void walk_to_next_dentry();

    std::vector<Component> _components;
    std::vector<PathNode> _path_nodes;
    std::string _path;
    size_t _batch_size;
    InodeAttr _attr;
    bool _attr_inited;
    int64_t _timestamp;

    OrderedSubtreeDirectoryIterator(const OrderedSubtreeDirectoryIterator&) = delete;
    OrderedSubtreeDirectoryIterator& operator=(const OrderedSubtreeDirectoryIterator&) = delete;
};

class OrderedSubtreeIterator : public SubtreeIterator {
public:
    // Positioned on the first item. Holds one reference on base for its life; kv_storage must
    // outlive the iterator. A base whose inode is 0 gives an empty iterator.
    OrderedSubtreeIterator(uint64_t nsid, DentryNode* base, KVStorage* kv_storage, uint8_t mode,
                           bool enable_iterator_refresh);
    ~OrderedSubtreeIterator() override;

    // After a store error valid() may still hold: test status() after every next().
    bool valid() override;
    bool is_file() override { return _iterating_file; }
    bool is_directory() override { return !_iterating_file; }
    void next() override { walk_to_next_dentry(); }
    const base::Status& status() override { return _status; }
    const std::string& full_path() override;
    const InodeAttr& attr() override;
    DentryNode* base_directory() override { return _base_directory; }
    int64_t timestamp() override { return _timestamp; }

private:
    // One directory whose files are being scanned.
    struct Component {
        explicit Component(uint64_t ino) : inode(ino) {}
        // The store key this level's scan stood on when a deeper level was pushed.
        std::string marker;
        uint64_t inode;
        std::string base_path;  // "" for the base, else ending with "/"
        std::string full_path;  // base_path + the current file's name
    };

    // Starts the file scan of a directory (pushes a level when it has files); false on a store
    // error, kept in _status.
    bool push_directory(const std::string& path, uint64_t inode);
    // Advances the deepest level to its next file, dropping finished levels.
    bool seek_to_next_file();
    // Puts the deepest level on the file the store iterator stands on, dropping levels whose
    // run has ended and resuming the level below at its marker.
    bool settle_levels();
    // Passes the current directory: starts its files and moves the directory stream on.
    bool leave_directory();
    // Picks the next item of the two streams (after a step that returned ok).
    void merge(bool ok);
    void walk_to_next_dentry();

    uint64_t _nsid;
    DentryNode* _base_directory;
    bool _iterating_file;
    std::unique_ptr<KVStorageIterator> _kv_iterator;
    std::unique_ptr<OrderedSubtreeDirectoryIterator> _directory_iterator;
    base::Status _status;
    uint8_t _mode;
    std::vector<Component> _components;
    InodeAttr _file_attr;
    bool _file_attr_inited;
    int64_t _timestamp;
    bool _enable_iterator_refresh;
    int64_t _iterating_file_counter;

    OrderedSubtreeIterator(const OrderedSubtreeIterator&) = delete;
    OrderedSubtreeIterator& operator=(const OrderedSubtreeIterator&) = delete;
};

}  // namespace tovrafs
