#include "common/text_helpers.h"

#include <set>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace tovrafs {
namespace {

TEST(UrlEncodeTest, Table) {
    struct Case {
        std::string src;
        bool encode_slash;
        std::string encoded;
    };
    const Case cases[] = {
        {"a b/c", false, "a%20b/c"},
        {"a b/c", true, "a%20b%2Fc"},
        {"AZaz09-._~", true, "AZaz09-._~"},
        {"", false, ""},
        {"100%+=?&", false, "100%25%2B%3D%3F%26"},
        {"\xe4\xb8\xad", false, "%E4%B8%AD"},
        {std::string("\0\x7f", 2), false, "%00%7F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, url_encode(c.src, c.encode_slash)) << c.src;
        EXPECT_EQ(c.src, url_decode(c.encoded)) << c.encoded;
    }
}

TEST(UrlDecodeTest, MalformedEscapesAreKeptAsTheyStand) {
    struct Case {
        std::string src;
        std::string decoded;
    };
    const Case cases[] = {
        {"%", "%"},         {"a%", "a%"},       {"%4", "%4"},        {"ab%4", "ab%4"},
        {"%zz", "%zz"},     {"%4g1", "%4g1"},   {"%%41", "%A"},      {"%2f%2F", "//"},
        {"+", "+"},         {"%41%", "A%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.decoded, url_decode(c.src)) << c.src;
    }
}

TEST(UuidGenTest, LowerCaseGroupsAndFreshValues) {
    std::set<std::string> seen;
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
        seen.insert(id);
    }
    EXPECT_EQ(100u, seen.size());
}

TEST(StatusLogTest, LogLineForm) {
    base::LogCapture capture;
    LOG(ERROR) << base::Status(5, "disk %s", "gone");
    LOG(ERROR) << base::Status();
    EXPECT_TRUE(capture.contains("{ errcode: 5, errmsg: disk gone }")) << capture.text();
    EXPECT_TRUE(capture.contains("{ errcode: 0, errmsg: OK }")) << capture.text();
}

}  // namespace
}  // namespace tovrafs
