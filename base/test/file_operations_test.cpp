#include "base/files/file_operations.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/test/file_test_helpers.h"

namespace base {
namespace {

class FileOperationsTest : public FileTest {
protected:
    // A tree with nested and empty directories, files of several sizes (one larger than the copy
    // buffer), a symbolic link and an unusual mode.
    void MakeTree(const std::string& root) {
        MakeDirectory(root + "/one/two/three");
        MakeDirectory(root + "/empty");
        Write(root + "/top.txt", "top");
        Write(root + "/zero", "");
        Write(root + "/one/mid.bin", std::string(100000, '\x7f') + "tail");
        Write(root + "/one/two/three/deep.txt", "deep");
        ASSERT_EQ(0, chmod(Path(root + "/one/two").value().c_str(), 0750));
    }

    // diff -r between two trees, run by the shell: 0 when identical.
    int DiffTrees(const std::string& a, const std::string& b) {
        const std::string command = "diff -r '" + Path(a).value() + "' '" + Path(b).value() + "'";
        return system(command.c_str());
    }

    int ModeOf(const std::string& relative) {
        struct stat stat_info;
        EXPECT_EQ(0, lstat(Path(relative).value().c_str(), &stat_info)) << relative;
        return stat_info.st_mode & 07777;
    }
};

TEST_F(FileOperationsTest, CreateDirectory) {
    EXPECT_TRUE(CreateDirectory(dir_));
    EXPECT_TRUE(CreateDirectory(Path("a/b/c")));
    EXPECT_TRUE(DirectoryExists(Path("a/b/c")));
    EXPECT_TRUE(CreateDirectory(Path("a/b/c")));
    EXPECT_TRUE(CreateDirectory(Path("a/x"), false));
    EXPECT_FALSE(CreateDirectory(Path("p/q"), false));
    EXPECT_FALSE(DirectoryExists(Path("p")));
}

TEST_F(FileOperationsTest, CreateDirectoryErrors) {
    Write("file", "x");
    const struct {
        const char* path;
        bool create_parents;
        File::Error error;
    } cases[] = {
        {"file/sub", true, File::FILE_ERROR_EXISTS},
        {"file/sub", false, File::FILE_ERROR_NOT_A_DIRECTORY},
        {"missing/sub", false, File::FILE_ERROR_NOT_FOUND},
        {"file", false, File::FILE_ERROR_EXISTS},
    };
    for (const auto& c : cases) {
        File::Error error = File::FILE_OK;
        EXPECT_FALSE(CreateDirectoryAndGetError(Path(c.path), &error, c.create_parents))
            << c.path;
        EXPECT_EQ(c.error, error) << c.path << " " << c.create_parents;
    }
    EXPECT_FALSE(CreateDirectoryAndGetError(Path("file/sub"), nullptr));
}

TEST_F(FileOperationsTest, DeleteFile) {
    EXPECT_TRUE(DeleteFile(Path("missing"), false));
    EXPECT_TRUE(DeleteFile(Path("missing/below"), true));
    Write("f", "x");
    EXPECT_TRUE(DeleteFile(Path("f"), false));
    EXPECT_FALSE(PathExists(Path("f")));

    MakeTree("tree");
    EXPECT_FALSE(DeleteFile(Path("tree"), false));
    EXPECT_TRUE(DirectoryExists(Path("tree")));
    EXPECT_TRUE(DeleteFile(Path("tree"), true));
    EXPECT_FALSE(PathExists(Path("tree")));
    MakeDirectory("empty");
    EXPECT_TRUE(DeleteFile(Path("empty"), false));
}

TEST_F(FileOperationsTest, RecursiveDeleteNeverFollowsLinksOutOfTheTree) {
    MakeTree("outside");
    MakeDirectory("tree/sub");
    Write("tree/sub/f", "x");
    ASSERT_TRUE(CreateSymbolicLink(Path("outside"), Path("tree/dir_link")));
    ASSERT_TRUE(CreateSymbolicLink(Path("outside/top.txt"), Path("tree/sub/file_link")));
    ASSERT_TRUE(CreateSymbolicLink(Path("nowhere"), Path("tree/dangling")));
    ASSERT_TRUE(CreateSymbolicLink(Path("outside"), Path("root_link")));

    EXPECT_TRUE(DeleteFile(Path("tree"), true));
    EXPECT_FALSE(PathExists(Path("tree")));
    // Deleting a link to a directory removes the link alone.
    EXPECT_TRUE(DeleteFile(Path("root_link"), true));
    EXPECT_FALSE(IsLink(Path("root_link")));

    EXPECT_EQ("top", Read("outside/top.txt"));
    EXPECT_EQ("deep", Read("outside/one/two/three/deep.txt"));
    EXPECT_TRUE(DirectoryExists(Path("outside/empty")));
}

TEST_F(FileOperationsTest, CopyFile) {
    Write("from", std::string(70000, 'q'));
    EXPECT_TRUE(CopyFile(Path("from"), Path("to")));
    EXPECT_TRUE(ContentsEqual(Path("from"), Path("to")));
    Write("short", "s");
    EXPECT_TRUE(CopyFile(Path("short"), Path("to")));
    EXPECT_EQ("s", Read("to"));
    EXPECT_FALSE(CopyFile(Path("missing"), Path("to2")));
    EXPECT_FALSE(PathExists(Path("to2")));
    MakeDirectory("d");
    EXPECT_FALSE(CopyFile(Path("d/../short"), Path("to3")));
    EXPECT_FALSE(CopyFile(Path("short"), Path("d/../to3")));
    EXPECT_FALSE(PathExists(Path("to3")));
}

TEST_F(FileOperationsTest, RecursiveCopyIsIdenticalUnderDiff) {
    MakeTree("source");
    ASSERT_TRUE(CopyDirectory(Path("source"), Path("copy"), true));
    EXPECT_EQ(0, DiffTrees("source", "copy"));
    EXPECT_EQ(0750, ModeOf("copy/one/two"));
    EXPECT_TRUE(DirectoryExists(Path("copy/empty")));
}

TEST_F(FileOperationsTest, RecursiveCopyIntoExistingDirectoryNestsTheSource) {
    MakeTree("source");
    MakeDirectory("target");
    ASSERT_TRUE(CopyDirectory(Path("source"), Path("target"), true));
    EXPECT_EQ(0, DiffTrees("source", "target/source"));
}

TEST_F(FileOperationsTest, RecursiveCopyLeavesLinksOut) {
    MakeTree("source");
    ASSERT_TRUE(CreateSymbolicLink(Path("source/top.txt"), Path("source/link")));
    ASSERT_TRUE(CopyDirectory(Path("source"), Path("copy"), true));
    EXPECT_FALSE(PathExists(Path("copy/link")));
    EXPECT_FALSE(IsLink(Path("copy/link")));
}

TEST_F(FileOperationsTest, FlatCopyTakesFilesOnly) {
    MakeTree("source");
    ASSERT_TRUE(CopyDirectory(Path("source"), Path("copy"), false));
    EXPECT_EQ("top", Read("copy/top.txt"));
    EXPECT_TRUE(PathExists(Path("copy/zero")));
    EXPECT_FALSE(PathExists(Path("copy/one")));
    EXPECT_FALSE(PathExists(Path("copy/empty")));
}

TEST_F(FileOperationsTest, CopyIntoItselfIsRefusedBeforeCopying) {
    MakeTree("source");
    EXPECT_FALSE(CopyDirectory(Path("source"), Path("source/one/inside"), true));
    EXPECT_FALSE(PathExists(Path("source/one/inside")));
    EXPECT_FALSE(CopyDirectory(Path("source"), Path("source"), true));
    EXPECT_FALSE(CopyDirectory(Path("missing"), Path("copy"), true));
    EXPECT_FALSE(CopyDirectory(Path("source"), Path("no/parent/copy"), true));
    EXPECT_FALSE(CopyDirectory(FilePath(std::string(4096, 'x')), Path("copy"), true));
}

TEST_F(FileOperationsTest, Move) {
    Write("file", "x");
    MakeDirectory("dir");
    Write("dir/inner", "y");
    // A file onto a directory and a directory onto a file are refused without renaming.
    EXPECT_FALSE(Move(Path("file"), Path("dir")));
    EXPECT_TRUE(PathExists(Path("file")));
    Write("other_file", "z");
    EXPECT_FALSE(Move(Path("dir"), Path("other_file")));
    EXPECT_TRUE(DirectoryExists(Path("dir")));

    EXPECT_TRUE(Move(Path("file"), Path("other_file")));
    EXPECT_EQ("x", Read("other_file"));
    EXPECT_FALSE(PathExists(Path("file")));
    EXPECT_TRUE(Move(Path("dir"), Path("moved")));
    EXPECT_EQ("y", Read("moved/inner"));
    EXPECT_FALSE(Move(Path("moved/../other_file"), Path("again")));
    EXPECT_FALSE(Move(Path("missing"), Path("again")));
}

TEST_F(FileOperationsTest, MoveAcrossFileSystemsCopiesAndDeletes) {
    struct stat shm_stat;
    struct stat dir_stat;
    if (stat("/dev/shm", &shm_stat) != 0 || stat(dir_.value().c_str(), &dir_stat) != 0 ||
        shm_stat.st_dev == dir_stat.st_dev) {
        GTEST_SKIP() << "no second file system: /dev/shm is missing or shares the test's";
    }
    FilePath shm_dir;
    ASSERT_TRUE(CreateTemporaryDirInDir(FilePath("/dev/shm"), "move_test_", &shm_dir));
    MakeTree("source");
    MakeTree("reference");
    const FilePath target = shm_dir.Append("moved");
    EXPECT_TRUE(Move(Path("source"), target));
    EXPECT_FALSE(PathExists(Path("source")));
    const std::string command =
        "diff -r '" + Path("reference").value() + "' '" + target.value() + "'";
    EXPECT_EQ(0, system(command.c_str()));
    EXPECT_TRUE(DeleteFile(shm_dir, true));
}

TEST_F(FileOperationsTest, ReplaceFile) {
    Write("from", "new");
    Write("to", "old");
    File::Error error = File::FILE_OK;
    EXPECT_TRUE(ReplaceFile(Path("from"), Path("to"), &error));
    EXPECT_EQ("new", Read("to"));
    EXPECT_FALSE(ReplaceFile(Path("from"), Path("to"), &error));
    EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, error);
}

TEST_F(FileOperationsTest, GetUniquePathNumber) {
    EXPECT_EQ(0, GetUniquePathNumber(Path("report.txt"), ""));
    Write("report.txt", "");
    EXPECT_EQ(1, GetUniquePathNumber(Path("report.txt"), ""));
    Write("report (1).txt", "");
    Write("report (2).txt.part", "");
    EXPECT_EQ(2, GetUniquePathNumber(Path("report.txt"), ""));
    EXPECT_EQ(3, GetUniquePathNumber(Path("report.txt"), ".part"));

    Write("x", "");
    for (int n = 1; n <= 100; ++n) {
        Write("x (" + std::to_string(n) + ")", "");
    }
    EXPECT_EQ(-1, GetUniquePathNumber(Path("x"), ""));
}

TEST_F(FileOperationsTest, TemporaryFilesAndDirectories) {
    FilePath temp_file;
    ASSERT_TRUE(CreateTemporaryFileInDir(dir_, &temp_file));
    EXPECT_EQ(dir_, temp_file.DirName());
    EXPECT_EQ('.', temp_file.BaseName().value()[0]);
    int64_t size = -1;
    EXPECT_TRUE(GetFileSize(temp_file, &size));
    EXPECT_EQ(0, size);

    FilePath second;
    ASSERT_TRUE(CreateTemporaryFileInDir(dir_, &second));
    EXPECT_NE(temp_file, second);

    FilePath stream_path;
    FILE* stream = CreateAndOpenTemporaryFileInDir(dir_, &stream_path);
    ASSERT_NE(nullptr, stream);
    fputs("abc", stream);
    EXPECT_TRUE(CloseFile(stream));
    EXPECT_EQ("abc", Read(stream_path.BaseName().value()));

    FilePath new_dir;
    ASSERT_TRUE(CreateTemporaryDirInDir(dir_, "prefix_", &new_dir));
    EXPECT_TRUE(DirectoryExists(new_dir));
    EXPECT_EQ(13u, new_dir.BaseName().value().size());
    EXPECT_EQ(0, new_dir.BaseName().value().compare(0, 7, "prefix_"));

    EXPECT_FALSE(CreateTemporaryFileInDir(Path("missing"), &temp_file));
    EXPECT_EQ(nullptr, CreateAndOpenTemporaryFileInDir(Path("missing"), &temp_file));
    EXPECT_FALSE(CreateTemporaryDirInDir(Path("missing"), "p", &new_dir));
}

TEST_F(FileOperationsTest, TemporariesInTheTempDirectory) {
    const char* old = getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", dir_.value().c_str(), 1);
    FilePath file;
    FilePath directory;
    FilePath stream_path;
    const bool file_made = CreateTemporaryFile(&file);
    const bool directory_made = CreateNewTempDirectory("unused", &directory);
    FILE* stream = CreateAndOpenTemporaryFile(&stream_path);
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_TRUE(file_made);
    ASSERT_TRUE(directory_made);
    ASSERT_NE(nullptr, stream);
    EXPECT_TRUE(CloseFile(stream));
    EXPECT_EQ(dir_, file.DirName());
    EXPECT_EQ(dir_, directory.DirName());
    EXPECT_EQ(dir_, stream_path.DirName());
    EXPECT_TRUE(DirectoryExists(directory));
    EXPECT_EQ(std::string::npos, directory.value().find("unused"));
}

}  // namespace
}  // namespace base
