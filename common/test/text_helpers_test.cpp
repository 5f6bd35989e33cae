#include "common/text_helpers.h"

#include <set>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace tovrafs {
namespace {

// The encoding itself is base::PercentEncode's (tested there); here the flag's sense.
TEST(UrlEncodeTest, SlashIsEncodedOnlyWhenAsked) {
    EXPECT_EQ("a%20b/c", url_encode("a b/c", false));
    EXPECT_EQ("a%20b%2Fc", url_encode("a b/c", true));
    EXPECT_EQ("a b/c", url_decode("a%20b/c"));
    EXPECT_EQ("a b/c", url_decode("a%20b%2Fc"));
}

// Lower case, and every digit random: no version or variant digit is fixed.
TEST(UuidGenTest, LowerCaseRandomDigits) {
    std::set<std::string> seen;
    std::set<char> version_digits;
    for (int i = 0; i < 100; ++i) {
        const std::string id = uuid_gen();
        ASSERT_EQ(36u, id.size());
        for (size_t pos = 0; pos < id.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                EXPECT_EQ('-', id[pos]) << id;
            } else {
                EXPECT_TRUE(isxdigit(id[pos]) && !isupper(id[pos])) << id;
            }
        }
        version_digits.insert(id[14]);
        seen.insert(id);
    }
    EXPECT_EQ(100u, seen.size());
    EXPECT_GT(version_digits.size(), 1u);
}

TEST(StatusLogTest, LogLineForm) {
    base::LogCapture capture;
    LOG(ERROR) << base::Status(5, "disk %s", "gone");
    LOG(ERROR) << base::Status();
    EXPECT_TRUE(capture.contains("{ errcode: 5, errmsg: disk gone }")) << capture.text();
    EXPECT_TRUE(capture.contains("{ errcode: 0, errmsg: OK }")) << capture.text();
}

TEST(StatusLogTest, SameFormInTheMiddleOfALine) {
    base::LogCapture capture;
    LOG(ERROR) << "getattr failed, status: " << StatusText(base::Status(2, "gone")) << ".";
    EXPECT_TRUE(capture.contains("getattr failed, status: { errcode: 2, errmsg: gone }."))
        << capture.text();
}

}  // namespace
}  // namespace tovrafs
