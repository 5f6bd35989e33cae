#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/include/fuse_common.h"

namespace {

fuse_buf MemoryBuf(void* mem, size_t size) {
    fuse_buf buf{};
    buf.size = size;
    buf.mem = mem;
    buf.fd = -1;
    return buf;
}

fuse_buf FdBuf(int fd, size_t size, int flags = 0, off_t pos = 0) {
    fuse_buf buf{};
    buf.size = size;
    buf.flags = (fuse_buf_flags)(FUSE_BUF_IS_FD | flags);
    buf.fd = fd;
    buf.pos = pos;
    return buf;
}

// A malloc'd vector of the given buffers, as a lender or a caller of fuse_free_buf allocates it.
fuse_bufvec* NewVector(const std::vector<fuse_buf>& bufs) {
    size_t count = bufs.empty() ? 1 : bufs.size();
    fuse_bufvec* v = (fuse_bufvec*)calloc(1, sizeof(fuse_bufvec) + (count - 1) * sizeof(fuse_buf));
    v->count = bufs.size();
    for (size_t i = 0; i < bufs.size(); i++) v->buf[i] = bufs[i];
    return v;
}

// A memory file holding text, positioned at its start.
int MemoryFile(const std::string& text) {
    int fd = memfd_create("fuselib-buffer-test", MFD_CLOEXEC);
    EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string ReadAll(int fd, off_t from = 0) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof(buf), from)) > 0) {
        out.append(buf, n);
        from += n;
    }
    return out;
}

