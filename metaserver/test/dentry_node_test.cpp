#include "metaserver/dentry_node.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/dentry_dfs_iterator.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

// A locker that records the answers a node sends it.
class RecordingLocker : public PathLocker {
public:
    explicit RecordingLocker(bool shared_update = false) : _shared_update(shared_update) {}
    void acquire() override {}
    void release() override {}
    std::string desc() const override { return "recording"; }
    bool next_path_node_shared_update(int next_mode) const override {
        return _shared_update && next_mode == PATH_LOCK_MODE_SHARED;
    }
    bool next_component_need_abort_wait_lock() const override { return false; }

    // Waits (bounded) for the node's answer: {rc, mode}, or {-1, UNKNOWN} when none came.
    std::pair<int, PathLockMode> wait_answer(int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _answered; });
        if (!_answered) {
            return {-1, PATH_LOCK_MODE_UNKNOWN};
        }
        return {_rc, _mode};
    }
    bool answered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _answered;
    }

protected:
    void on_acquired(DentryNode* node, int rc, PathLockMode mode) override {
        (void)node;
        std::lock_guard<std::mutex> lock(_mutex);
        _rc = rc;
        _mode = mode;
        _answered = true;
        _cond.notify_all();
    }

private:
    bool _shared_update;
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _answered = false;
    int _rc = -1;
    PathLockMode _mode = PATH_LOCK_MODE_UNKNOWN;
};

// acquire_lock's immediate answer: the code, and the mode when granted.
std::pair<int, PathLockMode> ask(DentryNode* node, PathLocker* locker, PathLockMode mode,
                                 bool abort = false) {
    PathLockMode acquired = PATH_LOCK_MODE_UNKNOWN;
    const int rc = node->acquire_lock(locker, mode, &acquired, abort);
    return {rc, acquired};
}

const std::pair<int, PathLockMode> kGrantedShared{0, PATH_LOCK_MODE_SHARED};
const std::pair<int, PathLockMode> kGrantedExclusive{0, PATH_LOCK_MODE_EXCLUSIVE};
const std::pair<int, PathLockMode> kGrantedUpdate{0, PATH_LOCK_MODE_UPDATE};
const std::pair<int, PathLockMode> kGrantedFake{0, PATH_LOCK_MODE_FAKE};
const std::pair<int, PathLockMode> kWaits{EAGAIN, PATH_LOCK_MODE_UNKNOWN};

TEST(DentryNodeLockTest, FirstRequestOnAFreeNode) {
    struct Case {
        bool valid;
        PathLockMode asked;
        std::pair<int, PathLockMode> answer;
        PathLockMode recorded;
    };
    const Case cases[] = {
        {true, PATH_LOCK_MODE_SHARED, kGrantedShared, PATH_LOCK_MODE_SHARED},
        {true, PATH_LOCK_MODE_UPDATE, kGrantedUpdate, PATH_LOCK_MODE_UPDATE},
        {true, PATH_LOCK_MODE_EXCLUSIVE, kGrantedExclusive, PATH_LOCK_MODE_EXCLUSIVE},
        {true, PATH_LOCK_MODE_FAKE, kGrantedFake, PATH_LOCK_MODE_UNKNOWN},
        // A placeholder is always taken exclusively: its creator fills it in.
        {false, PATH_LOCK_MODE_SHARED, kGrantedExclusive, PATH_LOCK_MODE_EXCLUSIVE},
        {false, PATH_LOCK_MODE_UPDATE, kGrantedExclusive, PATH_LOCK_MODE_EXCLUSIVE},
        {false, PATH_LOCK_MODE_FAKE, kGrantedFake, PATH_LOCK_MODE_UNKNOWN},
    };
    for (const Case& c : cases) {
        scoped_refptr<DentryNode> node(c.valid ? new DentryNode(7) : new DentryNode());
        RecordingLocker locker;
        EXPECT_EQ(c.answer, ask(node.get(), &locker, c.asked)) << c.valid << " " << c.asked;
        EXPECT_EQ(c.recorded, node->lock_mode_for_test()) << c.valid << " " << c.asked;
        if (c.recorded != PATH_LOCK_MODE_UNKNOWN) {
            node->release_lock(c.answer.second, false);
            // The last release without waiters leaves no record behind.
            EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, node->lock_mode_for_test());
        }
    }
}

