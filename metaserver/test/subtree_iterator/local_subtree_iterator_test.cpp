// The local subtree iterators over a dentry tree and an in-memory "file_entry" table: the orders of
// the unordered and the ordered walk for each mode, batching and depth, refreshes and store
// errors.

#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "metaserver/ordered_subtree_iterator.h"
#include "metaserver/test/subtree_iterator/memory_kv_storage.h"
#include "metaserver/unordered_subtree_iterator.h"

namespace tovrafs {
namespace {

const uint64_t kNsid = 5;
const uint8_t kAll = SubtreeIterator::ITERATE_ALL;
const uint8_t kFiles = SubtreeIterator::ITERATE_FILE;
const uint8_t kDirectories = SubtreeIterator::ITERATE_DIRECTORY;

// The tree of one namespace: directories as dentry nodes below the root (inode 1), files as
// entries of the store's file table.
class LocalTree {
public:
    LocalTree() : _store({FILE_ENTRY_TABLE}), _root(new DentryNode(1)) {}

    // The directory at path ("a/b/"), made with its parents as needed.
    DentryNode* mkdir(const std::string& path) {
        DentryNode* node = _root.get();
        size_t begin = 0;
        while (begin < path.size()) {
            const size_t slash = path.find('/', begin);
            const std::string name = path.substr(begin, slash - begin);
            scoped_refptr<DentryNode> child = node->lookup_subentry(name);
            if (child == nullptr) {
                child = new DentryNode(_next_inode++);
                EXPECT_EQ(0, node->insert_subentry(name, child.get()));
            }
            node = child.get();
            begin = slash + 1;
        }
        return node;
    }
    // The file at path ("a/b/f"), its directories made as needed; its record carries the inode
    // and the size.
    std::string create(const std::string& path, uint64_t size = 0) {
        const size_t slash = path.rfind('/');
        DentryNode* parent = slash == std::string::npos ? _root.get()
                                                         : mkdir(path.substr(0, slash + 1));
        InodeAttr attr;
        attr.set_inode(_next_inode++);
        attr.set_mode(0100644);
        attr.set_size(size);
        const std::string key = Namespace::generate_entry_key(
            kNsid, parent->inode(), slash == std::string::npos ? path : path.substr(slash + 1));
        _store.set(FILE_ENTRY_TABLE, key, attr.SerializeAsString());
        return key;
    }
    std::unique_ptr<SubtreeIterator> open(bool ordered, uint8_t mode, bool refresh = false,
                                          DentryNode* base = nullptr,
                                          KVStorage* store = nullptr) {
        DentryNode* start = base != nullptr ? base : _root.get();
        KVStorage* kv = store != nullptr ? store : &_store;
        if (ordered) {
            return std::unique_ptr<SubtreeIterator>(
                new OrderedSubtreeIterator(kNsid, start, kv, mode, refresh));
        }
        return std::unique_ptr<SubtreeIterator>(
            new UnorderedSubtreeIterator(kNsid, start, kv, mode, refresh));
    }
    // The items' paths in walking order; the walk's final status in *status.
    static std::vector<std::string> walk(SubtreeIterator* it, base::Status* status = nullptr) {
        std::vector<std::string> paths;
        base::Status st = it->status();
        for (; st.ok() && it->valid(); it->next(), st = it->status()) {
            const std::string& path = it->full_path();
            EXPECT_EQ(it->is_directory(), !path.empty() && path.back() == '/') << path;
            EXPECT_NE(it->is_file(), it->is_directory());
            paths.push_back(path);
        }
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_TRUE(st.ok()) << st;
        }
        return paths;
    }
    std::vector<std::string> walk(bool ordered, uint8_t mode) {
        return walk(open(ordered, mode).get());
    }

