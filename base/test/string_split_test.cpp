#include "base/strings/string_split.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

typedef std::vector<std::string> Parts;

std::vector<string16> Parts16(const Parts& parts) {
    std::vector<string16> result;
    for (const std::string& part : parts) {
        result.push_back(ASCIIToUTF16(part));
    }
    return result;
}

TEST(SplitStringTest, AtCharacter) {
    const struct {
        const char* text;
        Parts trimmed;
        Parts untrimmed;
    } cases[] = {
        {" p , q ,", {"p", "q", ""}, {" p ", " q ", ""}},
        {"", {}, {}},
        {"  ", {}, {"  "}},
        {",", {"", ""}, {"", ""}},
        {"p", {"p"}, {"p"}},
        {",p,,", {"", "p", "", ""}, {"", "p", "", ""}},
    };
    for (const auto& c : cases) {
        Parts parts = {"stale"};
        SplitString(c.text, ',', &parts);
        EXPECT_EQ(c.trimmed, parts) << c.text;
        SplitStringDontTrim(c.text, ',', &parts);
        EXPECT_EQ(c.untrimmed, parts) << c.text;

        std::vector<string16> parts16;
        SplitString(ASCIIToUTF16(c.text), ',', &parts16);
        EXPECT_EQ(Parts16(c.trimmed), parts16) << c.text;
        SplitStringDontTrim(ASCIIToUTF16(c.text), ',', &parts16);
        EXPECT_EQ(Parts16(c.untrimmed), parts16) << c.text;
    }
    // 16-bit parts are trimmed of Unicode whitespace too.
    std::vector<string16> parts16;
    SplitString(string16({0x3000, 'p', ',', 'q'}), ',', &parts16);
    EXPECT_EQ(Parts16({"p", "q"}), parts16);
}

TEST(SplitStringTest, AtSubstring) {
    const struct {
        const char* text;
        Parts parts;
    } cases[] = {
        {"p::q:: r", {"p", "q", "r"}},
        {"", {""}},
        {"::", {"", ""}},
        {"p:q", {"p:q"}},
        {":::p", {"", ":p"}},
    };
    for (const auto& c : cases) {
        Parts parts = {"stale"};
        SplitStringUsingSubstr(c.text, "::", &parts);
        EXPECT_EQ(c.parts, parts) << c.text;
        std::vector<string16> parts16;
        SplitStringUsingSubstr(ASCIIToUTF16(c.text), ASCIIToUTF16("::"), &parts16);
        EXPECT_EQ(Parts16(c.parts), parts16) << c.text;
    }
    Parts parts;
    SplitStringUsingSubstr(" p:q ", "", &parts);
    EXPECT_EQ(Parts({"p:q"}), parts);
}

TEST(SplitStringTest, AlongWhitespace) {
    const struct {
        const char* text;
        Parts parts;
    } cases[] = {
        {"  p \t q  ", {"p", "q"}},
        {"   ", {}},
        {"", {}},
        {"p", {"p"}},
        {"pq\nrs", {"pq", "rs"}},
        {"\vp", {"p"}},
    };
    for (const auto& c : cases) {
        Parts parts = {"stale"};
        SplitStringAlongWhitespace(c.text, &parts);
        EXPECT_EQ(c.parts, parts) << c.text;
        std::vector<string16> parts16;
        SplitStringAlongWhitespace(ASCIIToUTF16(c.text), &parts16);
        EXPECT_EQ(Parts16(c.parts), parts16) << c.text;
    }
}

TEST(SplitStringTest, IntoKeyValuePairs) {
    typedef std::vector<std::pair<std::string, std::string> > Pairs;
    Pairs pairs = {{"stale", "pair"}};
    EXPECT_FALSE(SplitStringIntoKeyValuePairs("k1=v1, k2==v2=x,,k3=, k4", '=', ',', &pairs));
    EXPECT_EQ(Pairs({{"k1", "v1"}, {"k2", "v2=x"}, {"k3", ""}, {"", ""}}), pairs);

    EXPECT_TRUE(SplitStringIntoKeyValuePairs("k1=v1,k2=v2", '=', ',', &pairs));
    EXPECT_EQ(Pairs({{"k1", "v1"}, {"k2", "v2"}}), pairs);

    EXPECT_TRUE(SplitStringIntoKeyValuePairs("", '=', ',', &pairs));
    EXPECT_TRUE(pairs.empty());
    EXPECT_TRUE(SplitStringIntoKeyValuePairs("k : v ;", ':', ';', &pairs));
    EXPECT_EQ(Pairs({{"k ", " v"}}), pairs);
}

}  // namespace
}  // namespace base
