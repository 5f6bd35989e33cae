#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "base/third_party/modp_b64/modp_b64.h"

namespace base {
namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

const Vector kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsBothWays) {
    for (const Vector& v : kRfcVectors) {
        std::string encoded = "stale";
        Base64Encode(v.plain, &encoded);
        EXPECT_EQ(v.encoded, encoded);
        std::string decoded = "stale";
        EXPECT_TRUE(Base64Decode(v.encoded, &decoded)) << v.encoded;
        EXPECT_EQ(v.plain, decoded);
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    for (size_t length = 0; length <= all.size(); length += 37) {
        const std::string plain = all.substr(all.size() - length);
        std::string encoded;
        Base64Encode(plain, &encoded);
        EXPECT_EQ((length + 2) / 3 * 4, encoded.size());
        std::string decoded;
        ASSERT_TRUE(Base64Decode(encoded, &decoded));
        EXPECT_EQ(plain, decoded);
    }
}

TEST(Base64Test, RejectsMalformedTextAndKeepsOutput) {
    const char* bad[] = {
        "Zg=",        // length 3
        "Zg",         // length 2
        "Zm9vY",      // length 5
        "Zm9v Yg==",  // white space
        "Zm9v\nYg==", // line break
        "Zm-v",       // URL-safe alphabet
        "Zm_v",
        "Z===",       // at most two = are padding
        "====",
        "Zg=A",       // = inside a group
        "Z=g=",
        "Zm9vYg==Zm9v",  // padding before the end
    };
    for (const char* text : bad) {
        std::string output = "untouched";
        EXPECT_FALSE(Base64Decode(text, &output)) << text;
        EXPECT_EQ("untouched", output) << text;
    }
    std::string with_nul("Zm9v\0Yg=", 8);
    std::string output = "untouched";
    EXPECT_FALSE(Base64Decode(with_nul, &output));
    EXPECT_EQ("untouched", output);
}

TEST(Base64Test, IgnoresSurplusLowBitsOfTheLastCharacter) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode("Zh==", &decoded));
    EXPECT_EQ("f", decoded);
    ASSERT_TRUE(Base64Decode("Zm9=", &decoded));
    EXPECT_EQ("fo", decoded);
}

TEST(Base64Test, OutputMayBeTheInput) {
    std::string text = "foobar";
    Base64Encode(text, &text);
    EXPECT_EQ("Zm9vYmFy", text);
    ASSERT_TRUE(Base64Decode(text, &text));
    EXPECT_EQ("foobar", text);
}

TEST(Base64Test, CodecTerminatesEncodingAndReportsErrors) {
    char buffer[modp_b64_encode_len(4)];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(8u, modp_b64_encode(buffer, "foob", 4));
    EXPECT_STREQ("Zm9vYg==", buffer);
    char out[modp_b64_decode_len(8)];
    EXPECT_EQ(4u, modp_b64_decode(out, "Zm9vYg==", 8));
    EXPECT_EQ(MODP_B64_ERROR, modp_b64_decode(out, "Zm9vYg", 6));
    EXPECT_EQ(0u, modp_b64_decode(out, "", 0));
}

}  // namespace
}  // namespace base
