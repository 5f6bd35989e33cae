#include "metaserver/path_locker.h"

#include <errno.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// The actor's one outcome, waited for with a bound.
class Outcome {
public:
    ActorFunc actor() {
        return [this](const base::Status& status) {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_calls;
            _status = status;
            _cond.notify_all();
        };
    }
    // The outcome, or -1 "none" when the actor did not run in time.
    base::Status wait(int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _calls > 0; });
        return _calls > 0 ? _status : base::Status(-1, "none");
    }
    int calls() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    int _calls = 0;
    base::Status _status;
};

// A tree: / (1) with a (2) holding b (3), and x (4) holding a (5) and b (6), and y (7).
class PathLockerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = new DentryNode(1);
        add(root.get(), "a", 2);
        add(root->lookup_subentry("a").get(), "b", 3);
        add(root.get(), "x", 4);
        add(node("x").get(), "a", 5);
        add(node("x").get(), "b", 6);
        add(root.get(), "y", 7);
    }
    static void add(DentryNode* parent, const std::string& name, uint64_t inode) {
        scoped_refptr<DentryNode> child(new DentryNode(inode));
        ASSERT_EQ(0, parent->insert_subentry(name, child.get()));
    }
    scoped_refptr<DentryNode> node(const std::string& name) { return root->lookup_subentry(name); }

    // The acquired (inode, mode, shared update) of every path node.
    static std::vector<std::tuple<uint64_t, PathLockMode, bool>> held(
        const std::vector<BasicPathLocker::PathNode>& nodes) {
        std::vector<std::tuple<uint64_t, PathLockMode, bool>> out;
        for (const auto& path_node : nodes) {
            out.emplace_back(path_node.node->inode(), path_node.mode, path_node.shared_update);
        }
        return out;
    }

    scoped_refptr<DentryNode> root;
};

typedef std::tuple<uint64_t, PathLockMode, bool> Held;

TEST_F(PathLockerTest, ModesAlongThePath) {
    struct Case {
        const char* name;
        std::vector<std::string> path;
        bool create_parents;
        bool parent_shared_update;
        bool update_lock;
        int code;
        std::vector<Held> held;
    };
    const PathLockMode S = PATH_LOCK_MODE_SHARED, X = PATH_LOCK_MODE_EXCLUSIVE,
                       U = PATH_LOCK_MODE_UPDATE;
    const Case cases[] = {
        {"root alone", {""}, false, false, false, 0, {Held{1, X, false}}},
        {"/a/b", {"", "a", "b"}, false, false, false, 0,
         {Held{1, S, false}, Held{2, S, false}, Held{3, X, false}}},
        {"/a/b parent shared update", {"", "a", "b"}, false, true, false, 0,
         {Held{1, S, false}, Held{2, S, true}, Held{3, X, false}}},
        {"/a/b update lock", {"", "a", "b"}, false, false, true, 0,
         {Held{1, S, false}, Held{2, S, false}, Held{3, U, false}}},
        {"missing target is a placeholder", {"", "a", "new"}, false, false, false, 0,
         {Held{1, S, false}, Held{2, S, false}, Held{0, X, false}}},
        {"missing parent", {"", "none", "b"}, false, false, false, ENOENT,
         {Held{1, S, false}}},
        {"missing parent created", {"", "none", "b"}, true, false, false, 0,
         {Held{1, S, false}, Held{0, X, false}, Held{0, X, false}}},
    };
    for (const Case& c : cases) {
        Outcome outcome;
        BasicPathLocker locker;
        locker.set_use_parent_shared_update_lock(c.parent_shared_update);
        locker.set_use_attr_update_lock(c.update_lock);
        std::vector<std::string> path = c.path;
        locker.init(root.get(), c.create_parents, AWLT_NONE, std::move(path), outcome.actor());
        locker.acquire();
        const base::Status status = outcome.wait();
        EXPECT_EQ(c.code, status.error_code()) << c.name << " " << status.error_str();
        EXPECT_EQ(c.held, held(locker.path_nodes())) << c.name << " " << locker.desc();
        locker.release();
        EXPECT_EQ(1, outcome.calls()) << c.name;
        // Everything is free again and every placeholder has left the tree.
        EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, root->lock_mode_for_test()) << c.name;
        EXPECT_EQ(nullptr, node("none").get()) << c.name;
        EXPECT_EQ(nullptr, node("a")->lookup_subentry("new").get()) << c.name;
    }
}

