#include "base/strings/string_util.h"

#include <wchar.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

string16 U(const char* ascii) { return ASCIIToUTF16(ascii); }

TEST(WhitespaceSetsTest, Contents) {
    EXPECT_STREQ("\t\n\v\f\r ", kWhitespaceASCII);
    EXPECT_EQ(25u, c16len(kWhitespaceUTF16));
    EXPECT_EQ(25u, wcslen(kWhitespaceWide));
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(static_cast<wchar_t>(kWhitespaceUTF16[i]), kWhitespaceWide[i]);
    }
    EXPECT_EQ(0x3000, kWhitespaceUTF16[24]);
    EXPECT_STREQ("\xEF\xBB\xBF", kUtf8ByteOrderMark);
}

TEST(TrimTest, TrimWhitespaceASCII) {
    const struct {
        const char* input;
        TrimPositions positions;
        const char* output;
        TrimPositions result;
    } cases[] = {
        {"  pq ", TRIM_ALL, "pq", TRIM_ALL},
        {"  pq ", TRIM_LEADING, "pq ", TRIM_LEADING},
        {"  pq ", TRIM_TRAILING, "  pq", TRIM_TRAILING},
        {"  pq ", TRIM_NONE, "  pq ", TRIM_NONE},
        {"pq ", TRIM_ALL, "pq", TRIM_TRAILING},
        {"p q", TRIM_ALL, "p q", TRIM_NONE},
        {"   ", TRIM_TRAILING, "", TRIM_TRAILING},
        {"   ", TRIM_ALL, "", TRIM_ALL},
        {"", TRIM_ALL, "", TRIM_NONE},
        {"\t\r\n\v\fp\f", TRIM_ALL, "p", TRIM_ALL},
        {"\xA0p\xA0", TRIM_ALL, "\xA0p\xA0", TRIM_NONE},
    };
    for (const auto& c : cases) {
        std::string output("old");
        EXPECT_EQ(c.result, TrimWhitespaceASCII(c.input, c.positions, &output)) << c.input;
        EXPECT_EQ(c.output, output) << c.input;
        EXPECT_EQ(c.result, TrimWhitespace(std::string(c.input), c.positions, &output));
    }
    // The output may be the input itself.
    std::string in_place("  pq ");
    EXPECT_EQ(TRIM_ALL, TrimWhitespaceASCII(in_place, TRIM_ALL, &in_place));
    EXPECT_EQ("pq", in_place);
    std::string blank("  ");
    EXPECT_EQ(TRIM_ALL, TrimWhitespaceASCII(blank, TRIM_ALL, &blank));
    EXPECT_EQ("", blank);
}

TEST(TrimTest, TrimWhitespaceUTF16AndTrimString) {
    string16 input = {0x3000, 'p', 0x00A0, 'q', 0x2029};
    string16 output;
    EXPECT_EQ(TRIM_ALL, TrimWhitespace(input, TRIM_ALL, &output));
    EXPECT_EQ(string16({'p', 0x00A0, 'q'}), output);

    std::string trimmed;
    EXPECT_TRUE(TrimString("xxpqyx", "xy", &trimmed));
    EXPECT_EQ("pq", trimmed);
    EXPECT_FALSE(TrimString("pq", "xy", &trimmed));
    EXPECT_EQ("pq", trimmed);
    EXPECT_TRUE(TrimString("xyx", "xy", &trimmed));
    EXPECT_EQ("", trimmed);
    EXPECT_FALSE(TrimString("pq", "", &trimmed));

    string16 trimmed16;
    EXPECT_TRUE(TrimString(U("--p-"), U("-"), &trimmed16));
    EXPECT_EQ(U("p"), trimmed16);
}

