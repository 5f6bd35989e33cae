#include "proto/raft_log_entry.h"

#include <string>

#include <gtest/gtest.h>

#include "proto/namespace.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::Hex;
using proto_test::ToHex;

TEST(RaftLogEntryTest, FramesLengthHeaderAndPayload) {
    tovrafs::InodeAllocatorLogMeta user_meta;
    user_meta.set_log_type(1000);
    tovrafs::RaftLogMeta meta;
    tovrafs::fill_raft_log_meta(tovrafs::RAFT_LOG_CATEGORY_INODE_ALLOCATOR, 1700000000,
                                user_meta.SerializeAsString(), &meta);
    std::string entry = "prefix";
    ASSERT_TRUE(tovrafs::append_raft_log_entry(meta, "PAY", &entry));
    // 08 B1 EA 01: 30001; 10 80 E2 CF AA 06: 1700000000; 1A 00, 22 00: both addresses present and
    // empty; 2A 03 08 E8 07: the category's header.
    EXPECT_EQ(ToHex("prefix") + " 00 00 00 13 08 B1 EA 01 10 80 E2 CF AA 06 1A 00 22 00 2A 03 08 "
                                "E8 07 50 41 59",
              ToHex(entry));

    tovrafs::RaftLogMeta parsed;
    std::string_view payload;
    ASSERT_TRUE(tovrafs::parse_raft_log_entry(std::string_view(entry).substr(6), &parsed,
                                              &payload));
    EXPECT_EQ(30001, parsed.category());
    EXPECT_EQ(1700000000, parsed.timestamp());
    EXPECT_TRUE(parsed.has_remote_addr());
    EXPECT_TRUE(parsed.has_leader_addr());
    EXPECT_EQ(user_meta.SerializeAsString(), parsed.user_meta());
    EXPECT_EQ("PAY", payload);
}

TEST(RaftLogEntryTest, HeaderWithoutCategoryHeaderKeepsEmptyUserMeta) {
    tovrafs::RaftLogMeta meta;
    tovrafs::fill_raft_log_meta(tovrafs::RAFT_LOG_CATEGORY_GENERAL, 0, "", &meta);
    std::string entry;
    ASSERT_TRUE(tovrafs::append_raft_log_entry(meta, "", &entry));
    EXPECT_EQ("00 00 00 0A 08 00 10 00 1A 00 22 00 2A 00", ToHex(entry));
}

TEST(RaftLogEntryTest, RefusesHeaderWithoutRequiredFields) {
    tovrafs::RaftLogMeta meta;
    meta.set_category(1);
    meta.set_timestamp(2);
    meta.set_remote_addr("");
    std::string entry = "x";
    EXPECT_FALSE(tovrafs::append_raft_log_entry(meta, "payload", &entry));
    EXPECT_EQ("x", entry);
}

TEST(RaftLogEntryTest, RejectsMalformedEntries) {
    tovrafs::RaftLogMeta meta;
    std::string_view payload;
    const std::string cases[] = {
        "",
        Hex("00 00 00"),
        // Length beyond the entry.
        Hex("00 00 00 0B 08 00 10 00 1A 00 22 00 2A 00"),
        // Header without leader_addr.
        Hex("00 00 00 06 08 00 10 00 1A 00"),
        Hex("FF FF FF FF 08 00"),
    };
    for (const std::string& entry : cases) {
        EXPECT_FALSE(tovrafs::parse_raft_log_entry(entry, &meta, &payload)) << ToHex(entry);
    }
}

}  // namespace
