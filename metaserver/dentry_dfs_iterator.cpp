#include "metaserver/dentry_dfs_iterator.h"

#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "metaserver/dentry_node.h"

namespace tovrafs {
namespace {

const size_t kReservedLevels = 128;

}  // namespace

DentryDfsIterator::Component::Component(size_t width) : cursor(0) {
    names.reserve(width);
    subentries.reserve(width);
}

DentryDfsIterator::DentryDfsIterator(DentryNode* node, size_t batch_size)
    : _batch_size(batch_size), _attr_inited(false), _timestamp(-1) {
    if (!node->valid()) {
        return;
    }
    _components.reserve(kReservedLevels);
    _path_nodes.reserve(kReservedLevels);
    _path_nodes.push_back(PathNode{std::string(), scoped_refptr<DentryNode>(node)});
    _components.emplace_back(_batch_size);
    walk_to_next_dentry();
}

DentryDfsIterator::~DentryDfsIterator() {}

void DentryDfsIterator::next() {
    _components.pop_back();
    _path_nodes.pop_back();
    walk_to_next_dentry();
}

uint64_t DentryDfsIterator::inode() { return attr().inode(); }

const InodeAttr& DentryDfsIterator::attr() {
    if (!_attr_inited) {
        _path_nodes.back().node->get_attr(&_attr);
        _attr_inited = true;
        _timestamp = base::gettimeofday_us();
    }
    return _attr;
}

std::string DentryDfsIterator::full_path() const {
    std::string path;
    bool first = true;
    for (const PathNode& path_node : _path_nodes) {
        if (path_node.name.empty()) {
            // Only the start node has no name.
            CHECK(first);
            first = false;
            continue;
        }
        first = false;
        path += path_node.name;
        path += '/';
    }
    return path;
}

void DentryDfsIterator::walk_to_next_dentry() {
    _attr_inited = false;
    _attr.Clear();
    for (;;) {
        if (_components.empty()) {
            return;
        }
        // The index, not a reference: pushing a level may move the vector.
        const size_t level = _components.size() - 1;
        Component& current = _components[level];
        if (current.cursor < static_cast<int>(current.names.size())) {
            PathNode child{current.names[current.cursor], current.subentries[current.cursor]};
            ++current.cursor;
            _path_nodes.push_back(std::move(child));
            _components.emplace_back(_batch_size);
            continue;
        }
        if (!current.names.empty()) {
            current.cursor = 0;
            current.names.clear();
            current.subentries.clear();
            if (current.marker.empty()) {
                return;
            }
        }
        const std::string marker = current.marker;
        _path_nodes.back().node->get_subentries(marker, static_cast<int>(_batch_size),
                                                &current.marker, &current.names,
                                                &current.subentries);
        if (current.names.empty()) {
            return;
        }
    }
}

}  // namespace tovrafs