    MemoryKVStorage _store;
    scoped_refptr<DentryNode> _root;
    uint64_t _next_inode = 100;
};

class LocalSubtreeTest : public ::testing::Test, public LocalTree {};

typedef std::vector<std::string> Paths;

TEST_F(LocalSubtreeTest, UnorderedWalkPutsDirectoriesAfterTheirContents) {
    create("x");
    create("y");
    mkdir("d/");
    EXPECT_EQ((Paths{"d/", "x", "y"}), walk(false, kAll));
    EXPECT_EQ((Paths{"x", "y"}), walk(false, kFiles));
    EXPECT_EQ((Paths{"d/"}), walk(false, kDirectories));

    LocalTree deep;
    deep.mkdir("d/e/f/");
    deep.create("d/e/g");
    EXPECT_EQ((Paths{"d/e/f/", "d/e/g", "d/e/", "d/"}), deep.walk(false, kAll));
    EXPECT_EQ((Paths{"d/e/g"}), deep.walk(false, kFiles));
    EXPECT_EQ((Paths{"d/e/f/", "d/e/", "d/"}), deep.walk(false, kDirectories));
}

TEST_F(LocalSubtreeTest, OrderedWalkFollowsTheSlashedNameOrder) {
    for (const char* file : {"a.txt", "b", "z", "a/x"}) {
        create(file);
    }
    mkdir("a/c/");
    mkdir("b.d/");
    EXPECT_EQ((Paths{"a.txt", "a/", "a/c/", "a/x", "b", "b.d/", "z"}), walk(true, kAll));
    EXPECT_EQ((Paths{"a.txt", "a/x", "b", "z"}), walk(true, kFiles));
    EXPECT_EQ((Paths{"a/", "a/c/", "b.d/"}), walk(true, kDirectories));

    // "a.b" follows "a" in the tree, but "a.b/" sorts before "a/"; a name from byte 0x80 on
    // sorts after every ASCII name in both streams; an entry with an empty name is no file.
    LocalTree siblings;
    siblings.create("a/f");
    siblings.create("a.b/f");
    siblings.create("\x80" "file");
    siblings.mkdir("\x81" "dir/");
    siblings.create("zz");
    siblings._store.set(FILE_ENTRY_TABLE,
                        Namespace::generate_entry_key(kNsid, siblings.mkdir("a/")->inode(), ""),
                        InodeAttr().SerializeAsString());
    EXPECT_EQ((Paths{"a.b/", "a.b/f", "a/", "a/f", "zz", "\x80" "file", "\x81" "dir/"}),
              siblings.walk(true, kAll));
    EXPECT_EQ((Paths{"a.b/f", "a/f", "zz", "\x80" "file"}), siblings.walk(true, kFiles));
    // Nor does the unordered walk: such an entry is no file (its path would name the directory).
    EXPECT_EQ((Paths{"a/f", "a.b/f", "zz", "\x80" "file"}), siblings.walk(false, kFiles));
}

// A random tree whose names collide in every way the two orders can differ: prefixes followed
// by bytes below and above "/", high bytes; wide directories span several listing batches.
TEST_F(LocalSubtreeTest, BothWalksYieldEveryItemInTheirOrderOnARandomTree) {
    const char* names[] = {"a", "a.b", "a-", "a0", "ab", "b", "\x80", "\xff" "q", "a.", "A"};
    std::mt19937 random(20261217);
    std::set<std::string> items;
    std::vector<std::string> directories{""};
    for (int i = 0; i < 400; ++i) {
        const std::string parent = directories[random() % directories.size()];
        std::string name = names[random() % (sizeof(names) / sizeof(names[0]))];
        if (random() % 3 == 0) {
            name += std::to_string(random() % 60);
        }
        if (parent.size() > 40 || items.count(parent + name) || items.count(parent + name + "/")) {
            continue;
        }
        if (random() % 2 == 0) {
            mkdir(parent + name + "/");
            items.insert(parent + name + "/");
            directories.push_back(parent + name + "/");
        } else {
            create(parent + name);
            items.insert(parent + name);
        }
    }
    const Paths sorted(items.begin(), items.end());  // std::string orders by unsigned bytes
    for (uint8_t mode : {kAll, kFiles, kDirectories}) {
        Paths expected;
        for (const std::string& item : sorted) {
            const bool is_directory = item.back() == '/';
            if (mode & (is_directory ? kDirectories : kFiles)) {
                expected.push_back(item);
            }
        }
        EXPECT_EQ(expected, walk(true, mode)) << int(mode);

        const Paths unordered = walk(false, mode);
        EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()),
                  std::set<std::string>(unordered.begin(), unordered.end()));
        // Post-order: nothing below a directory comes after it.
        for (size_t i = 0; i < unordered.size(); ++i) {
            for (size_t j = i + 1; j < unordered.size() && unordered[i].back() == '/'; ++j) {
                EXPECT_NE(0u, unordered[j].compare(0, unordered[i].size(), unordered[i]))
                    << unordered[j] << " after " << unordered[i];
            }
        }
    }
}