TEST(DentryNodeLockTest, RequestsAgainstHolders) {
    struct Case {
        const char* name;
        std::vector<PathLockMode> held;  // granted one after another
        bool held_shared_update;         // the first holder counts as shared update
        PathLockMode asked;
        std::pair<int, PathLockMode> answer;
    };
    const Case cases[] = {
        {"shared beside shared", {PATH_LOCK_MODE_SHARED}, false, PATH_LOCK_MODE_SHARED,
         kGrantedShared},
        {"update beside plain shared", {PATH_LOCK_MODE_SHARED}, false, PATH_LOCK_MODE_UPDATE,
         kGrantedUpdate},
        {"update against a shared-update holder", {PATH_LOCK_MODE_SHARED}, true,
         PATH_LOCK_MODE_UPDATE, kWaits},
        {"shared against update", {PATH_LOCK_MODE_SHARED, PATH_LOCK_MODE_UPDATE}, false,
         PATH_LOCK_MODE_SHARED, kWaits},
        {"exclusive against shared", {PATH_LOCK_MODE_SHARED}, false, PATH_LOCK_MODE_EXCLUSIVE,
         kWaits},
        {"shared against exclusive", {PATH_LOCK_MODE_EXCLUSIVE}, false, PATH_LOCK_MODE_SHARED,
         kWaits},
        {"fake against exclusive", {PATH_LOCK_MODE_EXCLUSIVE}, false, PATH_LOCK_MODE_FAKE,
         kGrantedFake},
    };
    for (const Case& c : cases) {
        scoped_refptr<DentryNode> node(new DentryNode(7));
        std::vector<std::unique_ptr<RecordingLocker>> holders;
        for (size_t i = 0; i < c.held.size(); ++i) {
            holders.emplace_back(new RecordingLocker(i == 0 && c.held_shared_update));
            ASSERT_EQ(0, ask(node.get(), holders.back().get(), c.held[i]).first) << c.name;
        }
        RecordingLocker asking;
        EXPECT_EQ(c.answer, ask(node.get(), &asking, c.asked)) << c.name;
        // Aborting callers are never queued.
        RecordingLocker aborting;
        if (c.answer.first == EAGAIN) {
            EXPECT_EQ(1u, node->lock_waiters_for_test()) << c.name;
            EXPECT_EQ(EAGAIN, ask(node.get(), &aborting, c.asked, true).first) << c.name;
            EXPECT_EQ(1u, node->lock_waiters_for_test()) << c.name;
        }
        // Everyone leaves; a queued request is then granted in a new zthread.
        if (c.answer.first == 0 && c.answer.second != PATH_LOCK_MODE_FAKE) {
            node->release_lock(c.answer.second, false);
        }
        for (size_t i = c.held.size(); i > 0; --i) {
            node->release_lock(c.held[i - 1], i == 1 && c.held_shared_update);
        }
        if (c.answer.first == EAGAIN) {
            EXPECT_EQ(0, asking.wait_answer().first) << c.name;
            node->release_lock(asking.wait_answer().second, false);
        }
        EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, node->lock_mode_for_test()) << c.name;
    }
}

TEST(DentryNodeLockTest, WaitersAreServedInArrivalOrder) {
    scoped_refptr<DentryNode> node(new DentryNode(7));
    RecordingLocker holder, exclusive, late_shared;
    ASSERT_EQ(kGrantedShared, ask(node.get(), &holder, PATH_LOCK_MODE_SHARED));
    EXPECT_EQ(kWaits, ask(node.get(), &exclusive, PATH_LOCK_MODE_EXCLUSIVE));
    // A later shared request does not overtake the waiting exclusive one.
    EXPECT_EQ(kWaits, ask(node.get(), &late_shared, PATH_LOCK_MODE_SHARED));
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
    EXPECT_EQ(kGrantedExclusive, exclusive.wait_answer());
    EXPECT_FALSE(late_shared.answered());
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedShared, late_shared.wait_answer());
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
}

