#include "base/strings/string_printf.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

const wchar_t kUnconvertible[] = {static_cast<wchar_t>(0x110000), 0};

TEST(StringPrintfTest, Formats) {
    EXPECT_EQ("pq 5 0x1f", StringPrintf("%s %d 0x%x", "pq", 5, 31));
    EXPECT_EQ("", StringPrintf("%s", ""));
    EXPECT_EQ(L"pq 5", StringPrintf(L"%ls %d", L"pq", 5));

    std::string dst("old ");
    StringAppendF(&dst, "%d", 1);
    EXPECT_EQ("old 1", dst);
    EXPECT_EQ("new", SStringPrintf(&dst, "%s", "new"));
    EXPECT_EQ("new", dst);

    std::wstring wide(L"old ");
    StringAppendF(&wide, L"%d", 2);
    EXPECT_EQ(L"old 2", wide);
    EXPECT_EQ(L"w", SStringPrintf(&wide, L"%lc", L'w'));

    char buffer[4];
    EXPECT_EQ(6, base::snprintf(buffer, sizeof(buffer), "%s", "pqrstu"));
    EXPECT_STREQ("pqr", buffer);
}

TEST(StringPrintfTest, TextsAroundTheStackBufferAreWhole) {
    for (int length : {1023, 1024, 1025, 5000}) {
        const std::string expected = std::string(length - 1, 'p') + "q";
        EXPECT_EQ(expected, StringPrintf("%s", expected.c_str())) << length;
        // The wide form grows by doubling since vswprintf does not report the needed length.
        const std::wstring wide_expected = std::wstring(length - 1, L'p') + L"q";
        EXPECT_EQ(wide_expected, StringPrintf(L"%ls", wide_expected.c_str())) << length;
    }
}

TEST(StringPrintfTest, LongestTextIsKeptLongerIsDropped) {
    std::string dst("keep");
    StringAppendF(&dst, "%*s", 32 * 1024 * 1024, "");
    EXPECT_EQ("keep", dst);

    StringAppendF(&dst, "%*s", 32 * 1024 * 1024 - 1, "q");
    ASSERT_EQ(4u + 32 * 1024 * 1024 - 1, dst.size());
    EXPECT_EQ('q', dst.back());
}

TEST(StringPrintfTest, ErrnoIsKeptOnSuccessAndReportedOnFailure) {
    errno = ENOSPC;
    EXPECT_EQ(std::string(3000, 'p'), StringPrintf("%s", std::string(3000, 'p').c_str()));
    EXPECT_EQ(ENOSPC, errno);

    errno = 0;
    EXPECT_EQ("", StringPrintf("prefix %ls", kUnconvertible));
    EXPECT_EQ(EILSEQ, errno);

    std::string dst("not empty");
    SStringPrintf(&dst, "prefix %ls", kUnconvertible);
    EXPECT_EQ("", dst);
}

TEST(StringPrintfTest, WprintfPortability) {
    const struct {
        const wchar_t* format;
        bool portable;
    } cases[] = {
        {L"%ls and %d", true}, {L"%s", false},      {L"%c", false},     {L"%S", false},
        {L"%hs", false},       {L"%lc", true},      {L"%5.2f %%", true}, {L"%F", false},
        {L"%lu %ld", true},    {L"%D", false},      {L"ends in %", true}, {L"%-10ls", true},
        {L"plain", true},      {L"%d then %s", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.portable, IsWprintfFormatPortable(c.format)) << c.format;
    }
}

}  // namespace
}  // namespace base