TEST_F(LocalSubtreeTest, WideAndDeepTreesAreWalkedWhole) {
    // "d7.x" follows "d7" in the tree but "d7.x/" sorts first; 300 names span three batches.
    Paths wide;
    for (int i = 0; i < 150; ++i) {
        for (const std::string& name : {"d" + std::to_string(i), "d" + std::to_string(i) + ".x"}) {
            mkdir(name + "/");
            wide.push_back(name + "/");
        }
    }
    std::sort(wide.begin(), wide.end());
    EXPECT_EQ(wide, walk(true, kDirectories));

    LocalTree deep;
    std::string path;
    for (int i = 0; i < 200; ++i) {
        path += "n/";
    }
    deep.create(path + "f");
    const Paths files = deep.walk(true, kFiles);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(path + "f", files[0]);
    EXPECT_EQ(201u, deep.walk(true, kAll).size());
    EXPECT_EQ(201u, deep.walk(false, kAll).size());
}

TEST_F(LocalSubtreeTest, EmptyBasesAndClearedNodesGiveNothing) {
    for (bool ordered : {false, true}) {
        EXPECT_TRUE(walk(ordered, kAll).empty());
        scoped_refptr<DentryNode> cleared(new DentryNode());
        EXPECT_TRUE(walk(open(ordered, kAll, false, cleared.get()).get()).empty());
    }
    // A store without the file table cannot list files: the walk ends with the cause at once.
    MemoryKVStorage no_tables({});
    mkdir("only/");
    for (bool ordered : {false, true}) {
        std::unique_ptr<SubtreeIterator> it = open(ordered, kAll, false, nullptr, &no_tables);
        EXPECT_EQ(EINVAL, it->status().error_code());
        EXPECT_FALSE(it->valid());
        EXPECT_EQ((Paths{"only/"}),
                  walk(open(ordered, kDirectories, false, nullptr, &no_tables).get()));
    }
    // A cleared directory is passed over with its files.
    create("keep/f");
    create("gone/f");
    mkdir("gone/")->clear_attr();
    EXPECT_EQ((Paths{"keep/", "keep/f", "only/"}), walk(true, kAll));
    EXPECT_EQ((Paths{"keep/f", "keep/", "only/"}), walk(false, kAll));
}

TEST_F(LocalSubtreeTest, RecordsAreTakenOnFirstAskAndStamped) {
    create("d/f", 42);
    const uint64_t directory_inode = mkdir("d/")->inode();
    for (bool ordered : {false, true}) {
        std::unique_ptr<SubtreeIterator> it = open(ordered, kAll);
        EXPECT_EQ(_root.get(), it->base_directory());
        EXPECT_EQ(-1, it->timestamp());
        for (; it->valid(); it->next()) {
            const InodeAttr& attr = it->attr();
            const int64_t stamp = it->timestamp();
            EXPECT_GT(stamp, 0);
            if (it->is_file()) {
                EXPECT_EQ(42u, attr.size());
            } else {
                EXPECT_EQ(directory_inode, attr.inode());
            }
            EXPECT_EQ(&attr, &it->attr());
            EXPECT_EQ(stamp, it->timestamp()) << "taken once per item";
        }
    }
}

TEST_F(LocalSubtreeTest, RefreshThresholdRenewsTheStoreViewBetweenDirectories) {
    gflags::FlagSaver saver;
    for (const char* file : {"0", "a/x", "b/y", "c"}) {
        create(file);
    }
    struct Case {
        int64_t threshold;
        bool enabled;
        bool ordered;
        int refreshes;
    };
    // Unordered: the scans of a/ (no file passed yet), b/ (after a/x) and the base (after b/y);
    // ordered: the scans of a/ (after "0") and b/ (after "0" and a/x).
    const Case cases[] = {
        {-1, true, false, 0}, {0, false, false, 0}, {0, true, false, 2}, {1, true, false, 1},
        {2, true, false, 0},  {-1, true, true, 0},  {0, false, true, 0}, {0, true, true, 2},
        {1, true, true, 1},   {2, true, true, 0},
    };
    for (const Case& c : cases) {
        FLAGS_tovrafs_local_kv_iterator_refresh_threshold = c.threshold;
        const int before = _store.refreshes();
        EXPECT_EQ(6u, walk(open(c.ordered, kAll, c.enabled).get()).size());
        EXPECT_EQ(c.refreshes, _store.refreshes() - before)
            << c.threshold << " " << c.enabled << " " << c.ordered;
    }
}

TEST_F(LocalSubtreeTest, DirectoriesAloneNeverTouchTheStore) {
    create("a/f");
    mkdir("b/");
    for (bool ordered : {false, true}) {
        EXPECT_EQ(2u, walk(ordered, kDirectories).size());
    }
    EXPECT_EQ(0, _store.seeks());
}