TEST(DentryNodeLockTest, UpdateHolderLeavingTurnsTheRecordBackToShared) {
    scoped_refptr<DentryNode> node(new DentryNode(7));
    RecordingLocker shared, update, waiting;
    ASSERT_EQ(kGrantedShared, ask(node.get(), &shared, PATH_LOCK_MODE_SHARED));
    ASSERT_EQ(kGrantedUpdate, ask(node.get(), &update, PATH_LOCK_MODE_UPDATE));
    EXPECT_EQ(PATH_LOCK_MODE_UPDATE, node->lock_mode_for_test());
    EXPECT_EQ(kWaits, ask(node.get(), &waiting, PATH_LOCK_MODE_SHARED));
    node->release_lock(PATH_LOCK_MODE_UPDATE, false);
    EXPECT_EQ(PATH_LOCK_MODE_SHARED, node->lock_mode_for_test());
    // Queued requests stay queued until the last holder leaves.
    EXPECT_EQ(1u, node->lock_waiters_for_test());
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
    EXPECT_EQ(kGrantedShared, waiting.wait_answer());
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
}

TEST(DentryNodeLockTest, LastHolderHandsTheLockToTheLeadingSharedWaitersAndOneUpdate) {
    scoped_refptr<DentryNode> node(new DentryNode(7));
    RecordingLocker holder, s1, s2, update, exclusive, s3;
    ASSERT_EQ(kGrantedExclusive, ask(node.get(), &holder, PATH_LOCK_MODE_EXCLUSIVE));
    for (auto pair : {std::make_pair(&s1, PATH_LOCK_MODE_SHARED),
                      std::make_pair(&s2, PATH_LOCK_MODE_SHARED),
                      std::make_pair(&update, PATH_LOCK_MODE_UPDATE),
                      std::make_pair(&exclusive, PATH_LOCK_MODE_EXCLUSIVE),
                      std::make_pair(&s3, PATH_LOCK_MODE_SHARED)}) {
        ASSERT_EQ(kWaits, ask(node.get(), pair.first, pair.second));
    }
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedShared, s1.wait_answer());
    EXPECT_EQ(kGrantedShared, s2.wait_answer());
    EXPECT_EQ(kGrantedUpdate, update.wait_answer());
    EXPECT_EQ(3u, node->lock_holders_for_test());
    EXPECT_EQ(2u, node->lock_waiters_for_test());
    EXPECT_FALSE(exclusive.answered());
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
    node->release_lock(PATH_LOCK_MODE_UPDATE, false);
    EXPECT_EQ(kGrantedExclusive, exclusive.wait_answer());
    EXPECT_FALSE(s3.answered());
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedShared, s3.wait_answer());
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
}

TEST(DentryNodeLockTest, FirstSharedWaiterOfAPlaceholderIsGrantedExclusiveAlone) {
    scoped_refptr<DentryNode> node(new DentryNode());
    RecordingLocker holder, s1, s2;
    ASSERT_EQ(kGrantedExclusive, ask(node.get(), &holder, PATH_LOCK_MODE_SHARED));
    ASSERT_EQ(kWaits, ask(node.get(), &s1, PATH_LOCK_MODE_SHARED));
    ASSERT_EQ(kWaits, ask(node.get(), &s2, PATH_LOCK_MODE_SHARED));
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedExclusive, s1.wait_answer());
    EXPECT_FALSE(s2.answered());
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedExclusive, s2.wait_answer());
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
}

