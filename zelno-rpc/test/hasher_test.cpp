// The ring hashes against their published vectors, Python's zlib and hashlib, and the Perl
// MurmurHash3 module.

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/policy/hasher.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

TEST(HasherTest, KnownVectors) {
    EXPECT_EQ(23149u, CRCHash32("server", 6));
    EXPECT_EQ(344727247u, MD5Hash32("server", 6));
    EXPECT_EQ(548955463u, MurmurHash32("server", 6));
    EXPECT_EQ(0u, CRCHash32("", 0));
    EXPECT_EQ(0u, MurmurHash32("", 0));
}

TEST(HasherTest, PiecesHashLikeTheirConcatenation) {
    const base::StringPiece two[] = {"ser", "ver"};
    const base::StringPiece three[] = {"s", "", "erver"};
    EXPECT_EQ(MD5Hash32("server", 6), MD5Hash32V(two, 2));
    EXPECT_EQ(MD5Hash32("server", 6), MD5Hash32V(three, 3));
    EXPECT_EQ(MurmurHash32("server", 6), MurmurHash32V(two, 2));
    EXPECT_EQ(MurmurHash32("server", 6), MurmurHash32V(three, 3));
    EXPECT_EQ(MD5Hash32("", 0), MD5Hash32V(nullptr, 0));
    EXPECT_EQ(MurmurHash32("", 0), MurmurHash32V(nullptr, 0));
}

uint32_t OwnHash(const void*, size_t) { return 1; }

TEST(HasherTest, Names) {
    EXPECT_STREQ("murmurhash3", GetHashName(MurmurHash32));
    EXPECT_STREQ("md5", GetHashName(MD5Hash32));
    EXPECT_STREQ("crc32", GetHashName(CRCHash32));
    EXPECT_STREQ("user_defined", GetHashName(OwnHash));
}

// Random keys against zlib.crc32 and hashlib.md5 of Debian's Python and the Perl MurmurHash3.
TEST(HasherTest, MatchesPythonAndPerlOnRandomKeys) {
    std::mt19937 random(20261217);
    std::string script =
        "import sys, zlib, hashlib\n"
        "for line in sys.stdin:\n"
        "    k = bytes.fromhex(line.strip())\n"
        "    c = (zlib.crc32(k) >> 16) & 0x7fff if k else 0\n"
        "    m = int.from_bytes(hashlib.md5(k).digest()[:4], 'little')\n"
        "    print(c, m)\n";
    const std::string script_path = testing::TempDir() + "hasher_check.py";
    const std::string input_path = testing::TempDir() + "hasher_keys.txt";
    FILE* file = fopen(script_path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs(script.c_str(), file);
    fclose(file);
    std::vector<std::string> keys;
    file = fopen(input_path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    for (int i = 0; i < 200; ++i) {
        std::string key(random() % 40, '\0');
        for (char& c : key) {
            c = static_cast<char>(random());
        }
        for (unsigned char c : key) {
            fprintf(file, "%02x", c);
        }
        fputc('\n', file);
        keys.push_back(key);
    }
    fclose(file);
    const std::string command =
        std::string(TOVRA_PYTHON3) + " " + script_path + " < " + input_path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    for (const std::string& key : keys) {
        unsigned long crc = 0;
        unsigned long md5 = 0;
        ASSERT_EQ(2, fscanf(pipe, "%lu %lu", &crc, &md5));
        EXPECT_EQ(crc, CRCHash32(key.data(), key.size()));
        EXPECT_EQ(md5, MD5Hash32(key.data(), key.size()));
    }
    EXPECT_EQ(0, pclose(pipe));

    // MurmurHash3 against the Perl module. The module hashes the UTF-8 form of its text, so the
    // keys are UTF-8 texts (one- to three-byte characters) that Perl decodes before hashing.
    std::vector<std::string> texts;
    file = fopen(input_path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const int characters = random() % 20;
        for (int c = 0; c < characters; ++c) {
            const uint32_t point = 1 + random() % (random() % 2 ? 0x7F : 0xD7FF);
            if (point < 0x80) {
                text += static_cast<char>(point);
            } else if (point < 0x800) {
                text += static_cast<char>(0xC0 | (point >> 6));
                text += static_cast<char>(0x80 | (point & 0x3F));
            } else {
                text += static_cast<char>(0xE0 | (point >> 12));
                text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (point & 0x3F));
            }
        }
        for (unsigned char c : text) {
            fprintf(file, "%02x", c);
        }
        fputc('\n', file);
        texts.push_back(text);
    }
    fclose(file);
    const std::string perl_command =
        "perl -MDigest::MurmurHash3::PurePerl=murmur32 -ne 'chomp; my $k = pack(\"H*\", $_); "
        "utf8::decode($k); print murmur32($k, 0), \"\\n\"' < " + input_path;
    pipe = popen(perl_command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    for (const std::string& text : texts) {
        unsigned long murmur = 0;
        ASSERT_EQ(1, fscanf(pipe, "%lu", &murmur));
        EXPECT_EQ(murmur, MurmurHash32(text.data(), text.size()));
    }
    EXPECT_EQ(0, pclose(pipe));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
