#include "base/status.h"

#include <errno.h>

#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace base {

class StatusTest : public ::testing::Test {
protected:
    // Bytes allocated for the status' block, header included; 0 when OK.
    static uint32_t BlockSize(const Status& status) {
        return status._state == nullptr ? 0 : status._state->state_size;
    }
    static const void* Block(const Status& status) { return status._state; }
};

namespace {

const wchar_t kUnconvertible[] = {static_cast<wchar_t>(0x110000), 0};

TEST_F(StatusTest, OkCostsOneNullPointer) {
    EXPECT_EQ(sizeof(void*), sizeof(Status));
    Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(nullptr, Block(ok));
    EXPECT_EQ(0, ok.error_code());
    EXPECT_STREQ("OK", ok.error_cstr());
    EXPECT_EQ("OK", ok.error_str());
    EXPECT_EQ(StringPiece("OK"), ok.error_data());

    Status copy(ok);
    Status assigned;
    assigned = ok;
    EXPECT_EQ(nullptr, Block(copy));
    EXPECT_EQ(nullptr, Block(assigned));
    EXPECT_TRUE(Status::OK().ok());
}

TEST_F(StatusTest, SetAndClear) {
    Status status(EINVAL, "bad %s at %d", "value", 7);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(EINVAL, status.error_code());
    EXPECT_EQ("bad value at 7", status.error_str());

    EXPECT_EQ(0, status.set_error(0, "%s ignored", "anything"));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ("OK", status.error_str());
    EXPECT_EQ(0, status.error_code());

    EXPECT_EQ(0, status.set_error(ENOENT, std::string("gone")));
    EXPECT_EQ(0, status.set_error(0, StringPiece("ignored")));
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(Status(0, "%d", 1).ok());
}

TEST_F(StatusTest, FormatSizing) {
    // A short format guesses 32 bytes of text: a 48-byte block with 36 bytes of room.
    Status fits;
    ASSERT_EQ(0, fits.set_error(1, "%s", std::string(35, 'x').c_str()));
    EXPECT_EQ(48u, BlockSize(fits));
    EXPECT_EQ(std::string(35, 'x'), fits.error_str());

    Status overflows;
    ASSERT_EQ(0, overflows.set_error(1, "%s", std::string(36, 'x').c_str()));
    EXPECT_EQ(52u, BlockSize(overflows));
    EXPECT_EQ(std::string(36, 'x'), overflows.error_str());

    // A longer format guesses twice its length: 2 * 20 + 16 = 56.
    Status long_format(1, "twenty chars here %d", 5);
    EXPECT_EQ(56u, BlockSize(long_format));
    EXPECT_EQ("twenty chars here 5", long_format.error_str());
}

TEST_F(StatusTest, FormatReusesBlockThatFits) {
    Status status(1, "%s", std::string(600, 'p').c_str());
    const void* block = Block(status);
    const uint32_t size = BlockSize(status);

    ASSERT_EQ(0, status.set_error(2, "%s", std::string(300, 'q').c_str()));
    EXPECT_EQ(block, Block(status));
    EXPECT_EQ(size, BlockSize(status));
    EXPECT_EQ(std::string(300, 'q'), status.error_str());

    ASSERT_EQ(0, status.set_error(3, "short %d", 1));
    EXPECT_EQ(block, Block(status));
    EXPECT_EQ("short 1", status.error_str());
    EXPECT_EQ(3, status.error_code());

    ASSERT_EQ(0, status.set_error(4, "%s", std::string(700, 'r').c_str()));
    EXPECT_EQ(716u, BlockSize(status));
    EXPECT_EQ(std::string(700, 'r'), status.error_str());
}

TEST_F(StatusTest, FailedFormatKeepsPreviousState) {
    Status fresh;
    EXPECT_EQ(-1, fresh.set_error(1, "prefix %ls", kUnconvertible));
    EXPECT_TRUE(fresh.ok());
    EXPECT_TRUE(Status(1, "prefix %ls", kUnconvertible).ok());

    Status failed(EIO, "%s", "the old message is long enough to hold the prefix");
    EXPECT_EQ(-1, failed.set_error(2, "prefix %ls", kUnconvertible));
    EXPECT_EQ(EIO, failed.error_code());
    EXPECT_EQ("the old message is long enough to hold the prefix", failed.error_str());
}

TEST_F(StatusTest, AssignmentReusesLargerBlockAndCopyIsTight) {
    Status large(1, "%s", std::string(100, 'p').c_str());
    const void* block = Block(large);
    const uint32_t size = BlockSize(large);

    Status short_one(2, StringPiece("pq"));
    EXPECT_EQ(16u, BlockSize(short_one));
    large = short_one;
    EXPECT_EQ(block, Block(large));
    EXPECT_EQ(size, BlockSize(large));
    EXPECT_EQ(2, large.error_code());
    EXPECT_EQ("pq", large.error_str());

    Status copy(large);
    EXPECT_EQ(16u, BlockSize(copy));
    EXPECT_EQ("pq", copy.error_str());
    EXPECT_EQ(2, copy.error_code());

    // A piece longer than the block gets a new block of the rule's size.
    large.set_error(3, StringPiece(std::string(200, 'q')));
    EXPECT_EQ(216u, BlockSize(large));

    large = Status();
    EXPECT_TRUE(large.ok());
}

TEST_F(StatusTest, SelfAssignmentChangesNothing) {
    Status status(5, "%s", "kept");
    const void* block = Block(status);
    Status& alias = status;
    status = alias;
    EXPECT_EQ(block, Block(status));
    EXPECT_EQ("kept", status.error_str());

    // A message that views the status' own text.
    EXPECT_EQ(0, status.set_error(6, status.error_data().substr(1)));
    EXPECT_EQ("ept", status.error_str());
}

TEST_F(StatusTest, MessageWithNulBytesIsKeptWhole) {
    Status status(7, StringPiece("p\0q", 3));
    EXPECT_EQ(3u, status.error_data().size());
    EXPECT_EQ(std::string("p\0q", 3), status.error_str());
    EXPECT_STREQ("p", status.error_cstr());
    std::ostringstream out;
    out << status;
    EXPECT_EQ(std::string("p\0q", 3), out.str());

    std::ostringstream ok_out;
    ok_out << Status();
    EXPECT_EQ("OK", ok_out.str());
}

TEST_F(StatusTest, SwapAndMove) {
    Status a(1, "%s", "a");
    Status b;
    a.swap(b);
    EXPECT_TRUE(a.ok());
    EXPECT_EQ("a", b.error_str());

    Status moved(std::move(b));
    EXPECT_TRUE(b.ok());
    EXPECT_EQ("a", moved.error_str());
    a = std::move(moved);
    EXPECT_EQ("a", a.error_str());

    a.reset();
    EXPECT_TRUE(a.ok());
}

}  // namespace
}  // namespace base
