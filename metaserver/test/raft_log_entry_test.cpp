// The product's log entry: its bytes as package_log writes them and what
// cut_and_parse_raft_log_meta takes back.

#include <gtest/gtest.h>

#include "metaserver/raft_log_entry.h"

namespace tovrafs {
namespace {

std::string bytes_of(const base::IOBuf& buf) { return buf.to_string(); }

TEST(RaftLogEntryTest, EncodesAndDecodesEveryField) {
    struct Case {
        const char* name;
        uint32_t category;
        std::string remote_addr;
        std::string leader_addr;
        std::string user_meta;
        std::string payload;
    };
    const Case cases[] = {
        {"all empty", 0, "", "", "", ""},
        {"every field", RAFT_LOG_CATEGORY_INODE_ALLOCATOR, "10.0.0.1:80", "10.0.0.2:81",
         std::string("m\0eta", 5), std::string("pay\0load", 8)},
        {"category no enumerator names", 424242, "", "", "x", std::string(100000, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogOptions options;
        options.category = c.category;
        options.timestamp = 1700000000;
        options.expected_term = 77;
        options.remote_addr = c.remote_addr;
        options.leader_addr = c.leader_addr;
        options.user_meta.append(c.user_meta);
        options.data.append(c.payload);
        base::IOBuf entry;
        ASSERT_TRUE(package_log(options, &entry).ok());

        RaftLogMeta meta;
        base::IOBuf rest = entry;
        ASSERT_EQ(0, cut_and_parse_raft_log_meta(&rest, &meta));
        EXPECT_EQ(c.category, uint32_t(meta.category()));
        EXPECT_EQ(1700000000, meta.timestamp());
        EXPECT_TRUE(meta.has_remote_addr() && meta.has_leader_addr() && meta.has_user_meta());
        EXPECT_EQ(c.remote_addr, meta.remote_addr());
        EXPECT_EQ(c.leader_addr, meta.leader_addr());
        EXPECT_EQ(c.user_meta, meta.user_meta());
        EXPECT_EQ(c.payload, bytes_of(rest));

        // The prefix counts the header alone, and the expected term is nowhere in the bytes.
        const std::string raw = bytes_of(entry);
        const uint32_t header_size = (uint8_t(raw[0]) << 24) | (uint8_t(raw[1]) << 16) |
                                     (uint8_t(raw[2]) << 8) | uint8_t(raw[3]);
        EXPECT_EQ(raw.size(), 4 + header_size + c.payload.size());
        EXPECT_EQ(header_size, meta.ByteSizeLong());
    }
}

TEST(RaftLogEntryTest, LengthPrefixIsBigEndian) {
    // A header of exactly 300 bytes: the fixed fields take 16 bytes with an empty user meta of
    // field 5 (2 bytes), so a remote address fills the rest.
    LogOptions options;
    options.category = 1;
    options.timestamp = 1;
    for (size_t filler = 0; filler < 400; ++filler) {
        options.remote_addr.assign(filler, 'a');
        RaftLogMeta probe;
        probe.set_category(1);
        probe.set_timestamp(1);
        probe.set_remote_addr(options.remote_addr);
        probe.set_leader_addr("");
        probe.set_user_meta("");
        if (probe.ByteSizeLong() == 300) {
            break;
        }
    }
    base::IOBuf entry;
    ASSERT_TRUE(package_log(options, &entry).ok());
    const std::string raw = bytes_of(entry);
    ASSERT_EQ(304u, raw.size());
    EXPECT_EQ(std::string("\x00\x00\x01\x2c", 4), raw.substr(0, 4));
}

TEST(RaftLogEntryTest, MalformedEntriesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t left_after;
    };
    const Case cases[] = {
        // Nothing is removed from a buffer too short for the prefix.
        {"shorter than the prefix", std::string("\x00\x01", 2), 2},
        // A prefix longer than the rest consumes the rest.
        {"prefix past the end", std::string("\x00\x00\x10\x00" "abc", 7), 0},
        {"header not a message", std::string("\x00\x00\x00\x02\xff\xff" "tail", 10), 4},
        {"required fields missing", std::string("\x00\x00\x00\x02\x08\x01" "tail", 10), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::IOBuf buffer;
        buffer.append(c.bytes);
        RaftLogMeta meta;
        EXPECT_EQ(-1, cut_and_parse_raft_log_meta(&buffer, &meta));
        EXPECT_EQ(c.left_after, buffer.length());
    }
}

}  // namespace
}  // namespace tovrafs
