// The block entry and the dataset prefix of the data service's warm-up and eviction requests.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/block_entry.h"
#include "proto/dataset_prefix.h"

namespace {

TEST(BlockEntryTest, PercentEncodesTheKey) {
    EXPECT_EQ("a%2Fb%2Fc.txt:3:42", tovrafs::make_block_entry("a/b/c.txt", 3, 42));
    EXPECT_EQ("Az09-._~:0:0", tovrafs::make_block_entry("Az09-._~", 0, 0));
    EXPECT_EQ("x%3Ay%20z%25%C3%A9%00:18446744073709551615:7",
              tovrafs::make_block_entry(std::string("x:y z%\xC3\xA9\0", 9),
                                        18446744073709551615ull, 7));
    EXPECT_EQ("dir%2F:1:2", tovrafs::make_block_entry("dir/", 1, 2));
}

TEST(BlockEntryTest, HoldsExactlyTwoSeparators) {
    const std::string entry = tovrafs::make_block_entry("a:b:c/d", 1, 2);
    size_t separators = 0;
    for (const char c : entry) {
        separators += c == ':';
    }
    EXPECT_EQ(2u, separators);
}

TEST(DatasetPrefixTest, NormalisesDirectories) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", ""},       {"///", ""},         {"", ""},          {"/a//b/", "a/b/"},
        {"a/b", "a/b/"}, {"//a///b//", "a/b/"}, {"/a/./b", "a/./b/"}, {"x", "x/"},
    };
    for (const auto& [directory, prefix] : cases) {
        EXPECT_EQ(prefix, tovrafs::dataset_prefix(directory)) << directory;
    }
}

}  // namespace
