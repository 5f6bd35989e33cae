#include "metaserver/unordered_subtree_iterator.h"

#include <errno.h>


#include "metaserver/dentry_dfs_iterator.h"
#include "metaserver/dentry_node.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"

namespace tovrafs {

UnorderedSubtreeIterator::UnorderedSubtreeIterator(uint64_t nsid, DentryNode* base,
                                                   KVStorage* kv_storage, uint8_t mode,
                                                   bool enable_iterator_refresh)
    : _nsid(nsid),
      _base_directory(base),
      _directory_inode(0),
      _iterating_file(false),
      _kv_iterator(kv_storage->new_iterator(FILE_ENTRY_TABLE)),
      _directory_iterator(base->new_dfs_iterator()),
      _mode(mode),
      _file_attr_inited(false),
      _timestamp(-1),
      _enable_iterator_refresh(enable_iterator_refresh),
      _iterating_file_counter(0) {
    _base_directory->AddRef();
    if ((_mode & ITERATE_FILE) && _kv_iterator == nullptr) {
        // A store without the file table cannot list files: end the walk with the cause.
        _status.set_error(EINVAL, "No table %s in the namespace's store", FILE_ENTRY_TABLE);
        _directory_iterator.reset();
        return;
    }
    while (_directory_iterator->valid()) {
        _directory_inode = _directory_iterator->inode();
        if (_directory_inode == 0) {
            _directory_iterator->next();
            continue;
        }
        _directory_path = _directory_iterator->full_path();
        if (_mode & ITERATE_FILE) {
            walk_to_next_dentry(true);
        } else if (_directory_path.empty()) {
            walk_to_next_dentry(false);  // the base alone: never an item
        }
        break;
    }
}

UnorderedSubtreeIterator::~UnorderedSubtreeIterator() {
    _base_directory->Release();
    _kv_iterator.reset();
    _directory_iterator.reset();
}

bool UnorderedSubtreeIterator::valid() {
    if (_directory_iterator == nullptr) {
        return false;
    }
    return _iterating_file ? _kv_iterator->valid() : _directory_iterator->valid();
}

const InodeAttr& UnorderedSubtreeIterator::attr() {
    if (!_iterating_file) {
        const InodeAttr& attr = _directory_iterator->attr();
        _timestamp = _directory_iterator->timestamp();
        return attr;
    }
    return file_attr_once(_kv_iterator.get(), &_file_attr, &_file_attr_inited, &_timestamp);
}

void UnorderedSubtreeIterator::walk_to_next_dentry(bool first) {
    if (!_status.ok()) {
        return;  // the walk stopped at the error
    }
    enum Step { SCAN_FILES, NEXT_DIRECTORY, ENTER_DIRECTORY };
    Step step = (first || _iterating_file) ? SCAN_FILES : NEXT_DIRECTORY;
    for (;;) {
        switch (step) {
        case SCAN_FILES: {
            if (!(_mode & ITERATE_FILE)) {
                step = ENTER_DIRECTORY;
                break;
            }
            if (!_iterating_file) {
                refresh_if_due(_kv_iterator.get(), _enable_iterator_refresh,
                               &_iterating_file_counter);
                _kv_iterator->seek(Namespace::generate_entry_key(_nsid, _directory_inode, ""));
            } else {
                _kv_iterator->next();
            }
            _iterating_file = true;
            _file_attr.Clear();
            _file_attr_inited = false;
            if (!_kv_iterator->valid()) {
                base::Status st = _kv_iterator->status();
                if (!st.ok()) {
                    _status = st;
                    return;
                }
            } else {
                uint64_t nsid = 0;
                uint64_t parent = 0;
                std::string name;
                if (Namespace::parse_entry_key(_kv_iterator->key(), &nsid, &parent, &name) &&
                    nsid == _nsid && parent == _directory_inode) {
                    if (name.empty()) {
                        // No file has an empty name: its path would be the directory's.
                        continue;
                    }
                    _file_path = _directory_path + name;
                    ++_iterating_file_counter;
                    return;
                }
            }
            // The directory's files are done; the directory itself follows them.
            _iterating_file = false;
            if ((_mode & ITERATE_DIRECTORY) && !_directory_path.empty()) {
                return;
            }
            step = NEXT_DIRECTORY;
            break;
        }
        case NEXT_DIRECTORY:
            do {
                _directory_iterator->next();
                if (!_directory_iterator->valid()) {
                    return;
                }
                _directory_inode = _directory_iterator->inode();
            } while (_directory_inode == 0);
            _directory_path = _directory_iterator->full_path();
            step = ENTER_DIRECTORY;
            break;
        case ENTER_DIRECTORY:
            if (_mode & ITERATE_FILE) {
                step = SCAN_FILES;
            } else if (!_directory_path.empty()) {
                return;
            } else {
                step = NEXT_DIRECTORY;
            }
            break;
        }
    }
}

}  // namespace tovrafs
