// Log entries: the count of live entries and the encoding of a configuration entry's members.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "raft/log_entry.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

std::vector<std::string> texts_of(const std::vector<PeerId>& peers) {
    std::vector<std::string> texts;
    for (const PeerId& peer : peers) {
        texts.push_back(peer.to_string());
    }
    return texts;
}

TEST(LogEntryTest, LiveEntriesAreCounted) {
    const int64_t before = g_nentries.get_value();
    LogEntry* a = testing::make_entry(1, 1, "a");
    LogEntry* b = testing::make_entry(2, 1, "b");
    LogEntry* c = testing::make_entry(3, 1, "c");
    EXPECT_EQ(before + 3, g_nentries.get_value());
    b->Release();
    EXPECT_EQ(before + 2, g_nentries.get_value());
    a->Release();
    c->Release();
    EXPECT_EQ(before, g_nentries.get_value());
}

TEST(LogEntryTest, ConfigurationRoundTripKeepsOrderAndRepeats) {
    scoped_refptr<LogEntry> entry(testing::make_configuration_entry(
        5, 2, {"10.0.0.3:80:0", "10.0.0.1:80:0", "10.0.0.3:80:0"}, {"10.0.0.9:80:1"}));
    entry->Release();  // the scoped_refptr holds the one reference now
    base::IOBuf data;
    data.append("prefix");
    ASSERT_TRUE(serialize_configuration_meta(entry.get(), data).ok());
    EXPECT_EQ("prefix", data.to_string().substr(0, 6));
    data.pop_front(6);

    scoped_refptr<LogEntry> decoded(new LogEntry);
    ASSERT_TRUE(parse_configuration_meta(data, decoded.get()).ok());
    ASSERT_NE(nullptr, decoded->peers);
    EXPECT_EQ((std::vector<std::string>{"10.0.0.3:80:0", "10.0.0.1:80:0", "10.0.0.3:80:0"}),
              texts_of(*decoded->peers));
    ASSERT_NE(nullptr, decoded->old_peers);
    EXPECT_EQ(std::vector<std::string>{"10.0.0.9:80:1"}, texts_of(*decoded->old_peers));
    EXPECT_EQ(0, decoded->id.index);  // nothing but the members is touched
}

TEST(LogEntryTest, NullAndEmptyOldPeersEncodeAlike) {
    scoped_refptr<LogEntry> without(testing::make_configuration_entry(1, 1, {"10.0.0.1:80:0"}));
    without->Release();
    scoped_refptr<LogEntry> with_empty(testing::make_configuration_entry(1, 1, {"10.0.0.1:80:0"}));
    with_empty->Release();
    with_empty->old_peers = new std::vector<PeerId>;
    base::IOBuf a;
    base::IOBuf b;
    ASSERT_TRUE(serialize_configuration_meta(without.get(), a).ok());
    ASSERT_TRUE(serialize_configuration_meta(with_empty.get(), b).ok());
    EXPECT_EQ(a, b);
    EXPECT_EQ(0x0a, static_cast<unsigned char>(a.to_string()[0]));

    scoped_refptr<LogEntry> decoded(new LogEntry);
    ASSERT_TRUE(parse_configuration_meta(a, decoded.get()).ok());
    EXPECT_EQ(nullptr, decoded->old_peers);
}

TEST(LogEntryTest, DecodingEdgeCases) {
    scoped_refptr<LogEntry> empty(new LogEntry);
    ASSERT_TRUE(parse_configuration_meta(base::IOBuf(), empty.get()).ok());
    ASSERT_NE(nullptr, empty->peers);
    EXPECT_TRUE(empty->peers->empty());

    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"malformed", std::string("\x0a\x05" "ab", 4)},
        {"no peer text", std::string("\x0a\x03" "abc", 5)},
        {"bad old peer", std::string("\x0a\x0d" "10.0.0.1:80:0" "\x12\x01" "x", 18)},
    };
    for (const auto& c : bad) {
        base::IOBuf data;
        data.append(c.bytes);
        scoped_refptr<LogEntry> entry(new LogEntry);
        const base::Status status = parse_configuration_meta(data, entry.get());
        EXPECT_EQ(EINVAL, status.error_code()) << c.name;
        EXPECT_STREQ("Fail to parse ConfigurationPBMeta", status.error_cstr()) << c.name;
        EXPECT_EQ(nullptr, entry->peers) << c.name;
        EXPECT_EQ(nullptr, entry->old_peers) << c.name;
    }
}

}  // namespace
}  // namespace raft
