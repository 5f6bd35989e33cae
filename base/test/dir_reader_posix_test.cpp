#include "base/files/dir_reader_posix.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/test/file_test_helpers.h"

namespace base {
namespace {

class DirReaderPosixTest : public FileTest {};

TEST_F(DirReaderPosixTest, ListsEveryEntryIncludingDots) {
    Write("a", "");
    MakeDirectory("b");
    DirReaderPosix reader(dir_.value().c_str());
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(nullptr, reader.name());
    std::set<std::string> names;
    while (reader.Next()) {
        names.insert(reader.name());
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "a", "b"}), names);
}

TEST_F(DirReaderPosixTest, AMissingDirectoryIsInvalid) {
    DirReaderPosix reader(Path("missing").value().c_str());
    EXPECT_FALSE(reader.IsValid());
    EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace base
