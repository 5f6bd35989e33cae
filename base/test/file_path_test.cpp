#include "base/files/file_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

struct UnaryCase {
    const char* input;
    const char* expected;
};

struct BinaryCase {
    const char* path;
    const char* argument;
    const char* expected;
};

std::string Joined(const std::vector<std::string>& parts) {
    std::string result;
    for (const std::string& part : parts) {
        result += "[" + part + "]";
    }
    return result;
}

TEST(FilePathTest, DirName) {
    const UnaryCase cases[] = {
        {"", "."},       {"a", "."},      {"/", "/"},     {"//", "//"},
        {"/a", "/"},     {"//a", "//"},   {"///a", "//"}, {"a/b/", "a"},
        {"/a/b", "/a"},  {"a/b//", "a"},  {"/a//b", "/a"}, {"a//", "."},
        {"./a", "."},    {"../a", ".."},  {"///", "/"},
    };
    for (const UnaryCase& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.input).DirName().value()) << "input: " << c.input;
    }
}

TEST(FilePathTest, BaseName) {
    const UnaryCase cases[] = {
        {"", ""},      {"/", "/"},    {"//", "//"},     {"a/b/", "b"}, {"a", "a"},
        {"/a/b", "b"}, {"a//", "a"},  {"///", "/"},     {"/a/", "a"},  {".", "."},
    };
    for (const UnaryCase& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.input).BaseName().value()) << "input: " << c.input;
    }
}

TEST(FilePathTest, StripTrailingSeparators) {
    const UnaryCase cases[] = {
        {"a//", "a"}, {"///", "/"}, {"////", "/"}, {"//", "//"}, {"/", "/"},
        {"a", "a"},   {"a/", "a"},  {"/a/", "/a"}, {"", ""},
    };
    for (const UnaryCase& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.input).StripTrailingSeparators().value())
            << "input: " << c.input;
    }
}

TEST(FilePathTest, Extensions) {
    const struct {
        const char* input;
        const char* extension;
        const char* final_extension;
    } cases[] = {
        {"f.txt", ".txt", ".txt"},
        {"f.tar.gz", ".tar.gz", ".gz"},
        {"f.tar.bz2", ".tar.bz2", ".bz2"},
        {"f.tar.Z", ".tar.Z", ".Z"},
        {"f.longname.gz", ".gz", ".gz"},
        {"f..gz", ".gz", ".gz"},
        {"f.user.js", ".user.js", ".js"},
        {"f.USER.JS", ".USER.JS", ".JS"},
        {".profile", ".profile", ".profile"},
        {"a.b/c", "", ""},
        {"a.b/c.gz", ".gz", ".gz"},
        {".", "", ""},
        {"..", "", ""},
        {"f", "", ""},
        {"/a/f.txt/", ".txt", ".txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.extension, FilePath(c.input).Extension()) << "input: " << c.input;
        EXPECT_EQ(c.final_extension, FilePath(c.input).FinalExtension()) << "input: " << c.input;
    }
}

TEST(FilePathTest, RemoveExtension) {
    const struct {
        const char* input;
        const char* without_extension;
        const char* without_final_extension;
    } cases[] = {
        {"/a.b/c.tar.gz", "/a.b/c", "/a.b/c.tar"},
        {"/a.b/c", "/a.b/c", "/a.b/c"},
        {"f.txt", "f", "f"},
        {".profile", "", ""},
        {"..", "..", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.without_extension, FilePath(c.input).RemoveExtension().value())
            << "input: " << c.input;
        EXPECT_EQ(c.without_final_extension, FilePath(c.input).RemoveFinalExtension().value())
            << "input: " << c.input;
    }
}

TEST(FilePathTest, InsertBeforeExtension) {
    const BinaryCase cases[] = {
        {"f.tar.gz", "-new", "f-new.tar.gz"},
        {"f.txt", "", "f.txt"},
        {"f", "-new", "f-new"},
        {"", "-new", ""},
        {".", "-new", ""},
        {"a/..", "-new", ""},
        {"report.txt", " (1)", "report (1).txt"},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.path).InsertBeforeExtension(c.argument).value())
            << c.path << " with " << c.argument;
        EXPECT_EQ(c.expected, FilePath(c.path).InsertBeforeExtensionASCII(c.argument).value());
    }
}

TEST(FilePathTest, AddAndReplaceExtension) {
    const BinaryCase add_cases[] = {
        {"f.", "txt", "f.txt"}, {"f", ".txt", "f.txt"}, {"f", "txt", "f.txt"},
        {"f.", ".txt", "f..txt"}, {"f.gz", "", "f.gz"}, {"f", ".", "f"},
        {"", "txt", ""},        {"..", "txt", ""},
    };
    for (const BinaryCase& c : add_cases) {
        EXPECT_EQ(c.expected, FilePath(c.path).AddExtension(c.argument).value())
            << c.path << " with " << c.argument;
    }
    const BinaryCase replace_cases[] = {
        {"f.txt", "", "f"},          {"f.txt", ".", "f"},   {"f.txt", "jpg", "f.jpg"},
        {"f.tar.gz", ".zip", "f.zip"}, {"f", ".txt", "f.txt"}, {".", "txt", ""},
    };
    for (const BinaryCase& c : replace_cases) {
        EXPECT_EQ(c.expected, FilePath(c.path).ReplaceExtension(c.argument).value())
            << c.path << " with " << c.argument;
    }
    EXPECT_TRUE(FilePath("a/f.TAR.gz").MatchesExtension(".tar.GZ"));
    EXPECT_FALSE(FilePath("a/f.tar.gz").MatchesExtension(".gz"));
}