TEST(CollapseWhitespaceTest, Cases) {
    const struct {
        const char* input;
        bool trim_line_breaks;
        const char* output;
    } cases[] = {
        {"  p   q  ", false, "p q"},
        {"p \n q", true, "pq"},
        {"p \n q", false, "p q"},
        {"p\r\nq", true, "pq"},
        {"\np\n", true, "p"},
        {"   ", false, ""},
        {"", false, ""},
        {"p\tq\vr", false, "p q r"},
        {"pq", true, "pq"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.output, CollapseWhitespaceASCII(c.input, c.trim_line_breaks)) << c.input;
        EXPECT_EQ(U(c.output), CollapseWhitespace(U(c.input), c.trim_line_breaks)) << c.input;
    }
    // Zero characters count as whitespace; in 8-bit text bytes above 0x7F never do.
    EXPECT_EQ("p q", CollapseWhitespaceASCII(std::string("p\0q", 3), false));
    EXPECT_EQ("p\xA0q", CollapseWhitespaceASCII("p\xA0q", false));
    EXPECT_EQ(U("p q"), CollapseWhitespace(string16({'p', 0x00A0, 0x3000, 'q'}), false));
}

TEST(ClassificationTest, IsStringASCII) {
    EXPECT_TRUE(IsStringASCII(StringPiece()));
    EXPECT_TRUE(IsStringASCII(std::string(100, '\x7F')));
    for (size_t position : {0, 7, 8, 15, 16, 23}) {
        std::string text(24, 'p');
        text[position] = '\x80';
        EXPECT_FALSE(IsStringASCII(text)) << position;
    }
    EXPECT_TRUE(IsStringASCII(U("pq")));
    EXPECT_FALSE(IsStringASCII(string16({'p', 0x80})));
}