TEST_F(PathLockerTest, AbortingInsteadOfWaiting) {
    // A busy target: the walk fails at once and its placeholder step ends.
    BasicPathLocker holder;
    Outcome held_outcome;
    holder.init(root.get(), false, AWLT_NONE, {"", "a", "new"}, held_outcome.actor());
    holder.acquire();
    ASSERT_TRUE(held_outcome.wait().ok());

    Outcome last;
    BasicPathLocker last_locker;
    last_locker.init(root.get(), false, AWLT_LAST_COMPONENT, {"", "a", "new"}, last.actor());
    last_locker.acquire();
    const base::Status status = last.wait();
    EXPECT_EQ(EAGAIN, status.error_code());
    EXPECT_EQ("Abort wait lock name:new, inode_id:0", status.error_str());
    last_locker.release();
    holder.release();
    EXPECT_EQ(nullptr, node("a")->lookup_subentry("new").get());

    // A busy first node.
    BasicPathLocker root_holder;
    Outcome root_outcome;
    root_holder.init(root.get(), false, AWLT_NONE, {""}, root_outcome.actor());
    root_holder.acquire();
    ASSERT_TRUE(root_outcome.wait().ok());
    Outcome any;
    BasicPathLocker any_locker;
    any_locker.init(root.get(), false, AWLT_ANY_COMPONENT, {"", "a"}, any.actor());
    any_locker.acquire();
    EXPECT_EQ("Abort on wait lock 1", any.wait().error_str());
    EXPECT_TRUE(any_locker.path_nodes().empty());
    root_holder.release();
}

TEST_F(PathLockerTest, IgnoredDepthIsFakeAndPushdownMovesTheExclusiveLockDown) {
    Outcome outcome;
    BasicPathLocker locker;
    locker.set_ignore_lock_depth(2);
    locker.init(root.get(), false, AWLT_NONE, {"", "a", "b"}, outcome.actor());
    locker.acquire();
    ASSERT_TRUE(outcome.wait().ok());
    const PathLockMode F = PATH_LOCK_MODE_FAKE, X = PATH_LOCK_MODE_EXCLUSIVE,
                       S = PATH_LOCK_MODE_SHARED;
    EXPECT_EQ((std::vector<Held>{Held{1, F, false}, Held{2, F, false}, Held{3, X, false}}),
              held(locker.path_nodes()));
    EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, root->lock_mode_for_test());

    locker.pushdown_exclusive_lock("c");
    EXPECT_EQ((std::vector<Held>{Held{1, F, false}, Held{2, F, false}, Held{3, S, true},
                                 Held{0, X, false}}),
              held(locker.path_nodes()));
    EXPECT_EQ("{[, 1, 2][a, 2, 2][b, 3, 0][c, 0, 1]}", locker.desc());
    scoped_refptr<DentryNode> b = node("a")->lookup_subentry("b");
    locker.release();
    EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, b->lock_mode_for_test());
    EXPECT_EQ(nullptr, b->lookup_subentry("c").get());
    EXPECT_EQ(0, b->flying_requests());
}

