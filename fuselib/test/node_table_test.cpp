// The high-level library's node table and path locks, driven directly on a handle that is never
// mounted: node ids and generations, the growth and shrinking of the hash tables, names stored
// inline or on the heap, long paths, the order in which path locks are granted, and remembered
// nodes.

#include <errno.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/lib/fuse_highlevel_i.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::LogCapture;

const auto kStillBlocked = std::chrono::milliseconds(100);
const auto kGranted = std::chrono::seconds(10);

class NodeTableTest : public testing::Test {
protected:
    void TearDown() override {
        if (f_) fuse_destroy(f_);
    }

    // A handle over an empty operation table, made with the given options.
    void Make(std::vector<std::string> options = {}) {
        std::vector<std::string> all = {"node_table_test"};
        all.insert(all.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        struct fuse_args args = FUSE_ARGS_INIT((int)argv.size(), argv.data());
        struct fuse_operations op;
        memset(&op, 0, sizeof(op));
        f_ = fuse_new(&args, &op, sizeof(op), nullptr);
        fuse_opt_free_args(&args);
        ASSERT_NE(nullptr, f_);
    }

    // A lookup of name under parent, as a successful LOOKUP would count it.
    fuse_ino_t Lookup(fuse_ino_t parent, const std::string& name) {
        struct node* node = find_node(f_, parent, name.c_str());
        EXPECT_NE(nullptr, node);
        return node ? node->nodeid : 0;
    }

    struct node* Node(fuse_ino_t id) {
        pthread_mutex_lock(&f_->lock);
        struct node* node = get_node_nocheck(f_, id);
        pthread_mutex_unlock(&f_->lock);
        return node;
    }

    int Treelock(fuse_ino_t id) {
        pthread_mutex_lock(&f_->lock);
        int treelock = get_node(f_, id)->treelock;
        pthread_mutex_unlock(&f_->lock);
        return treelock;
    }

    std::string Path(fuse_ino_t id, const char* name = nullptr) {
        char* path = nullptr;
        int err = get_path_name(f_, id, name, &path);
        if (err) return "error " + std::to_string(err);
        std::string result = path;
        free_path(f_, id, path);
        return result;
    }

    struct fuse* f_ = nullptr;
};

TEST_F(NodeTableTest, IdsWrapToTheFirstFreeIdAndRaiseTheGeneration) {
    Make();
    f_->ctr = 0xfffffffd;
    fuse_ino_t last = Lookup(FUSE_ROOT_ID, "last");
    EXPECT_EQ(0xfffffffeu, last);
    EXPECT_EQ(0u, Node(last)->generation);

    // 0xffffffff is never an id, 0 wraps the counter, 1 is the root.
    fuse_ino_t wrapped = Lookup(FUSE_ROOT_ID, "wrapped");
    EXPECT_EQ(2u, wrapped);
    EXPECT_EQ(1u, Node(wrapped)->generation);

    // Ids still in use are skipped.
    f_->ctr = 1;
    EXPECT_EQ(3u, Lookup(FUSE_ROOT_ID, "next"));
    EXPECT_EQ(Lookup(FUSE_ROOT_ID, "last"), last) << "a second lookup finds the same node";
    EXPECT_EQ(2u, Node(last)->nlookup);
}

TEST_F(NodeTableTest, TablesSplitFromHalfFullDoubleAndNeverShrinkBelowTheMinimum) {
    Make();
    const int kHalf = NODE_TABLE_MIN_SIZE / 2;
    std::vector<fuse_ino_t> ids;
    auto name_of = [](int i) { return "n" + std::to_string(i); };
    for (int i = 0; i < kHalf - 1; i++) ids.push_back(Lookup(FUSE_ROOT_ID, name_of(i)));
    EXPECT_EQ(0u, f_->name_table.split);
    ids.push_back(Lookup(FUSE_ROOT_ID, name_of(kHalf - 1)));
    EXPECT_EQ(1u, f_->name_table.split) << "the 4096th name splits bucket 0";
    EXPECT_EQ((size_t)NODE_TABLE_MIN_SIZE, f_->name_table.size);

    for (int i = kHalf; i < 2 * kHalf - 1; i++) ids.push_back(Lookup(FUSE_ROOT_ID, name_of(i)));
    EXPECT_EQ((size_t)2 * NODE_TABLE_MIN_SIZE, f_->name_table.size) << "4096 splits double the table";
    EXPECT_EQ(0u, f_->name_table.split);
    EXPECT_EQ((size_t)2 * NODE_TABLE_MIN_SIZE, f_->id_table.size);

    // Every node is still found through both tables after the rehashing.
    pthread_mutex_lock(&f_->lock);
    for (size_t i = 0; i < ids.size(); i++) {
        struct node* node = lookup_node(f_, FUSE_ROOT_ID, name_of(i).c_str());
        ASSERT_NE(nullptr, node) << name_of(i);
        ASSERT_EQ(ids[i], node->nodeid);
        ASSERT_EQ(node, get_node_nocheck(f_, ids[i]));
    }
    pthread_mutex_unlock(&f_->lock);

    // Forgetting them all merges buckets back, but never below the minimum size.
    for (size_t i = 0; i < ids.size(); i++) {
        forget_node(f_, ids[i], 1);
        if (i == ids.size() / 2) {
            pthread_mutex_lock(&f_->lock);
            for (size_t j = i + 1; j < ids.size(); j++) {
                ASSERT_NE(nullptr, lookup_node(f_, FUSE_ROOT_ID, name_of(j).c_str())) << "while merging: " << j;
            }
            pthread_mutex_unlock(&f_->lock);
        }
    }
    EXPECT_EQ(0u, f_->name_table.use);
    EXPECT_EQ(1u, f_->id_table.use) << "the root stays";
    EXPECT_EQ((size_t)NODE_TABLE_MIN_SIZE, f_->name_table.size);
    EXPECT_EQ((size_t)NODE_TABLE_MIN_SIZE, f_->id_table.size);
    EXPECT_EQ(nullptr, Node(ids[0]));
}

TEST_F(NodeTableTest, ShortNamesLiveInTheNodeLongOnesOnTheHeap) {
    Make();
    std::string name31(31, 'a');
    std::string name32(32, 'b');
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, name31);
    fuse_ino_t file = Lookup(dir, name32);
    EXPECT_EQ(Node(dir)->inline_name, Node(dir)->name);
    EXPECT_NE(Node(file)->inline_name, Node(file)->name);
    EXPECT_EQ("/" + name31 + "/" + name32, Path(file));
    EXPECT_EQ("/" + name31 + "/" + name32 + "/x", Path(file, "x"));
    EXPECT_EQ("/", Path(FUSE_ROOT_ID));
}

