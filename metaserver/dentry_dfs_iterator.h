// DentryDfsIterator: walks the subtree below a DentryNode depth first, each valid entry after all
// of its children (children before their parent, siblings in name order, the start node last).
// A recursive removal deletes a directory's stored entries after its children's this way.
//
// Each directory is read in pages of at most batch_size valid children (each page continues from
// where the previous stopped), so memory grows with depth times batch size, not with the subtree.
// No node's lock is held between steps. Entries added behind the current page's end are seen;
// entries removed while a page holds them are still visited.
//
//   std::unique_ptr<DentryDfsIterator> it(root->new_dfs_iterator());
//   for (; it->valid(); it->next()) { use(it->full_path(), it->attr()); }
//
// Not shared between zthreads while in use.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "proto/common.pb.h"

namespace tovrafs {

class DentryNode;

class DentryDfsIterator {
public:
    struct PathNode {
        std::string name;  // empty for the start node
        scoped_refptr<DentryNode> node;
    };

    // Positioned on the first entry; empty when node is not valid.
    DentryDfsIterator(DentryNode* node, size_t batch_size);
    ~DentryDfsIterator();

    bool valid() const { return !_path_nodes.empty(); }
    // Leaves the current entry; call exactly once per visited entry.
    void next();
    // From the start node down to the current entry (the last element).
    const std::vector<PathNode>& path_nodes() const { return _path_nodes; }
    uint64_t inode();
    // The current entry's attributes, copied on the first call for the entry (a node that is no
    // longer valid gives the cleared record).
    const InodeAttr& attr();
    // Wall-clock microseconds of the last copy; -1 before the first.
    int64_t timestamp() const { return _timestamp; }
    // The names below the start node, each followed by "/" ("a/b/"; "" at the start node).
    std::string full_path() const;

private:
    struct Component {
        explicit Component(size_t width);
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> subentries;
        int cursor;
        std::string marker;
    };

    void walk_to_next_dentry();

    std::vector<Component> _components;
    std::vector<PathNode> _path_nodes;
    size_t _batch_size;
    InodeAttr _attr;
    bool _attr_inited;
    int64_t _timestamp;

    DentryDfsIterator(const DentryDfsIterator&) = delete;
    DentryDfsIterator& operator=(const DentryDfsIterator&) = delete;
};

}  // namespace tovrafs
