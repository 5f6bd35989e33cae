#include "common/version.h"

#include <ctype.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/utils.h"
#include "zvar/variable.h"

namespace tovrafs {
namespace {

TEST(VersionTest, TextNamesNumberCommitAndBranch) {
    const std::string text = version();
    const std::string number = "1-2-4-2481.";
    const std::string branch = " @tovrafs_1-2-4_appendable_BRANCH";
    ASSERT_EQ(number.size() + 40 + branch.size(), text.size()) << text;
    EXPECT_EQ(number, text.substr(0, number.size()));
    EXPECT_EQ(branch, text.substr(number.size() + 40));
    for (size_t i = number.size(); i < number.size() + 40; ++i) {
        EXPECT_TRUE(isdigit(text[i]) || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
    std::ostringstream os;
    print_version(os, nullptr);
    EXPECT_EQ(text, os.str());
    EXPECT_STREQ("@@master", zobssdk_version());
    // "Jun 17 2025 16:10:20"
    const std::string built = built_datetime();
    ASSERT_EQ(20u, built.size()) << built;
    EXPECT_EQ(' ', built[3]);
    EXPECT_EQ(' ', built[6]);
    EXPECT_EQ(' ', built[11]);
    EXPECT_EQ(':', built[14]);
    EXPECT_EQ(':', built[17]);
}

TEST(VersionTest, MetricShowsTheFullText) {
    EXPECT_EQ(version(), zvar::Variable::describe_exposed("tovrafs_version"));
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
