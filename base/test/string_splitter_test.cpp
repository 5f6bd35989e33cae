// Fields of separated texts, with empty fields skipped or kept.

#include "base/strings/string_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

std::vector<std::string> Fields(const char* text, EmptyFieldAction action) {
    std::vector<std::string> fields;
    for (StringSplitter sp(text, ',', action); sp; ++sp) {
        fields.push_back(sp.piece().as_string());
    }
    return fields;
}

TEST(StringSplitterTest, SkipsOrKeepsEmptyFields) {
    struct Case {
        const char* text;
        std::vector<std::string> skipping;
        std::vector<std::string> keeping;
    } cases[] = {
        {"", {}, {""}},
        {",", {}, {"", ""}},
        {"a", {"a"}, {"a"}},
        {"a,b", {"a", "b"}, {"a", "b"}},
        {",,a,,b,,", {"a", "b"}, {"", "", "a", "", "b", "", ""}},
        {"a,", {"a"}, {"a", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.skipping, Fields(c.text, SKIP_EMPTY_FIELD)) << c.text;
        EXPECT_EQ(c.keeping, Fields(c.text, ALLOW_EMPTY_FIELD)) << c.text;
    }
}

TEST(StringSplitterTest, FieldsPointIntoTheTextAndStopAtItsEnd) {
    const std::string text = "x=1&y=2&z";
    // Only the first five characters belong to the text walked.
    StringSplitter sp(text.data(), text.data() + 5, '&');
    ASSERT_TRUE(sp);
    EXPECT_EQ(text.data(), sp.field());
    EXPECT_EQ("x=1", sp.piece());
    ++sp;
    ASSERT_TRUE(sp);
    EXPECT_EQ("y", sp.piece());
    ++sp;
    EXPECT_FALSE(sp);
    ++sp;  // stepping past the end stays there
    EXPECT_FALSE(sp);
    EXPECT_FALSE(StringSplitter(static_cast<const char*>(nullptr), ','));
}

}  // namespace
}  // namespace base
