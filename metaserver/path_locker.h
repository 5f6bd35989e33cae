// Path lockers: every changing operation of a namespace first locks the path it works on in the
// dentry tree. A BasicPathLocker walks one path from a first node (usually the namespace root),
// one component at a time: SHARED on the ancestors, EXCLUSIVE (or UPDATE) on the target,
// placeholders for a missing target (and for missing parents when asked). The walk is
// asynchronous: a node that cannot grant at once queues the request and the walk goes on in the
// zthread that node starts when it grants. The outcome reaches the actor exactly once.
//
//   BasicPathLocker* locker = new BasicPathLocker;
//   locker->set_use_parent_shared_update_lock(true);
//   locker->init(root, false, AWLT_NONE, {"", "a", "b"}, [](const base::Status& s) {...});
//   locker->acquire();          // the actor runs here or later, in another zthread
//   ... after the actor: path_nodes(), release(), delete ...
//
// The owner keeps the locker alive until the actor has run and release() is done, and does not
// touch it between acquire() and the actor's call.
//
// A RenamePathLocker locks a rename's source and destination with two BasicPathLockers, always in
// the same order of the tree (the path whose first differing component is smaller first); the
// second takes the common prefix the first already holds as FAKE.

#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "metaserver/dentry_node.h"
#include "proto/common.pb.h"

namespace tovrafs {

typedef std::function<void(const base::Status&)> ActorFunc;

class BasicPathLocker : public PathLocker {
public:
    struct PathNode {
        scoped_refptr<DentryNode> node;
        PathLockMode mode;
        // Whether this hold counts in the node's shared-update holders.
        bool shared_update;
    };

    BasicPathLocker();
    ~BasicPathLocker() override;

    // The first depth nodes of the path are taken as FAKE (a lock the caller holds covers them).
    void set_ignore_lock_depth(int32_t depth) { _ignore_lock_depth = depth; }
    // The target is taken as UPDATE instead of EXCLUSIVE.
    void set_use_attr_update_lock(bool on) { _use_attr_update_lock = on; }
    bool use_attr_update_lock() const { return _use_attr_update_lock; }
    // The hold on the target's parent counts as shared update.
    void set_use_parent_shared_update_lock(bool on) { _use_parent_shared_update_lock = on; }

    // Component 0 names first_node itself ("" for the root); the list is not empty.
    void init(DentryNode* first_node, bool create_missing_parents,
              AbortWaitLockType abort_wait_lock_type, std::vector<std::string>&& path_components,
              ActorFunc&& actor);

    void acquire() override;
    // Gives up every lock held, deepest first. Once, after the outcome.
    void release() override;
    std::string desc() const override;
    bool next_path_node_shared_update(int next_mode) const override;
    bool next_component_need_abort_wait_lock() const override;

    // After success: moves the exclusive lock one level down to entry_name (created as a
    // placeholder when missing); the former target stays held as a shared-update parent.
    void pushdown_exclusive_lock(const std::string& entry_name);

    const std::vector<PathNode>& path_nodes() const { return _path_nodes; }
    const std::vector<std::string>& path_components() const { return _path_components; }

protected:
    void on_acquired(DentryNode* node, int rc, PathLockMode mode) override;

private:
    PathLockMode next_node_expect_mode() const;

    std::vector<std::string> _path_components;
    std::vector<PathNode> _path_nodes;
    bool _create_missing_parents;
    AbortWaitLockType _abort_wait_lock_type;
    ActorFunc _actor;
    scoped_refptr<DentryNode> _first_node;
    int32_t _ignore_lock_depth;
    bool _use_attr_update_lock;
    bool _use_parent_shared_update_lock;
};

class RenamePathLocker : public PathLocker {
public:
    RenamePathLocker();
    ~RenamePathLocker() override;

    // The two lists differ within their common length. prefix_components_num equal leading
    // components (root included) are held by the first locker and taken as FAKE by the second.
    void init(DentryNode* src_first_node, std::vector<std::string>&& src_path_components,
              DentryNode* dst_first_node, std::vector<std::string>&& dst_path_components,
              int64_t prefix_components_num, ActorFunc&& actor);

    void acquire() override;
    // The locker started last first, then the other.
    void release() override;
    std::string desc() const override;
    bool next_component_need_abort_wait_lock() const override { return false; }
    void pushdown_exclusive_lock(bool src, const std::string& entry_name);

    BasicPathLocker* src_path_locker() const { return _src_path_locker; }
    BasicPathLocker* dst_path_locker() const { return _dst_path_locker; }
    const std::vector<BasicPathLocker::PathNode>& src_path_nodes() const;
    const std::vector<BasicPathLocker::PathNode>& dst_path_nodes() const;
    const std::vector<std::string>& src_path_components() const;
    const std::vector<std::string>& dst_path_components() const;

protected:
    // Never called: the rename locker asks no node for a lock itself.
    void on_acquired(DentryNode* node, int rc, PathLockMode mode) override;

private:
    void on_locker_done(const base::Status& status, int64_t prefix_components_num);

    BasicPathLocker* _src_path_locker;
    BasicPathLocker* _dst_path_locker;
    BasicPathLocker* _current_locker;
    bool _first_locker;
    ActorFunc _actor;
};

}  // namespace tovrafs
