#include "base/files/file_enumerator.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/file_test_helpers.h"

namespace base {
namespace {

class FileEnumeratorTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        // dir_/a.txt, dir_/b.log, dir_/sub/c.txt, dir_/sub/deeper/d.txt
        Write("a.txt", "a");
        Write("b.log", "bb");
        MakeDirectory("sub/deeper");
        Write("sub/c.txt", "ccc");
        Write("sub/deeper/d.txt", "dddd");
    }

    // Every path the enumerator yields, relative to dir_, in the order yielded.
    std::vector<std::string> Walk(FileEnumerator* enumerator) {
        std::vector<std::string> found;
        for (FilePath path = enumerator->Next(); !path.empty(); path = enumerator->Next()) {
            FilePath relative;
            if (dir_.AppendRelativePath(path, &relative)) {
                found.push_back(relative.value());
            } else {
                found.push_back(path.value());
            }
            if (found.size() > 100) {
                break;  // a walk that does not end
            }
        }
        return found;
    }

    static std::vector<std::string> Sorted(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static size_t IndexOf(const std::vector<std::string>& paths, const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) - paths.begin();
    }
};

TEST_F(FileEnumeratorTest, TypesAndRecursion) {
    const struct {
        bool recursive;
        int types;
        std::vector<std::string> expected;
    } cases[] = {
        {false, FileEnumerator::FILES, {"a.txt", "b.log"}},
        {false, FileEnumerator::DIRECTORIES, {"sub"}},
        {true, FileEnumerator::FILES, {"a.txt", "b.log", "sub/c.txt", "sub/deeper/d.txt"}},
        {true, FileEnumerator::DIRECTORIES, {"sub", "sub/deeper"}},
        {true, FileEnumerator::FILES | FileEnumerator::DIRECTORIES,
         {"a.txt", "b.log", "sub", "sub/c.txt", "sub/deeper", "sub/deeper/d.txt"}},
    };
    for (const auto& c : cases) {
        FileEnumerator enumerator(dir_, c.recursive, c.types);
        EXPECT_EQ(c.expected, Sorted(Walk(&enumerator))) << c.recursive << " " << c.types;
        EXPECT_EQ(File::FILE_OK, enumerator.GetError());
    }
}

TEST_F(FileEnumeratorTest, DirectoriesComeBeforeTheirContents) {
    FileEnumerator enumerator(dir_, true, FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
    const std::vector<std::string> found = Walk(&enumerator);
    EXPECT_LT(IndexOf(found, "sub"), IndexOf(found, "sub/c.txt"));
    EXPECT_LT(IndexOf(found, "sub/deeper"), IndexOf(found, "sub/deeper/d.txt"));
}

TEST_F(FileEnumeratorTest, InfoOfTheLastEntry) {
    FileEnumerator enumerator(Path("sub"), false,
                              FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
    size_t seen = 0;
    for (FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
        const FileEnumerator::FileInfo info = enumerator.GetInfo();
        EXPECT_EQ(path.BaseName(), info.GetName());
        if (info.GetName().value() == "c.txt") {
            EXPECT_FALSE(info.IsDirectory());
            EXPECT_EQ(3, info.GetSize());
            EXPECT_FALSE(info.GetLastModifiedTime().is_null());
        } else {
            EXPECT_TRUE(info.IsDirectory());
        }
        ++seen;
    }
    EXPECT_EQ(2u, seen);
}

TEST_F(FileEnumeratorTest, PatternSelectsEntries) {
    FileEnumerator enumerator(dir_, false, FileEnumerator::FILES, "*.txt");
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, Walk(&enumerator));
    // A directory whose path does not match is neither reported nor entered.
    FileEnumerator recursive(dir_, true, FileEnumerator::FILES, "*.log");
    EXPECT_EQ(std::vector<std::string>{"b.log"}, Walk(&recursive));
}

TEST_F(FileEnumeratorTest, DotDotIsReportedOnRequestButNeverEntered) {
    FileEnumerator flat(dir_, false,
                        FileEnumerator::DIRECTORIES | FileEnumerator::INCLUDE_DOT_DOT);
    EXPECT_EQ((std::vector<std::string>{"..", "sub"}), Sorted(Walk(&flat)));

    FileEnumerator recursive(Path("sub"), true,
                             FileEnumerator::FILES | FileEnumerator::DIRECTORIES |
                                 FileEnumerator::INCLUDE_DOT_DOT);
    EXPECT_EQ((std::vector<std::string>{"sub/..", "sub/c.txt", "sub/deeper", "sub/deeper/..",
                                        "sub/deeper/d.txt"}),
              Sorted(Walk(&recursive)));
}

TEST_F(FileEnumeratorTest, LinksAreFollowedOnlyWithoutShowSymLinks) {
    ASSERT_TRUE(CreateSymbolicLink(Path("sub"), Path("link")));
    FileEnumerator following(dir_, true, FileEnumerator::FILES);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.log", "link/c.txt", "link/deeper/d.txt",
                                        "sub/c.txt", "sub/deeper/d.txt"}),
              Sorted(Walk(&following)));
    FileEnumerator showing(dir_, false,
                           FileEnumerator::FILES | FileEnumerator::SHOW_SYM_LINKS);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.log", "link"}), Sorted(Walk(&showing)));
}

TEST_F(FileEnumeratorTest, MissingDirectoryIsAnError) {
    FileEnumerator enumerator(Path("missing"), true, FileEnumerator::FILES);
    EXPECT_TRUE(enumerator.Next().empty());
    EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, enumerator.GetError());

    std::vector<FileEnumerator::FileInfo> entries;
    EXPECT_FALSE(FileEnumerator::ReadDirectory(&entries, Path("missing"), false));
    EXPECT_TRUE(FileEnumerator::ReadDirectory(&entries, Path("sub"), false));
    EXPECT_EQ(4u, entries.size());  // ".", "..", "c.txt", "deeper"
}

}  // namespace
}  // namespace base
