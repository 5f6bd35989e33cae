#include "metaserver/ordered_subtree_iterator.h"

#include <errno.h>

#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "metaserver/dentry_node.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"

namespace tovrafs {
namespace {

const size_t kBatchSize = 128;
const size_t kReservedLevels = 128;
const size_t kReservedPathBytes = 4096;

}  // namespace

OrderedSubtreeDirectoryIterator::Component::Component(size_t width) : cursor(-1) {
    names.reserve(width);
    subentries.reserve(width);
}

OrderedSubtreeDirectoryIterator::OrderedSubtreeDirectoryIterator(DentryNode* base)
    : _batch_size(kBatchSize), _attr_inited(false), _timestamp(-1) {
    if (base->inode() == 0) {
        return;
    }
    _components.reserve(kReservedLevels);
    _path_nodes.reserve(kReservedLevels);
    _path.reserve(kReservedPathBytes);
    _path_nodes.emplace_back(std::string(), scoped_refptr<DentryNode>(base));
    _components.emplace_back(_batch_size);
    walk_to_next_dentry();
}

OrderedSubtreeDirectoryIterator::~OrderedSubtreeDirectoryIterator() {}

const InodeAttr& OrderedSubtreeDirectoryIterator::attr() {
    if (!_attr_inited) {
        _path_nodes.back().node->get_attr(&_attr);
        _attr_inited = true;
        _timestamp = base::gettimeofday_us();
    }
    return _attr;
}

void OrderedSubtreeDirectoryIterator::get_subentries(
    DentryNode* node, std::vector<std::string>* names,
    std::vector<scoped_refptr<DentryNode>>* subentries) {
    std::string marker;
    std::vector<std::string> batch_names;
    std::vector<scoped_refptr<DentryNode>> batch_nodes;
    do {
        batch_names.clear();
        batch_nodes.clear();
        const std::string start = marker;
        node->get_subentries(start, static_cast<int>(_batch_size), &marker, &batch_names,
                             &batch_nodes);
        names->reserve(names->size() + batch_names.size());
        subentries->reserve(subentries->size() + batch_nodes.size());
        for (size_t i = 0; i < batch_names.size(); ++i) {
            names->push_back(std::move(batch_names[i]));
            names->back().push_back('/');
            subentries->push_back(std::move(batch_nodes[i]));
            // The tree sorts bare names; slashed names differ only where a name continues its
            // prefix sibling with a byte below "/" ("a.b/" < "a/"), so each step is short.
            size_t at = names->size() - 1;
            while (at > 0 && (*names)[at] < (*names)[at - 1]) {
                std::swap((*names)[at], (*names)[at - 1]);
                std::swap((*subentries)[at], (*subentries)[at - 1]);
                --at;
            }
        }
    } while (!marker.empty());
}

void OrderedSubtreeDirectoryIterator::walk_to_next_dentry() {
    _attr.Clear();
    _attr_inited = false;
    while (!_components.empty()) {
        // The index, not a reference: pushing a level may move the vector.
        const size_t level = _components.size() - 1;
        if (_components[level].cursor == -1) {
            get_subentries(_path_nodes.back().node.get(), &_components[level].names,
                           &_components[level].subentries);
            _components[level].cursor = 0;
        }
        Component& current = _components[level];
        if (current.cursor < static_cast<int64_t>(current.names.size())) {
            const size_t child = static_cast<size_t>(current.cursor++);
            _path.append(current.names[child]);
            _path_nodes.emplace_back(current.names[child], current.subentries[child]);
            _components.emplace_back(_batch_size);
            return;
        }
        _path.resize(_path.size() - _path_nodes.back().name.size());
        _path_nodes.pop_back();
        _components.pop_back();
    }
}

OrderedSubtreeIterator::OrderedSubtreeIterator(uint64_t nsid, DentryNode* base,
                                               KVStorage* kv_storage, uint8_t mode,
                                               bool enable_iterator_refresh)
    : _nsid(nsid),
      _base_directory(base),
      _iterating_file(false),
      _kv_iterator(kv_storage->new_iterator(FILE_ENTRY_TABLE)),
      _directory_iterator(new OrderedSubtreeDirectoryIterator(base)),
      _mode(mode),
      _file_attr_inited(false),
      _timestamp(-1),
      _enable_iterator_refresh(enable_iterator_refresh),
      _iterating_file_counter(0) {
    _base_directory->AddRef();
    const uint64_t base_inode = base->inode();
    if (base_inode == 0) {
        return;
    }
    if ((_mode & ITERATE_FILE) && _kv_iterator == nullptr) {
        // A store without the file table cannot list files: end the walk with the cause.
        _status.set_error(EINVAL, "No table %s in the namespace's store", FILE_ENTRY_TABLE);
        _directory_iterator.reset();
        return;
    }
    _components.reserve(kReservedLevels);
    // A directory cleared after its parent's list was read is passed over, the first one too.
    while (_directory_iterator->valid() && _directory_iterator->inode() == 0) {
        _directory_iterator->next();
    }
    merge(push_directory(std::string(), base_inode));
}

OrderedSubtreeIterator::~OrderedSubtreeIterator() {
    _base_directory->Release();
    _kv_iterator.reset();
    _directory_iterator.reset();
}

bool OrderedSubtreeIterator::valid() {
    return !_components.empty() || (_directory_iterator != nullptr && _directory_iterator->valid());
}

const std::string& OrderedSubtreeIterator::full_path() {
    return _iterating_file ? _components.back().full_path : _directory_iterator->full_path();
}

const InodeAttr& OrderedSubtreeIterator::attr() {
    if (!_iterating_file) {
        const InodeAttr& attr = _directory_iterator->attr();
        _timestamp = _directory_iterator->timestamp();
        return attr;
    }
    return file_attr_once(_kv_iterator.get(), &_file_attr, &_file_attr_inited, &_timestamp);
}

bool OrderedSubtreeIterator::push_directory(const std::string& path, uint64_t inode) {
    if (!(_mode & ITERATE_FILE)) {
        return true;
    }
    if (!_components.empty()) {
        _components.back().marker = _kv_iterator->key();
    }
    refresh_if_due(_kv_iterator.get(), _enable_iterator_refresh, &_iterating_file_counter);
    VLOG(1) << "push directory: " << path;
    _kv_iterator->seek(Namespace::generate_entry_key(_nsid, inode, ""));
    while (_kv_iterator->valid()) {
        uint64_t nsid = 0;
        uint64_t parent = 0;
        std::string name;
        const bool parsed = Namespace::parse_entry_key(_kv_iterator->key(), &nsid, &parent, &name);
        if (name.empty()) {
            _kv_iterator->next();
            continue;
        }
        if (parsed && nsid == _nsid && parent == inode) {
            _components.emplace_back(inode);
            _components.back().base_path = path;
            _components.back().full_path = path + name;
            return true;
        }
        break;
    }
    if (_kv_iterator->status().ok() && !_components.empty()) {
        _kv_iterator->seek(_components.back().marker);
        return settle_levels();
    }
    _status = _kv_iterator->status();
    return _status.ok();
}

bool OrderedSubtreeIterator::settle_levels() {
    while (!_components.empty()) {
        Component& level = _components.back();
        if (!_kv_iterator->valid()) {
            base::Status st = _kv_iterator->status();
            if (!st.ok()) {
                _status = st;
                return false;
            }
        } else {
            uint64_t nsid = 0;
            uint64_t parent = 0;
            std::string name;
            if (Namespace::parse_entry_key(_kv_iterator->key(), &nsid, &parent, &name) &&
                nsid == _nsid && parent == level.inode) {
                if (!name.empty()) {
                    level.full_path.resize(level.base_path.size());
                    level.full_path.append(name);
                    return true;
                }
                _kv_iterator->next();
                continue;
            }
        }
        _components.pop_back();
        if (!_components.empty()) {
            // Back on the key the level below stood on; if that entry went away meanwhile (a
            // refreshed view), the loop takes the level on from the key after it.
            _kv_iterator->seek(_components.back().marker);
        }
    }
    return true;
}

bool OrderedSubtreeIterator::seek_to_next_file() {
    CHECK(!_components.empty());
    if (_components.empty()) {
        return true;
    }
    _kv_iterator->next();
    return settle_levels();
}

bool OrderedSubtreeIterator::leave_directory() {
    bool ok = true;
    const uint64_t inode = _directory_iterator->inode();
    if (inode != 0) {
        ok = push_directory(_directory_iterator->full_path(), inode);
        _directory_iterator->next();
    }
    while (_directory_iterator->valid() && _directory_iterator->inode() == 0) {
        _directory_iterator->next();
    }
    return ok;
}

void OrderedSubtreeIterator::merge(bool ok) {
    for (;;) {
        if (!ok) {
            return;
        }
        const bool has_directory = _directory_iterator->valid();
        if (_components.empty() && !has_directory) {
            return;
        }
        // Every file of a level sorts below the pending file of the level under it, so the
        // deepest level's file against the next directory decides.
        if (!_components.empty() &&
            (!has_directory || _components.back().full_path < _directory_iterator->full_path())) {
            _iterating_file = true;
            _file_attr.Clear();
            _file_attr_inited = false;
            return;
        }
        _iterating_file = false;
        if (_mode & ITERATE_DIRECTORY) {
            return;
        }
        ok = leave_directory();
    }
}

void OrderedSubtreeIterator::walk_to_next_dentry() {
    if (!_status.ok()) {
        return;  // the walk stopped at the error
    }
    bool ok;
    if (_iterating_file) {
        ok = seek_to_next_file();
        _iterating_file_counter += ok ? 1 : 0;
    } else {
        ok = leave_directory();
    }
    merge(ok);
}

}  // namespace tovrafs
