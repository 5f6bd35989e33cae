// The POSIX file-system adaptor, sub-directory creation, the error mapping and the buffered
// sequential adaptors.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "raft/buffered_file_adaptor.h"
#include "raft/file_system_adaptor.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

typedef std::unique_ptr<FileAdaptor, DestroyObj<FileAdaptor>> FileHolder;

class FileSystemAdaptorTest : public testing::StorageTest {
protected:
    scoped_refptr<FileSystemAdaptor> fs_ = default_file_system();
};

TEST_F(FileSystemAdaptorTest, OpenWriteReadSizeSyncClose) {
    base::File::Error error = base::File::FILE_ERROR_FAILED;
    FileHolder file(fs_->open(path("f"), O_RDWR | O_CREAT | O_CLOEXEC, nullptr, &error));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(base::File::FILE_OK, error);
    base::IOBuf data;
    data.append("hello");
    EXPECT_EQ(5, file->write(data, 3));
    EXPECT_EQ(8, file->size());
    base::IOPortal portal;
    EXPECT_EQ(5, file->read(&portal, 3, 100));
    EXPECT_EQ("hello", portal.to_string());
    EXPECT_TRUE(file->sync());
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(file->close());  // closes nothing the second time
    errno = 0;
    EXPECT_EQ(-1, file->write(data, 0));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(FileSystemAdaptorTest, DescriptorZeroIsClosedLikeAnyOther) {
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    FileAdaptor* file = fs_->open(path("zero"), O_RDWR | O_CREAT, nullptr, nullptr);
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(file->close());
    // Had descriptor 0 stayed open, the next open would not get it again.
    const int fd = ::open(path("zero").c_str(), O_RDONLY);
    EXPECT_EQ(0, fd);
    delete file;
    ASSERT_EQ(0, dup2(saved_stdin, 0));
    ::close(saved_stdin);
}

TEST_F(FileSystemAdaptorTest, MissingFileAndOtherCalls) {
    base::File::Error error = base::File::FILE_OK;
    EXPECT_EQ(nullptr, fs_->open(path("missing"), O_RDONLY, nullptr, &error));
    EXPECT_EQ(base::File::FILE_ERROR_NOT_FOUND, error);
    EXPECT_EQ(nullptr, fs_->open(path("missing"), O_RDONLY, nullptr, nullptr));

    EXPECT_TRUE(fs_->delete_file(path("missing"), false));
    write_file("a", "1");
    EXPECT_TRUE(fs_->link(path("a"), path("b")));
    EXPECT_TRUE(fs_->rename(path("b"), path("c")));
    EXPECT_FALSE(fs_->rename(path("b"), path("d")));
    EXPECT_EQ("1", read_file("c"));
    EXPECT_TRUE(fs_->path_exists(path("c")));
    EXPECT_FALSE(fs_->directory_exists(path("c")));

    ASSERT_TRUE(fs_->create_directory(path("x/y"), &error, true));
    EXPECT_TRUE(fs_->create_directory(path("x/y"), &error, false));  // exists: success
    EXPECT_FALSE(fs_->create_directory(path("p/q"), &error, false));
    EXPECT_EQ(base::File::FILE_ERROR_NOT_FOUND, error);
    write_file("x/y/file", "1");
    EXPECT_FALSE(fs_->delete_file(path("x"), false));
    EXPECT_TRUE(fs_->delete_file(path("x"), true));
    EXPECT_FALSE(exists("x"));
}

TEST_F(FileSystemAdaptorTest, DirectoryReaderSkipsDotEntries) {
    std::unique_ptr<DirReader> missing(fs_->directory_reader(path("missing")));
    EXPECT_FALSE(missing->is_valid());
    EXPECT_FALSE(missing->next());

    std::unique_ptr<DirReader> empty(fs_->directory_reader(dir_));
    EXPECT_TRUE(empty->is_valid());
    EXPECT_EQ(nullptr, empty->name());
    EXPECT_FALSE(empty->next());

    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {  // more than one 512-byte batch of names
        const std::string name = "file_with_a_rather_long_name_" + std::to_string(i);
        write_file(name, "");
        expected.insert(name);
    }
    std::unique_ptr<DirReader> reader(fs_->directory_reader(dir_));
    std::set<std::string> names;
    while (reader->next()) {
        names.insert(reader->name());
    }
    EXPECT_EQ(expected, names);
}

TEST_F(FileSystemAdaptorTest, CreateSubDirectory) {
    base::File::Error error = base::File::FILE_OK;
    EXPECT_TRUE(create_sub_directory(dir_, "a/b/c", nullptr, &error));
    EXPECT_TRUE(fs_->directory_exists(path("a/b/c")));
    EXPECT_TRUE(create_sub_directory(dir_, "/a/./d", fs_.get(), &error));
    EXPECT_TRUE(fs_->directory_exists(path("a/d")));
    EXPECT_FALSE(create_sub_directory(dir_, "a/../b", nullptr, &error));
    EXPECT_EQ(base::File::FILE_ERROR_INVALID_URL, error);
    EXPECT_FALSE(create_sub_directory(path("missing"), "a", nullptr, &error));
    EXPECT_EQ(base::File::FILE_ERROR_NOT_FOUND, error);
}

TEST(FileErrorTest, MapsToErrnoValues) {
    const struct {
        base::File::Error error;
        int expected;
    } cases[] = {
        {base::File::FILE_OK, 0},
        {base::File::FILE_ERROR_FAILED, EINVAL},
        {base::File::FILE_ERROR_IN_USE, EAGAIN},
        {base::File::FILE_ERROR_EXISTS, EEXIST},
        {base::File::FILE_ERROR_NOT_FOUND, ENOENT},
        {base::File::FILE_ERROR_ACCESS_DENIED, EACCES},
        {base::File::FILE_ERROR_TOO_MANY_OPENED, EMFILE},
        {base::File::FILE_ERROR_NO_MEMORY, ENOMEM},
        {base::File::FILE_ERROR_NO_SPACE, ENOSPC},
        {base::File::FILE_ERROR_NOT_A_DIRECTORY, ENOTDIR},
        {base::File::FILE_ERROR_INVALID_OPERATION, EINVAL},
        {base::File::FILE_ERROR_NOT_EMPTY, EINVAL},
        {base::File::FILE_ERROR_INVALID_URL, EINVAL},
        {base::File::FILE_ERROR_IO, EIO},
        {base::File::FILE_ERROR_MAX, EINVAL},
        {static_cast<base::File::Error>(5), EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, file_error_to_os_error(c.error)) << c.error;
    }
}

// A source that hands out the bytes of a string in order and counts its calls.
class StringReadAdaptor : public BufferedSequentialReadFileAdaptor {
public:
    explicit StringReadAdaptor(const std::string& data) : data_(data) {}
    int reads = 0;
    int fail_with = 0;

protected:
    int do_read(base::IOPortal* portal, size_t need_count, size_t* nread) override {
        ++reads;
        if (fail_with != 0) {
            errno = fail_with;
            return -1;
        }
        const std::string piece = data_.substr(position_, need_count);
        portal->append(piece);
        position_ += piece.size();
        *nread = piece.size();
        return 0;
    }

private:
    std::string data_;
    size_t position_ = 0;
};

std::string read_at(FileAdaptor* file, off_t offset, size_t size, ssize_t* n) {
    base::IOPortal portal;
    *n = file->read(&portal, offset, size);
    return portal.to_string();
}

TEST(BufferedReadAdaptorTest, RetriesAreServedFromTheBufferAndTheWindowOnlyMovesForward) {
    std::string data;
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<char>('a' + i % 26));
    }
    StringReadAdaptor file(data);
    ssize_t n;
    EXPECT_EQ(data.substr(0, 100), read_at(&file, 0, 100, &n));
    EXPECT_EQ(100, n);
    EXPECT_EQ(data.substr(0, 100), read_at(&file, 0, 100, &n));
    EXPECT_EQ(1, file.reads);
    EXPECT_EQ(data.substr(100, 100), read_at(&file, 100, 100, &n));
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), file.size());
    errno = 0;
    read_at(&file, 50, 10, &n);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(EINVAL, errno);
    read_at(&file, 300, 10, &n);
    EXPECT_EQ(-1, n);
    // The source runs dry: the size becomes known and later reads take only the buffer.
    EXPECT_EQ(data.substr(200), read_at(&file, 200, 500, &n));
    EXPECT_EQ(100, n);
    EXPECT_EQ(300, file.size());
    const int reads = file.reads;
    EXPECT_EQ(data.substr(250), read_at(&file, 250, 500, &n));
    EXPECT_EQ(reads, file.reads);
    EXPECT_EQ(-1, file.write(base::IOBuf(), 0));
    EXPECT_FALSE(file.sync());
    EXPECT_TRUE(file.close());
}

