#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "zsl/auto_buffer.h"
#include "zsl/test/counting_pool.h"
#include "zsl/xmemcpy.h"

namespace zsl {
namespace {

TEST(AutoBufferTest, BufferWithoutBlockGrowsOnFirstCharacter) {
    AutoBuffer buf(0);
    EXPECT_STREQ("", buf.c_str());
    EXPECT_EQ(0u, buf.capacity());
    buf.push('x');
    EXPECT_EQ(1u, buf.capacity());
    EXPECT_STREQ("x", buf.c_str());
}

TEST(AutoBufferTest, GrowthAtLeastDoubles) {
    AutoBuffer buf(64);
    buf.push(std::string(60, 'a'));
    buf.push("0123456789");
    EXPECT_EQ(128u, buf.capacity());
    EXPECT_EQ(70u, buf.size());
    buf.push(std::string(200, 'b'));
    EXPECT_EQ(270u, buf.capacity());  // the request is larger than twice the old capacity
    EXPECT_FALSE(buf.truncated());
}

TEST(AutoBufferTest, TerminatorAndNullAppendNothing) {
    AutoBuffer buf(8);
    buf.push('\0');
    EXPECT_EQ(0u, buf.size());
    CountingPool pool;
    pool.refuse = true;
    AutoBuffer small(pool, 2);
    small.push("abc");  // cannot grow: cut and flagged
    EXPECT_TRUE(small.truncated());
    small.push(static_cast<const char*>(nullptr));
    EXPECT_FALSE(small.truncated());
    EXPECT_EQ(0u, small.size());  // the pool refused even the first block
}

TEST(AutoBufferTest, RefusedGrowthStoresWhatFits) {
    CountingPool pool;
    AutoBuffer buf(pool, 8);
    buf.push("12345");
    pool.refuse = true;
    buf.push("abcdef");
    EXPECT_STREQ("12345abc", buf.c_str());
    EXPECT_EQ(8u, buf.size());
    EXPECT_TRUE(buf.truncated());
    EXPECT_TRUE(buf.full());
    buf.pushf("%d", 7);
    EXPECT_TRUE(buf.truncated());
    EXPECT_STREQ("12345abc", buf.c_str());
}

TEST(AutoBufferTest, FormattingIntoBufferWithoutBlockAsksForLength) {
    CountingPool pool;
    AutoBuffer buf(pool, 0);
    buf.pushf("%d", 42);
    EXPECT_STREQ("42", buf.c_str());
    EXPECT_EQ(2u, buf.capacity());
    ASSERT_EQ(1u, pool.requests.size());
    EXPECT_EQ(3u, pool.requests[0]);
}

TEST(AutoBufferTest, ValueTexts) {
    AutoBuffer buf;
    buf << "n=" << 42 << ' ' << 7ul << ' ' << -3L << ' ' << true << ' ' << std::string("s");
    EXPECT_STREQ("n=42 7 -3 true s", buf.c_str());
    AutoBuffer other;
    other << buf << '!';
    EXPECT_STREQ("n=42 7 -3 true s!", other.c_str());
    AutoBuffer pointer;
    pointer << static_cast<void*>(nullptr);
    EXPECT_STREQ("(nil)", pointer.c_str());
}

TEST(AutoBufferTest, TransferMovesEverythingButToItself) {
    AutoBuffer a;
    a << "text";
    a.transfer_from(a);
    EXPECT_STREQ("text", a.c_str());
    AutoBuffer b(4);
    b.transfer_from(a);
    EXPECT_STREQ("text", b.c_str());
    EXPECT_EQ(0u, a.size());
    EXPECT_EQ(0u, a.capacity());
    EXPECT_STREQ("", a.c_str());
    a << "again";
    EXPECT_STREQ("again", a.c_str());
    b.swap(a);
    EXPECT_STREQ("text", a.c_str());
    EXPECT_STREQ("again", b.c_str());
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_STREQ("", b.c_str());
}

// Counts the copies of one size, standing in for the real copier while the test runs.
class SpyCopier : public xmembase {
public:
    explicit SpyCopier(size_t n) : _n(n) {}
    void copy(void* dest, const void* src) override {
        ++calls;
        memcpy(dest, src, _n);
    }
    int calls = 0;

private:
    size_t _n;
};

TEST(XmemcpyTest, SmallSeparateCopiesUseTheirCopier) {
    ASSERT_NE(nullptr, g_base[119]);
    ASSERT_NE(nullptr, g_base[8]);
    SpyCopier spy119(119), spy8(8);
    xmembase* real119 = g_base[119];
    xmembase* real8 = g_base[8];
    g_base[119] = &spy119;
    g_base[8] = &spy8;
    char src[200], dest[200];
    for (int i = 0; i < 200; ++i) src[i] = static_cast<char>(i);
    xmemcpy(dest, src, 119);
    xmemcpy(dest, src, 120);
    char overlap[16] = "0123456789abcde";
    xmemcpy(overlap + 4, overlap, 8);
    g_base[119] = real119;
    g_base[8] = real8;
    EXPECT_EQ(1, spy119.calls);
    EXPECT_EQ(0, spy8.calls);
    EXPECT_EQ(0, memcmp(dest, src, 120));
    EXPECT_STREQ("012301234567cde", overlap);
    char zero = 'z';
    xmemcpy(&zero, "q", 0);
    EXPECT_EQ('z', zero);
}

}  // namespace
}  // namespace zsl
