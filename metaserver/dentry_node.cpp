#include "metaserver/dentry_node.h"

#include <errno.h>

#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "common/zthread_runner.h"
#include "metaserver/dentry_dfs_iterator.h"
#include "zthread/types.h"
#include "zthread/zthread.h"
#include "zvar/latency_recorder.h"

namespace tovrafs {
namespace {

zvar::LatencyRecorder g_node_lookup_hit("dentry_node", "lookup_hit");
zvar::LatencyRecorder g_node_lookup_miss("dentry_node", "lookup_miss");

const size_t kDfsBatchSize = 64;

}  // namespace

void DentryNode::start_grant(PathLocker* locker, int rc, PathLockMode mode, bool nosig) {
    // The reference keeps the node alive until the callback ran: the releasing holder may drop
    // its own as soon as its release returns.
    scoped_refptr<DentryNode> self(this);
    std::function<void()> fn = [locker, self, rc, mode]() {
        locker->on_acquired(self.get(), rc, mode);
    };
    if (nosig) {
        run_in_zthread_nosig(std::move(fn));
    } else {
        run_in_zthread(std::move(fn));
    }
}

void DentryNode::Locker::clear() {
    requests.clear();
    flying = 0;
    shared_update_flying = 0;
    mode = PATH_LOCK_MODE_UNKNOWN;
    stopped = 0;
}

DentryNode::DentryNode(uint64_t inode) : _locker(nullptr), _flying_requests(0) {
    _attr.set_inode(inode);
}

DentryNode::DentryNode(InodeAttr&& attr)
    : _attr(std::move(attr)), _locker(nullptr), _flying_requests(0) {}

DentryNode::DentryNode(const InodeAttr& attr)
    : _attr(attr), _locker(nullptr), _flying_requests(0) {}

DentryNode::DentryNode() : _locker(nullptr), _flying_requests(0) { _attr.set_inode(0); }

DentryNode::~DentryNode() {
    // Children a destroyed node still names (a placeholder that gained some, a not-valid node
    // never walked) are released rather than leaked.
    for (auto& entry : _sub_entries) {
        entry.second->Release();
    }
    if (_locker != nullptr) {
        free_locker();
    }
}

void DentryNode::free_locker() {
    _locker->clear();
    base::return_object(_locker);
    _locker = nullptr;
}

// ---- attributes ----

uint64_t DentryNode::inode() {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    return _attr.inode();
}

bool DentryNode::valid() { return inode() != 0; }

void DentryNode::set_attr(const InodeAttr& attr) {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    _attr = attr;
}

void DentryNode::set_attr(InodeAttr&& attr) {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    _attr = std::move(attr);
}

void DentryNode::get_attr(InodeAttr* out) {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    if (_attr.inode() != 0) {
        *out = _attr;
    }
}

InodeAttr DentryNode::attr() {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    return _attr;
}

void DentryNode::clear_attr() {
    std::lock_guard<zthread::Mutex> guard(_attr_mutex);
    _attr.Clear();
}

void DentryNode::swap_attr(DentryNode* other) {
    if (other == this) {
        return;
    }
    DentryNode* first = this < other ? this : other;
    DentryNode* second = this < other ? other : this;
    std::lock_guard<zthread::Mutex> guard1(first->_attr_mutex);
    std::lock_guard<zthread::Mutex> guard2(second->_attr_mutex);
    _attr.Swap(&other->_attr);
}

// ---- children ----

int DentryNode::insert_subentry(const std::string& name, DentryNode* entry) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    auto inserted = _sub_entries.emplace(name, entry);
    if (!inserted.second) {
        return EEXIST;
    }
    entry->AddRef();
    return 0;
}

scoped_refptr<DentryNode> DentryNode::lookup_subentry(const std::string& name) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    const int64_t start = base::cpuwide_time_ns();
    auto it = _sub_entries.find(name);
    scoped_refptr<DentryNode> found;
    if (it != _sub_entries.end()) {
        found = it->second;
    }
    const int64_t elapsed_us = (base::cpuwide_time_ns() - start) / 1000;
    guard.unlock();
    if (found) {
        g_node_lookup_hit << elapsed_us;
    } else {
        g_node_lookup_miss << elapsed_us;
    }
    return found;
}

void DentryNode::get_subentries(const std::string& marker, int max_count,
                                std::string* next_marker, std::vector<std::string>* names,
                                std::vector<scoped_refptr<DentryNode>>* nodes) {
    const size_t limit = static_cast<size_t>(max_count < 0 ? 0 : max_count) + 1;
    names->reserve(limit);
    nodes->reserve(limit);
    size_t collected = 0;
    {
        ZthreadRwLockGuard guard(&_lock);
        guard.lock_shared();
        for (auto it = _sub_entries.lower_bound(marker);
             it != _sub_entries.end() && collected < limit; ++it) {
            if (!it->second->valid()) {
                continue;
            }
            names->push_back(it->first);
            nodes->push_back(it->second);
            ++collected;
        }
    }
    next_marker->clear();
    if (collected == limit) {
        *next_marker = std::move(names->back());
        names->pop_back();
        nodes->pop_back();
    }
}

