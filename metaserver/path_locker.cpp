#include "metaserver/path_locker.h"

#include <errno.h>
#include <inttypes.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace tovrafs {

// ---- BasicPathLocker ----

BasicPathLocker::BasicPathLocker()
    : _create_missing_parents(false),
      _abort_wait_lock_type(AWLT_NONE),
      _ignore_lock_depth(0),
      _use_attr_update_lock(false),
      _use_parent_shared_update_lock(false) {}

BasicPathLocker::~BasicPathLocker() {}

void BasicPathLocker::init(DentryNode* first_node, bool create_missing_parents,
                           AbortWaitLockType abort_wait_lock_type,
                           std::vector<std::string>&& path_components, ActorFunc&& actor) {
    CHECK(path_components.size() >= 1);
    _path_components = std::move(path_components);
    _actor = std::move(actor);
    _create_missing_parents = create_missing_parents;
    _abort_wait_lock_type = abort_wait_lock_type;
    _first_node = first_node;
    _path_nodes.reserve(_path_components.size());
}

PathLockMode BasicPathLocker::next_node_expect_mode() const {
    const size_t n = _path_nodes.size();
    const size_t m = _path_components.size();
    if (static_cast<int64_t>(n) < _ignore_lock_depth) {
        return PATH_LOCK_MODE_FAKE;
    }
    if (m == 1) {
        return PATH_LOCK_MODE_EXCLUSIVE;
    }
    if (n == 0) {
        return PATH_LOCK_MODE_SHARED;
    }
    const PathLockMode previous = _path_nodes.back().mode;
    if (previous == PATH_LOCK_MODE_EXCLUSIVE) {
        // Everything below an exclusive node is exclusive (a not-valid node may have been
        // granted EXCLUSIVE instead of SHARED).
        return PATH_LOCK_MODE_EXCLUSIVE;
    }
    if (previous == PATH_LOCK_MODE_UPDATE) {
        LOG(WARNING) << "should not happened, desc:" << desc();
        return PATH_LOCK_MODE_EXCLUSIVE;
    }
    if (n + 1 == m) {
        return _use_attr_update_lock ? PATH_LOCK_MODE_UPDATE : PATH_LOCK_MODE_EXCLUSIVE;
    }
    return PATH_LOCK_MODE_SHARED;
}

bool BasicPathLocker::next_path_node_shared_update(int next_mode) const {
    return next_mode == PATH_LOCK_MODE_SHARED &&
           _path_nodes.size() + 2 == _path_components.size() && _use_parent_shared_update_lock;
}

bool BasicPathLocker::next_component_need_abort_wait_lock() const {
    switch (_abort_wait_lock_type) {
    case AWLT_LAST_COMPONENT:
        return _path_nodes.size() + 1 == _path_components.size();
    case AWLT_ANY_COMPONENT:
        return true;
    default:
        return false;
    }
}

void BasicPathLocker::acquire() {
    const PathLockMode mode = next_node_expect_mode();
    PathLockMode acquired = PATH_LOCK_MODE_UNKNOWN;
    const bool abort = next_component_need_abort_wait_lock();
    const int rc = _first_node->acquire_lock(this, mode, &acquired, abort);
    if (rc == 0) {
        on_acquired(_first_node.get(), 0, acquired);
        return;
    }
    if (rc == EAGAIN && !abort) {
        return;  // the node calls on_acquired when it grants
    }
    const uint64_t inode = _first_node->inode();
    if (rc == EAGAIN) {
        _actor(base::Status(EAGAIN, "Abort on wait lock %" PRIu64, inode));
        return;
    }
    _actor(base::Status(rc, "Fail to lock on %" PRIu64, inode));
}

