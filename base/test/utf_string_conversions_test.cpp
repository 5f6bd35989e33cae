#include "base/strings/utf_string_conversions.h"

#include <locale.h>
#include <string.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf8_decoder.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

string16 Units(std::initializer_list<char16> units) { return string16(units); }

std::wstring CodePoints(const std::vector<uint32_t>& code_points) {
    std::wstring result;
    for (uint32_t code_point : code_points) {
        result.push_back(static_cast<wchar_t>(code_point));
    }
    return result;
}

// UTF-8 input, the code points read from it, and whether every character was valid.
struct Utf8Case {
    std::string utf8;
    std::vector<uint32_t> code_points;
    bool valid;
};

const Utf8Case kUtf8Cases[] = {
    {"", {}, true},
    {"pq", {'p', 'q'}, true},
    {std::string("p\0q", 3), {'p', 0, 'q'}, true},
    {"\xC3\xA9", {0xE9}, true},
    {"\xE2\x82\xAC", {0x20AC}, true},
    {"\xF0\x9F\x98\x80", {0x1F600}, true},
    {"\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
    // Noncharacters are valid code points.
    {"\xEF\xBF\xBE", {0xFFFE}, true},
    // One replacement for the two-byte fragment, then the byte after it.
    {"A\xE2\x82" "A", {'A', 0xFFFD, 'A'}, false},
    // Overlong forms.
    {"\xC0\x80", {0xFFFD}, false},
    {"\xE0\x80\x80", {0xFFFD}, false},
    // A surrogate, and a value above U+10FFFF.
    {"\xED\xA0\x80", {0xFFFD}, false},
    {"\xF4\x90\x80\x80", {0xFFFD}, false},
    // Lone trail bytes and bytes that never start a character: one replacement each.
    {"\x80", {0xFFFD}, false},
    {"\x80\xBF", {0xFFFD, 0xFFFD}, false},
    {"\xFE\xFF", {0xFFFD, 0xFFFD}, false},
    // Five- and six-byte forms are consumed whole.
    {"\xF8\x88\x80\x80\x80p", {0xFFFD, 'p'}, false},
    {"\xFC\x84\x80\x80\x80\x80p", {0xFFFD, 'p'}, false},
    // Sequences cut off by the end of the text.
    {"p\xE2\x82", {'p', 0xFFFD}, false},
    {"\xF0\x9F\x98", {0xFFFD}, false},
    {"\xC2", {0xFFFD}, false},
    // A lead byte followed by a non-trail byte keeps that byte.
    {"\xC2p", {0xFFFD, 'p'}, false},
    {"\xE2\x82\xC3\xA9", {0xFFFD, 0xE9}, false},
};

TEST(UTF8ConversionTest, ToWide) {
    for (const Utf8Case& c : kUtf8Cases) {
        std::wstring wide(L"old");
        EXPECT_EQ(c.valid, UTF8ToWide(c.utf8.data(), c.utf8.size(), &wide)) << c.utf8;
        EXPECT_EQ(CodePoints(c.code_points), wide) << c.utf8;
        EXPECT_EQ(wide, UTF8ToWide(c.utf8));
    }
}

TEST(UTF8ConversionTest, ToUTF16) {
    for (const Utf8Case& c : kUtf8Cases) {
        string16 utf16 = Units({'o', 'l', 'd'});
        EXPECT_EQ(c.valid, UTF8ToUTF16(c.utf8.data(), c.utf8.size(), &utf16)) << c.utf8;
        EXPECT_EQ(CodePoints(c.code_points), UTF16ToWide(utf16)) << c.utf8;
        EXPECT_EQ(utf16, UTF8ToUTF16(c.utf8));
    }
    EXPECT_EQ(Units({0xD83D, 0xDE00}), UTF8ToUTF16("\xF0\x9F\x98\x80"));
    EXPECT_EQ(Units({0xDBFF, 0xDFFF}), UTF8ToUTF16("\xF4\x8F\xBF\xBF"));
}

TEST(UTF16ConversionTest, ToUTF8) {
    const struct {
        string16 utf16;
        std::string utf8;
        bool valid;
    } cases[] = {
        {Units({}), "", true},
        {Units({'p', 0xE9}), "p\xC3\xA9", true},
        {Units({0x20AC}), "\xE2\x82\xAC", true},
        {Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80", true},
        {Units({0xDC00}), "\xEF\xBF\xBD", false},
        {Units({0xD800, 'A'}), "\xEF\xBF\xBD" "A", false},
        {Units({'p', 0xD800}), "p\xEF\xBF\xBD", false},
        {Units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        std::string utf8("old");
        EXPECT_EQ(c.valid, UTF16ToUTF8(c.utf16.data(), c.utf16.size(), &utf8)) << c.utf8;
        EXPECT_EQ(c.utf8, utf8);
        EXPECT_EQ(c.utf8, UTF16ToUTF8(c.utf16));
    }
}

TEST(WideConversionTest, ToUTF8AndUTF16) {
    const struct {
        std::wstring wide;
        std::string utf8;
        string16 utf16;
        bool valid;
    } cases[] = {
        {L"", "", Units({}), true},
        {CodePoints({'p', 0xE9}), "p\xC3\xA9", Units({'p', 0xE9}), true},
        {CodePoints({0x1F600}), "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00}), true},
        {CodePoints({0x10FFFF}), "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF}), true},
        {CodePoints({0x110000}), "\xEF\xBF\xBD", Units({0xFFFD}), false},
        {CodePoints({0xDC00, 'p'}), "\xEF\xBF\xBDp", Units({0xFFFD, 'p'}), false},
        {CodePoints({0xFFFFFFFF}), "\xEF\xBF\xBD", Units({0xFFFD}), false},
    };
    for (const auto& c : cases) {
        std::string utf8;
        EXPECT_EQ(c.valid, WideToUTF8(c.wide.data(), c.wide.size(), &utf8)) << c.utf8;
        EXPECT_EQ(c.utf8, utf8);
        EXPECT_EQ(c.utf8, WideToUTF8(c.wide));

        string16 utf16;
        EXPECT_EQ(c.valid, WideToUTF16(c.wide.data(), c.wide.size(), &utf16)) << c.utf8;
        EXPECT_EQ(c.utf16, utf16);
        EXPECT_EQ(c.utf16, WideToUTF16(c.wide));
    }
    std::wstring wide;
    EXPECT_FALSE(UTF16ToWide(Units({0xDE00}).data(), 1, &wide));
    EXPECT_EQ(CodePoints({0xFFFD}), wide);
}

TEST(UnicodeCharacterTest, ReadLeavesIndexOnLastUnitConsumed) {
    const char utf8[] = "A\xE2\x82" "A\xE2\x82\xAC";
    int32_t index = 1;
    uint32_t code_point = 0;
    EXPECT_FALSE(ReadUnicodeCharacter(utf8, 7, &index, &code_point));
    EXPECT_EQ(2, index);
    EXPECT_EQ(0xFFFFFFFFu, code_point);
    index = 4;
    EXPECT_TRUE(ReadUnicodeCharacter(utf8, 7, &index, &code_point));
    EXPECT_EQ(6, index);
    EXPECT_EQ(0x20ACu, code_point);

    const string16 utf16 = Units({0xD83D, 0xDE00, 0xDE00});
    index = 0;
    EXPECT_TRUE(ReadUnicodeCharacter(utf16.data(), 3, &index, &code_point));
    EXPECT_EQ(1, index);
    EXPECT_EQ(0x1F600u, code_point);
    index = 2;
    code_point = 7;
    EXPECT_FALSE(ReadUnicodeCharacter(utf16.data(), 3, &index, &code_point));
    EXPECT_EQ(2, index);
    EXPECT_EQ(7u, code_point);
}

TEST(UnicodeCharacterTest, WriteReturnsUnitsWritten) {
    std::string utf8;
    EXPECT_EQ(1u, WriteUnicodeCharacter(0x7F, &utf8));
    EXPECT_EQ(2u, WriteUnicodeCharacter(0x7FF, &utf8));
    EXPECT_EQ(3u, WriteUnicodeCharacter(0xFFFF, &utf8));
    EXPECT_EQ(4u, WriteUnicodeCharacter(0x10000, &utf8));
    EXPECT_EQ("\x7F\xDF\xBF\xEF\xBF\xBF\xF0\x90\x80\x80", utf8);

    string16 utf16;
    EXPECT_EQ(1u, WriteUnicodeCharacter(0xFFFF, &utf16));
    EXPECT_EQ(2u, WriteUnicodeCharacter(0x10000, &utf16));
    EXPECT_EQ(Units({0xFFFF, 0xD800, 0xDC00}), utf16);
}

TEST(UTF8DecoderTest, TablesAndErrorPolicies) {
    using namespace base_icu;
    EXPECT_EQ(0, utf8_countTrailBytes[0xBF]);
    EXPECT_EQ(1, utf8_countTrailBytes[0xC0]);
    EXPECT_EQ(2, utf8_countTrailBytes[0xEF]);
    EXPECT_EQ(3, utf8_countTrailBytes[0xF7]);
    EXPECT_EQ(4, utf8_countTrailBytes[0xFB]);
    EXPECT_EQ(5, utf8_countTrailBytes[0xFD]);
    EXPECT_EQ(0, utf8_countTrailBytes[0xFE]);

    // Decodes s from index 1 (after its lead byte) with the given policy.
    auto decode = [](const char* s, UBool strict, int32_t* end) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(s);
        *end = 1;
        return utf8_nextCharSafeBody(bytes, end, static_cast<int32_t>(strlen(s)), bytes[0],
                                     strict);
    };
    int32_t end;
    EXPECT_EQ(0x9Fu, decode("\xC0\x80", 0, &end));
    EXPECT_EQ(2, end);
    EXPECT_EQ(U_SENTINEL, decode("\xC0\x80", -1, &end));
    EXPECT_EQ(0xD800u, decode("\xED\xA0\x80", -2, &end));
    EXPECT_EQ(U_SENTINEL, decode("\xED\xA0\x80", -1, &end));
    EXPECT_EQ(3, end);
    EXPECT_EQ(0xFFFEu, decode("\xEF\xBF\xBE", 0, &end));
    EXPECT_EQ(0xFFFFu, decode("\xEF\xBF\xBE", 1, &end));
    EXPECT_EQ(3, end);
    EXPECT_EQ(0x10FFFFu, decode("\xF4\x90\x80\x80", 0, &end));
    EXPECT_EQ(4, end);
    EXPECT_EQ(0x9Fu, decode("\xE2\x82", 0, &end));
    EXPECT_EQ(2, end);
    // A byte that is no lead byte consumes nothing more.
    EXPECT_EQ(0x15u, decode("\x80\x80", 0, &end));
    EXPECT_EQ(1, end);
}

TEST(ASCIIConversionTest, UnitByUnit) {
    EXPECT_EQ(Units({'p', 0xFF80}), ASCIIToUTF16("p\x80"));
    EXPECT_EQ(std::wstring(L"p") + static_cast<wchar_t>(-128), ASCIIToWide("p\x80"));
    EXPECT_EQ("pA", UTF16ToASCII(Units({'p', 0x0141})));
    EXPECT_EQ(L"", ASCIIToWide(StringPiece()));
}

TEST(String16StreamTest, WritesUTF8AsFormattedOutput) {
    std::ostringstream out;
    out << Units({0xE9});
    EXPECT_EQ("\xC3\xA9", out.str());

    std::ostringstream padded;
    padded.width(4);
    padded.fill('*');
    padded << Units({'p', 'q'});
    EXPECT_EQ("**pq", padded.str());
}

// Switches LC_CTYPE for one test and puts the old one back.
class ScopedCtypeLocale {
public:
    explicit ScopedCtypeLocale(const char* name) : _old(setlocale(LC_CTYPE, nullptr)) {
        _is_set = setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ScopedCtypeLocale() { setlocale(LC_CTYPE, _old.c_str()); }
    bool is_set() const { return _is_set; }

private:
    std::string _old;
    bool _is_set;
};

TEST(SysStringConversionTest, NativeMultibyte) {
    const std::wstring wide_with_zero(L"p\0q", 3);
    EXPECT_EQ(std::string("p\0q", 3), SysWideToNativeMB(wide_with_zero));
    EXPECT_EQ(wide_with_zero, SysNativeMBToWide(StringPiece("p\0q", 3)));
    EXPECT_EQ("", SysWideToNativeMB(L""));
    EXPECT_EQ(L"", SysNativeMBToWide(""));
    EXPECT_EQ("p\xC3\xA9", SysWideToUTF8(CodePoints({'p', 0xE9})));
    EXPECT_EQ(CodePoints({'p', 0xE9}), SysUTF8ToWide("p\xC3\xA9"));

    ScopedCtypeLocale utf8_locale("C.UTF-8");
    ASSERT_TRUE(utf8_locale.is_set()) << "the C.UTF-8 locale is missing";
    EXPECT_EQ("p\xE2\x82\xAC", SysWideToNativeMB(CodePoints({'p', 0x20AC})));
    EXPECT_EQ(CodePoints({'p', 0x20AC}), SysNativeMBToWide("p\xE2\x82\xAC"));
    // Nothing partial: an invalid or incomplete sequence gives an empty text.
    EXPECT_EQ(L"", SysNativeMBToWide("p\xE2\x82"));
    EXPECT_EQ(L"", SysNativeMBToWide("p\xFFq"));
    EXPECT_EQ("", SysWideToNativeMB(CodePoints({'p', 0xD800})));
}

}  // namespace
}  // namespace base
