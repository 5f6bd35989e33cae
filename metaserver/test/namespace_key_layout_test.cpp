// The namespace's keys, job keys, readdir markers and key ranges: the forms stored on disk and
// replicated between servers.

#include <gtest/gtest.h>

#include <string>

#include "metaserver/namespace.h"

namespace tovrafs {
namespace {

TEST(NamespaceKeyLayoutTest, EntryKeysBuildAndParseBack) {
    struct Case {
        uint64_t nsid;
        uint64_t parent;
        std::string name;
        std::string key;
    };
    const Case cases[] = {
        {5, 1, "a", "5//1//a"},
        {5, 1, "", "5//1//"},  // the root's own entry
        {5, 1, "x//y", "5//1//x//y"},
        {0, 0, "/", "0//0///"},
        {UINT64_MAX, 10, "f", "18446744073709551615//10//f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.key, Namespace::generate_entry_key(c.nsid, c.parent, c.name));
        uint64_t nsid = 99;
        uint64_t parent = 99;
        std::string name = "stale";
        ASSERT_TRUE(Namespace::parse_entry_key(c.key, &nsid, &parent, &name));
        EXPECT_EQ(c.nsid, nsid);
        EXPECT_EQ(c.parent, parent);
        EXPECT_EQ(c.name, name);
    }
}

TEST(NamespaceKeyLayoutTest, MalformedEntryKeysAreRefused) {
    uint64_t nsid = 0;
    uint64_t parent = 0;
    std::string name;
    for (const char* key : {"", "5", "5//1", "5/1//a", "5x//1//a", "5//1x//a", "5//1/a"}) {
        EXPECT_FALSE(Namespace::parse_entry_key(key, &nsid, &parent, &name)) << key;
    }
    // An empty number field reads as 0, as the C library's conversion does.
    ASSERT_TRUE(Namespace::parse_entry_key("//5//x", &nsid, &parent, &name));
    EXPECT_EQ(0u, nsid);
    EXPECT_EQ(5u, parent);
    EXPECT_EQ("x", name);
}

TEST(NamespaceKeyLayoutTest, JobKeys) {
    EXPECT_EQ("7//job-1", Namespace::generate_job_key(7, "job-1"));
    struct Case {
        const char* key;
        bool is_parsed;
        uint64_t nsid;
        const char* uuid;
    };
    const Case cases[] = {
        {"7//job-1", true, 7, "job-1"},
        {"7//", true, 7, ""},
        {"7//a//b", true, 7, "a//b"},
        {"7", false, 0, ""},
        {"7x//a", false, 0, ""},
    };
    for (const Case& c : cases) {
        uint64_t nsid = 0;
        std::string uuid;
        ASSERT_EQ(c.is_parsed, Namespace::parse_job_key(c.key, &nsid, &uuid)) << c.key;
        if (c.is_parsed) {
            EXPECT_EQ(c.nsid, nsid) << c.key;
            EXPECT_EQ(c.uuid, uuid) << c.key;
        }
    }
}

TEST(NamespaceKeyLayoutTest, ReaddirMarkers) {
    EXPECT_EQ("dir/42/foo", Namespace::generate_readdir_marker(true, 42, "foo"));
    EXPECT_EQ("file/42/", Namespace::generate_readdir_marker(false, 42, ""));
    struct Case {
        const char* marker;
        bool is_parsed;
        bool is_dir;
        uint64_t inode;
        const char* name;
    };
    const Case cases[] = {
        {"dir/42/foo", true, true, 42, "foo"},
        {"file/42/", true, false, 42, ""},
        {"dir//x", true, true, 0, "x"},
        {"dir/42", false, false, 0, ""},
        {"dir/42/a/b", false, false, 0, ""},
        {"Dir/42/a", false, false, 0, ""},
        {"dir/4x/a", false, false, 0, ""},
        {"", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        bool is_dir = !c.is_dir;
        uint64_t inode = 99;
        std::string name = "stale";
        ASSERT_EQ(c.is_parsed, Namespace::parse_readdir_marker(c.marker, &is_dir, &inode, &name))
            << c.marker;
        if (c.is_parsed) {
            EXPECT_EQ(c.is_dir, is_dir) << c.marker;
            EXPECT_EQ(c.inode, inode) << c.marker;
            EXPECT_EQ(c.name, name) << c.marker;
        }
    }
}

// Under unsigned byte order a key is in [begin, end) exactly when begin <= key < end.
bool is_in_range(const std::string& key, const std::string& begin, const std::string& end) {
    return begin <= key && key < end;
}

TEST(NamespaceKeyLayoutTest, RangesSelectExactlyOneNamespaceOrDirectory) {
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(12, &begin, &end);
    EXPECT_EQ("12//", begin);
    EXPECT_EQ("12/@", end);
    EXPECT_FALSE(is_in_range("123//1//a", begin, end));
    EXPECT_FALSE(is_in_range("1//1//a", begin, end));
    EXPECT_TRUE(is_in_range("12//0//", begin, end));
    EXPECT_TRUE(is_in_range(Namespace::generate_job_key(12, "zzz"), begin, end));

    Namespace::kv_storage_inode_range(3, 10, &begin, &end);
    EXPECT_EQ("3//10//", begin);
    EXPECT_EQ("3//10/@", end);
    EXPECT_FALSE(is_in_range("3//100//a", begin, end));
    EXPECT_FALSE(is_in_range("3//1//a", begin, end));
    EXPECT_TRUE(is_in_range("3//10//", begin, end));
    EXPECT_TRUE(is_in_range("3//10//zzz", begin, end));
    EXPECT_TRUE(is_in_range(Namespace::generate_entry_key(3, 10, "\xff\xff"), begin, end));
}

}  // namespace
}  // namespace tovrafs
