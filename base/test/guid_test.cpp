#include "base/guid.h"

#include <ctype.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(GuidTest, TextOfTwoWords) {
    const uint64_t bytes[2] = {0x0123456789abcdefULL, 0x000000000000002aULL};
    EXPECT_EQ("01234567-89AB-CDEF-0000-00000000002A", RandomDataToGUIDString(bytes));
    const uint64_t all_ones[2] = {~0ULL, ~0ULL};
    EXPECT_EQ("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", RandomDataToGUIDString(all_ones));
    const uint64_t zeros[2] = {0, 0};
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", RandomDataToGUIDString(zeros));
}

// Every digit is random, the version and variant digits included.
TEST(GuidTest, GeneratedGuidsAreRandomInEveryDigit) {
    std::set<std::string> seen;
    std::set<char> version_digits;
    std::set<char> variant_digits;
    for (int i = 0; i < 200; ++i) {
        const std::string id = GenerateGUID();
        ASSERT_EQ(36u, id.size());
        for (size_t pos = 0; pos < id.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                ASSERT_EQ('-', id[pos]) << id;
            } else {
                ASSERT_TRUE(isxdigit(id[pos]) && !islower(id[pos])) << id;
            }
        }
        version_digits.insert(id[14]);
        variant_digits.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(200u, seen.size());
    // 200 draws leave a digit position at a single value with odds of 16^-199.
    EXPECT_GT(version_digits.size(), 1u);
    EXPECT_GT(variant_digits.size(), 4u);
}

}  // namespace
}  // namespace base
