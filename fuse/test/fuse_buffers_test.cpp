#include "fuse/fuse_buffers.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"

namespace tovrafs {
namespace {

// Memory of the client's caches: a block whose release the test can see.
struct TrackedBlocks {
    static int released;
    static void release(void* data) {
        ++released;
        free(data);
    }
    static void append(base::IOBuf* buf, size_t size, char fill) {
        char* data = static_cast<char*>(malloc(size));
        memset(data, fill, size);
        ASSERT_EQ(0, buf->append_user_data(data, size, release));
    }
};
int TrackedBlocks::released = 0;

// A lender of write data, as a FUSE library that lends its request buffers would be.
struct Lender {
    fuse_bufvec* vector = nullptr;
    int refs = 0;
    int unrefs = 0;
    static void ref(fuse_bufvec* buf) { ++static_cast<Lender*>(buf->private_data)->refs; }
    static void unref(fuse_bufvec* buf) { ++static_cast<Lender*>(buf->private_data)->unrefs; }
};

std::string bufvec_bytes(const fuse_bufvec* vector) {
    std::string bytes;
    for (size_t i = 0; i < vector->count; ++i) {
        bytes.append(static_cast<const char*>(vector->buf[i].mem), vector->buf[i].size);
    }
    return bytes;
}

TEST(FuseReadBufTest, LendsEveryBlockWithoutCopyAndReleasesThemAfterTheReply) {
    TrackedBlocks::released = 0;
    base::IOBuf result;
    TrackedBlocks::append(&result, 8160, 'a');
    TrackedBlocks::append(&result, 8160, 'b');
    TrackedBlocks::append(&result, 1680, 'c');
    const std::string expected = result.to_string();
    const void* first_block = result.backing_block(0).data();

    fuse_bufvec* vector = nullptr;
    ASSERT_EQ(18000, lend_iobuf_to_bufvec(&result, &vector));
    EXPECT_TRUE(result.empty());
    ASSERT_EQ(3u, vector->count);
    EXPECT_EQ(8160u, vector->buf[0].size);
    EXPECT_EQ(1680u, vector->buf[2].size);
    EXPECT_EQ(first_block, vector->buf[0].mem);
    EXPECT_EQ(-1, vector->buf[1].fd);
    EXPECT_EQ(expected, bufvec_bytes(vector));
    EXPECT_EQ(0, TrackedBlocks::released);

    fuse_free_buf(vector);
    EXPECT_EQ(3, TrackedBlocks::released);
}

TEST(FuseReadBufTest, AnExtraReferenceKeepsTheBlocksUntilItIsDropped) {
    TrackedBlocks::released = 0;
    base::IOBuf result;
    TrackedBlocks::append(&result, 100, 'x');
    fuse_bufvec* vector = nullptr;
    ASSERT_EQ(100, lend_iobuf_to_bufvec(&result, &vector));
    vector->ops.ref(vector);
    fuse_free_buf(vector);
    EXPECT_EQ(0, TrackedBlocks::released);
    vector->ops.unref(vector);
    EXPECT_EQ(1, TrackedBlocks::released);
}

TEST(FuseReadBufTest, EndOfFileLendsAnEmptyVector) {
    base::IOBuf result;
    fuse_bufvec* vector = nullptr;
    ASSERT_EQ(0, lend_iobuf_to_bufvec(&result, &vector));
    ASSERT_NE(nullptr, vector);
    EXPECT_EQ(0u, vector->count);
    EXPECT_EQ(0u, fuse_buf_size(vector));
    fuse_free_buf(vector);  // frees the vector and the record (the leak checker tells otherwise)
}

TEST(WriteBufTest, LentBuffersAreReferencedOncePerBufferAndGivenBackWhenTheDataIsGone) {
    char first[] = "hello ";
    char second[] = "world";
    Lender lender;
    fuse_bufvec* vector = static_cast<fuse_bufvec*>(malloc(sizeof(fuse_bufvec) + sizeof(fuse_buf)));
    *vector = FUSE_BUFVEC_INIT(6);
    vector->count = 2;
    vector->buf[0].mem = first;
    vector->buf[1] = vector->buf[0];
    vector->buf[1].mem = second;
    vector->buf[1].size = 5;
    vector->ops.ref = Lender::ref;
    vector->ops.unref = Lender::unref;
    vector->private_data = &lender;
    {
        base::IOBuf data;
        ASSERT_EQ(11, append_bufvec_to_iobuf(vector, &data));
        EXPECT_EQ(2, lender.refs);
        EXPECT_EQ("hello world", data.to_string());
        EXPECT_EQ(first, data.backing_block(0).data());
        base::IOBuf kept_by_the_client(data);
        data.clear();
        EXPECT_EQ(0, lender.unrefs);
    }
    EXPECT_EQ(2, lender.unrefs);
    free(vector);
}

TEST(WriteBufTest, TheLibrarysOwnVectorsAreCopiedOnceIntoOneBlock) {
    char first[] = "0123";
    char second[] = "456789";
    fuse_bufvec* vector = static_cast<fuse_bufvec*>(malloc(sizeof(fuse_bufvec) + sizeof(fuse_buf)));
    *vector = FUSE_BUFVEC_INIT(4);
    vector->count = 2;
    vector->buf[0].mem = first;
    vector->buf[1] = vector->buf[0];
    vector->buf[1].mem = second;
    vector->buf[1].size = 6;
    base::IOBuf data;
    ASSERT_EQ(10, append_bufvec_to_iobuf(vector, &data));
    EXPECT_EQ("0123456789", data.to_string());
    EXPECT_EQ(1u, data.backing_block_num());
    first[0] = 'X';
    EXPECT_EQ("0123456789", data.to_string());
    free(vector);
}

TEST(WriteBufTest, AnEmptyVectorAppendsNothing) {
    fuse_bufvec vector = FUSE_BUFVEC_INIT(0);
    base::IOBuf data;
    EXPECT_EQ(0, append_bufvec_to_iobuf(&vector, &data));
    EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace tovrafs
