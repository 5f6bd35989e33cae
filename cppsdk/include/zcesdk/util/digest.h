// Digests over OpenSSL: HMAC-SHA256 in one call, and incremental MD5 and SHA-256 objects.
//
// A digest object is used by one thread at a time: Update() any number of times, Final() once,
// then destroy it with the matching destroy_ function.

#pragma once

#include <stddef.h>

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

// HMAC-SHA256 (RFC 2104) of data under key: 32 raw bytes.
std::string hmac_sha256(const std::string& key, const std::string& data);

class MD5Util {
public:
    virtual ~MD5Util() {}
    virtual void Update(void* data, size_t length) = 0;
    // Writes the 16-byte digest.
    virtual void Final(unsigned char* digest) = 0;
};

class SHA256Util {
public:
    virtual ~SHA256Util() {}
    virtual void Update(void* data, size_t length) = 0;
    // Writes the 32-byte digest.
    virtual void Final(unsigned char* digest) = 0;
};

// New digest objects owned by the caller; the destroy_ functions accept null.
MD5Util* create_md5_util();
void destroy_md5_util(MD5Util* util);
SHA256Util* create_sha256_util();
void destroy_sha256_uitl(SHA256Util* util);

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
