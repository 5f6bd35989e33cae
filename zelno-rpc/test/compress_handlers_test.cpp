// The gzip, zlib and snappy handlers: round trips of messages and buffers, the empty cases, output
// appended to what a buffer holds, and damaged data that must never pass as a (partial) success.

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/snappy_compress.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

typedef google::protobuf::io::GzipOutputStream GzipOutputStream;

std::string Text(size_t size) {
    std::string text;
    uint32_t state = 7;
    while (text.size() < size) {
        state = state * 1103515245 + 12345;
        text.push_back(static_cast<char>('a' + (state >> 16) % 7));
    }
    return text;
}

base::IOBuf Buf(const std::string& bytes) {
    base::IOBuf buf;
    buf.append(bytes);
    return buf;
}

struct BufferCodec {
    const char* name;
    bool (*compress)(const base::IOBuf&, base::IOBuf*);
    bool (*decompress)(const base::IOBuf&, base::IOBuf*);
};

bool GzipBuf(const base::IOBuf& in, base::IOBuf* out) { return GzipCompress(in, out, nullptr); }
bool ZlibBuf(const base::IOBuf& in, base::IOBuf* out) {
    GzipOutputStream::Options options;
    options.format = GzipOutputStream::ZLIB;
    return GzipCompress(in, out, &options);
}
bool SnappyBuf(const base::IOBuf& in, base::IOBuf* out) { return SnappyCompress(in, out); }
bool GunzipBuf(const base::IOBuf& in, base::IOBuf* out) { return GzipDecompress(in, out); }
bool UnzlibBuf(const base::IOBuf& in, base::IOBuf* out) { return ZlibDecompress(in, out); }
bool UnsnappyBuf(const base::IOBuf& in, base::IOBuf* out) { return SnappyDecompress(in, out); }

const BufferCodec kCodecs[] = {
    {"gzip", GzipBuf, GunzipBuf},
    {"zlib", ZlibBuf, UnzlibBuf},
    {"snappy", SnappyBuf, UnsnappyBuf},
};

TEST(CompressHandlersTest, BuffersRoundTripAndOutputIsAppended) {
    for (const BufferCodec& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        for (size_t size : {0u, 1u, 1000u, 300000u}) {
            const std::string plain = Text(size);
            base::IOBuf compressed;
            compressed.append("keep");
            ASSERT_TRUE(codec.compress(Buf(plain), &compressed));
            ASSERT_EQ("keep", compressed.to_string().substr(0, 4));
            compressed.pop_front(4);
            base::IOBuf restored;
            restored.append(">");
            ASSERT_TRUE(codec.decompress(compressed, &restored));
            EXPECT_EQ(">" + plain, restored.to_string());
        }
    }
}

TEST(CompressHandlersTest, EmptyInputs) {
    base::IOBuf out;
    EXPECT_TRUE(GzipDecompress(base::IOBuf(), &out));
    EXPECT_TRUE(ZlibDecompress(base::IOBuf(), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(SnappyDecompress(base::IOBuf(), &out));
    ASSERT_TRUE(SnappyCompress(base::IOBuf(), &out));
    EXPECT_EQ(std::string(1, '\0'), out.to_string());
}

TEST(CompressHandlersTest, ZlibLevelNineReadsBack) {
    GzipOutputStream::Options options;
    options.format = GzipOutputStream::ZLIB;
    options.compression_level = 9;
    const std::string plain = Text(50000);
    base::IOBuf compressed;
    ASSERT_TRUE(GzipCompress(Buf(plain), &compressed, &options));
    // zlib itself reads it.
    std::string inflated(plain.size(), '\0');
    uLongf inflated_size = inflated.size();
    const std::string bytes = compressed.to_string();
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &inflated_size,
                               reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    EXPECT_EQ(plain, inflated);
}

TEST(CompressHandlersTest, CutOrCorruptDataNeverPasses) {
    for (const BufferCodec& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        const std::string plain = Text(20000);
        base::IOBuf compressed;
        ASSERT_TRUE(codec.compress(Buf(plain), &compressed));
        const std::string bytes = compressed.to_string();
        for (size_t cut = 1; cut < bytes.size(); cut += (cut < 40 ? 1 : 97)) {
            base::IOBuf out;
            EXPECT_FALSE(codec.decompress(Buf(bytes.substr(0, bytes.size() - cut)), &out))
                << "cut by " << cut;
        }
        std::string flipped = bytes;
        flipped[flipped.size() / 2] ^= 0x55;
        base::IOBuf out;
        if (codec.decompress(Buf(flipped), &out)) {
            // A flip snappy cannot see (it has no checksum) must at least not shorten the data.
            EXPECT_STREQ("snappy", codec.name);
            EXPECT_EQ(plain.size(), out.size());
        }
        base::IOBuf trailing;
        EXPECT_FALSE(codec.decompress(Buf(bytes + "junk"), &trailing));
    }
}

TEST(CompressHandlersTest, ConcatenatedGzipMembersReadAsOne) {
    base::IOBuf compressed;
    ASSERT_TRUE(GzipCompress(Buf("first,"), &compressed, nullptr));
    ASSERT_TRUE(GzipCompress(Buf("second"), &compressed, nullptr));
    base::IOBuf out;
    ASSERT_TRUE(GzipDecompress(compressed, &out));
    EXPECT_EQ("first,second", out.to_string());
}

TEST(CompressHandlersTest, RegisteredMessageHandlersRoundTripAndCheckRequiredFields) {
    GlobalInitializeOrDie();
    for (CompressType type : {COMPRESS_TYPE_GZIP, COMPRESS_TYPE_ZLIB, COMPRESS_TYPE_SNAPPY}) {
        SCOPED_TRACE(CompressTypeToCStr(type));
        ASSERT_NE(nullptr, FindCompressHandler(type));
        testing::EchoResponse response;
        response.set_message(Text(10000));
        response.set_served_by("me");
        base::IOBuf compressed;
        ASSERT_TRUE(SerializeAsCompressedData(response, &compressed, type));
        testing::EchoResponse parsed;
        ASSERT_TRUE(ParseFromCompressedData(compressed, &parsed, type));
        EXPECT_EQ(response.message(), parsed.message());

        // A message that lacks a required field is refused, and intact data of one fails.
        testing::EchoResponse incomplete;
        incomplete.set_served_by("me");
        base::IOBuf refused;
        EXPECT_FALSE(FindCompressHandler(type)->Compress(incomplete, &refused));
        const base::IOBuf partial = Buf(incomplete.SerializePartialAsString());
        base::IOBuf partial_bytes;
        ASSERT_TRUE(type == COMPRESS_TYPE_SNAPPY ? SnappyBuf(partial, &partial_bytes)
                    : type == COMPRESS_TYPE_GZIP ? GzipBuf(partial, &partial_bytes)
                                                 : ZlibBuf(partial, &partial_bytes));
        testing::EchoResponse strict;
        EXPECT_FALSE(ParseFromCompressedData(partial_bytes, &strict, type));
    }
    EXPECT_EQ(nullptr, FindCompressHandler(COMPRESS_TYPE_LZ4));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