void BasicPathLocker::on_acquired(DentryNode* node, int rc, PathLockMode mode) {
    if (rc != 0) {
        _actor(base::Status(rc, "Fail to lock on %" PRIu64, node->inode()));
        return;
    }
    _path_nodes.push_back(PathNode{scoped_refptr<DentryNode>(node), mode,
                                   next_path_node_shared_update(mode)});
    const size_t m = _path_components.size();
    base::Status outcome;
    DentryNode* current = node;
    while (_path_nodes.size() < m) {
        const size_t n = _path_nodes.size();
        // The node this call received (where this stretch of the walk started) must exist.
        if (!_create_missing_parents && !node->valid()) {
            outcome = base::Status(ENOENT, "No such file or directory");
            break;
        }
        const std::string& name = _path_components[n];
        DentryNode* child =
            current->prepare_lock_subentry(name, _create_missing_parents || n + 1 == m);
        if (child == nullptr) {
            outcome = base::Status(ENOENT, "No such file or directory");
            break;
        }
        const PathLockMode expect = next_node_expect_mode();
        PathLockMode acquired = PATH_LOCK_MODE_UNKNOWN;
        const bool abort = next_component_need_abort_wait_lock();
        const int lock_rc = child->acquire_lock(this, expect, &acquired, abort);
        if (lock_rc == 0) {
            _path_nodes.push_back(PathNode{scoped_refptr<DentryNode>(child), acquired,
                                           next_path_node_shared_update(acquired)});
            current = child;
            continue;
        }
        if (lock_rc == EAGAIN && !abort) {
            return;  // resumes in on_acquired(child, ...)
        }
        if (lock_rc == EAGAIN) {
            const uint64_t child_inode = child->inode();
            current->finish_lock_subentry(name);
            _actor(base::Status(EAGAIN, "Abort wait lock name:%s, inode_id:%" PRIu64,
                                name.c_str(), child_inode));
            return;
        }
        outcome = base::Status(lock_rc, "Fail to lock on name:%s, inode_id:%" PRIu64,
                               name.c_str(), child->inode());
        break;
    }
    _actor(outcome);
}

void BasicPathLocker::release() {
    for (size_t k = _path_nodes.size(); k > 0; --k) {
        const size_t j = k - 1;
        const PathNode& path_node = _path_nodes[j];
        if (path_node.mode != PATH_LOCK_MODE_FAKE) {
            path_node.node->release_lock(path_node.mode, path_node.shared_update);
        }
        if (j + 1 != _path_nodes.size()) {
            path_node.node->finish_lock_subentry(_path_components[j + 1]);
        }
    }
}

void BasicPathLocker::pushdown_exclusive_lock(const std::string& entry_name) {
    CHECK_EQ(_path_nodes.back().mode, PATH_LOCK_MODE_EXCLUSIVE);
    _path_components.push_back(entry_name);
    DentryNode* node = _path_nodes.back().node->prepare_lock_subentry(entry_name, true);
    CHECK(node);
    PathLockMode acquired = PATH_LOCK_MODE_UNKNOWN;
    CHECK_EQ(0, node->acquire_lock(this, PATH_LOCK_MODE_EXCLUSIVE, &acquired, false));
    CHECK_EQ(PATH_LOCK_MODE_EXCLUSIVE, acquired);
    _path_nodes.back().node->downgrade_exclusive_lock();
    _path_nodes.back().mode = PATH_LOCK_MODE_SHARED;
    _path_nodes.back().shared_update = true;
    _path_nodes.push_back(PathNode{scoped_refptr<DentryNode>(node), PATH_LOCK_MODE_EXCLUSIVE,
                                   false});
}

std::string BasicPathLocker::desc() const {
    std::string text = "{";
    for (size_t i = 0; i < _path_nodes.size(); ++i) {
        text += "[";
        text += _path_components[i];
        text += ", ";
        text += std::to_string(_path_nodes[i].node->inode());
        text += ", ";
        text += std::to_string(static_cast<int>(_path_nodes[i].mode));
        text += "]";
    }
    text += "}";
    return text;
}

// ---- RenamePathLocker ----

