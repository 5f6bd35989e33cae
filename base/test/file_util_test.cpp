#include "base/files/file_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/test/file_test_helpers.h"

namespace base {
namespace {

class FileUtilTest : public FileTest {};

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_old_ = old != nullptr;
        if (had_old_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (had_old_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_old_;
    std::string old_;
};

TEST_F(FileUtilTest, ReadFileToStringLimits) {
    Write("empty", "");
    Write("five", "12345");
    const struct {
        const char* name;
        size_t max_size;
        bool result;
        const char* contents;
    } cases[] = {
        {"five", 5, true, "12345"}, {"five", 4, false, "1234"}, {"five", 0, false, ""},
        {"five", 100, true, "12345"}, {"empty", 0, true, ""},   {"missing", 10, false, ""},
    };
    for (const auto& c : cases) {
        std::string contents = "stale";
        EXPECT_EQ(c.result, ReadFileToString(Path(c.name), &contents, c.max_size))
            << c.name << " " << c.max_size;
        EXPECT_EQ(c.contents, contents) << c.name << " " << c.max_size;
    }
    EXPECT_TRUE(ReadFileToString(Path("five"), nullptr));
    EXPECT_FALSE(ReadFileToString(Path("five"), nullptr, 2));
}

TEST_F(FileUtilTest, ReadFileToStringRefusesParentReferences) {
    MakeDirectory("sub");
    Write("five", "12345");
    std::string contents = "stale";
    EXPECT_FALSE(ReadFileToString(Path("sub/../five"), &contents));
    EXPECT_EQ("", contents);
}

TEST_F(FileUtilTest, ReadFileToStringReadsLargeAndUnsizedFiles) {
    std::string large;
    for (int i = 0; i < 200000; ++i) {
        large.push_back(static_cast<char>('a' + i % 26));
    }
    Write("large", large);
    EXPECT_EQ(large, Read("large"));
    std::string cut;
    EXPECT_FALSE(ReadFileToString(Path("large"), &cut, 70000));
    EXPECT_EQ(large.substr(0, 70000), cut);

    // Files whose size stat cannot tell.
    std::string mounts;
    EXPECT_TRUE(ReadFileToString(FilePath("/proc/self/mounts"), &mounts));
    EXPECT_FALSE(mounts.empty());
}

TEST_F(FileUtilTest, WholeFileWrites) {
    EXPECT_EQ(3, WriteFile(Path("f"), "abc", 3));
    EXPECT_EQ(2, AppendToFile(Path("f"), "de", 2));
    EXPECT_EQ(-1, AppendToFile(Path("missing"), "de", 2));
    EXPECT_EQ(-1, WriteFile(Path("no/such/dir"), "abc", 3));
    char buffer[16];
    EXPECT_EQ(5, ReadFile(Path("f"), buffer, sizeof(buffer)));
    EXPECT_EQ("abcde", std::string(buffer, 5));
    EXPECT_EQ(2, ReadFile(Path("f"), buffer, 2));
    EXPECT_EQ(-1, ReadFile(Path("missing"), buffer, 2));
    EXPECT_EQ(1, WriteFile(Path("f"), "z", 1));
    EXPECT_EQ("z", Read("f"));
    int mode = 0;
    ASSERT_TRUE(GetPosixFilePermissions(Path("f"), &mode));
    EXPECT_EQ(0, mode & 0133);  // never more than 0644
}

TEST_F(FileUtilTest, DescriptorReadsAndWrites) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    EXPECT_EQ(4, WriteFileDescriptor(pipe_fds[1], "wxyz", 4));
    close(pipe_fds[1]);
    char buffer[8];
    EXPECT_TRUE(ReadFromFD(pipe_fds[0], buffer, 3));
    EXPECT_EQ("wxy", std::string(buffer, 3));
    // One byte left, two asked for: end of file comes first.
    EXPECT_FALSE(ReadFromFD(pipe_fds[0], buffer, 2));
    close(pipe_fds[0]);
}

TEST_F(FileUtilTest, Queries) {
    Write("f", "abc");
    MakeDirectory("d");
    ASSERT_TRUE(CreateSymbolicLink(Path("d"), Path("link")));
    EXPECT_TRUE(PathExists(Path("f")));
    EXPECT_FALSE(PathExists(Path("missing")));
    EXPECT_TRUE(PathIsWritable(Path("f")));
    EXPECT_TRUE(DirectoryExists(Path("d")));
    EXPECT_TRUE(DirectoryExists(Path("link")));
    EXPECT_FALSE(DirectoryExists(Path("f")));
    EXPECT_TRUE(IsLink(Path("link")));
    EXPECT_FALSE(IsLink(Path("d")));

    int64_t size = 0;
    EXPECT_TRUE(GetFileSize(Path("f"), &size));
    EXPECT_EQ(3, size);
    EXPECT_FALSE(GetFileSize(Path("missing"), &size));
    File::Info info;
    EXPECT_TRUE(GetFileInfo(Path("d"), &info));
    EXPECT_TRUE(info.is_directory);

    FilePath target;
    EXPECT_TRUE(ReadSymbolicLink(Path("link"), &target));
    EXPECT_EQ(Path("d"), target);
    target = FilePath("stale");
    EXPECT_FALSE(ReadSymbolicLink(Path("f"), &target));
    EXPECT_TRUE(target.empty());

    EXPECT_GT(GetMaximumPathComponentLength(dir_), 0);
    EXPECT_EQ(-1, GetMaximumPathComponentLength(Path("missing")));
}

TEST_F(FileUtilTest, IsDirectoryEmpty) {
    MakeDirectory("empty");
    MakeDirectory("full");
    Write("full/f", "x");
    EXPECT_TRUE(IsDirectoryEmpty(Path("empty")));
    EXPECT_FALSE(IsDirectoryEmpty(Path("full")));
    // A directory that cannot be read is not known to be empty.
    EXPECT_FALSE(IsDirectoryEmpty(Path("missing")));
    EXPECT_FALSE(IsDirectoryEmpty(Path("full/f")));
}

TEST_F(FileUtilTest, ComputeDirectorySize) {
    Write("a", "12345");
    MakeDirectory("sub");
    Write("sub/b", "123");
    EXPECT_EQ(8, ComputeDirectorySize(dir_));
    EXPECT_EQ(0, ComputeDirectorySize(Path("missing")));
}

TEST_F(FileUtilTest, PermissionsKeepSpecialBits) {
    Write("f", "x");
    ASSERT_EQ(0, chmod(Path("f").value().c_str(), 04755 | 01000));
    EXPECT_TRUE(SetPosixFilePermissions(Path("f"), 0600));
    struct stat stat_info;
    ASSERT_EQ(0, stat(Path("f").value().c_str(), &stat_info));
    EXPECT_EQ(05600u, stat_info.st_mode & 07777);
    int mode = 0;
    EXPECT_TRUE(GetPosixFilePermissions(Path("f"), &mode));
    EXPECT_EQ(0600, mode);
    EXPECT_FALSE(SetPosixFilePermissions(Path("missing"), 0600));
}

TEST_F(FileUtilTest, ContentsEqual) {
    std::string long_text(5000, 'x');
    Write("a", long_text);
    Write("same", long_text);
    long_text[4500] = 'y';
    Write("late_difference", long_text);
    Write("shorter", long_text.substr(0, 2056));
    Write("empty1", "");
    Write("empty2", "");
    EXPECT_TRUE(ContentsEqual(Path("a"), Path("same")));
    EXPECT_FALSE(ContentsEqual(Path("a"), Path("late_difference")));
    EXPECT_FALSE(ContentsEqual(Path("a"), Path("shorter")));
    EXPECT_TRUE(ContentsEqual(Path("empty1"), Path("empty2")));
    EXPECT_FALSE(ContentsEqual(Path("a"), Path("missing")));
}

TEST_F(FileUtilTest, TextContentsEqual) {
    Write("unix", "one\ntwo\n");
    Write("dos", "one\r\ntwo\r\n");
    Write("no_final_newline", "one\ntwo");
    Write("different", "one\nthree\n");
    Write("extra_line", "one\ntwo\nthree\n");
    EXPECT_TRUE(TextContentsEqual(Path("unix"), Path("dos")));
    EXPECT_TRUE(TextContentsEqual(Path("dos"), Path("no_final_newline")));
    EXPECT_FALSE(TextContentsEqual(Path("unix"), Path("different")));
    EXPECT_FALSE(TextContentsEqual(Path("unix"), Path("extra_line")));
    EXPECT_FALSE(TextContentsEqual(Path("unix"), Path("missing")));
}

TEST_F(FileUtilTest, TempAndHomeDirectories) {
    FilePath path;
    {
        ScopedEnvironment tmpdir("TMPDIR", "");
        EXPECT_TRUE(GetTempDir(&path));
        EXPECT_TRUE(path.empty());
    }
    {
        ScopedEnvironment tmpdir("TMPDIR", nullptr);
        EXPECT_TRUE(GetTempDir(&path));
        EXPECT_EQ(FilePath("/tmp"), path);
        ScopedEnvironment home("HOME", "");
        EXPECT_EQ(FilePath("/tmp"), GetHomeDir());
    }
    {
        ScopedEnvironment home("HOME", "/home/someone");
        EXPECT_EQ(FilePath("/home/someone"), GetHomeDir());
    }
    EXPECT_TRUE(GetShmemTempDir(false, &path));
    EXPECT_EQ(FilePath("/dev/shm"), path);
    EXPECT_TRUE(GetShmemTempDir(true, &path));
    EXPECT_FALSE(path.empty());
}

TEST_F(FileUtilTest, CurrentDirectory) {
    FilePath original;
    ASSERT_TRUE(GetCurrentDirectory(&original));
    ASSERT_TRUE(SetCurrentDirectory(dir_));
    FilePath now;
    EXPECT_TRUE(GetCurrentDirectory(&now));
    EXPECT_EQ(MakeAbsoluteFilePath(dir_), now);
    EXPECT_TRUE(SetCurrentDirectory(original));
    EXPECT_FALSE(SetCurrentDirectory(Path("missing")));
}

TEST_F(FileUtilTest, AbsoluteAndNormalizedPaths) {
    MakeDirectory("d");
    Write("d/f", "x");
    const FilePath absolute_dir = MakeAbsoluteFilePath(dir_);
    EXPECT_EQ(absolute_dir.Append("d/f"), MakeAbsoluteFilePath(Path("d/../d/./f")));
    EXPECT_TRUE(MakeAbsoluteFilePath(Path("missing")).empty());
    FilePath normalized;
    EXPECT_TRUE(NormalizeFilePath(Path("d//f"), &normalized));
    EXPECT_EQ(absolute_dir.Append("d/f"), normalized);
    EXPECT_FALSE(NormalizeFilePath(Path("d"), &normalized));
}

TEST_F(FileUtilTest, VerifyPathControlledByUser) {
    MakeDirectory("a/b");
    Write("a/b/f", "x");
    const uid_t uid = geteuid();
    std::set<gid_t> no_groups;
    ASSERT_EQ(0, chmod(Path("a").value().c_str(), 0755));
    ASSERT_EQ(0, chmod(Path("a/b").value().c_str(), 0755));
    ASSERT_EQ(0, chmod(Path("a/b/f").value().c_str(), 0644));
    EXPECT_TRUE(VerifyPathControlledByUser(Path("a"), Path("a/b/f"), uid, no_groups));
    EXPECT_TRUE(VerifyPathControlledByUser(Path("a/b/f"), Path("a/b/f"), uid, no_groups));
    EXPECT_FALSE(VerifyPathControlledByUser(Path("a/b/f"), Path("a"), uid, no_groups));
    EXPECT_FALSE(VerifyPathControlledByUser(Path("a"), Path("a/b/f"), uid + 1, no_groups));

    ASSERT_EQ(0, chmod(Path("a/b").value().c_str(), 0775));
    EXPECT_FALSE(VerifyPathControlledByUser(Path("a"), Path("a/b/f"), uid, no_groups));
    struct stat stat_info;
    ASSERT_EQ(0, stat(Path("a/b").value().c_str(), &stat_info));
    EXPECT_TRUE(VerifyPathControlledByUser(Path("a"), Path("a/b/f"), uid, {stat_info.st_gid}));

    ASSERT_EQ(0, chmod(Path("a/b").value().c_str(), 0757));
    EXPECT_FALSE(VerifyPathControlledByUser(Path("a"), Path("a/b/f"), uid, {stat_info.st_gid}));

    ASSERT_TRUE(CreateSymbolicLink(Path("a/b/f"), Path("a/link")));
    EXPECT_FALSE(VerifyPathControlledByUser(Path("a"), Path("a/link"), uid, no_groups));
}

TEST_F(FileUtilTest, Streams) {
    FILE* stream = OpenFile(Path("f"), "w+");
    ASSERT_NE(nullptr, stream);
    fputs("abcdef", stream);
    fflush(stream);
    fseek(stream, 3, SEEK_SET);
    EXPECT_TRUE(TruncateFile(stream));
    EXPECT_TRUE(CloseFile(stream));
    EXPECT_EQ("abc", Read("f"));
    EXPECT_TRUE(CloseFile(nullptr));
    EXPECT_FALSE(TruncateFile(nullptr));
    EXPECT_EQ(nullptr, OpenFile(Path("missing"), "r"));

    FILE* from_file = FileToFILE(File(Path("f"), File::FLAG_OPEN | File::FLAG_READ), "r");
    ASSERT_NE(nullptr, from_file);
    char buffer[4] = {};
    EXPECT_EQ(3u, fread(buffer, 1, 3, from_file));
    EXPECT_STREQ("abc", buffer);
    EXPECT_TRUE(CloseFile(from_file));
}

TEST_F(FileUtilTest, TouchFile) {
    Write("f", "x");
    const Time accessed = Time::FromTimeT(1000000000);
    const Time modified = Time::FromTimeT(1100000000) + TimeDelta::FromMicroseconds(5);
    EXPECT_TRUE(TouchFile(Path("f"), accessed, modified));
    File::Info info;
    ASSERT_TRUE(GetFileInfo(Path("f"), &info));
    EXPECT_EQ(accessed, info.last_accessed);
    EXPECT_EQ(modified, info.last_modified);
    EXPECT_FALSE(TouchFile(Path("missing"), accessed, modified));
}

}  // namespace
}  // namespace base
