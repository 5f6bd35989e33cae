#include "base/strings/percent_encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PercentEncodingTest, EncodesAndDecodesBack) {
    struct Case {
        std::string src;
        bool keep_slash;
        std::string encoded;
    };
    const Case cases[] = {
        {"a b/c", true, "a%20b/c"},
        {"a b/c", false, "a%20b%2Fc"},
        {"AZaz09-._~", false, "AZaz09-._~"},
        {"", true, ""},
        {"100%+=?&:", true, "100%25%2B%3D%3F%26%3A"},
        {"\xe4\xb8\xad", true, "%E4%B8%AD"},
        {std::string("\0\x7f\xff", 3), true, "%00%7F%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, PercentEncode(c.src, c.keep_slash)) << c.src;
        EXPECT_EQ(c.src, PercentDecode(c.encoded)) << c.encoded;
    }
    std::string out = "kept:";
    AppendPercentEncoded("x y", false, &out);
    EXPECT_EQ("kept:x%20y", out);
}

TEST(PercentEncodingTest, MalformedEscapesAreKeptAsTheyStand) {
    struct Case {
        std::string src;
        std::string decoded;
    };
    const Case cases[] = {
        {"%", "%"},     {"a%", "a%"},     {"%4", "%4"},   {"ab%4", "ab%4"}, {"%zz", "%zz"},
        {"%4g1", "%4g1"}, {"%%41", "%A"}, {"%2f%2F", "//"}, {"+", "+"},       {"%41%", "A%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.decoded, PercentDecode(c.src)) << c.src;
    }
}

}  // namespace
}  // namespace base