// A non-blocking pipe that holds exactly one page.
struct OnePagePipe {
    int fds[2];
    OnePagePipe() {
        EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
        EXPECT_EQ(4096, fcntl(fds[1], F_SETPIPE_SZ, 4096));
    }
    ~OnePagePipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(BufferSizeTest, SumsEveryBufferWhateverTheCursor) {
    char a[10], b[20];
    fuse_bufvec* v = NewVector({MemoryBuf(a, 10), MemoryBuf(b, 20)});
    v->idx = 1;
    v->off = 5;
    EXPECT_EQ(30u, fuse_buf_size(v));
    free(v);
}

TEST(BufferSizeTest, OpenEndedBufferMakesTheWholeVectorOpenEnded) {
    char a[10];
    fuse_bufvec* first = NewVector({MemoryBuf(a, 10), FdBuf(0, SIZE_MAX)});
    fuse_bufvec* last = NewVector({FdBuf(0, SIZE_MAX), MemoryBuf(a, 10)});
    EXPECT_EQ(SIZE_MAX, fuse_buf_size(first));
    EXPECT_EQ(SIZE_MAX, fuse_buf_size(last));
    free(first);
    free(last);
}

TEST(BufferCopyTest, OntoItselfCopiesNothingAndKeepsTheCursor) {
    char data[8] = "abcdefg";
    fuse_bufvec v = FUSE_BUFVEC_INIT(8);
    v.buf[0].mem = data;
    v.off = 3;
    EXPECT_EQ(8, fuse_buf_copy(&v, &v, (fuse_buf_copy_flags)0));
    EXPECT_EQ(0u, v.idx);
    EXPECT_EQ(3u, v.off);
    EXPECT_STREQ("abcdefg", data);
}

TEST(BufferCopyTest, GathersAcrossBuffersAndSkipsEmptyOnes) {
    char a[] = "abc", c[] = "defgh";
    fuse_bufvec* src = NewVector({MemoryBuf(a, 3), MemoryBuf(nullptr, 0), MemoryBuf(c, 5)});
    char out[8] = {};
    fuse_bufvec dst = FUSE_BUFVEC_INIT(8);
    dst.buf[0].mem = out;
    EXPECT_EQ(8, fuse_buf_copy(&dst, src, (fuse_buf_copy_flags)0));
    EXPECT_EQ("abcdefgh", std::string(out, 8));
    EXPECT_EQ(src->count, src->idx) << "the source is exhausted";
    EXPECT_EQ(1u, dst.idx) << "the destination is full";
    free(src);
}

TEST(BufferCopyTest, StartsAtBothCursorsAndAdvancesThem) {
    char src_mem[] = "0123456789";
    char dst_mem[] = "..........";
    fuse_bufvec src = FUSE_BUFVEC_INIT(10);
    src.buf[0].mem = src_mem;
    src.off = 6;
    fuse_bufvec dst = FUSE_BUFVEC_INIT(10);
    dst.buf[0].mem = dst_mem;
    dst.off = 2;
    EXPECT_EQ(4, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    EXPECT_STREQ("..6789....", dst_mem);
    EXPECT_EQ(1u, src.idx);
    EXPECT_EQ(0u, dst.idx);
    EXPECT_EQ(6u, dst.off);
}

TEST(BufferCopyTest, OverlappingMemoryIsMoved) {
    char mem[] = "abcdefgh";
    fuse_bufvec src = FUSE_BUFVEC_INIT(6);
    src.buf[0].mem = mem;
    fuse_bufvec dst = FUSE_BUFVEC_INIT(6);
    dst.buf[0].mem = mem + 2;
    EXPECT_EQ(6, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    EXPECT_STREQ("ababcdef", mem);
}

TEST(BufferCopyTest, ShortWriteWithoutRetryStopsAndLeavesTheCursorThere) {
    OnePagePipe pipe;
    std::string data(5000, 'x');
    fuse_bufvec src = FUSE_BUFVEC_INIT(data.size());
    src.buf[0].mem = &data[0];
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(pipe.fds[1], data.size());
    // The pipe takes one page of the 5000 bytes.
    EXPECT_EQ(4096, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    EXPECT_EQ(0u, src.idx);
    EXPECT_EQ(4096u, src.off);
}

TEST(BufferCopyTest, WriteFailureIsAnErrorOnlyBeforeAnyByteMoved) {
    // First action fails: the negated errno.
    int readonly = MemoryFile("");
    int fd = open(("/proc/self/fd/" + std::to_string(readonly)).c_str(), O_RDONLY | O_CLOEXEC);
    char data[16] = {};
    fuse_bufvec src = FUSE_BUFVEC_INIT(16);
    src.buf[0].mem = data;
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(fd, 16);
    EXPECT_EQ(-EBADF, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    close(fd);
    close(readonly);

    // The same kind of failure after a page was written: the count so far.
    OnePagePipe pipe;
    std::string big(8192, 'y');
    fuse_bufvec big_src = FUSE_BUFVEC_INIT(big.size());
    big_src.buf[0].mem = &big[0];
    fuse_bufvec retrying = FUSE_BUFVEC_INIT(0);
    retrying.buf[0] = FdBuf(pipe.fds[1], big.size(), FUSE_BUF_FD_RETRY);
    EXPECT_EQ(4096, fuse_buf_copy(&retrying, &big_src, (fuse_buf_copy_flags)0));
}

TEST(BufferCopyTest, ReadStopsAtEndOfFile) {
    int fd = MemoryFile(std::string(100, 'z'));
    std::vector<char> out(4096);
    fuse_bufvec dst = FUSE_BUFVEC_INIT(out.size());
    dst.buf[0].mem = out.data();
    fuse_bufvec src = FUSE_BUFVEC_INIT(0);
    src.buf[0] = FdBuf(fd, 4096, FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    EXPECT_EQ(100, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    close(fd);
}

TEST(BufferCopyTest, PositionedReadAndWriteUseTheBufferPosition) {
    int in = MemoryFile("0123456789");
    int out = MemoryFile("----------");
    fuse_bufvec src = FUSE_BUFVEC_INIT(0);
    src.buf[0] = FdBuf(in, 4, FUSE_BUF_FD_SEEK, 3);
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(out, 4, FUSE_BUF_FD_SEEK, 5);
    for (fuse_buf_copy_flags flags : {FUSE_BUF_NO_SPLICE, (fuse_buf_copy_flags)0}) {
        src.idx = dst.idx = src.off = dst.off = 0;
        EXPECT_EQ(4, fuse_buf_copy(&dst, &src, flags)) << flags;
        EXPECT_EQ("-----3456-", ReadAll(out));
    }
    close(in);
    close(out);
}

TEST(BufferCopyTest, UnspliceablePairFallsBackUnlessSpliceIsForced) {
    // Two regular files: the kernel can only splice when one end is a pipe.
    int in = MemoryFile("spliced or bounced");
    int out = MemoryFile("");
    fuse_bufvec src = FUSE_BUFVEC_INIT(0);
    src.buf[0] = FdBuf(in, 18, FUSE_BUF_FD_SEEK);
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(out, 18, FUSE_BUF_FD_SEEK);
    EXPECT_EQ(-EINVAL, fuse_buf_copy(&dst, &src, FUSE_BUF_FORCE_SPLICE));
    EXPECT_EQ("", ReadAll(out));
    EXPECT_EQ(18, fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)0));
    EXPECT_EQ("spliced or bounced", ReadAll(out));
    close(in);
    close(out);
}

TEST(BufferCopyTest, SplicesFromAPipeIntoAFile) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    ASSERT_EQ(5, write(fds[1], "piped", 5));
    int out = MemoryFile("");
    fuse_bufvec src = FUSE_BUFVEC_INIT(0);
    src.buf[0] = FdBuf(fds[0], 5);
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(out, 5, FUSE_BUF_FD_SEEK);
    EXPECT_EQ(5, fuse_buf_copy(&dst, &src, FUSE_BUF_FORCE_SPLICE));
    EXPECT_EQ("piped", ReadAll(out));
    close(fds[0]);
    close(fds[1]);
    close(out);
}

TEST(BufferCopyTest, FullNonBlockingPipeGivesEagain) {
    OnePagePipe pipe;
    std::string page(4096, 'p');
    ASSERT_EQ(4096, write(pipe.fds[1], page.data(), page.size()));
    int in = MemoryFile("more");
    fuse_bufvec src = FUSE_BUFVEC_INIT(0);
    src.buf[0] = FdBuf(in, 4, FUSE_BUF_FD_SEEK);
    fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
    dst.buf[0] = FdBuf(pipe.fds[1], 4);
    EXPECT_EQ(-EAGAIN,
              fuse_buf_copy(&dst, &src, (fuse_buf_copy_flags)(FUSE_BUF_FORCE_SPLICE | FUSE_BUF_SPLICE_NONBLOCK)));
    close(in);
}

int g_unrefs = 0;
fuse_bufvec* g_unref_vector = nullptr;
void CountUnref(fuse_bufvec* v) {
    g_unrefs++;
    g_unref_vector = v;
}

TEST(FreeBufTest, LentVectorGoesBackThroughUnrefOnly) {
    static char lent[16];
    fuse_bufvec v = FUSE_BUFVEC_INIT(sizeof(lent));
    v.buf[0].mem = lent;  // not from malloc: freeing it would crash
    v.ops.unref = CountUnref;
    g_unrefs = 0;
    fuse_free_buf(&v);
    EXPECT_EQ(1, g_unrefs);
    EXPECT_EQ(&v, g_unref_vector);
}

TEST(FreeBufTest, OwnedVectorFreesMemoryButNotDescriptors) {
    int fd = MemoryFile("kept open");
    fuse_bufvec* v = NewVector({MemoryBuf(malloc(10), 10), FdBuf(fd, 9), MemoryBuf(malloc(20), 20)});
    v->idx = 2;  // the cursor does not matter
    fuse_free_buf(v);
    EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "descriptor buffers are never closed";
    close(fd);
    fuse_free_buf(nullptr);
}

}  // namespace
