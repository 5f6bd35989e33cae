// Positional file I/O on IOBufs and the FileSegData stream.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "raft/test/storage/storage_test_util.h"
#include "raft/util.h"

namespace raft {
namespace {

class FileIoTest : public testing::StorageTest {
protected:
    int open_file(const std::string& name) {
        const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : fds_) {
            ::close(fd);
        }
        testing::StorageTest::TearDown();
    }
    std::vector<int> fds_;
};

TEST_F(FileIoTest, WriteThenReadAtOffsetsWithoutMovingThePosition) {
    const int fd = open_file("f");
    base::IOBuf data;
    data.append(std::string(20000, 'x'));  // several blocks
    data.append("tail");
    EXPECT_EQ(static_cast<ssize_t>(data.size()), file_pwrite(data, fd, 100));
    EXPECT_EQ(20004u, data.size());  // the caller's buffer is untouched
    EXPECT_EQ(0, lseek(fd, 0, SEEK_CUR));

    base::IOPortal portal;
    EXPECT_EQ(4, file_pread(&portal, fd, 20100, 4));
    EXPECT_EQ("tail", portal.to_string());
    portal.clear();
    // Past the end only what exists comes back, and at the end nothing: never an error.
    EXPECT_EQ(2, file_pread(&portal, fd, 20102, 100));
    EXPECT_EQ(0, file_pread(&portal, fd, 50000, 100));
    EXPECT_EQ(0, file_pread(&portal, fd, 0, 0));
    EXPECT_EQ(0, file_pwrite(base::IOBuf(), fd, 0));
}

TEST_F(FileIoTest, FailuresAreMinusOneWithErrnoAndAWarning) {
    base::LogCapture log;
    base::IOPortal portal;
    errno = 0;
    EXPECT_EQ(-1, file_pread(&portal, -1, 0, 10));
    EXPECT_EQ(EBADF, errno);
    base::IOBuf data;
    data.append("x");
    EXPECT_EQ(-1, file_pwrite(data, -1, 0));
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(log.contains("read failed, err: ")) << log.text();
    EXPECT_TRUE(log.contains("write falied, err: ")) << log.text();
}

struct Piece {
    uint64_t offset;
    std::string bytes;
};

std::vector<Piece> read_all(FileSegData* reader) {
    std::vector<Piece> segments;
    uint64_t offset;
    base::IOBuf data;
    ssize_t n;
    while ((n = reader->next(&offset, &data)) > 0) {
        segments.push_back({offset, data.to_string()});
    }
    EXPECT_EQ(0, n);
    return segments;
}

TEST(FileSegDataTest, StreamsOfTheTable) {
    const struct {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<Piece> expected;
    } cases[] = {
        // A segment that starts at offset 0 is never extended.
        {"from zero", {{0, std::string(10, 'a')}, {10, "bbbbb"}, {100, "ccc"}},
         {{0, std::string(10, 'a')}, {10, "bbbbb"}, {100, "ccc"}}},
        {"contiguous", {{4096, "12345678"}, {4104, "abcdefgh"}}, {{4096, "12345678abcdefgh"}}},
        {"descending", {{200, "x"}, {100, "y"}}, {{200, "x"}, {100, "y"}}},
        {"empty piece ignored", {{100, "ab"}, {300, ""}, {102, "cd"}}, {{100, "abcd"}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        FileSegData writer;
        size_t payload = 0;
        for (const Piece& piece : c.pieces) {
            base::IOBuf data;
            data.append(piece.bytes);
            writer.append(data, piece.offset);
            payload += piece.bytes.size();
        }
        const base::IOBuf stream = writer.data();
        EXPECT_EQ(12 * c.expected.size() + payload, stream.size()) << c.name;
        EXPECT_EQ(stream, writer.data()) << c.name;  // a second data() adds nothing

        FileSegData reader(stream);
        const std::vector<Piece> got = read_all(&reader);
        ASSERT_EQ(c.expected.size(), got.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.expected[i].offset, got[i].offset) << c.name;
            EXPECT_EQ(c.expected[i].bytes, got[i].bytes) << c.name;
        }
    }
}

TEST(FileSegDataTest, RawAppendAndTheHeaderBytes) {
    FileSegData writer;
    writer.append("xyz", 0x0102030405060708ULL, 3);
    const std::string stream = writer.data().to_string();
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\x03xyz", 15), stream);
}

TEST(FileSegDataTest, AShortStreamIsAnErrorNotAnEnd) {
    FileSegData writer;
    writer.append("0123456789", 100, 10);
    writer.append("abc", 500, 3);
    base::IOBuf stream = writer.data();
    const struct {
        const char* name;
        size_t cut;  // bytes cut from the end
        size_t whole_segments;
    } cases[] = {{"body cut", 1, 1}, {"header cut", 3 + 5, 1}, {"first body cut", 3 + 12 + 2, 0}};
    for (const auto& c : cases) {
        base::IOBuf cut(stream);
        cut.pop_back(c.cut);
        FileSegData reader(cut);
        base::LogCapture log;
        uint64_t offset;
        base::IOBuf data;
        for (size_t i = 0; i < c.whole_segments; ++i) {
            EXPECT_GT(reader.next(&offset, &data), 0) << c.name;
        }
        EXPECT_EQ(-1, reader.next(&offset, &data)) << c.name;
        EXPECT_TRUE(data.empty()) << c.name;
        EXPECT_TRUE(log.contains("Corrupted file segment stream")) << c.name;
        EXPECT_EQ(0, reader.next(&offset, &data)) << c.name;  // the rest was dropped
    }
    // A segment of length 0 is never written; one in a stream means the stream is damaged.
    base::IOBuf bad;
    bad.append(std::string(12, '\0'));
    FileSegData reader(bad);
    uint64_t offset;
    base::IOBuf data;
    EXPECT_EQ(-1, reader.next(&offset, &data));
}

}  // namespace
}  // namespace raft
