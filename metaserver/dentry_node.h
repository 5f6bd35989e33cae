// DentryNode: one entry of a namespace's directory tree as the metadata server keeps it in memory:
// the entry's attribute record, its children by name, and the path-lock state through which the
// path lockers serialise operations on overlapping paths.
//
// Nodes are shared through counted references (scoped_refptr); a parent's name map holds one on
// each child. A node whose record has inode 0 is "not valid": a placeholder a path locker made to
// lock a name before the entry exists, or an entry a delete cleared. A not-valid node leaves its
// parent's map when the last path-lock walk that prepared it finishes.
//
// Path locks (granted per node, in the modes of PathLockMode):
//
// | held \ asked | SHARED            | UPDATE                         | EXCLUSIVE | FAKE        |
// | none         | granted (*)       | granted (*)                    | granted   | not recorded|
// | SHARED       | granted if no one waits | granted if no one waits and no shared-update holder | waits | granted |
// | UPDATE       | waits             | waits                          | waits     | granted     |
// | EXCLUSIVE    | waits             | waits                          | waits     | granted     |
// | stopped      | ESTOP             | ESTOP                          | ESTOP     | ESTOP       |
// (*) EXCLUSIVE on a node that is not valid.
//
// Once a request waits, every later one (but FAKE) waits behind it. A request that had to wait is
// answered later through PathLocker::on_acquired, always in a new zthread started after the node's
// lock is released, never from inside acquire_lock.
//
// Lock order: a node's _lock before its _attr_mutex; never a child's lock under its parent's; two
// nodes' locks of one kind only in address order (swap_attr, swap_subentries).

#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "common/zthread_rwlock.h"
#include "proto/common.pb.h"
#include "zthread/mutex.h"

namespace tovrafs {

class DentryDfsIterator;
class PathLocker;

enum PathLockMode {
    // Taken on the ancestors of an operation's target.
    PATH_LOCK_MODE_SHARED = 0,
    // Taken on the target of a change and on everything below an exclusively held node.
    PATH_LOCK_MODE_EXCLUSIVE = 1,
    // Part of the locker's path but covered by a lock the caller holds: nothing is recorded.
    PATH_LOCK_MODE_FAKE = 2,
    // An attribute update of the target: beside plain shared holders, against everyone else.
    PATH_LOCK_MODE_UPDATE = 3,
    PATH_LOCK_MODE_UNKNOWN = 4,
};

class DentryNode : public base::RefCountedThreadSafe<DentryNode> {
public:
    // One waiting path-lock request.
    struct LockRequest {
        PathLocker* path_locker;
        PathLockMode mode;
        bool operator==(const LockRequest& other) const {
            return path_locker == other.path_locker && mode == other.mode;
        }
    };

    // The path-lock record: present only while the node is held or waited for.
    struct Locker {
        std::list<LockRequest> requests;
        uint64_t flying : 48;
        uint64_t shared_update_flying : 48;
        uint64_t mode : 4;
        uint64_t stopped : 1;

        Locker()
            : flying(0), shared_update_flying(0), mode(PATH_LOCK_MODE_UNKNOWN), stopped(0) {}
        void clear();
    };

    // Valid when inode is not 0 (the namespace builds its root so).
    explicit DentryNode(uint64_t inode);
    explicit DentryNode(InodeAttr&& attr);
    explicit DentryNode(const InodeAttr& attr);
    // Not valid: a placeholder.
    DentryNode();

    // --- attributes (under the attribute mutex only) ---
    uint64_t inode();
    bool valid();
    void set_attr(const InodeAttr& attr);
    void set_attr(InodeAttr&& attr);
    // Copies the record into *out when the node is valid; leaves *out alone otherwise.
    void get_attr(InodeAttr* out);
    InodeAttr attr();
    void clear_attr();
    // Exchanges the two records; nothing when other is this node.
    void swap_attr(DentryNode* other);

