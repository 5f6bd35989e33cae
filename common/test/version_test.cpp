#include "common/version.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/utils.h"

namespace tovrafs {
namespace {

TEST(VersionTest, TextNamesNumberCommitAndBranch) {
    const std::string text = version();
    EXPECT_TRUE(std::regex_match(text, std::regex("1-2-4-2481\\.[0-9a-f]{40} @tovrafs_1-2-4_appendable_BRANCH")))
        << text;
    std::ostringstream os;
    print_version(os, nullptr);
    EXPECT_EQ(text, os.str());
    EXPECT_STREQ("@@master", zobssdk_version());
    EXPECT_TRUE(std::regex_match(std::string(built_datetime()),
                                 std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << built_datetime();
}

TEST(VersionTest, KernelVersionIsReadOnce) {
    const std::string& first = get_kernel_version();
    EXPECT_EQ(0u, first.find("Linux version ")) << first;
    EXPECT_EQ(std::string::npos, first.find('\n'));
    EXPECT_EQ(&first, &get_kernel_version());
}

TEST(VersionTest, PackedNumber) {
    const TovraFSVersion packed(version_number());
    EXPECT_EQ(72620561171220913ULL, packed.value());
    EXPECT_EQ(0x01020004000009B1ULL, packed.value());
    EXPECT_EQ(1u, packed.major());
    EXPECT_EQ(2u, packed.minor());
    EXPECT_EQ(4u, packed.build());
    EXPECT_EQ(2481u, packed.revision());
}

}  // namespace
}  // namespace tovrafs
