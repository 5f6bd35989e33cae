#include "base/single_iobuf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using base::IOBuf;
using base::SingleIOBuf;

std::string Region(const SingleIOBuf& buf) {
    return std::string(static_cast<const char*>(buf.get_begin()), buf.get_length());
}

TEST(SingleIOBufTest, RegionsAreContiguousAtAnySize) {
    for (uint32_t size : {1u, 100u, 8160u, 8161u, 200000u}) {
        SingleIOBuf buf;
        char* p = static_cast<char*>(buf.alloc(size));
        ASSERT_NE(nullptr, p);
        memset(p, 'r', size);
        EXPECT_EQ(size, buf.get_length());
        EXPECT_EQ(1u, buf.backing_block_num());
        IOBuf out;
        buf.append_to(&out);
        EXPECT_EQ(1u, out.backing_block_num());
        EXPECT_TRUE(out.equals(std::string(size, 'r')));
    }
}

TEST(SingleIOBufTest, ReallocateDownwardKeepsBothEnds) {
    SingleIOBuf buf;
    char* p = static_cast<char*>(buf.alloc(10));
    memcpy(p, "FRxxxxxBAK", 10);
    char* q = static_cast<char*>(buf.reallocate_downward(20000, 3, 2));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(20000u, buf.get_length());
    EXPECT_EQ("FR", std::string(q, 2));
    EXPECT_EQ("BAK", std::string(q + 20000 - 3, 3));

    errno = 0;
    EXPECT_EQ(nullptr, buf.reallocate_downward(20000, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, buf.reallocate_downward(30000, 20001, 0));
    SingleIOBuf empty;
    EXPECT_EQ(nullptr, empty.reallocate_downward(10, 0, 0));
    EXPECT_EQ(EINVAL, errno);
}

TEST(SingleIOBufTest, AssignSharesTheFirstReferenceOrCopies) {
    IOBuf source;
    source.append("0123456789");
    void* other = malloc(5);
    memcpy(other, "abcde", 5);
    source.append_user_data(other, 5, nullptr);

    SingleIOBuf buf;
    ASSERT_TRUE(buf.assign(source, 4));
    EXPECT_EQ(source.backing_block(0).data(), buf.get_begin());  // no copy
    EXPECT_EQ("0123", Region(buf));

    ASSERT_TRUE(buf.assign(source, 12));
    EXPECT_NE(source.backing_block(0).data(), buf.get_begin());
    EXPECT_EQ("0123456789ab", Region(buf));

    ASSERT_TRUE(buf.assign(source, 0));
    EXPECT_EQ(0u, buf.get_length());
    EXPECT_FALSE(buf.assign(source, 16));

    SingleIOBuf copy;
    ASSERT_TRUE(buf.assign(source, 3));
    copy = buf;
    buf.reset();
    EXPECT_EQ("012", Region(copy));
    copy.deallocate(const_cast<void*>(copy.get_begin()));
    EXPECT_EQ(nullptr, copy.get_begin());
}

int g_freed = 0;

TEST(SingleIOBufTest, UserDataIsFreedWithTheLastReference) {
    g_freed = 0;
    char* data = static_cast<char*>(malloc(4));
    memcpy(data, "user", 4);
    IOBuf out;
    {
        SingleIOBuf buf;
        ASSERT_EQ(0, buf.assign_user_data(data, 4, [](void* p) {
                      ++g_freed;
                      free(p);
                  }));
        EXPECT_EQ(data, buf.get_begin());
        buf.append_to(&out);
    }
    EXPECT_EQ(0, g_freed);
    EXPECT_EQ("user", out.to_string());
    out.clear();
    EXPECT_EQ(1, g_freed);
}

}  // namespace