TEST_F(NodeTableTest, PathsOfSeveralKilobytesAreBuiltThroughRepeatedGrowth) {
    Make();
    std::string expected;
    fuse_ino_t id = FUSE_ROOT_ID;
    for (int level = 0; level < 40; level++) {
        std::string name = std::to_string(level) + std::string(200, 'x');
        id = Lookup(id, name);
        expected += "/" + name;
    }
    ASSERT_GT(expected.size(), 8000u);
    EXPECT_EQ(expected, Path(id));
    EXPECT_EQ(expected + "/leaf", Path(id, "leaf"));
}

TEST_F(NodeTableTest, PathOfANodeThatLeftTheTreeIsMissing) {
    Make();
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, "dir");
    fuse_ino_t file = Lookup(dir, "file");
    remove_node(f_, dir, "file");
    EXPECT_EQ("error " + std::to_string(-ENOENT), Path(file));
    char* path = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, get_path_nullok(f_, file, &path));
    EXPECT_EQ(nullptr, path);
    EXPECT_NE(nullptr, Node(file)) << "the kernel still holds the id";
    forget_node(f_, file, 1);
    EXPECT_EQ(nullptr, Node(file));
}

TEST_F(NodeTableTest, RemovingADirectoryWaitsForAnOperationInsideAndNewerOperationsWaitBehindIt) {
    Make();
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, "D");
    fuse_ino_t inside = Lookup(dir, "x");

    // An operation on /D/x holds its path.
    char* held = nullptr;
    ASSERT_EQ(0, get_path(f_, inside, &held));
    EXPECT_STREQ("/D/x", held);

    // rmdir D wants D write-locked.
    auto removal = std::async(std::launch::async, [&] {
        char* path = nullptr;
        struct node* wnode = nullptr;
        int err = get_path_wrlock(f_, FUSE_ROOT_ID, "D", &path, &wnode);
        return std::make_tuple(err, std::string(path ? path : ""), wnode, path);
    });
    ASSERT_EQ(std::future_status::timeout, removal.wait_for(kStillBlocked)) << "the removal must wait";

    // A newer operation through D queues behind the waiting removal, although D is only read-locked.
    auto newer = std::async(std::launch::async, [&] {
        char* path = nullptr;
        int err = get_path_name(f_, dir, "y", &path);
        std::string result = path ? path : "";
        if (!err) free_path(f_, dir, path);
        return std::make_pair(err, result);
    });
    ASSERT_EQ(std::future_status::timeout, newer.wait_for(kStillBlocked)) << "the newer operation must queue";

    free_path(f_, inside, held);
    ASSERT_EQ(std::future_status::ready, removal.wait_for(kGranted));
    auto granted = removal.get();
    EXPECT_EQ(0, std::get<0>(granted));
    EXPECT_EQ("/D", std::get<1>(granted));
    EXPECT_EQ(Node(dir), std::get<2>(granted));
    EXPECT_EQ(TREELOCK_WRITE, Treelock(dir));
    EXPECT_EQ(std::future_status::timeout, newer.wait_for(kStillBlocked)) << "still behind the removal";

    free_path_wrlock(f_, FUSE_ROOT_ID, std::get<2>(granted), std::get<3>(granted));
    ASSERT_EQ(std::future_status::ready, newer.wait_for(kGranted));
    auto after = newer.get();
    EXPECT_EQ(0, after.first);
    EXPECT_EQ("/D/y", after.second);
    EXPECT_EQ(0, Treelock(dir));
    EXPECT_EQ(nullptr, f_->lockq);
}