TEST_F(PathLockerTest, WaitingWalkResumesAndSeesADeletedParent) {
    // Someone holds /a exclusively; a walk to /a/b waits on a.
    Outcome holder_outcome;
    BasicPathLocker holder;
    holder.init(root.get(), false, AWLT_NONE, {"", "a"}, holder_outcome.actor());
    holder.acquire();
    ASSERT_TRUE(holder_outcome.wait().ok());

    Outcome waiting;
    BasicPathLocker walker;
    walker.init(root.get(), false, AWLT_NONE, {"", "a", "b"}, waiting.actor());
    walker.acquire();
    EXPECT_EQ(0, waiting.calls());
    // The holder deletes a before letting go: the walk resumes and finds it gone.
    scoped_refptr<DentryNode> a = node("a");
    a->clear_attr();
    holder.release();
    const base::Status status = waiting.wait();
    EXPECT_EQ(ENOENT, status.error_code());
    EXPECT_EQ("No such file or directory", status.error_str());
    EXPECT_NE(nullptr, node("a").get());  // still prepared by the walk
    walker.release();
    EXPECT_EQ(nullptr, node("a").get());  // its last walk took it out
}

TEST_F(PathLockerTest, RenameLocksBothPathsInTreeOrder) {
    const PathLockMode F = PATH_LOCK_MODE_FAKE, X = PATH_LOCK_MODE_EXCLUSIVE,
                       S = PATH_LOCK_MODE_SHARED;
    {
        // /x/a -> /x/b: a < b, the source first; the destination takes / and x as FAKE.
        Outcome outcome;
        RenamePathLocker locker;
        locker.init(root.get(), {"", "x", "a"}, root.get(), {"", "x", "b"}, 2, outcome.actor());
        locker.acquire();
        ASSERT_TRUE(outcome.wait().ok());
        EXPECT_EQ((std::vector<Held>{Held{1, S, false}, Held{4, S, true}, Held{5, X, false}}),
                  held(locker.src_path_nodes()));
        EXPECT_EQ((std::vector<Held>{Held{1, F, false}, Held{4, F, false}, Held{6, X, false}}),
                  held(locker.dst_path_nodes()));
        locker.release();
        EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, node("x")->lock_mode_for_test());
    }
    {
        // /y -> /x/b: x < y, the destination first.
        Outcome outcome;
        RenamePathLocker locker;
        locker.init(root.get(), {"", "y"}, root.get(), {"", "x", "b"}, 1, outcome.actor());
        locker.acquire();
        ASSERT_TRUE(outcome.wait().ok());
        EXPECT_EQ((std::vector<Held>{Held{1, F, false}, Held{7, X, false}}),
                  held(locker.src_path_nodes()));
        EXPECT_EQ((std::vector<Held>{Held{1, S, false}, Held{4, S, true}, Held{6, X, false}}),
                  held(locker.dst_path_nodes()));
        locker.release();
    }
    {
        // A failing first path ends the rename; the second never starts.
        Outcome outcome;
        RenamePathLocker locker;
        locker.init(root.get(), {"", "none", "a"}, root.get(), {"", "x", "b"}, 1,
                    outcome.actor());
        locker.acquire();
        EXPECT_EQ(ENOENT, outcome.wait().error_code());
        EXPECT_TRUE(locker.src_path_nodes().size() == 1u);
        EXPECT_TRUE(locker.dst_path_nodes().empty());
        locker.release();
        EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, root->lock_mode_for_test());
    }
}

TEST_F(PathLockerTest, OverlappingChangesNeverRunTogether) {
    // Threads lock /x/a or /x itself exclusively (the latter covers /x/a), each time checking
    // that nobody else is inside.
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 20000 : 500;
    std::atomic<int> inside(0);
    std::atomic<int> overlaps(0);
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                Outcome outcome;
                BasicPathLocker locker;
                locker.set_use_parent_shared_update_lock(t % 2 == 0);
                std::vector<std::string> path = (i + t) % 3 == 0
                                                    ? std::vector<std::string>{"", "x"}
                                                    : std::vector<std::string>{"", "x", "a"};
                locker.init(root.get(), false, AWLT_NONE, std::move(path), outcome.actor());
                locker.acquire();
                if (!outcome.wait(10000).ok()) {
                    ++failures;
                    locker.release();
                    continue;
                }
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                std::this_thread::yield();
                inside.fetch_sub(1);
                locker.release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, root->lock_mode_for_test());
    EXPECT_EQ(PATH_LOCK_MODE_UNKNOWN, node("x")->lock_mode_for_test());
}

}  // namespace
}  // namespace tovrafs
