// setattr of the namespace, each case on one replica and on three (which end with equal rows and
// trees): how a request merges into the entry, the root, missing entries, directories in the tree,
// the recorded lock choice and the reply cache.

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "metaserver/namespace.h"
#include "metaserver/test/namespace_change_fixture.h"

namespace tovrafs {
namespace {

using testing::attr_of;
using testing::CHANGE_TEST_ROOT;
using testing::timespec_of;

const uint64_t ROOT = CHANGE_TEST_ROOT;

class NamespaceSetattrTest : public testing::NamespaceChangeTest {
protected:
    // / with directory d (inode 10), d/f a file (inode 20, etag "e1", size 7, uid 3, gid 4).
    void put_tree() {
        put_entry(DIRECTORY_ENTRY_TABLE, ROOT, "d", with_inode(attr_of(S_IFDIR | 0755, 100), 10));
        put_entry(FILE_ENTRY_TABLE, 10, "f", file_attr());
        reload();
    }
    static InodeAttr file_attr() {
        InodeAttr attr = with_inode(attr_of(S_IFREG | 0644, 100, "e1"), 20);
        attr.set_size(7);
        attr.set_uid(3);
        attr.set_gid(4);
        attr.set_nlinks(1);
        attr.set_flags(1);
        return attr;
    }
};

TEST_P(NamespaceSetattrTest, TheRequestMergesIntoTheEntry) {
    put_tree();
    struct Row {
        const char* what;
        InodeAttr request;
        // The stored attribute the row expects, from the file's.
        InodeAttr expected;
    };
    std::vector<Row> rows;
    auto row = [&rows](const char* what) -> Row& {
        rows.push_back(Row{what, InodeAttr(), file_attr()});
        return rows.back();
    };
    {
        Row& r = row("a directory's type bits never change a file's type");
        r.request.set_mode(S_IFDIR | 0755);
        r.expected.set_mode(S_IFREG | 0755);
    }
    {
        Row& r = row("only the size, no time set implicitly");
        r.request.set_size(99);
        r.expected.set_size(99);
    }
    row("an empty request rewrites the entry unchanged");
    {
        Row& r = row("owner, etag, object type and times");
        r.request.set_uid(8);
        r.request.set_gid(9);
        r.request.set_etag("e9");
        r.request.set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);
        *r.request.mutable_mtime() = timespec_of(700, 5);
        *r.request.mutable_atime() = timespec_of(600);
        *r.request.mutable_ctime() = timespec_of(800);
        r.expected.set_uid(8);
        r.expected.set_gid(9);
        r.expected.set_etag("e9");
        r.expected.set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);
        *r.expected.mutable_mtime() = timespec_of(700, 5);
        *r.expected.mutable_atime() = timespec_of(600);
        *r.expected.mutable_ctime() = timespec_of(800);
    }
    {
        Row& r = row("inode, links, flags, device and link target are never changed");
        r.request.set_inode(77);
        r.request.set_nlinks(5);
        r.request.set_flags(0);
        r.request.set_dev(3);
        r.request.set_path("elsewhere");
    }
    const InodeAttr parent_before = node("/d")->attr();
    for (const Row& r : rows) {
        put_entry(FILE_ENTRY_TABLE, 10, "f", file_attr());
        ASSERT_EQ("0", setattr("/d/f", r.request)) << r.what;
        EXPECT_EQ(r.expected.ShortDebugString(), lookup("/d/f").ShortDebugString()) << r.what;
        EXPECT_EQ(r.expected.ShortDebugString(), response_attr.ShortDebugString()) << r.what;
        EXPECT_EQ(1u, last_applied().puts.size()) << r.what;
        EXPECT_EQ(std::string(FILE_ENTRY_TABLE) + " " + key(10, "f"), last_applied().puts[0]);
    }
    EXPECT_EQ(parent_before.ShortDebugString(), node("/d")->attr().ShortDebugString())
        << "the parent is not touched";
}