TEST(ClassificationTest, IsStringUTF8) {
    const struct {
        std::string text;
        bool is_utf8;
    } cases[] = {
        {"", true},
        {"pq", true},
        {std::string("p\0q", 3), true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBD", true},
        {"\xC0\x80", false},
        {"\xED\xA0\x80", false},
        {"\xEF\xBF\xBE", false},
        {"\xEF\xB7\x90", false},          // U+FDD0
        {"\xF0\x9F\xBF\xBF", false},      // U+1FFFF
        {"\xF4\x90\x80\x80", false},
        {"\x80", false},
        {"p\xE2\x82", false},
        {"\xFE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.is_utf8, IsStringUTF8(c.text)) << c.text;
    }
}

TEST(ClassificationTest, ContainsOnlyChars) {
    EXPECT_TRUE(ContainsOnlyChars("", ""));
    EXPECT_TRUE(ContainsOnlyChars("", "pq"));
    EXPECT_FALSE(ContainsOnlyChars("p", ""));
    EXPECT_TRUE(ContainsOnlyChars("pqqp", "qp"));
    EXPECT_FALSE(ContainsOnlyChars("pqr", "qp"));
    EXPECT_TRUE(ContainsOnlyChars(StringPiece16(U("pp")), StringPiece16(U("p"))));
    EXPECT_FALSE(ContainsOnlyChars(StringPiece16(U("pr")), StringPiece16(U("pq"))));
}

TEST(TruncateUTF8Test, EndsAfterWholeCharacters) {
    const std::string text = "pq\xE2\x82\xAC";
    const struct {
        size_t byte_size;
        std::string output;
    } cases[] = {
        {0, ""}, {1, "p"}, {2, "pq"}, {3, "pq"}, {4, "pq"}, {5, text}, {100, text},
    };
    for (const auto& c : cases) {
        std::string output("old");
        TruncateUTF8ToByteSize(text, c.byte_size, &output);
        EXPECT_EQ(c.output, output) << c.byte_size;
    }
    std::string output("old");
    TruncateUTF8ToByteSize("\x80\x80", 2, &output);
    EXPECT_EQ("", output);
    // A noncharacter at the end is dropped as invalid.
    TruncateUTF8ToByteSize("p\xEF\xBF\xBE", 4, &output);
    EXPECT_EQ("p", output);
}

TEST(BoundedCopyTest, StrlcpyAndWcslcpy) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(10u, strlcpy(buffer, "0123456789", sizeof(buffer)));
    EXPECT_STREQ("012", buffer);
    EXPECT_EQ(2u, strlcpy(buffer, "pq", sizeof(buffer)));
    EXPECT_STREQ("pq", buffer);
    buffer[0] = 'x';
    EXPECT_EQ(2u, strlcpy(buffer, "pq", 0));
    EXPECT_EQ('x', buffer[0]);

    wchar_t wide[3];
    EXPECT_EQ(4u, wcslcpy(wide, L"pqrs", 3));
    EXPECT_STREQ(L"pq", wide);
}

TEST(EmptyStringTest, OneSharedInstance) {
    const std::string* from_other_thread = nullptr;
    std::thread other([&] { from_other_thread = &EmptyString(); });
    other.join();
    EXPECT_EQ(&EmptyString(), from_other_thread);
    EXPECT_TRUE(EmptyString().empty());
    EXPECT_TRUE(EmptyString16().empty());
}

TEST(ComparisonTest, LowerCaseEqualsASCII) {
    EXPECT_TRUE(LowerCaseEqualsASCII(std::string("PQr"), "pqr"));
    EXPECT_FALSE(LowerCaseEqualsASCII(std::string("PQr"), "pq"));
    EXPECT_FALSE(LowerCaseEqualsASCII(std::string("PQr"), "pqrs"));
    EXPECT_FALSE(LowerCaseEqualsASCII(std::string("pqr"), "PQR"));
    EXPECT_TRUE(LowerCaseEqualsASCII(U("PQr"), "pqr"));
    const std::string text("xPQx");
    EXPECT_TRUE(LowerCaseEqualsASCII(text.begin() + 1, text.end() - 1, "pq"));
    EXPECT_TRUE(LowerCaseEqualsASCII(text.data() + 1, text.data() + 3, "pq"));
    const string16 text16 = U("xPQx");
    EXPECT_TRUE(LowerCaseEqualsASCII(text16.begin() + 1, text16.end() - 1, "pq"));
    EXPECT_TRUE(LowerCaseEqualsASCII(text16.data() + 1, text16.data() + 3, "pq"));
    // A unit above 0xFF is never folded onto ASCII.
    EXPECT_FALSE(LowerCaseEqualsASCII(string16({0x0150}), "P"));
}

TEST(ComparisonTest, EqualsASCII) {
    EXPECT_TRUE(EqualsASCII(U("pq"), "pq"));
    EXPECT_FALSE(EqualsASCII(U("pq"), "pqr"));
    EXPECT_FALSE(EqualsASCII(U("Pq"), "pq"));
    EXPECT_FALSE(EqualsASCII(string16({0xE9}), "\xE9"));
    EXPECT_FALSE(EqualsASCII(string16({0xFFE9}), "\xE9"));
}

TEST(ComparisonTest, StartsWithAndEndsWith) {
    EXPECT_TRUE(StartsWithASCII("PQRS", "pq", false));
    EXPECT_FALSE(StartsWithASCII("PQRS", "pq", true));
    EXPECT_TRUE(StartsWithASCII("PQRS", "PQ", true));
    EXPECT_FALSE(StartsWithASCII("P", "pq", false));
    EXPECT_FALSE(StartsWithASCII("P", "PQ", true));
    EXPECT_TRUE(StartsWithASCII("PQ", "", true));

    EXPECT_TRUE(StartsWith(U("PQRS"), U("pq"), false));
    EXPECT_FALSE(StartsWith(U("PQRS"), U("pq"), true));
    EXPECT_FALSE(StartsWith(U("P"), U("p"), true));
    EXPECT_FALSE(StartsWith(U("P"), U("pq"), false));

    EXPECT_TRUE(EndsWith("PQRS", "rs", false));
    EXPECT_FALSE(EndsWith("PQRS", "rs", true));
    EXPECT_TRUE(EndsWith("PQRS", "", true));
    EXPECT_FALSE(EndsWith("S", "RS", false));
    EXPECT_TRUE(EndsWith(U("PQRS"), U("qRs"), false));
    EXPECT_FALSE(EndsWith(U("PQRS"), U("qRs"), true));
    EXPECT_TRUE(EndsWith(U(""), U(""), false));
}

}  // namespace
}  // namespace base
