#include "base/strings/string_appendf.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// A wide text that no multibyte form can hold, so that "%ls" makes vsnprintf fail.
const wchar_t kUnconvertible[] = {static_cast<wchar_t>(0x110000), 0};
const char kBadFormat[] = "prefix %ls";

TEST(StringAppendfTest, PrintfReplacesAndReportsErrors) {
    EXPECT_EQ("a1b", string_printf("a%db", 1));
    EXPECT_EQ(std::string(100, 'x'), string_printf("%s", std::string(100, 'x').c_str()));

    std::string out = "old";
    EXPECT_EQ(0, string_printf(&out, "%s-%d", "new", 7));
    EXPECT_EQ("new-7", out);
    EXPECT_EQ(-1, string_printf(&out, kBadFormat, kUnconvertible));
    EXPECT_EQ("", out);
    EXPECT_EQ("", string_printf(kBadFormat, kUnconvertible));
}

TEST(StringAppendfTest, AppendKeepsOldContentsAndGrowsOnce) {
    std::string out = "head:";
    out.reserve(8);
    const std::string long_text(300, 'z');
    EXPECT_EQ(0, string_appendf(&out, "%s", long_text.c_str()));
    EXPECT_EQ("head:" + long_text, out);

    // Text that fits the spare capacity is written in place.
    std::string roomy;
    roomy.reserve(64);
    roomy = "a";
    const char* data = roomy.data();
    EXPECT_EQ(0, string_appendf(&roomy, "%d%s", 42, "bc"));
    EXPECT_EQ("a42bc", roomy);
    EXPECT_EQ(data, roomy.data());

    // Exactly filling the capacity still needs room for vsnprintf's terminator.
    std::string exact;
    exact.reserve(16);
    const size_t capacity = exact.capacity();
    EXPECT_EQ(0, string_appendf(&exact, "%s", std::string(capacity, 'q').c_str()));
    EXPECT_EQ(std::string(capacity, 'q'), exact);

    std::string kept = "keep";
    EXPECT_EQ(-1, string_appendf(&kept, kBadFormat, kUnconvertible));
    EXPECT_EQ("keep", kept);
}

}  // namespace
}  // namespace base
