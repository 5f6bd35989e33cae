#include "common/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace tovrafs {
namespace {

class FileIoTest : public ::testing::Test {
protected:
    FileIoTest() {
        char pattern[] = "/tmp/common_file_io_XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~FileIoTest() override { system(("rm -rf " + dir_).c_str()); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void WriteText(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string ReadText(const std::string& name) {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string dir_;
};

TEST_F(FileIoTest, PreadStopsAtEndOfFile) {
    WriteText("data", std::string(8192, 'x') + std::string(100, 'y'));
    const int fd = open(Path("data").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    base::IOPortal portal;
    EXPECT_EQ(100, file_pread(&portal, fd, 8192, 8192));
    EXPECT_EQ(std::string(100, 'y'), portal.to_string());
    EXPECT_EQ(0, file_pread(&portal, fd, 0, 0));
    base::IOPortal whole;
    EXPECT_EQ(8292, file_pread(&whole, fd, 0, 8292));
    EXPECT_EQ(8292u, whole.size());
    close(fd);
}

TEST_F(FileIoTest, PreadOfABadDescriptorFails) {
    base::LogCapture capture;
    base::IOPortal portal;
    EXPECT_EQ(-1, file_pread(&portal, -1, 0, 10));
    EXPECT_TRUE(capture.contains("read failed, err: ")) << capture.text();
}

TEST_F(FileIoTest, PwriteWritesAllAtTheOffsetAndLeavesTheBufferIntact) {
    const int fd = open(Path("out").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    base::IOBuf data;
    const std::string big(300000, 'b');
    data.append(big);
    data.append("tail");
    EXPECT_EQ(static_cast<ssize_t>(data.size()), file_pwrite(data, fd, 10));
    EXPECT_EQ(big.size() + 4, data.size());
    EXPECT_EQ(0, file_pwrite(base::IOBuf(), fd, 0));
    close(fd);
    const std::string written = ReadText("out");
    ASSERT_EQ(10 + big.size() + 4, written.size());
    EXPECT_EQ(std::string(10, '\0'), written.substr(0, 10));
    EXPECT_EQ(big + "tail", written.substr(10));

    base::LogCapture capture;
    EXPECT_EQ(-1, file_pwrite(data, -1, 0));
    EXPECT_TRUE(capture.contains("write falied, err: ")) << capture.text();
}

TEST_F(FileIoTest, ValueFileTable) {
    struct Case {
        const char* content;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"128\n", true, 128},      {"128", true, 128},   {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"12a", false, 0},         {"", false, 0},       {"\n", false, 0},
        {"-1", false, 0},          {" 5", false, 0},     {"5\n\n", true, 5},
        {"18446744073709551616", false, 0},
    };
    for (const Case& c : cases) {
        WriteText("value", c.content);
        base::LogCapture capture;
        uint64_t value = 7;
        EXPECT_EQ(c.ok ? 0 : -1, get_value_from_file(Path("value"), &value)) << c.content;
        EXPECT_EQ(c.ok ? c.value : 7u, value) << c.content;
    }
    WriteText("value", "12a");
    base::LogCapture capture;
    uint64_t value = 0;
    EXPECT_EQ(-1, get_value_from_file(Path("value"), &value));
    EXPECT_TRUE(capture.contains("invalid value 12a in " + Path("value"))) << capture.text();
    EXPECT_EQ(-1, get_value_from_file(Path("missing"), &value));
    EXPECT_TRUE(capture.contains("fail to open " + Path("missing"))) << capture.text();
}

TEST_F(FileIoTest, PutValueReplacesTheWholeContent) {
    WriteText("value", "a much longer old content\n");
    EXPECT_EQ(0, put_value_to_file(Path("value"), 4096));
    EXPECT_EQ("4096", ReadText("value"));
    uint64_t value = 0;
    EXPECT_EQ(0, get_value_from_file(Path("value"), &value));
    EXPECT_EQ(4096u, value);
    base::LogCapture capture;
    EXPECT_EQ(-1, put_value_to_file(Path("no/such/dir"), 1));
    EXPECT_TRUE(capture.contains("fail to open ")) << capture.text();
}

}  // namespace
}  // namespace tovrafs