    // --- children ---
    // 0 and the map names entry (one reference taken); EEXIST when the name is present.
    int insert_subentry(const std::string& name, DentryNode* entry);
    // The child of that name, valid or not, or null.
    scoped_refptr<DentryNode> lookup_subentry(const std::string& name);
    // At most max_count valid children in name order from the first name not less than marker.
    // *next_marker is where the next page starts (inclusive), empty when no valid child follows.
    void get_subentries(const std::string& marker, int max_count, std::string* next_marker,
                        std::vector<std::string>* names,
                        std::vector<scoped_refptr<DentryNode>>* nodes);
    // Whether the child with the smallest name is valid; false without children.
    bool first_subentry_valid();
    // Drops every child (after giving the node's lock back).
    void erase_subentries();
    // Drops the children whose names lie in [begin, end).
    void erase_subentries(const std::string& begin, const std::string& end);
    // Detaches every child at once and frees the detached subtree in a background zthread.
    void erase_subtree();
    // Exchanges the two name maps; nothing when other is this node.
    void swap_subentries(DentryNode* other);
    // A depth-first iterator over this node's subtree, 64 names a page; the caller owns it.
    DentryDfsIterator* new_dfs_iterator();

    // --- path-lock steps (each under this node's write lock) ---
    // The named child with one more prepared walk on it (no counted reference is handed out: the
    // map keeps the child while it is prepared); when missing, null, or with create_if_missing a
    // new placeholder child.
    DentryNode* prepare_lock_subentry(const std::string& entry_name, bool create_if_missing);
    // Ends one prepared walk on the named child; the last one on a child that is not valid takes
    // it out of the map.
    void finish_lock_subentry(const std::string& entry_name);
    // 0 with *acquired_mode when granted at once; EAGAIN when it cannot be granted now (queued
    // unless abort_wait_lock); ESTOP when the node stopped granting.
    int acquire_lock(PathLocker* path_locker, PathLockMode expect_mode,
                     PathLockMode* acquired_mode, bool abort_wait_lock);
    // Gives up one hold taken in release_mode; shared_update says whether it counted as one.
    void release_lock(PathLockMode release_mode, bool shared_update);
    // Turns the single exclusive hold into a shared-update hold and lets shared waiters in.
    void downgrade_exclusive_lock();
    // Grants nothing more; every waiting request fails with ESTOP. Lasts until the last holder
    // leaves.
    void stop_serve_lockers();

    // For tests and diagnostics: the record's mode (UNKNOWN without one), holders and waiters.
    PathLockMode lock_mode_for_test();
    uint64_t lock_holders_for_test();
    size_t lock_waiters_for_test();
    int flying_requests() const { return _flying_requests.load(std::memory_order_relaxed); }

private:
    friend class base::RefCountedThreadSafe<DentryNode>;
    ~DentryNode();

    typedef std::map<std::string, DentryNode*> SubEntryMap;

    // Calls locker->on_acquired(this, rc, mode) in a new zthread (nosig: queued until
    // zthread_flush), holding a reference on this node until it ran.
    void start_grant(PathLocker* locker, int rc, PathLockMode mode, bool nosig);
    // The record's mode is SHARED: hands the lock to the leading shared waiters (and an UPDATE
    // waiter right behind them when it may go). Gives up the guard's lock before waking anyone.
    void wakeup_shared_waiting_lockers(ZthreadRwLockGuard* guard);
    void free_locker();

    zthread::Mutex _attr_mutex;
    InodeAttr _attr;
    ZthreadRwLock _lock;
    SubEntryMap _sub_entries;
    Locker* _locker;
    std::atomic<int32_t> _flying_requests;

    DentryNode(const DentryNode&) = delete;
    DentryNode& operator=(const DentryNode&) = delete;
};

// The interface a dentry node calls back on; implemented by the path lockers.
class PathLocker {
public:
    virtual ~PathLocker() {}
    virtual void acquire() = 0;
    virtual void release() = 0;
    virtual std::string desc() const = 0;
    // Whether the hold in next_mode on the next node of the path counts as a shared update
    // (taken on the parent of the path's last component to change its attributes). Called under
    // that node's write lock: it must not touch the node.
    virtual bool next_path_node_shared_update(int next_mode) const {
        (void)next_mode;
        return false;
    }
    // Whether the next node's request must fail instead of waiting.
    virtual bool next_component_need_abort_wait_lock() const = 0;

protected:
    friend class DentryNode;
    // A request on node that had to wait ended: rc 0 granted in mode, else failed (ESTOP).
    virtual void on_acquired(DentryNode* node, int rc, PathLockMode mode) = 0;
};

}  // namespace tovrafs