TEST(BufferedReadAdaptorTest, TheFirstSourceErrorSticks) {
    StringReadAdaptor file("abc");
    file.fail_with = ENETDOWN;
    ssize_t n;
    read_at(&file, 0, 2, &n);
    EXPECT_EQ(-1, n);
    file.fail_with = 0;
    errno = 0;
    read_at(&file, 0, 2, &n);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(ENETDOWN, errno);
}

// A sink that takes at most `limit` bytes per call.
class StringWriteAdaptor : public BufferedSequentialWriteFileAdaptor {
public:
    size_t limit = 1 << 20;
    std::string written;
    std::vector<off_t> seeks;

protected:
    int do_write(const base::IOBuf& data, size_t* nwrite) override {
        const size_t n = std::min(limit, data.size());
        std::string piece;
        data.copy_to(&piece, n);
        written += piece;
        *nwrite = n;
        return 0;
    }
    void seek(off_t offset) override {
        seeks.push_back(offset);
        BufferedSequentialWriteFileAdaptor::seek(offset);
    }
};

base::IOBuf buf_of(const std::string& text) {
    base::IOBuf buf;
    buf.append(text);
    return buf;
}

TEST(BufferedWriteAdaptorTest, AscendingWritesHolesAndHeldBackBytes) {
    StringWriteAdaptor file;
    EXPECT_EQ(10, file.write(buf_of("0123456789"), 0));
    EXPECT_EQ(10, file.write(buf_of("abcdefghij"), 10));
    errno = 0;
    EXPECT_EQ(-1, file.write(buf_of("x"), 5));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(3, file.write(buf_of("xyz"), 100));
    EXPECT_EQ(std::vector<off_t>{100}, file.seeks);
    EXPECT_EQ("0123456789abcdefghijxyz", file.written);
    EXPECT_TRUE(file.close());

    // The sink takes two bytes per call: the rest goes out first on the next write, and a hole
    // is refused while bytes are held back.
    StringWriteAdaptor slow;
    slow.limit = 2;
    EXPECT_EQ(5, slow.write(buf_of("hello"), 0));
    EXPECT_FALSE(slow.close());
    EXPECT_EQ(-1, slow.write(buf_of("zz"), 50));
    EXPECT_EQ(1, slow.write(buf_of("!"), 5));
    EXPECT_EQ("hell", slow.written);
    EXPECT_EQ(-1, slow.read(nullptr, 0, 1));
    EXPECT_EQ(-1, slow.size());
    EXPECT_FALSE(slow.sync());
}

}  // namespace
}  // namespace raft
