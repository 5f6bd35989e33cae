#include "zelno-rpc/policy/hasher.h"

#include <openssl/evp.h>

#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// The reflected CRC-32 table of polynomial 0xEDB88320, built once at start-up.
struct Crc32Table {
    Crc32Table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            }
            entries[i] = c;
        }
    }
    uint32_t entries[256];
};

const Crc32Table crc32tab;

uint32_t FirstFourBytesLittleEndian(const unsigned char* digest) {
    return static_cast<uint32_t>(digest[0]) | (static_cast<uint32_t>(digest[1]) << 8) |
           (static_cast<uint32_t>(digest[2]) << 16) | (static_cast<uint32_t>(digest[3]) << 24);
}

}  // namespace

uint32_t CRCHash32(const void* key, size_t length) {
    if (length == 0) {
        return 0;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(key);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        c = (c >> 8) ^ crc32tab.entries[(c ^ bytes[i]) & 0xFF];
    }
    return ((~c) >> 16) & 0x7FFF;
}

uint32_t MD5Hash32V(const base::StringPiece* pieces, size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // MD5 is always compiled into the default provider; a failure here means no memory.
    CHECK(context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1);
    for (size_t i = 0; i < count; ++i) {
        EVP_DigestUpdate(context, pieces[i].data(), pieces[i].size());
    }
    EVP_DigestFinal_ex(context, digest, &digest_size);
    EVP_MD_CTX_free(context);
    return FirstFourBytesLittleEndian(digest);
}

uint32_t MD5Hash32(const void* key, size_t length) {
    const base::StringPiece piece(static_cast<const char*>(key), length);
    return MD5Hash32V(&piece, 1);
}

uint32_t MurmurHash32(const void* key, size_t length) {
    uint32_t hash = 0;
    base::MurmurHash3_x86_32(key, static_cast<int>(length), 0, &hash);
    return hash;
}

uint32_t MurmurHash32V(const base::StringPiece* pieces, size_t count) {
    base::MurmurHash3_x86_32_Context context;
    base::MurmurHash3_x86_32_Init(&context, 0);
    for (size_t i = 0; i < count; ++i) {
        base::MurmurHash3_x86_32_Update(&context, pieces[i].data(),
                                        static_cast<int>(pieces[i].size()));
    }
    uint32_t hash = 0;
    base::MurmurHash3_x86_32_Final(&hash, &context);
    return hash;
}

const char* GetHashName(HashFunc hasher) {
    if (hasher == MurmurHash32) {
        return "murmurhash3";
    }
    if (hasher == MD5Hash32) {
        return "md5";
    }
    if (hasher == CRCHash32) {
        return "crc32";
    }
    return "user_defined";
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