TEST_F(LocalSubtreeTest, AStoreErrorEndsTheWalkWithIt) {
    create("a/f");
    create("b/g");
    const std::string bad = create("b/h");
    _store.fail_at(bad, base::Status(EIO, "disk failed"));
    for (bool ordered : {false, true}) {
        base::Status st;
        const Paths seen = walk(open(ordered, kAll).get(), &st);
        EXPECT_EQ(EIO, st.error_code()) << ordered;
        EXPECT_EQ(0, std::count(seen.begin(), seen.end(), "b/h"));
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), "b/g"));
    }
    // An error at the first key of a directory's scan (the ordered walk's push).
    LocalTree first;
    first.create("a/f");
    first.create("z");
    first._store.fail_at(first.create("a/e"), base::Status(EIO, "disk failed"));
    base::Status st;
    std::unique_ptr<SubtreeIterator> it = first.open(true, kAll);
    EXPECT_EQ((Paths{"a/"}), walk(it.get(), &st));
    EXPECT_EQ(EIO, st.error_code());
    it->next();  // stays stopped
    EXPECT_EQ(EIO, it->status().error_code());
}

TEST_F(LocalSubtreeTest, OpenBuildsTheKindAskedForOnTheNamedDirectory) {
    create("a/b/f");
    create("a/g");
    scoped_refptr<Namespace> ns(new Namespace(kNsid, 1, false, &_store, nullptr));
    ns->on_load(_root.get());
    struct Case {
        SubtreeIterator::Type type;
        const char* path;
        uint8_t mode;
        int error_code;
        const char* error;
        Paths expected;
    };
    const Case cases[] = {
        {SubtreeIterator::ORDERED_LOCAL, "a/b", kAll, 0, "", {"f"}},
        {SubtreeIterator::UNORDERED_LOCAL, "/a", kAll, 0, "", {"b/f", "b/", "g"}},
        {SubtreeIterator::ORDERED_LOCAL, "", kDirectories, 0, "", {"a/", "a/b/"}},
        {SubtreeIterator::ORDERED_LOCAL, "/a/none", kAll, ENOENT, "No such directory", {}},
        {SubtreeIterator::ORDERED_LOCAL, "a", 0, EINVAL, "Invalid mode", {}},
        {SubtreeIterator::ORDERED_ZOBS_REMOTE, "a", 0, EINVAL, "Invalid mode", {}},
        {SubtreeIterator::UNORDERED_ZOBS_REMOTE, "a", kAll, EINVAL, "Not implementation type 2",
         {}},
        {static_cast<SubtreeIterator::Type>(9), "a", kAll, EINVAL, "Not implementation type 9",
         {}},
    };
    for (const Case& c : cases) {
        SubtreeIterator::Options options;
        options.type = c.type;
        options.ns = ns.get();
        options.path = c.path;
        options.mode = c.mode;
        SubtreeIterator* it = reinterpret_cast<SubtreeIterator*>(0x1);
        const base::Status st = SubtreeIterator::open(options, &it);
        EXPECT_EQ(c.error_code, st.error_code()) << c.path << " " << st;
        if (!st.ok()) {
            EXPECT_STREQ(c.error, st.error_cstr());
            EXPECT_EQ(reinterpret_cast<SubtreeIterator*>(0x1), it);
            continue;
        }
        std::unique_ptr<SubtreeIterator> owner(it);
        EXPECT_EQ(c.expected, walk(it)) << c.path;
    }
}

// A file removed while its directory's scan was parked under a deeper one: the walk resumes at
// the next file instead of yielding the removed name with the next file's record.
TEST_F(LocalSubtreeTest, AFileRemovedWhileItsScanWasParkedIsNotYielded) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_local_kv_iterator_refresh_threshold = 0;
    create("0");
    create("a/x");
    const std::string b = create("b", 7);
    create("c", 9);
    std::unique_ptr<SubtreeIterator> it = open(true, kAll, true);
    Paths seen;
    std::vector<uint64_t> sizes;
    for (; it->valid() && it->status().ok(); it->next()) {
        seen.push_back(it->full_path());
        sizes.push_back(it->attr().size());
        if (it->full_path() == "a/") {
            _store.erase(FILE_ENTRY_TABLE, b);  // seen after the refresh before a/'s scan
        }
    }
    EXPECT_TRUE(it->status().ok());
    EXPECT_EQ((Paths{"0", "a/", "a/x", "c"}), seen);
    EXPECT_EQ(9u, sizes.back());
}

}  // namespace
}  // namespace tovrafs