TEST_P(NamespaceSetattrTest, DirectoriesAndTheRootChangeInTheTree) {
    put_tree();
    InodeAttr request;
    request.set_mode(0700);
    request.set_uid(5);
    ASSERT_EQ("0", setattr("/d", request));
    EXPECT_EQ(uint64_t(S_IFDIR | 0700), node("/d")->attr().mode());
    EXPECT_EQ(5u, node("/d")->attr().uid());
    EXPECT_EQ(std::string(DIRECTORY_ENTRY_TABLE) + " " + key(ROOT, "d"), last_applied().puts[0]);

    ASSERT_EQ("0", setattr("/", request));
    EXPECT_EQ(std::string(DIRECTORY_ENTRY_TABLE) + " " + key(ROOT, ""), last_applied().puts[0]);
    EXPECT_EQ(uint64_t(S_IFDIR | 0700), node("/")->attr().mode());
    EXPECT_EQ(ROOT, response_attr.inode());
    // A reload reads the same root back from the store.
    scoped_refptr<Namespace> reloaded = new Namespace(nsid, ROOT, false, store, nullptr);
    ASSERT_EQ(0, reloaded->on_load(store));
    EXPECT_EQ(node("/")->attr().ShortDebugString(), reloaded->root()->attr().ShortDebugString());
    reloaded->stop();
    reloaded->join();
}

TEST_P(NamespaceSetattrTest, RefusalsWriteNothing) {
    put_tree();
    InodeAttr request;
    request.set_size(1);
    SetAttrRequest no_attr;
    no_attr.set_path("/d/f");
    const size_t before = applied_count();
    EXPECT_EQ("2 No such file or directory", setattr("/d/missing", request));
    EXPECT_EQ("2 No such file or directory", setattr("/none/f", request));
    EXPECT_EQ(nullptr, node("/none").get()) << "the placeholders left with their locks";
    EXPECT_EQ("22 No valid attr", call_setattr(&no_attr));
    EXPECT_EQ("22 Path empty", setattr("", request));
    ns->on_leader_stop();
    EXPECT_EQ("100001 Not leader", setattr("/d/f", request));
    EXPECT_EQ(before, applied_count());
}

TEST_P(NamespaceSetattrTest, TheChangeCarriesTheLeadersLockChoice) {
    put_tree();
    InodeAttr request;
    request.set_size(1);
    ASSERT_EQ("0", setattr("/d/f", request));
    ASSERT_TRUE(last_applied().meta.has_primary_configs());
    EXPECT_TRUE(last_applied().meta.primary_configs().enable_setattr_update_lock());
    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_enable_update_lock = false;
    ASSERT_EQ("0", setattr("/d/f", request));
    EXPECT_FALSE(last_applied().meta.primary_configs().enable_setattr_update_lock());
}

TEST_P(NamespaceSetattrTest, ARepeatedSetattrIsAnsweredFromTheReplyCache) {
    put_tree();
    SetAttrRequest request;
    request.set_path("/d/f");
    request.mutable_inode_attr()->set_size(11);
    fill_req_id(&request, 0x7f000001, 9);
    ASSERT_EQ("0", call_setattr(&request));
    const size_t before = applied_count();
    put_entry(FILE_ENTRY_TABLE, 10, "f", file_attr());
    fill_req_id(&request, 0x7f000001, 9, true);
    EXPECT_EQ("0", call_setattr(&request));
    EXPECT_EQ(11u, response_attr.size()) << "the cached answer";
    EXPECT_EQ(7u, lookup("/d/f").size()) << "not run again";
    EXPECT_EQ(before, applied_count());
}

INSTANTIATE_TEST_SUITE_P(Replicas, NamespaceSetattrTest, ::testing::Values(1, 3),
                         testing::replica_count_name);

}  // namespace
}  // namespace tovrafs
