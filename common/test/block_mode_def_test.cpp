#include "common/block_mode_def.h"

#include <gtest/gtest.h>

#include "common/config.h"

namespace tovrafs {
namespace {

TEST(BlockModeDefTest, KeysOfTheLayoutTable) {
    ASSERT_EQ(4194304, FLAGS_tovrafs_dataserver_block_size);
    const struct {
        uint64_t ino;
        int64_t off;
        const char* key;
    } cases[] = {
        {12345, 0, ".tovrafs/files/0000765689/12345/2000000999"},
        {12345, 4194303, ".tovrafs/files/0000765689/12345/2000000999"},
        {12345, 4194304, ".tovrafs/files/0000765689/12345/2000000998"},
        {12345, 4190109696, ".tovrafs/files/0000765689/12345/2000000000"},
        {12345, 4194304000, ".tovrafs/files/0000765689/12345/1999999999"},
        {1, 0, ".tovrafs/files/0000183084/1/2000000999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        const std::string key = BlockModeDef::generate_object_id(c.ino, c.off);
        EXPECT_EQ(c.key, key);
        uint32_t idx = 12345678;
        ASSERT_TRUE(BlockModeDef::parse_object_id(key, c.ino, &idx));
        EXPECT_EQ(static_cast<uint32_t>(c.off / 4194304), idx);
    }
    EXPECT_EQ(".tovrafs/files/0000765689/12345/", BlockModeDef::generate_object_prefix(12345));
    EXPECT_EQ(".tovrafs/files/0000765689/12345/2000000", BlockModeDef::generate_batch_prefix(12345, 0));
    EXPECT_EQ(".tovrafs/files/0000765689/12345/1999999", BlockModeDef::generate_batch_prefix(12345, 1));
}

TEST(BlockModeDefTest, BatchPrefixMatchesExactlyItsThousandSlices) {
    const std::string prefix = BlockModeDef::generate_batch_prefix(12345, 1);
    for (int64_t slice : {999, 1000, 1999, 2000}) {
        const std::string key = BlockModeDef::generate_object_id(12345, slice * 4194304);
        EXPECT_EQ(slice >= 1000 && slice <= 1999, key.compare(0, prefix.size(), prefix) == 0)
            << slice;
    }
}

TEST(BlockModeDefTest, ParseRefusesForeignKeys) {
    uint32_t idx = 7;
    for (const std::string key : {std::string(".tovrafs/files/0000765689/12345/"),
                                  std::string(".tovrafs/files/0000765689/12346/2000000999"),
                                  std::string(".tovrafs/files/0000765689/12345/20000x0999"),
                                  std::string(".tovrafs/files/0000765689/12345/99999999999"),
                                  std::string("a/b")}) {
        EXPECT_FALSE(BlockModeDef::parse_object_id(key, 12345, &idx)) << key;
    }
    EXPECT_EQ(7u, idx);
}

}  // namespace
}  // namespace tovrafs