RenamePathLocker::RenamePathLocker()
    : _src_path_locker(nullptr),
      _dst_path_locker(nullptr),
      _current_locker(nullptr),
      _first_locker(true) {}

RenamePathLocker::~RenamePathLocker() {
    delete _src_path_locker;
    delete _dst_path_locker;
}

void RenamePathLocker::init(DentryNode* src_first_node,
                            std::vector<std::string>&& src_path_components,
                            DentryNode* dst_first_node,
                            std::vector<std::string>&& dst_path_components,
                            int64_t prefix_components_num, ActorFunc&& actor) {
    _actor = std::move(actor);
    // Chosen before the lists move into their lockers.
    bool src_first = false;
    bool ordered = false;
    const size_t common = std::min(src_path_components.size(), dst_path_components.size());
    for (size_t i = 0; i < common; ++i) {
        if (src_path_components[i] != dst_path_components[i]) {
            src_first = src_path_components[i] < dst_path_components[i];
            ordered = true;
            break;
        }
    }
    auto inner = [this, prefix_components_num](const base::Status& status) {
        on_locker_done(status, prefix_components_num);
    };
    _src_path_locker = new BasicPathLocker;
    _src_path_locker->init(src_first_node, false, AWLT_NONE, std::move(src_path_components),
                           inner);
    _src_path_locker->set_use_parent_shared_update_lock(true);
    _dst_path_locker = new BasicPathLocker;
    _dst_path_locker->init(dst_first_node, false, AWLT_NONE, std::move(dst_path_components),
                           inner);
    _dst_path_locker->set_use_parent_shared_update_lock(true);
    if (!ordered) {
        // A path renamed onto itself or into its own prefix.
        CHECK(false);
        return;
    }
    _current_locker = src_first ? _src_path_locker : _dst_path_locker;
}

void RenamePathLocker::acquire() {
    if (_current_locker == nullptr) {
        _actor(base::Status(EINVAL, "Rename onto its own path"));
        return;
    }
    _current_locker->acquire();
}

void RenamePathLocker::on_locker_done(const base::Status& status,
                                      int64_t prefix_components_num) {
    if (status.ok() && _first_locker) {
        _current_locker =
            _current_locker == _src_path_locker ? _dst_path_locker : _src_path_locker;
        _first_locker = false;
        _current_locker->set_ignore_lock_depth(static_cast<int32_t>(prefix_components_num));
        _current_locker->acquire();
        return;
    }
    VLOG(87) << "rename locks " << desc();
    _actor(status);
}

void RenamePathLocker::release() {
    if (_current_locker == _dst_path_locker) {
        _dst_path_locker->release();
        _src_path_locker->release();
    } else {
        _src_path_locker->release();
        _dst_path_locker->release();
    }
}

std::string RenamePathLocker::desc() const {
    return "src" + _src_path_locker->desc() + " dst" + _dst_path_locker->desc();
}

void RenamePathLocker::pushdown_exclusive_lock(bool src, const std::string& entry_name) {
    (src ? _src_path_locker : _dst_path_locker)->pushdown_exclusive_lock(entry_name);
}

const std::vector<BasicPathLocker::PathNode>& RenamePathLocker::src_path_nodes() const {
    return _src_path_locker->path_nodes();
}

const std::vector<BasicPathLocker::PathNode>& RenamePathLocker::dst_path_nodes() const {
    return _dst_path_locker->path_nodes();
}

const std::vector<std::string>& RenamePathLocker::src_path_components() const {
    return _src_path_locker->path_components();
}

const std::vector<std::string>& RenamePathLocker::dst_path_components() const {
    return _dst_path_locker->path_components();
}

void RenamePathLocker::on_acquired(DentryNode* node, int rc, PathLockMode mode) {
    (void)node;
    (void)rc;
    (void)mode;
    CHECK(false) << "Should never be called";
}

}  // namespace tovrafs
