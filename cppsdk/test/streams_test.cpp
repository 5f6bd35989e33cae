#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/io/file_stream.h"
#include "cppsdk/include/zcesdk/io/memory_stream.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

// A temporary file with the given contents, removed afterwards.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        char path[] = "/tmp/sdk_stream_test.XXXXXX";
        _fd = mkstemp(path);
        _path = path;
        EXPECT_EQ(static_cast<ssize_t>(contents.size()),
                  write(_fd, contents.data(), contents.size()));
    }
    ~TempFile() {
        close(_fd);
        unlink(_path.c_str());
    }
    int fd() const { return _fd; }
    const std::string& path() const { return _path; }
    std::string contents() const {
        std::string data(4096, '\0');
        ssize_t count = pread(_fd, &data[0], data.size(), 0);
        data.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return data;
    }

private:
    int _fd;
    std::string _path;
};

TEST(FileInputStreamTest, ReadsItsRangeOnly) {
    TempFile file(std::string(1000, 'x'));
    FileInputStream rest(file.fd(), 100, -1, false);
    EXPECT_EQ(900, rest.get_size());
    char buffer[2048];
    EXPECT_EQ(900, rest.read(buffer, sizeof(buffer)));
    EXPECT_EQ(0, rest.read(buffer, sizeof(buffer)));

    FileInputStream range(file.path(), 10, 5);
    EXPECT_EQ(5, range.read(buffer, sizeof(buffer)));
    EXPECT_EQ(0, range.seek(2));
    EXPECT_EQ(2, range.tell());
    std::string out = "kept";
    EXPECT_EQ(3, range.read(10, &out));
    EXPECT_EQ("xxx", out);
    EXPECT_EQ(0, range.read(10, &out));
    EXPECT_EQ("xxx", out);

    FileInputStream missing("/nonexistent/file", 0, -1);
    EXPECT_EQ(-1, missing.fd());
    EXPECT_EQ(ENOENT, missing.last_error());
    EXPECT_EQ(-1, missing.read(buffer, 1));
}

TEST(FileOutputStreamTest, OverwritesInPlaceAndKeepsTheTail) {
    TempFile file("0123456789");
    {
        FileOutputStream out(file.path(), 2);
        EXPECT_EQ(3, out.write(std::string("abc")));
        EXPECT_EQ(3, out.tell());
    }
    EXPECT_EQ("01abc56789", file.contents());
    FileOutputStream borrowed(file.fd(), 8, false);
    EXPECT_EQ(0, borrowed.seek(0));
    EXPECT_EQ(4, borrowed.write("WXYZ", 4));
    EXPECT_EQ("01abc567WXYZ", file.contents());
}

TEST(MemoryStreamsTest, SeekBoundsAndOverwriting) {
    MemoryInputStream input("abc", 3);
    EXPECT_EQ(3, input.seek(3));
    char buffer[4];
    EXPECT_EQ(0, input.read(buffer, 4));
    EXPECT_EQ(-1, input.seek(4));
    EXPECT_EQ(3, input.tell());

    std::string text = "abcdef";
    StringOutputStream output(&text);
    output.seek(2);
    output.write("XY", 2);
    EXPECT_EQ("abXYef", text);
    output.seek(4);
    output.write("XYZ", 3);
    EXPECT_EQ("abXYXYZ", text);
    output.seek(10);
    EXPECT_EQ(std::string("abXYXYZ\0\0\0", 10), text);
    output.seek(1);
    output.write(std::string("\0\0", 2));
    EXPECT_EQ(std::string("a\0\0YXYZ\0\0\0", 10), text);
    EXPECT_EQ(-1, output.seek(-1));
    EXPECT_NE(0, output.reserve(-1));
    EXPECT_NE(0, output.reserve(INT64_MAX));
    EXPECT_EQ(0, output.reserve(1 << 20));
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
