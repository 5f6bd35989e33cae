#include "base/md5.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(MD5Test, RfcVectors) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"xyz", "d16fb36f0911f878998c136191af705e"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.digest, MD5String(c.text)) << '"' << c.text << '"';
    }
}

TEST(MD5Test, PaddingAtBlockBoundaries) {
    // 55 bytes still take the length in their own block, 56 and 64 need a second one.
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.digest, MD5String(std::string(c.length, 'a'))) << c.length << " bytes";
    }
}

TEST(MD5Test, StreamingEqualsOneShot) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data.push_back(static_cast<char>(i * 7 + 3));
    }
    MD5Digest whole;
    MD5Sum(data.data(), data.size(), &whole);

    const size_t pieces[] = {0, 1, 62, 1, 64, 65, 200, 7};
    MD5Context ctx;
    MD5Init(&ctx);
    size_t fed = 0;
    for (size_t piece : pieces) {
        MD5Update(&ctx, StringPiece(data.data() + fed, piece));
        fed += piece;
    }
    MD5Update(&ctx, StringPiece(data.data() + fed, data.size() - fed));
    MD5Digest streamed;
    MD5Final(&streamed, &ctx);
    EXPECT_EQ(MD5DigestToBase16(whole), MD5DigestToBase16(streamed));

    // Final wipes the context.
    const MD5Context zero = {};
    EXPECT_EQ(0, memcmp(zero, ctx, sizeof(ctx)));
}

TEST(MD5Test, IntermediateFinalLeavesTheStreamGoing) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "message ");
    MD5Digest part;
    MD5IntermediateFinal(&part, &ctx);
    EXPECT_EQ(MD5String("message "), MD5DigestToBase16(part));
    MD5Update(&ctx, "digest");
    MD5Digest all;
    MD5Final(&all, &ctx);
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", MD5DigestToBase16(all));
}

TEST(MD5Test, HexIsLowerCaseHighNibbleFirst) {
    MD5Digest digest;
    for (int i = 0; i < 16; ++i) {
        digest.a[i] = static_cast<unsigned char>(i * 17 + (i == 0 ? 0xA0 : 0));
    }
    EXPECT_EQ("a0112233445566778899aabbccddeeff", MD5DigestToBase16(digest));
}

}  // namespace
}  // namespace base