bool DentryNode::first_subentry_valid() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    if (_sub_entries.empty()) {
        return false;
    }
    return _sub_entries.begin()->second->valid();
}

void DentryNode::erase_subentries() {
    SubEntryMap detached;
    {
        ZthreadRwLockGuard guard(&_lock);
        guard.lock();
        detached.swap(_sub_entries);
    }
    for (auto& entry : detached) {
        entry.second->Release();
    }
}

void DentryNode::erase_subentries(const std::string& begin, const std::string& end) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    auto it = _sub_entries.lower_bound(begin);
    const auto stop = _sub_entries.lower_bound(end);
    while (it != stop) {
        it->second->Release();
        it = _sub_entries.erase(it);
    }
}

void DentryNode::erase_subtree() {
    scoped_refptr<DentryNode> detached(new DentryNode(attr()));
    detached->swap_subentries(this);
    DentryDfsIterator* iter = detached->new_dfs_iterator();
    run_in_zthread([detached, iter]() {
        while (iter->valid()) {
            iter->path_nodes().back().node->erase_subentries();
            iter->next();
        }
        delete iter;
    });
}

void DentryNode::swap_subentries(DentryNode* other) {
    if (other == this) {
        return;
    }
    DentryNode* first = this < other ? this : other;
    DentryNode* second = this < other ? other : this;
    ZthreadRwLockGuard guard1(&first->_lock);
    guard1.lock();
    ZthreadRwLockGuard guard2(&second->_lock);
    guard2.lock();
    _sub_entries.swap(other->_sub_entries);
}

DentryDfsIterator* DentryNode::new_dfs_iterator() {
    return new DentryDfsIterator(this, kDfsBatchSize);
}

// ---- path-lock steps ----

DentryNode* DentryNode::prepare_lock_subentry(const std::string& entry_name,
                                              bool create_if_missing) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    auto it = _sub_entries.find(entry_name);
    if (it != _sub_entries.end()) {
        it->second->_flying_requests.fetch_add(1, std::memory_order_relaxed);
        return it->second;
    }
    if (!create_if_missing) {
        return nullptr;
    }
    DentryNode* child = new DentryNode();
    child->AddRef();
    child->_flying_requests.store(1, std::memory_order_relaxed);
    _sub_entries.emplace(entry_name, child);
    return child;
}

void DentryNode::finish_lock_subentry(const std::string& entry_name) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    auto iter = _sub_entries.find(entry_name);
    CHECK(iter != _sub_entries.end());
    if (iter == _sub_entries.end()) {
        return;
    }
    DentryNode* child = iter->second;
    if (child->_flying_requests.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        !child->valid()) {
        _sub_entries.erase(iter);
        guard.unlock();
        child->Release();
    }
}

int DentryNode::acquire_lock(PathLocker* path_locker, PathLockMode expect_mode,
                             PathLockMode* acquired_mode, bool abort_wait_lock) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    if (_locker == nullptr) {
        if (expect_mode == PATH_LOCK_MODE_FAKE) {
            *acquired_mode = PATH_LOCK_MODE_FAKE;
            return 0;
        }
        Locker* locker = base::get_object<Locker>();
        CHECK(locker != nullptr);
        const PathLockMode mode = valid() ? expect_mode : PATH_LOCK_MODE_EXCLUSIVE;
        locker->mode = mode;
        locker->flying = 1;
        locker->shared_update_flying = path_locker->next_path_node_shared_update(mode) ? 1 : 0;
        _locker = locker;
        *acquired_mode = mode;
        return 0;
    }
    if (_locker->stopped) {
        return ESTOP;
    }
    if (expect_mode == PATH_LOCK_MODE_FAKE) {
        *acquired_mode = PATH_LOCK_MODE_FAKE;
        return 0;
    }
    const bool nobody_waits = _locker->requests.empty();
    if (_locker->mode == PATH_LOCK_MODE_SHARED && nobody_waits) {
        if (expect_mode == PATH_LOCK_MODE_SHARED) {
            ++_locker->flying;
            if (path_locker->next_path_node_shared_update(PATH_LOCK_MODE_SHARED)) {
                ++_locker->shared_update_flying;
            }
            *acquired_mode = PATH_LOCK_MODE_SHARED;
            return 0;
        }
        if (expect_mode == PATH_LOCK_MODE_UPDATE && _locker->shared_update_flying == 0) {
            _locker->mode = PATH_LOCK_MODE_UPDATE;
            ++_locker->flying;
            *acquired_mode = PATH_LOCK_MODE_UPDATE;
            return 0;
        }
    }
    if (!abort_wait_lock) {
        _locker->requests.push_back(LockRequest{path_locker, expect_mode});
    }
    return EAGAIN;
}