TEST(DentryNodeLockTest, DowngradeLetsSharedWaitersIn) {
    scoped_refptr<DentryNode> node(new DentryNode(7));
    RecordingLocker holder, shared, update;
    ASSERT_EQ(kGrantedExclusive, ask(node.get(), &holder, PATH_LOCK_MODE_EXCLUSIVE));
    ASSERT_EQ(kWaits, ask(node.get(), &shared, PATH_LOCK_MODE_SHARED));
    ASSERT_EQ(kWaits, ask(node.get(), &update, PATH_LOCK_MODE_UPDATE));
    node->downgrade_exclusive_lock();
    EXPECT_EQ(kGrantedShared, shared.wait_answer());
    // The downgraded hold counts as shared update: an updater keeps waiting.
    EXPECT_EQ(1u, node->lock_waiters_for_test());
    node->release_lock(PATH_LOCK_MODE_SHARED, true);
    node->release_lock(PATH_LOCK_MODE_SHARED, false);
    EXPECT_EQ(kGrantedUpdate, update.wait_answer());
    node->release_lock(PATH_LOCK_MODE_UPDATE, false);
}

TEST(DentryNodeLockTest, StoppedNodeFailsWaitersAndRefusesEveryone) {
    scoped_refptr<DentryNode> node(new DentryNode(7));
    RecordingLocker holder, waiting, late;
    ASSERT_EQ(kGrantedExclusive, ask(node.get(), &holder, PATH_LOCK_MODE_EXCLUSIVE));
    ASSERT_EQ(kWaits, ask(node.get(), &waiting, PATH_LOCK_MODE_SHARED));
    node->stop_serve_lockers();
    EXPECT_EQ(std::make_pair(ESTOP, PATH_LOCK_MODE_UNKNOWN), waiting.wait_answer());
    for (PathLockMode mode : {PATH_LOCK_MODE_SHARED, PATH_LOCK_MODE_FAKE}) {
        EXPECT_EQ(ESTOP, ask(node.get(), &late, mode).first);
    }
    // The stop lasts until the last holder leaves.
    node->release_lock(PATH_LOCK_MODE_EXCLUSIVE, false);
    EXPECT_EQ(kGrantedShared, ask(node.get(), &late, PATH_LOCK_MODE_SHARED));
    node->release_lock(PATH_LOCK_MODE_SHARED, false);

    scoped_refptr<DentryNode> idle(new DentryNode(8));
    idle->stop_serve_lockers();
    EXPECT_EQ(ESTOP, ask(idle.get(), &late, PATH_LOCK_MODE_FAKE).first);
}

// A parent with children named by `names`; inode 0 names a placeholder.
scoped_refptr<DentryNode> parent_with(const std::vector<std::pair<std::string, uint64_t>>& names) {
    scoped_refptr<DentryNode> parent(new DentryNode(1));
    for (const auto& entry : names) {
        scoped_refptr<DentryNode> child(entry.second != 0 ? new DentryNode(entry.second)
                                                          : new DentryNode());
        EXPECT_EQ(0, parent->insert_subentry(entry.first, child.get()));
    }
    return parent;
}

TEST(DentryNodeChildrenTest, PagesSkipPlaceholdersAndNameWhereTheNextStarts) {
    scoped_refptr<DentryNode> parent =
        parent_with({{"a", 2}, {"ab", 3}, {"b", 0}, {"c", 4}, {"d", 5}});
    struct Case {
        std::string marker;
        int max_count;
        std::vector<std::string> names;
        std::string next_marker;
    };
    const Case cases[] = {
        {"", 0, {}, "a"},
        {"b", 0, {}, "c"},
        {"", 2, {"a", "ab"}, "c"},
        {"ab", 3, {"ab", "c", "d"}, ""},  // ends exactly at the last valid child
        {"b", 10, {"c", "d"}, ""},
        {"e", 1, {}, ""},
    };
    for (const Case& c : cases) {
        std::string next_marker = "stale";
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> nodes;
        parent->get_subentries(c.marker, c.max_count, &next_marker, &names, &nodes);
        EXPECT_EQ(c.names, names) << c.marker << " " << c.max_count;
        EXPECT_EQ(c.names.size(), nodes.size());
        EXPECT_EQ(c.next_marker, next_marker) << c.marker << " " << c.max_count;
    }
    scoped_refptr<DentryNode> duplicate(new DentryNode(9));
    EXPECT_EQ(EEXIST, parent->insert_subentry("a", duplicate.get()));
    EXPECT_TRUE(duplicate->HasOneRef());
    EXPECT_TRUE(parent->first_subentry_valid());
    EXPECT_FALSE(parent_with({{"a", 0}, {"b", 2}})->first_subentry_valid());
    EXPECT_FALSE(parent_with({})->first_subentry_valid());
}

