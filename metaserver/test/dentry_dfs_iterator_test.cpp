#include "metaserver/dentry_dfs_iterator.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/dentry_node.h"

namespace tovrafs {
namespace {

scoped_refptr<DentryNode> add_child(DentryNode* parent, const std::string& name,
                                    uint64_t inode) {
    scoped_refptr<DentryNode> child(inode != 0 ? new DentryNode(inode) : new DentryNode());
    EXPECT_EQ(0, parent->insert_subentry(name, child.get()));
    return child;
}

// The full paths in visiting order ("" for the start node).
std::vector<std::string> walk(DentryNode* start, size_t batch_size) {
    std::vector<std::string> visited;
    DentryDfsIterator it(start, batch_size);
    for (; it.valid(); it.next()) {
        visited.push_back(it.full_path());
    }
    return visited;
}

TEST(DentryDfsIteratorTest, ChildrenComeBeforeTheirParentAndPlaceholdersAreSkipped) {
    scoped_refptr<DentryNode> root(new DentryNode(1));
    scoped_refptr<DentryNode> a = add_child(root.get(), "a", 2);
    add_child(a.get(), "y", 4);
    add_child(a.get(), "x", 3);
    add_child(root.get(), "b", 5);
    scoped_refptr<DentryNode> hole = add_child(root.get(), "ghost", 0);
    add_child(hole.get(), "under", 6);
    EXPECT_EQ((std::vector<std::string>{"a/x/", "a/y/", "a/", "b/", ""}), walk(root.get(), 64));
    // A start node without children is the one entry; a placeholder start gives none.
    EXPECT_EQ((std::vector<std::string>{""}), walk(a->lookup_subentry("x").get(), 64));
    EXPECT_TRUE(walk(hole.get(), 64).empty());
}

TEST(DentryDfsIteratorTest, LargeDirectoriesAndDeepPathsAreWalkedWhole) {
    scoped_refptr<DentryNode> root(new DentryNode(1));
    std::vector<std::string> expected;
    for (int i = 0; i < 130; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "f%03d", i);
        add_child(root.get(), name, 100 + i);
        expected.push_back(std::string(name) + "/");
    }
    expected.push_back("");
    EXPECT_EQ(expected, walk(root.get(), 64));  // pages of 64, 64 and 2

    scoped_refptr<DentryNode> deep_root(new DentryNode(1));
    scoped_refptr<DentryNode> node = deep_root;
    const int depth = 200;
    for (int i = 0; i < depth; ++i) {
        node = add_child(node.get(), "d", 10 + i);
    }
    const std::vector<std::string> visited = walk(deep_root.get(), 64);
    ASSERT_EQ(static_cast<size_t>(depth + 1), visited.size());
    EXPECT_EQ(static_cast<size_t>(depth * 2), visited.front().size());  // "d/" x 200
    EXPECT_EQ("", visited.back());
}

TEST(DentryDfsIteratorTest, AttributesAreCopiedOncePerEntry) {
    scoped_refptr<DentryNode> root(new DentryNode(1));
    add_child(root.get(), "a", 2);
    DentryDfsIterator it(root.get(), 64);
    EXPECT_EQ(-1, it.timestamp());
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(2u, it.inode());
    const int64_t first = it.timestamp();
    EXPECT_GT(first, 0);
    // The copy stays even when the node changes underneath.
    it.path_nodes().back().node->clear_attr();
    EXPECT_EQ(2u, it.attr().inode());
    EXPECT_EQ(first, it.timestamp());
    it.next();
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(1u, it.inode());
    EXPECT_GE(it.timestamp(), first);
}

}  // namespace
}  // namespace tovrafs