void DentryNode::release_lock(PathLockMode release_mode, bool shared_update) {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    CHECK(_locker && _locker->flying > 0);
    if (_locker == nullptr || _locker->flying == 0) {
        return;
    }
    if (shared_update) {
        if (!(release_mode == PATH_LOCK_MODE_SHARED && _locker->shared_update_flying > 0)) {
            LOG(ERROR) << "check failed, shared_update:" << 1
                       << ", release_mode:" << static_cast<int>(release_mode)
                       << ", shared_update_flying:" << _locker->shared_update_flying;
        }
        if (_locker->shared_update_flying > 0) {
            --_locker->shared_update_flying;
        }
    }
    --_locker->flying;
    if (_locker->flying > 0) {
        if (_locker->mode == PATH_LOCK_MODE_UPDATE && release_mode == PATH_LOCK_MODE_UPDATE) {
            if (_locker->shared_update_flying != 0) {
                LOG(ERROR) << "check failed, shared_update_flying:"
                           << _locker->shared_update_flying;
            }
            _locker->mode = PATH_LOCK_MODE_SHARED;
        }
        return;
    }
    if (_locker->requests.empty()) {
        free_locker();
        return;
    }
    const PathLockMode new_mode =
        valid() ? _locker->requests.front().mode : PATH_LOCK_MODE_EXCLUSIVE;
    _locker->shared_update_flying = 0;
    _locker->mode = new_mode;
    if (new_mode == PATH_LOCK_MODE_SHARED) {
        wakeup_shared_waiting_lockers(&guard);
        return;
    }
    LockRequest first = _locker->requests.front();
    _locker->requests.pop_front();
    _locker->flying = 1;
    _locker->shared_update_flying =
        first.path_locker->next_path_node_shared_update(new_mode) ? 1 : 0;
    guard.unlock();
    start_grant(first.path_locker, 0, new_mode, false);
}

void DentryNode::wakeup_shared_waiting_lockers(ZthreadRwLockGuard* guard) {
    if (_locker->mode != PATH_LOCK_MODE_SHARED) {
        LOG(ERROR) << "check failed, mode:" << static_cast<int>(_locker->mode);
    }
    std::vector<PathLocker*> taken;
    auto& requests = _locker->requests;
    while (!requests.empty() && requests.front().mode == PATH_LOCK_MODE_SHARED) {
        PathLocker* locker = requests.front().path_locker;
        requests.pop_front();
        ++_locker->flying;
        if (locker->next_path_node_shared_update(PATH_LOCK_MODE_SHARED)) {
            ++_locker->shared_update_flying;
        }
        taken.push_back(locker);
    }
    if (!requests.empty() && requests.front().mode == PATH_LOCK_MODE_UPDATE &&
        _locker->shared_update_flying == 0) {
        taken.push_back(requests.front().path_locker);
        requests.pop_front();
        ++_locker->flying;
        _locker->mode = PATH_LOCK_MODE_UPDATE;
    }
    if (taken.empty()) {
        return;
    }
    const PathLockMode last_mode = static_cast<PathLockMode>(_locker->mode);
    guard->unlock();
    for (size_t i = 0; i < taken.size(); ++i) {
        const PathLockMode mode = i + 1 == taken.size() ? last_mode : PATH_LOCK_MODE_SHARED;
        start_grant(taken[i], 0, mode, true);
    }
    zthread_flush();
}

void DentryNode::downgrade_exclusive_lock() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    CHECK(_locker != nullptr);
    if (_locker == nullptr) {
        return;
    }
    const PathLockMode mode = static_cast<PathLockMode>(_locker->mode);
    const uint64_t flying = _locker->flying;
    CHECK_EQ(PATH_LOCK_MODE_EXCLUSIVE, mode);
    CHECK_EQ(1u, flying);
    _locker->mode = PATH_LOCK_MODE_SHARED;
    _locker->shared_update_flying = 1;
    wakeup_shared_waiting_lockers(&guard);
}

void DentryNode::stop_serve_lockers() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock();
    if (_locker == nullptr) {
        Locker* locker = base::get_object<Locker>();
        CHECK(locker != nullptr);
        locker->mode = PATH_LOCK_MODE_UNKNOWN;
        locker->stopped = 1;
        _locker = locker;
        return;
    }
    _locker->stopped = 1;
    std::list<LockRequest> waiting;
    waiting.swap(_locker->requests);
    guard.unlock();
    for (const LockRequest& request : waiting) {
        start_grant(request.path_locker, ESTOP, PATH_LOCK_MODE_UNKNOWN, true);
    }
    zthread_flush();
}

PathLockMode DentryNode::lock_mode_for_test() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    return _locker == nullptr ? PATH_LOCK_MODE_UNKNOWN : static_cast<PathLockMode>(_locker->mode);
}

uint64_t DentryNode::lock_holders_for_test() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    return _locker == nullptr ? 0 : _locker->flying;
}

size_t DentryNode::lock_waiters_for_test() {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    return _locker == nullptr ? 0 : _locker->requests.size();
}

}  // namespace tovrafs