TEST(FilePathTest, Append) {
    const BinaryCase cases[] = {
        {".", "a", "a"},   {"a/", "b", "a/b"}, {"/", "b", "/b"}, {"a", "", "a"},
        {"", "b", "b"},    {"a//", "b", "a/b"}, {"//", "b", "//b"}, {"a/", "", "a"},
        {"a", "b/c", "a/b/c"},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.path).Append(c.argument).value())
            << c.path << " with " << c.argument;
        EXPECT_EQ(c.expected, FilePath(c.path).Append(FilePath(c.argument)).value());
        EXPECT_EQ(c.expected, FilePath(c.path).AppendASCII(c.argument).value());
    }
}

TEST(FilePathTest, NulCutsTextAndComponents) {
    const std::string with_nul("x\0y", 3);
    EXPECT_EQ("a/x", FilePath("a").Append(with_nul).value());
    EXPECT_EQ("x", FilePath(with_nul).value());
}

TEST(FilePathTest, GetComponents) {
    const UnaryCase cases[] = {
        {"", ""},
        {"/a/b", "[/][a][b]"},
        {"a/b", "[a][b]"},
        {"//a", "[//][a]"},
        {"/", "[/]"},
        {"a//b/", "[a][b]"},
        {".", ""},
        {"./a", "[a]"},
    };
    for (const UnaryCase& c : cases) {
        std::vector<std::string> components{"stale"};
        FilePath(c.input).GetComponents(&components);
        EXPECT_EQ(c.expected, Joined(components)) << "input: " << c.input;
    }
}

TEST(FilePathTest, ReferencesParent) {
    const struct {
        const char* input;
        bool expected;
    } cases[] = {
        {"a/../b", true}, {"a/...", true}, {"..", true},     {"a/ ..", true},
        {"a/. .", false}, {"a/b..c", false}, {"a/./b", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.input).ReferencesParent()) << "input: " << c.input;
    }
}

TEST(FilePathTest, IsParentAndAppendRelativePath) {
    const struct {
        const char* parent;
        const char* child;
        bool expected;
    } cases[] = {
        {"/a", "/a/b", true},  {"/a", "/a", false},    {"/a", "/ab", false},
        {"/", "/a", true},     {"a", "a/b/c", true},   {"/a/b", "/a", false},
        {"", "a", false},      {"/a", "a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, FilePath(c.parent).IsParent(FilePath(c.child)))
            << c.parent << " of " << c.child;
    }

    FilePath relative("base");
    EXPECT_TRUE(FilePath("/a").AppendRelativePath(FilePath("/a/b/c"), &relative));
    EXPECT_EQ("base/b/c", relative.value());
    FilePath untouched("base");
    EXPECT_FALSE(FilePath("/a").AppendRelativePath(FilePath("/x/b"), &untouched));
    EXPECT_EQ("base", untouched.value());
}

TEST(FilePathTest, SeparatorQueries) {
    EXPECT_TRUE(FilePath("/a").IsAbsolute());
    EXPECT_FALSE(FilePath("a/").IsAbsolute());
    EXPECT_FALSE(FilePath().IsAbsolute());
    EXPECT_TRUE(FilePath("a/").EndsWithSeparator());
    EXPECT_FALSE(FilePath().EndsWithSeparator());
    EXPECT_EQ("a/", FilePath("a").AsEndingWithSeparator().value());
    EXPECT_EQ("a/", FilePath("a/").AsEndingWithSeparator().value());
    EXPECT_EQ("", FilePath().AsEndingWithSeparator().value());
}

TEST(FilePathTest, ComparisonAndText) {
    EXPECT_TRUE(FilePath("a") < FilePath("b"));
    EXPECT_NE(FilePath("a"), FilePath("A"));
    EXPECT_EQ(0, FilePath::CompareIgnoreCase("abc", "ABC"));
    EXPECT_EQ(-1, FilePath::CompareIgnoreCase("abc", "ABD"));
    EXPECT_EQ(1, FilePath::CompareIgnoreCase("b", "A"));
    EXPECT_EQ("a/b", FilePath("a/b").MaybeAsASCII());
    EXPECT_EQ("", FilePath("a/\xC3\xA9").MaybeAsASCII());
    EXPECT_EQ("a/b", FilePath::FromUTF8Unsafe("a/b").value());
    EXPECT_EQ(ASCIIToUTF16("a/b"), FilePath("a/b").AsUTF16Unsafe());
    EXPECT_EQ("a/b", FilePath("a/b").AsUTF8Unsafe());
}

}  // namespace
}  // namespace base