TEST_F(NodeTableTest, RenameTakesBothPathsOrWaitsHoldingNothing) {
    Make();
    fuse_ino_t a = Lookup(FUSE_ROOT_ID, "a");
    fuse_ino_t b = Lookup(FUSE_ROOT_ID, "b");
    Lookup(a, "f");
    char* held = nullptr;
    ASSERT_EQ(0, get_path(f_, b, &held));  // an operation inside b

    // Renaming a/f onto b (a directory in use) waits; meanwhile it holds no lock on a.
    auto rename = std::async(std::launch::async, [&] {
        char *path1 = nullptr, *path2 = nullptr;
        struct node *wnode1 = nullptr, *wnode2 = nullptr;
        int err = get_path2(f_, a, "f", FUSE_ROOT_ID, "b", &path1, &path2, &wnode1, &wnode2);
        std::string result = err ? "" : std::string(path1) + " " + path2;
        if (!err) free_path2(f_, a, FUSE_ROOT_ID, wnode1, wnode2, path1, path2);
        return std::make_pair(err, result);
    });
    ASSERT_EQ(std::future_status::timeout, rename.wait_for(kStillBlocked));
    EXPECT_EQ(0, Treelock(a)) << "it holds nothing while it waits";

    free_path(f_, b, held);
    ASSERT_EQ(std::future_status::ready, rename.wait_for(kGranted));
    auto result = rename.get();
    EXPECT_EQ(0, result.first);
    EXPECT_EQ("/a/f /b", result.second);
    EXPECT_EQ(0, Treelock(a));
    EXPECT_EQ(0, Treelock(b));
}

TEST_F(NodeTableTest, ForgettingTheLastLookupWaitsWhileAPathPassesThroughTheNode) {
    Make();
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, "dir");
    fuse_ino_t file = Lookup(dir, "file");
    char* held = nullptr;
    ASSERT_EQ(0, get_path(f_, file, &held));

    auto forget = std::async(std::launch::async, [&] { forget_node(f_, file, 1); });
    ASSERT_EQ(std::future_status::timeout, forget.wait_for(kStillBlocked));
    EXPECT_NE(nullptr, Node(file));

    free_path(f_, file, held);
    ASSERT_EQ(std::future_status::ready, forget.wait_for(kGranted));
    EXPECT_EQ(nullptr, Node(file));
    EXPECT_NE(nullptr, Node(dir));
}