TEST(DentryNodeChildrenTest, FinishingTheLastWalkOnAPlaceholderTakesItOut) {
    scoped_refptr<DentryNode> parent = parent_with({{"kept", 2}});
    EXPECT_EQ(nullptr, parent->prepare_lock_subentry("missing", false));
    DentryNode* placeholder = parent->prepare_lock_subentry("new", true);
    ASSERT_NE(nullptr, placeholder);
    EXPECT_EQ(placeholder, parent->prepare_lock_subentry("new", true));  // a second walk
    EXPECT_EQ(2, placeholder->flying_requests());
    parent->finish_lock_subentry("new");
    EXPECT_NE(nullptr, parent->lookup_subentry("new").get());
    parent->finish_lock_subentry("new");
    EXPECT_EQ(nullptr, parent->lookup_subentry("new").get());

    // A valid node stays; one a delete cleared meanwhile leaves with the last walk.
    DentryNode* kept = parent->prepare_lock_subentry("kept", false);
    ASSERT_NE(nullptr, kept);
    parent->finish_lock_subentry("kept");
    EXPECT_NE(nullptr, parent->lookup_subentry("kept").get());
    kept = parent->prepare_lock_subentry("kept", false);
    kept->clear_attr();
    parent->finish_lock_subentry("kept");
    EXPECT_EQ(nullptr, parent->lookup_subentry("kept").get());
}

TEST(DentryNodeChildrenTest, SwapsWithItselfChangeNothingAndEraseReleasesChildren) {
    scoped_refptr<DentryNode> parent = parent_with({{"a", 2}, {"b", 3}, {"c", 4}});
    parent->swap_attr(parent.get());
    parent->swap_subentries(parent.get());
    EXPECT_EQ(1u, parent->inode());
    scoped_refptr<DentryNode> b = parent->lookup_subentry("b");
    ASSERT_NE(nullptr, b.get());

    scoped_refptr<DentryNode> other(new DentryNode(50));
    parent->swap_attr(other.get());
    EXPECT_EQ(50u, parent->inode());
    EXPECT_EQ(1u, other->inode());

    parent->erase_subentries("b", "c");
    EXPECT_TRUE(b->HasOneRef());  // the map let go of b
    EXPECT_NE(nullptr, parent->lookup_subentry("a").get());
    EXPECT_NE(nullptr, parent->lookup_subentry("c").get());
    parent->erase_subentries();
    EXPECT_EQ(nullptr, parent->lookup_subentry("a").get());
}

TEST(DentryNodeChildrenTest, EraseSubtreeDetachesAtOnceAndFreesInTheBackground) {
    scoped_refptr<DentryNode> root(new DentryNode(1));
    scoped_refptr<DentryNode> dir(new DentryNode(2));
    scoped_refptr<DentryNode> leaf(new DentryNode(3));
    ASSERT_EQ(0, dir->insert_subentry("leaf", leaf.get()));
    ASSERT_EQ(0, root->insert_subentry("dir", dir.get()));
    root->erase_subtree();
    EXPECT_EQ(nullptr, root->lookup_subentry("dir").get());
    // The background walk empties dir's map: leaf is then held by this test alone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(leaf->HasOneRef() && dir->HasOneRef()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(leaf->HasOneRef());
    EXPECT_TRUE(dir->HasOneRef());

    // A placeholder's subtree is never walked (its iterator is empty).
    scoped_refptr<DentryNode> placeholder(new DentryNode());
    placeholder->erase_subtree();
}

}  // namespace
}  // namespace tovrafs
