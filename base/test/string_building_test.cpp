#include "base/strings/string_building.h"

#include <gtest/gtest.h>

#include "base/strings/pattern.h"
#include "base/strings/utf_string_conversions.h"

namespace {

using base::ASCIIToUTF16;

TEST(StringBuildingTest, ReplaceAndRemoveChars) {
    std::string out;
    EXPECT_TRUE(base::ReplaceChars("p-q-r", "-", "--", &out));
    EXPECT_EQ("p--q--r", out);
    EXPECT_FALSE(base::RemoveChars("pqr", "x", &out));
    EXPECT_EQ("pqr", out);
    base::string16 out16;
    EXPECT_TRUE(base::RemoveChars(ASCIIToUTF16("a.b.c"), ASCIIToUTF16("."), &out16));
    EXPECT_EQ(ASCIIToUTF16("abc"), out16);
}

TEST(StringBuildingTest, ReplaceSubstrings) {
    std::string s = "aaa";
    ReplaceSubstringsAfterOffset(&s, 0, "a", "aa");
    EXPECT_EQ("aaaaaa", s);
    s = "aaa";
    ReplaceSubstringsAfterOffset(&s, 3, "a", "b");
    EXPECT_EQ("aaa", s);
    ReplaceSubstringsAfterOffset(&s, 0, "", "b");  // an empty pattern changes nothing
    EXPECT_EQ("aaa", s);
    s = "p.p.p";
    ReplaceFirstSubstringAfterOffset(&s, 2, ".", ":");
    EXPECT_EQ("p.p:p", s);
    base::string16 s16 = ASCIIToUTF16("xyx");
    ReplaceSubstringsAfterOffset(&s16, 0, ASCIIToUTF16("x"), ASCIIToUTF16("z"));
    EXPECT_EQ(ASCIIToUTF16("zyz"), s16);
}

TEST(StringBuildingTest, TokenizeAndJoin) {
    std::vector<std::string> tokens;
    EXPECT_EQ(2u, Tokenize(std::string(",,p,,q,"), std::string(","), &tokens));
    EXPECT_EQ((std::vector<std::string>{"p", "q"}), tokens);
    EXPECT_EQ(0u, Tokenize(std::string(), std::string(","), &tokens));
    EXPECT_EQ(1u, Tokenize(std::string("a,b"), std::string(), &tokens));
    EXPECT_EQ("a,b", tokens[0]);
    const std::string text = " x y ";
    std::vector<base::StringPiece> pieces;
    EXPECT_EQ(2u, Tokenize(base::StringPiece(text), base::StringPiece(" "), &pieces));
    EXPECT_EQ(text.data() + 1, pieces[0].data());
    EXPECT_EQ("p,,q", JoinString({"p", "", "q"}, ','));
    EXPECT_EQ("", JoinString(std::vector<std::string>(), ", "));
    EXPECT_EQ("only", JoinString({"only"}, ", "));
    EXPECT_EQ(ASCIIToUTF16("a--b"),
              JoinString({ASCIIToUTF16("a"), ASCIIToUTF16("b")}, ASCIIToUTF16("--")));
}

TEST(StringBuildingTest, Placeholders) {
    std::vector<size_t> offsets;
    EXPECT_EQ("p $ q ", ReplaceStringPlaceholders("$1 $$ $2 $3", {"p", "q"}, &offsets));
    EXPECT_EQ((std::vector<size_t>{0, 4, 6}), offsets);
    offsets.clear();
    EXPECT_EQ("pp", ReplaceStringPlaceholders("$1$1", {"p"}, &offsets));
    EXPECT_EQ((std::vector<size_t>{1, 0}), offsets);
    EXPECT_EQ("a", ReplaceStringPlaceholders("a$", {"p"}, nullptr));
    EXPECT_EQ("$$", ReplaceStringPlaceholders("$$$", {"p"}, nullptr));
    EXPECT_EQ("x", ReplaceStringPlaceholders("$0$x", {"p"}, nullptr));
    size_t offset = 99;
    EXPECT_EQ(ASCIIToUTF16("hi bob"),
              ReplaceStringPlaceholders(ASCIIToUTF16("hi $1"), ASCIIToUTF16("bob"), &offset));
    EXPECT_EQ(3u, offset);
    offset = 99;
    ReplaceStringPlaceholders(ASCIIToUTF16("none"), ASCIIToUTF16("bob"), &offset);
    EXPECT_EQ(99u, offset);
}

TEST(StringBuildingTest, FormatBytes) {
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 kB"},
        {1536, "1.5 kB"},  {102400, "100 kB"},      {1LL << 60, "1024 PB"},
        {-5, "-5 B"},      {5LL << 30, "5.0 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ASCIIToUTF16(c.text), FormatBytesUnlocalized(c.bytes)) << c.bytes;
    }
}

TEST(PatternTest, Wildcards) {
    const struct {
        const char* eval;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"hello.txt", "*.txt", true}, {"hello", "h?llo", true},  {"hllo", "h?llo", true},
        {"p", "p?", true},            {"h*", "h\\*", true},      {"hx", "h\\*", false},
        {"", "*", true},              {"", "?", true},           {"abc", "", false},
        {"abc", "a*c", true},         {"abd", "a*c", false},     {"ab", "ab\\", false},
        {"\xc3\xa9", "?", true},      {"\xff", "\xff", false},   {"x\xc3\xa9y", "x?y", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, MatchPattern(c.eval, c.pattern)) << c.eval << " / " << c.pattern;
    }
}

TEST(PatternTest, DepthLimit) {
    std::string pattern16, pattern17;
    for (int i = 0; i < 16; ++i) pattern16 += "*p";
    pattern17 = pattern16 + "*p";
    EXPECT_TRUE(MatchPattern(std::string(16, 'p'), pattern16));
    EXPECT_FALSE(MatchPattern(std::string(17, 'p'), pattern17));
}

TEST(PatternTest, SixteenBitText) {
    base::string16 smile;
    smile.push_back(0xD83D);
    smile.push_back(0xDE00);
    EXPECT_TRUE(MatchPattern(ASCIIToUTF16("a") + smile + ASCIIToUTF16("b"), ASCIIToUTF16("a?b")));
    EXPECT_TRUE(MatchPattern(ASCIIToUTF16("file.cc"), ASCIIToUTF16("*.cc")));
}

}  // namespace