TEST_F(NodeTableTest, RenameFollowsTheTreeAndRefusesToHideOntoAnExistingName) {
    Make();
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, "dir");
    fuse_ino_t file = Lookup(dir, "file");
    fuse_ino_t other = Lookup(FUSE_ROOT_ID, "other");

    EXPECT_EQ(0, rename_node(f_, dir, "file", FUSE_ROOT_ID, "moved", 0));
    EXPECT_EQ("/moved", Path(file));

    LogCapture log;
    EXPECT_EQ(-EBUSY, rename_node(f_, FUSE_ROOT_ID, "moved", FUSE_ROOT_ID, "other", 1));
    EXPECT_TRUE(log.contains("fuse: hidden file got created during hiding\n"));
    EXPECT_EQ("/other", Path(other));

    // A plain rename onto "other" takes the old node out of the tree.
    EXPECT_EQ(0, rename_node(f_, FUSE_ROOT_ID, "moved", FUSE_ROOT_ID, "other", 0));
    EXPECT_EQ("/other", Path(file));
    EXPECT_EQ("error " + std::to_string(-ENOENT), Path(other));

    fuse_ino_t second = Lookup(FUSE_ROOT_ID, "second");
    EXPECT_EQ(0, exchange_node(f_, FUSE_ROOT_ID, "other", FUSE_ROOT_ID, "second"));
    EXPECT_EQ("/second", Path(file));
    EXPECT_EQ("/other", Path(second));
}

TEST_F(NodeTableTest, RememberedNodesArePrunedOnlyWhenOldEnoughAndChildless) {
    Make({"-o", "remember=5"});
    ASSERT_TRUE(lru_enabled(f_));
    fuse_ino_t dir = Lookup(FUSE_ROOT_ID, "dir");
    fuse_ino_t file = Lookup(FUSE_ROOT_ID, "file");
    fuse_ino_t child = Lookup(dir, "child");
    EXPECT_EQ(2u, Node(file)->nlookup) << "the library keeps a lookup of its own";

    forget_node(f_, file, 1);
    forget_node(f_, dir, 1);
    ASSERT_NE(nullptr, Node(file)) << "remembered after the kernel forgot it";
    EXPECT_EQ(60, fuse_clean_cache(f_)) << "passes come at least a minute apart";
    EXPECT_NE(nullptr, Node(file)) << "too young to prune";

    // Age both beyond remember=5.
    node_lru(Node(file))->forget_time.tv_sec -= 6;
    node_lru(Node(dir))->forget_time.tv_sec -= 6;
    fuse_clean_cache(f_);
    EXPECT_EQ(nullptr, Node(file));
    EXPECT_NE(nullptr, Node(dir)) << "a directory with a cached child stays";
    EXPECT_NE(nullptr, Node(child));

    // A new lookup takes a remembered node off the list.
    EXPECT_EQ(dir, Lookup(FUSE_ROOT_ID, "dir"));
    forget_node(f_, child, 1);
    node_lru(Node(child))->forget_time.tv_sec -= 6;
    fuse_clean_cache(f_);
    EXPECT_EQ(nullptr, Node(child));
    EXPECT_NE(nullptr, Node(dir));
    EXPECT_EQ(2u, Node(dir)->nlookup);
}

TEST_F(NodeTableTest, NoforgetKeepsEveryNode) {
    Make({"-o", "noforget"});
    EXPECT_EQ(-1, f_->conf.remember);
    EXPECT_FALSE(lru_enabled(f_));
    fuse_ino_t file = Lookup(FUSE_ROOT_ID, "file");
    forget_node(f_, file, 1);
    fuse_clean_cache(f_);
    ASSERT_NE(nullptr, Node(file));
    EXPECT_EQ(1u, Node(file)->nlookup);
    EXPECT_EQ(0, fuse_start_cleanup_thread(f_)) << "no prune thread without a positive remember";
}

}  // namespace
